// Element::track_beam: the generic stepping of a beam through one element.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "collective_effects/space_charge.hpp"
#include "core/parallel.hpp"
#include "elements/element.hpp"

namespace {

enum EventKind : int32_t { TT_EVENT = 0, SC_EVENT = 1, CFX_EVENT = 2, BOUNDARY_EVENT = 3 };

struct StepEvent {
    int32_t kind;
    int32_t weight_num; // kick weight, in lowest terms
    int32_t weight_den;
    double ds; // m, signed: the interval the event stands for
};

// L * p / q with the fraction reduced first, so that every product of the
// length with a step fraction rounds the same way.
double length_fraction(double L, uint64_t p, uint64_t q) {
    const uint64_t g = std::gcd(p, q);
    if (g > 1) {
        p /= g;
        q /= g;
    }
    return L * double(p) / double(q);
}

struct Weight {
    int32_t num, den;
};
Weight reduced(uint64_t p, uint64_t q) {
    const uint64_t g = std::gcd(p, q);
    return g ? Weight{int32_t(p / g), int32_t(q / g)} : Weight{0, 1};
}

// The c + 1 events of one kind at steps floor(N i / c), i = 0 .. c, met in
// order; the two end events share one interval, weighted so that the kick
// lengths of the kind add up to L. Found step by step rather than listed,
// so that a call allocates nothing for them.
struct EventSeries {
    int32_t kind;
    uint64_t N, c;
    uint64_t i = 0; // the next event
    Weight first, last;

    EventSeries(int32_t kind, uint64_t N, uint64_t c) : kind(kind), N(N), c(c) {
        first = reduced(N / c, 2 * N / c);
        last = reduced(uint64_t(first.den - first.num), uint64_t(first.den));
    }
    bool done() const { return i > c; }
    uint64_t step() const { return N * i / c; }
    // The next event, which is at step(); moves on to the one after it.
    StepEvent take(double L, bool backward) {
        const uint64_t e = step();
        const uint64_t f = i == c ? N / c : N * (i + 1) / c - e;
        const double ds = length_fraction(L, f, N);
        const Weight w = i == 0 ? first : i == c ? last : Weight{1, 1};
        ++i;
        return StepEvent{kind, w.num, w.den, backward ? -ds : ds};
    }
};

} // namespace

TransportTable Element::track_beam(Beam &beam, bool backward) {
    const uint64_t N = step_count();
    if (N > uint64_t(std::numeric_limits<int32_t>::max()))
        throw HVX::EXCEPTION(1); // step indices are 32-bit
    const size_t threads = may_call_python() ? 1 : HVX::number_of_threads;
    const double L = get_length();
    const size_t nbunches = beam.size();
    // The bunches' positions at the entrance: on the stack for a few bunches,
    // so that a call allocates nothing of its own for a small beam.
    double S0_few[4];
    std::vector<double> S0_many(nbunches > 4 ? nbunches : 0);
    double *const S0 = nbunches > 4 ? S0_many.data() : S0_few;
    for (size_t b = 0; b < nbunches; ++b)
        S0[b] = beam[b].S;

    const bool effects = cfx_nsteps > 0 && !collective_effects.empty();
    TransportTable table;
    try {
        if (effects) {
            cfx_forces.resize(0);
            cfx_forces.resize(nbunches);
            cfx_total_forces.resize(0);
            cfx_total_forces.resize(nbunches);
        }
        track0_initialize(beam, backward);

        // At a step where several kinds meet, their events run in this order.
        EventSeries series[3] = {{TT_EVENT, N, 1}, {SC_EVENT, N, 1}, {CFX_EVENT, N, 1}};
        size_t kinds = 0;
        if (tt_nsteps > 0)
            series[kinds++] = EventSeries(TT_EVENT, N, tt_nsteps);
        if (sc_nsteps > 0)
            series[kinds++] = EventSeries(SC_EVENT, N, sc_nsteps);
        if (effects)
            series[kinds++] = EventSeries(CFX_EVENT, N, cfx_nsteps);

        const std::shared_ptr<SpaceCharge> engine = HVX::SC_engine;
        if (sc_nsteps > 0 && !engine)
            HVX::warning() << "no space-charge engine is set: the space-charge kicks of this element are skipped\n";

        // Kicks mark losses at the bunch's S: inside the element that must be
        // the event point measured from the entrance, so S is set to it for
        // the kick and restored after.
        auto kick_all = [&](uint64_t k, double length, auto &&force_of) {
            const double s_event = backward ? length_fraction(L, N - k, N) : length_fraction(L, k, N);
            for (size_t b = 0; b < beam.size(); ++b) {
                Bunch6d &bunch = beam[b];
                const double S = bunch.S;
                bunch.S = s_event;
                try {
                    bunch.kick(force_of(b, bunch), length);
                } catch (...) {
                    bunch.S = S;
                    throw;
                }
                bunch.S = S;
            }
        };

        // The lattice's row after the element, when the last step took it.
        bool exit_row_taken = false;
        std::vector<Beam> secondaries;
        auto run_events = [&](uint64_t k, bool entrance) {
            for (size_t s = 0; s < kinds; ++s) {
                if (series[s].done() || series[s].step() != k)
                    continue;
                const StepEvent ev = series[s].take(L, backward);
                const double length = ev.weight_num * ev.ds / ev.weight_den;
                if (ev.kind == TT_EVENT) {
                    if (entrance)
                        continue;
                    if (exit_row_taken) // the same statistics of the same particles
                        table.rows.push_back(exit_row->row);
                    else
                        table.append(beam);
                } else if (ev.kind == SC_EVENT) {
                    if (!engine)
                        continue;
                    kick_all(k, length, [&](size_t, const Bunch6d &bunch) -> const MatrixNd & {
                        engine->compute_force(sc_force, bunch, ParticleSelector());
                        return sc_force;
                    });
                } else if (ev.kind == CFX_EVENT) {
                    for (size_t b = 0; b < nbunches; ++b) {
                        const size_t n = beam[b].size();
                        MatrixNd &total = cfx_total_forces[b];
                        if (n == 0)
                            total = MatrixNd();
                        else
                            total.resize(n, 3);
                        total.set_all(0.0);
                    }
                    const uint64_t kk = backward ? N - k : k;
                    const double S_k = 1000.0 * length_fraction(L, kk, N); // mm
                    const double dS = 1000.0 * ev.ds;                      // mm
                    for (const auto &effect : collective_effects) {
                        const ParticleSelector &sel = particle_selector_for_collective_effects();
                        secondaries.push_back(effect->compute_force(cfx_forces, beam, S_k, dS, sel));
                        // Missing entries of a short force list add nothing.
                        const size_t m = std::min(cfx_total_forces.size(), cfx_forces.size());
                        for (size_t b = 0; b < m; ++b)
                            cfx_total_forces[b] += cfx_forces[b];
                    }
                    kick_all(k, length, [&](size_t b, const Bunch6d &) -> const MatrixNd & { return cfx_total_forces[b]; });
                    for (const Beam &extra : secondaries) {
                        if (extra.size() != beam.size() || extra.size() == 0)
                            continue;
                        for (size_t b = 0; b < extra.size(); ++b)
                            if (extra[b].size() > 0)
                                beam[b].append(extra[b]);
                    }
                    secondaries.clear();
                }
            }
        };

        const bool limited = is_limited();
        // The exit statistics can be taken in the last step when nothing
        // after it moves the particles: no kick at the exit (every kind has
        // an event there), a plain finalize.
        const bool fuse_row = exit_row != nullptr && exit_is_plain() && sc_nsteps == 0 && !effects;

        run_events(0, true);
        uint64_t k0 = 0;
        while (k0 < N) {
            HVX::stop_if_requested();
            uint64_t k1 = N;
            for (size_t s = 0; s < kinds; ++s)
                if (!series[s].done())
                    k1 = std::min(k1, series[s].step());
            const int from = backward ? int(N - k0) : int(k0), to = backward ? int(N - k1) : int(k1);
            const double moved = length_fraction(L, k1, N);
            for (size_t b = 0; b < nbunches; ++b) {
                Bunch6d &bunch = beam[b];
                Particle *particles = bunch.get_particles().data();
                const size_t bunch_threads = HVX::threads_for_particles(bunch.size(), threads);
                const auto step = [&](size_t thread, size_t first, size_t last) {
                    track0_chunk(particles + first, particles + last, from, to, int(N), thread);
                    if (limited && k1 == N && fuse_row)
                        lose_outside_aperture(particles + first, particles + last, backward);
                };
                if (fuse_row && k1 == N) {
                    size_t not_valid = 0;
                    // The lattice takes a lossy row again, unless it is this element's too.
                    Bunch6d_info info = bunch.get_info_counting_lost(ParticleSelector(), &not_valid,
                                                                     HVX::BlockStep(step), bunch_threads, tt_nsteps == 0);
                    bunch.S = backward ? S0[b] - moved : S0[b] + moved;
                    if (bunch.size() > 0)
                        info.S = bunch.S;
                    exit_row->row.push_back(info);
                    exit_row->not_valid += not_valid;
                    continue;
                }
                HVX::parallel_for(bunch.size(), step, bunch_threads);
                bunch.S = backward ? S0[b] - moved : S0[b] + moved;
            }
            exit_row_taken = fuse_row && k1 == N;
            run_events(k1, false);
            k0 = k1;
        }

        track0_finalize(beam, backward);

        for (Bunch6d &bunch : beam) {
            if (!limited || fuse_row) // the last step has marked them
                break;
            Particle *particles = bunch.get_particles().data();
            HVX::parallel_for(
                bunch.size(),
                [&](size_t, size_t first, size_t last) {
                    lose_outside_aperture(particles + first, particles + last, backward);
                },
                HVX::threads_for_particles(bunch.size(), threads));
        }
        if (fuse_row)
            exit_row->done = true;
    } catch (...) {
        throw HVX::EXCEPTION(1);
    }
    return table;
}

void Element::lose_outside_aperture(Particle *first, Particle *last, bool backward) const {
    if (!is_limited())
        return;
    const double exit_plane = backward ? 0.0 : get_length();
    // The shape decided once per call, not per particle.
    const auto lose = [&](auto inside) {
        for (Particle *p = first; p != last; ++p)
            if (p->is_valid() && !inside(p->x, p->y))
                p->S_lost = exit_plane;
    };
    if (shape == RECTANGULAR)
        lose([this](double x, double y) { return is_inside_rectangle(x, y); });
    else
        lose([this](double x, double y) { return is_inside_ellipse(x, y); });
}

void Element::track_tile(Particle *first, Particle *last, bool backward, size_t thread,
                         const SteadyKinematics *steady) const {
    const int N = int(step_count());
    tile_entrance(first, last, backward);
    if (steady)
        track0_steady_chunk(first, last, backward ? N : 0, backward ? 0 : N, N, thread, *steady);
    else
        track0_chunk(first, last, backward ? N : 0, backward ? 0 : N, N, thread);
    tile_exit(first, last, backward);
    lose_outside_aperture(first, last, backward);
}
