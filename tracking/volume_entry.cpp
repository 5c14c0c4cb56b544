// What users and lattices call to track through a volume: beams in space or
// time coordinates, forwards and backwards, with options lent for one call.
#include <cmath>
#include <iomanip>
#include <limits>
#include <utility>
#include <vector>

#include "core/failure_reason.hpp"
#include "core/hvx.hpp"
#include "tracking/autophase.hpp"
#include "tracking/nothing_tracked.hpp"
#include "tracking/screen.hpp"
#include "tracking/volume.hpp"
#include "tracking/volume_scopes.hpp"

namespace {

bool refuse_empty(size_t nbunches, const char *name) {
    if (nbunches > 0)
        return false;
    HVX::error() << "Volume::" << name << "() needs a beam with at least one bunch\n";
    return true;
}

// Set while a line passes its beam through a volume: the line says itself
// when it has no particle to track.
thread_local bool passed_by_line = false;

// dt_mm negative for the scope, the user's again afterwards.
struct Backward {
    double &dt_mm;
    const double saved;
    explicit Backward(double &dt) : dt_mm(dt), saved(dt) { dt_mm = -std::fabs(dt_mm); }
    ~Backward() { dt_mm = saved; }
};

} // namespace

Beam Volume::beam_of(const std::vector<Bunch6d> &bunches) {
    Beam out;
    for (const Bunch6d &b : bunches)
        out.append(b);
    return out;
}

std::vector<Bunch6d> Volume::get_bunch_at_screens() const {
    std::vector<Bunch6d> out;
    for (const Beam &b : beams_at_screens)
        if (b.size() > 0)
            out.push_back(b[0]);
    return out;
}

void Volume::autophase_if_needed(const Bunch6dT &bunch, bool must_reach) {
    for (const Element_3d &r : elements)
        if (r.element->needs_autophase()) {
            if (verbosity > 0)
                HVX::info() << "autophase() in progress..." << std::endl;
            const bool talk = verbosity > 0; // autophase lends the options to its runs
            const double P = phase_from(bunch, must_reach);
            if (talk)
                HVX::info() << "autophase() returned a final momentum = " << std::setprecision(3) << P << " MeV/c"
                            << std::endl;
            return;
        }
}

// A negative dt_mm asks for the way back: the particles present from the
// start must take it as btrack's do.
BeamT Volume::track(BeamT beam) {
    if (track_refused())
        return beam;
    return dt_mm < 0.0 ? btrack(std::move(beam)) : track_in_time(std::move(beam));
}

BeamT Volume::track_in_time(BeamT beam) {
    check_tracking_options(*this, "Volume");
    if (refuse_empty(beam.size(), "track"))
        return beam;
    if (!passed_by_line)
        say_if_no_particle(beam, "Volume", dt_mm < 0.0);
    autophase_if_needed(beam[0]);
    return track_beamt(std::move(beam), false);
}

// A particle present from the start (t0 = -inf) exists only up to its t0 when
// time runs backwards, that is never: for the backward run it is present from
// the start as well (t0 = +inf), and it comes back present from the start.
BeamT Volume::btrack(BeamT beam) {
    if (track_refused())
        return beam;
    check_tracking_options(*this, "Volume");
    constexpr double inf = std::numeric_limits<double>::infinity();
    const auto swap_always = [](ParticleT &p, double from, double to) {
        if (p.t0 == from)
            p.t0 = to;
    };
    for (Bunch6dT &b : beam)
        for (ParticleT &p : b.get_particles())
            swap_always(p, -inf, inf);
    BeamT out;
    {
        Backward back(dt_mm);
        out = track_in_time(std::move(beam));
    }
    for (Bunch6dT &b : out)
        for (ParticleT &p : b.get_particles())
            swap_always(p, inf, -inf);
    for (ParticleT &p : lost_particles)
        swap_always(p, inf, -inf);
    return out;
}

Beam Volume::track(const Beam &beam) {
    if (track_refused())
        return beam;
    check_tracking_options(*this, "Volume");
    if (refuse_empty(beam.size(), "track"))
        return beam;
    follow_element_lengths(); // before the plane the beam enters by is read
    // Backward, as a lattice tracks the volume backward: in at s1, out at s0.
    const bool backward = dt_mm < 0.0;
    double L = 0.0; // m
    bool interrupted = false;
    {
        const HVX::QuietScope quiet; // the track below says what the probe's runs would say again
        try {
            L = get_path_length(beam[0]);
        } catch (const HVX::Interrupted &) {
            interrupted = true; // the track below never runs to say it
        }
    }
    if (interrupted) {
        HVX::error() << "tracking is interrupted\n";
        throw HVX::Interrupted();
    }
    track(BeamT(beam, backward ? s1 : s0, backward));
    Beam out = backward ? get_beam_at_s0() : get_beam_at_s1();
    for (Bunch6d &b : out)
        b.S = backward ? beam[0].S - L : beam[0].S + L;
    return out;
}

Beam Volume::track(const Beam &beam, const TrackingOptions &options) {
    if (track_refused())
        return beam;
    check_tracking_options(options, "TrackingOptions");
    LentOptions lent(*this, options);
    return track(beam);
}
BeamT Volume::track(BeamT beam, const TrackingOptions &options) {
    if (track_refused())
        return beam;
    check_tracking_options(options, "TrackingOptions");
    LentOptions lent(*this, options);
    return track(std::move(beam));
}
BeamT Volume::btrack(BeamT beam, const TrackingOptions &options) {
    if (track_refused())
        return beam;
    check_tracking_options(options, "TrackingOptions");
    LentOptions lent(*this, options);
    return btrack(std::move(beam));
}

TransportTable Volume::track_beam(Beam &beam, bool backward) {
    const bool must_reach = std::exchange(volume_phasing_must_reach, false); // before any Python code runs
    if (track_refused()) {
        HVX::coded_failure_reason = busy_reason();
        throw HVX::EXCEPTION(1);
    }
    check_tracking_options(*this, "Volume");
    struct ByLine {
        const bool outer = std::exchange(passed_by_line, true);
        ~ByLine() { passed_by_line = outer; }
    } by_line;
    screen_planes.clear();
    TransportTable table;
    if (refuse_empty(beam.size(), "track_beam"))
        return table;
    follow_element_lengths(); // before the plane the beam enters by is read
    bool phase = false;
    for (const Element_3d &r : elements)
        phase = phase || r.element->needs_autophase();
    std::vector<double> S_in; // m, where each bunch entered the volume along the line
    for (const Bunch6d &b : beam)
        S_in.push_back(b.S);
    BeamT in(beam, backward ? s1 : s0, backward);
    if (phase) {
        if (backward)
            HVX::error() << "autophase's backtracking not yet implemented in Volume\n";
        else
            autophase_if_needed(in[0], must_reach);
    }
    if (tt_nsteps > 1) {
        const double L = get_length();
        for (const Frame &F : put_screen_frames(beam[0], backward ? -L : L, tt_nsteps))
            screen_planes.push_back(SCREEN{F, nullptr});
    }
    if (backward)
        btrack(std::move(in));
    else
        track(std::move(in));
    // The volume records S from its own start; along the line S runs on from
    // where each bunch entered (backward, it runs down).
    const auto along = [&](double S, size_t b) {
        const double from = b < S_in.size() ? S_in[b] : S_in.back();
        return backward ? from - S : from + S;
    };
    const auto append_along = [&](const Beam &b) {
        table.append(b);
        std::vector<Bunch6d_info> &row = table.rows.back();
        for (size_t k = 0; k < row.size(); ++k)
            row[k].S = along(row[k].S, k);
    };
    if (tt_nsteps > 1)
        for (const Beam &b : beams_at_screen_planes)
            append_along(b);
    if (!backward)
        for (const Beam &b : beams_at_screens)
            append_along(b);
    // One bunch leaves for each that entered, an empty one where no particle
    // got through (a run that could not start records none): the line's
    // next elements, and its phasing probe, read them.
    beam = backward ? get_beam_at_s0() : get_beam_at_s1();
    while (beam.size() < S_in.size())
        beam.append(Bunch6d());
    const double L = get_length();
    for (size_t b = 0; b < beam.size(); ++b)
        beam[b].S = along(L, b);
    return table;
}
