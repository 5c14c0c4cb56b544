/*
 * Gives beam-line elements their shared base behaviour: copying, default tracking hooks, guarded
 * passes, step-count checks and names for messages. Beam-wide hooks fan out to the per-bunch ones,
 * and a chunk to track0 for each valid particle. A pass wraps track_beam, refusing re-entry and
 * lending it the caller's exit row. Copies own clones of the collective effects, so no two
 * elements share one.
 */
#include "elements/element.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <string_view>
#include <typeinfo>

#include "beam/tile_columns.hpp"
#include "core/failure_reason.hpp"
#include "core/parallel.hpp"
#include "core/table_bounds.hpp"

// The shared_from_this base starts empty, since no shared_ptr owns the new object yet.
Element::Element(const Element &other)
    : std::enable_shared_from_this<Element>(), Aperture(other), name(other.name), nsteps(other.nsteps),
      cfx_nsteps(other.cfx_nsteps), sc_nsteps(other.sc_nsteps), tt_nsteps(other.tt_nsteps),
      parent_lattice(other.parent_lattice), parent_volume(other.parent_volume) {
    for (const auto &effect : other.collective_effects)
        add_collective_effect(effect);
}

Element &Element::operator=(const Element &other) {
    if (this == &other)
        return *this;
    Aperture::operator=(other);
    name = other.name;
    nsteps = other.nsteps;
    cfx_nsteps = other.cfx_nsteps;
    sc_nsteps = other.sc_nsteps;
    tt_nsteps = other.tt_nsteps;
    // Unlike a new copy, an existing element may already contain others, so a link that would put
    // it above itself is left as it was.
    copy_parents(other);
    // Cloned before the old ones go: `other` may hold effects owned by this.
    std::vector<std::shared_ptr<CollectiveEffect>> effects = std::move(collective_effects);
    // A moved-from vector has unspecified contents, so it is emptied before the clones are
    // appended.
    collective_effects.clear();
    for (const auto &effect : other.collective_effects)
        add_collective_effect(effect);
    return *this;
}

void Element::add_collective_effect(const std::shared_ptr<CollectiveEffect> &effect) {
    if (!effect)
        return;
    std::shared_ptr<CollectiveEffect> copy = effect->clone();
    if (!copy)
        return;
    // The back pointer is set on the clone alone; the caller's effect is untouched.
    copy->owner = this;
    collective_effects.push_back(std::move(copy));
}

void Element::track0_initialize(Beam &beam, bool backward) {
    for (Bunch6d &bunch : beam)
        track0_initialize(bunch, backward);
}

void Element::track0_finalize(Beam &beam, bool backward) {
    for (Bunch6d &bunch : beam)
        track0_finalize(bunch, backward);
}

void Element::track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                           size_t thread) const {
    for (Particle *p = first; p != last; ++p)
        if (p->is_valid())
            track0(*p, step_from, step_to, nsteps_total, thread);
}

void Element::accept(Visitor &v) {
    if (!v.should_stop())
        v.visit(this);
}

void Element::accept(ConstVisitor &v) const {
    if (!v.should_stop())
        v.visit(this);
}

// Zero rather than NaN, because NaN in Ex would mean the point lies outside the element.
FieldPair Element::get_field(double, double, double, double) const {
    return {StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0)};
}


TransportTable Element::pass(Beam &beam, bool backward, ExitRow *exit) {
    // Tested before the counter or exit_row changes, so a refused call leaves the pass under way
    // undisturbed.
    if (passes > 0 && !passes_nest()) {
        HVX::coded_failure_reason = describe() + " is being tracked";
        HVX::refusal() << HVX::coded_failure_reason << "\n";
        throw HVX::EXCEPTION(1);
    }
    const HVX::Counted under_way(passes);
    // Being a destructor, the restore also runs when track_beam throws.
    struct Hook { // the caller's exit row for this pass, the outer pass's after it
        ExitRow *&row, *outer;
        ~Hook() { row = outer; }
    } hook{exit_row, std::exchange(exit_row, exit)};
    return track_beam(beam, backward);
}

namespace {
bool counts_rows(const char *count) { return std::string_view(count) == "tt_nsteps"; }
} // namespace

void Element::check_steps(const char *owner, const char *count, size_t n) {
    if (n > max_steps)
        HVX::refuse_argument(owner, "the ", count, " (", n, ") must be at most ", max_steps);
    if (counts_rows(count)) // a row per bunch, all of them held until the pass ends
        HVX::check_table_size<Bunch6d_info>(double(n), owner, "the ", count, " (", n, ") rows of a bunch");
}

void Element::check_steps(const char *count, size_t n) const {
    // Rows may fill at most half the physical memory: if a row took 1 KiB on a 16 GiB machine,
    // 8388608 would fit and one more would not.
    const bool fits = n <= max_steps && (!counts_rows(count) || double(n) * double(sizeof(Bunch6d_info)) <=
                                                                    0.5 * HVX::physical_memory());
    if (!fits) // the name is made only for a refusal: constructors set counts too
        check_steps(class_name_of().c_str(), count, n);
}

std::string Element::describe() const {
    const std::string type = class_name_of();
    return name.empty() ? type : type + " '" + name + "'";
}

std::string Element::class_name_of() const {
    int status = 0;
    char *demangled = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : typeid(*this).name();
    // The demangler allocates its result with malloc; the string above already holds a copy, and
    // freeing null does nothing.
    std::free(demangled);
    // The class as Python knows it: no template arguments, namespaces or
    // director prefix of a Python subclass.
    type = type.substr(0, type.find('<'));
    // Template arguments are cut first, since a "::" inside them would be found instead:
    // "a::B<c::D>" becomes "a::B", then "B".
    if (const size_t colons = type.rfind("::"); colons != std::string::npos)
        type = type.substr(colons + 2);
    if (type.rfind("SwigDirector_", 0) == 0)
        type = type.substr(13);
    return type;
}
