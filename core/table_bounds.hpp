#ifndef HALVEX_CORE_TABLE_BOUNDS_HPP
#define HALVEX_CORE_TABLE_BOUNDS_HPP

// Bounds on the tables that constructions and solutions size from their
// arguments, refused before anything is allocated or marched. Sizes come in
// as doubles so that no count wraps on the way; a NaN size is refused.

#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace HVX {

// Bytes of physical memory; 1e18 when the system does not tell.
inline double physical_memory() {
    const double pages = double(sysconf(_SC_PHYS_PAGES)), page = double(sysconf(_SC_PAGE_SIZE));
    return pages > 0.0 && page > 0.0 ? pages * page : 1e18;
}

// The invalid_argument that names `argument`, then says what is wrong.
template <class... Parts> [[noreturn]] void refuse_argument(const char *argument, const Parts &...parts) {
    std::ostringstream text;
    text << argument << ": ";
    (text << ... << parts);
    throw std::invalid_argument(text.str());
}

// Refuses a table of `values` doubles beyond half the machine's memory: the
// allocation would fail, or take every page, only later. The message names
// the argument that sets the size, then what the table is.
template <class... Parts> void check_table_size(double values, const char *argument, const Parts &...table) {
    const double memory = physical_memory();
    const double bytes = values * double(sizeof(double));
    if (bytes <= 0.5 * memory)
        return;
    refuse_argument(argument, table..., " would need ", bytes, " bytes, more than half the ", memory,
                    " bytes of physical memory");
}

// Node updates one construction or solution may take: some minutes of one core.
constexpr double max_node_updates = 1e11;

// Refuses a march of more than max_node_updates: `operation` names what
// takes it ("construction"), the parts what is marched.
template <class... Parts>
void check_node_updates(double updates, const char *argument, const char *operation, const Parts &...march) {
    if (updates <= max_node_updates)
        return;
    refuse_argument(argument, march..., " would take ", updates, " node updates, more than the ", max_node_updates,
                    " one ", operation, " may take");
}

} // namespace HVX

#endif
