#ifndef HALVEX_CORE_TABLE_BOUNDS_HPP
#define HALVEX_CORE_TABLE_BOUNDS_HPP

// Bounds on the tables that constructions and solutions size from their
// arguments, and on the containers (bunches, trains, matrices, meshes) that
// take a count from the user, refused before anything is allocated or
// marched. Sizes come in as doubles so that no count wraps on the way; a NaN
// size is refused.

#include <unistd.h>

#include <cstddef>
#include <sstream>
#include <stdexcept>

namespace HVX {

// Bytes of physical memory; 1e18 when the system does not tell. Asked once:
// containers check every size they are given.
inline double physical_memory() {
    static const double bytes = [] {
        const double pages = double(sysconf(_SC_PHYS_PAGES)), page = double(sysconf(_SC_PAGE_SIZE));
        return pages > 0.0 && page > 0.0 ? pages * page : 1e18;
    }();
    return bytes;
}

// A size refused as beyond memory. An invalid_argument, so that the
// structures that refuse their arguments as ValueErrors keep doing so; any
// other call gives a MemoryError with this text.
struct BeyondMemory : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The invalid_argument (or `Error`) that names `argument`, then says what is wrong.
template <class Error = std::invalid_argument, class... Parts>
[[noreturn]] void refuse_argument(const char *argument, const Parts &...parts) {
    std::ostringstream text;
    text << argument << ": ";
    (text << ... << parts);
    throw Error(text.str());
}

// Refuses a table of `count` values of type Value beyond half the machine's
// memory: the allocation would fail, or take every page, only later. The
// message names the argument (or the object) that sets the size, then what
// the table is. Counts come as doubles, so that no product wraps.
template <class Value = double, class... Parts>
void check_table_size(double count, const char *argument, const Parts &...table) {
    const double memory = physical_memory();
    const double bytes = count * double(sizeof(Value));
    if (bytes <= 0.5 * memory) // a NaN count is refused
        return;
    refuse_argument<BeyondMemory>(argument, table..., " would need ", bytes, " bytes, more than half the ", memory,
                                  " bytes of physical memory");
}

// Resizes v to n values once check_table_size has let them through.
template <class Vector, class... Parts>
void resize_within_memory(Vector &v, size_t n, const char *owner, const Parts &...what) {
    check_table_size<typename Vector::value_type>(double(n), owner, what...);
    v.resize(n);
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
