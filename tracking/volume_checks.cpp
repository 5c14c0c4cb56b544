// What a volume checks before it tracks: records that follow their elements,
// planes that a particle can leave by, and runs that would act on nothing.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "core/hvx.hpp"
#include "core/table_bounds.hpp"
#include "tracking/volume.hpp"

namespace {

// "s1 (origin 0, 0, 500 mm, facing 0, 0, 1)"
std::string plane_text(const char *name, const Frame &f) {
    StaticVector<3> axis = f.rotation * StaticVector<3>(0.0, 0.0, 1.0);
    for (size_t i = 0; i < 3; ++i) // the rounding of a turn, not a direction
        axis[i] = std::fabs(axis[i]) < 1e-9 ? 0.0 : axis[i];
    std::ostringstream text;
    text << name << " (origin " << f.origin[0] << ", " << f.origin[1] << ", " << f.origin[2] << " mm, facing "
         << axis[0] << ", " << axis[1] << ", " << axis[2] << ")";
    return text.str();
}

} // namespace

bool Volume::exit_behind_entrance(const Frame &s0, const Frame &s1) {
    const StaticVector<3> z(0.0, 0.0, 1.0);
    // Level with it, the span between them is the open half-space ahead as well.
    return dot(s0.rotation * z, s1.rotation * z) < 0.0 && (s1.origin / s0)[2] <= 0.0;
}

std::string Volume::planes_out_of_order(const Frame &s0, const Frame &s1, const char *verb) {
    const char *where = (s1.origin / s0)[2] == 0.0 ? " level with the entrance plane " : " behind the entrance plane ";
    return "the exit plane " + plane_text("s1", s1) + " " + verb + where + plane_text("s0", s0) +
           ", facing back: no particle could leave the volume by it";
}

bool Volume::planes_refused(bool backward) const {
    if (!exit_behind_entrance(s0, s1) || !std::isinf(backward ? t_min_mm : t_max_mm))
        return false;
    if (!probing) // the run the probe measures for says it, once
        HVX::error() << planes_out_of_order(s0, s1) << ". Tracking isn't performed.\n";
    return true;
}

void Volume::follow_element_lengths() {
    for (Element_3d &r : elements.lent()) {
        const double L = 1000.0 * r.element->get_length(); // mm
        if (!std::isfinite(L))
            continue;
        if (std::isnan(r.seen_length)) // a record made by hand: followed from now on
            r.seen_length = L;
        if (L == r.seen_length)
            continue;
        r.seen_length = L;
        const auto exit_at = [&](double l) { return r.placement * Frame(StaticVector<3>(0.0, 0.0, l), Rotation()); };
        const bool made_exit = std::fabs((exit_at(r.length).origin / s1)[2]) <= 1e-9 * std::max(1.0, r.length);
        r.length = L;
        // The exit that placing put at the farthest exit follows it on; one
        // the user set stays, unless this element's old exit reached it.
        const Frame X = exit_at(L);
        if ((made_exit || s1_from_placements) && (X.origin / s1)[2] > 0.0)
            s1 = X;
    }
}

void Volume::warn_of_idle_kicks() const {
    if (probing)
        return;
    if (HVX::SC_engine && HVX::SC_engine.get() != HVX::default_SC_engine && sc_dt_mm == 0.0)
        HVX::warning() << "a space-charge engine is set (SC_engine), but sc_dt_mm is 0: this track applies no "
                          "space-charge kick. Set sc_dt_mm (mm/c between kicks) to apply them.\n";
    if (cfx_dt_mm != 0.0)
        return;
    const Element *with_effects = collective_effects.empty() ? nullptr : this;
    for (const Element_3d &r : elements)
        if (!with_effects && !r.element->collective_effects.empty())
            with_effects = r.element.get();
    if (with_effects)
        HVX::warning() << with_effects->describe()
                       << " carries collective effects, but cfx_dt_mm is 0: this track applies none of them. Set "
                          "cfx_dt_mm (mm/c between kicks) to apply them.\n";
}

void Volume::warn_if_nobody_existed(const BeamT &beam, double t_start) const {
    if (probing || dt_mm >= 0.0 || beam.size() == 0 || !lost_particles.empty())
        return;
    // Going back in time a particle exists from its creation time t0 on,
    // downwards: one existed in the run if its t0 is after the end (created
    // at the end, it had no time to move).
    const double t_end = beam[0].t;
    double latest = -std::numeric_limits<double>::infinity();
    size_t alive = 0;
    for (const Bunch6dT &b : beam)
        for (const ParticleT &p : b.get_particles())
            if (p.is_valid()) {
                if (p.t0 > t_end || (p.t0 == t_end && t_end == t_start))
                    return;
                latest = std::max(latest, p.t0);
                ++alive;
            }
    if (alive == 0)
        return;
    HVX::warning() << "no particle existed during this backward track (t from " << t_start << " to " << t_end
                   << " mm/c): going back in time a particle exists only before its creation time t0, and the latest "
                      "t0 is "
                   << latest << " mm/c, so none moved. To track particles back from where they are, give them a t0 "
                                "at or after the beam's time (inf: present throughout), as a Bunch6dT made from the "
                                "bunch recorded at s1 has.\n";
}
