// Element::track_beam: the generic stepping of a beam through one element.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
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

using Schedule = std::map<int32_t, std::vector<StepEvent>>;

// c + 1 events of one kind at floor(N i / c); the two end events share one
// interval, weighted so that the kick lengths of the kind add up to L.
void add_step_events(Schedule &schedule, uint64_t N, uint64_t c, int32_t kind, double L, bool backward) {
    const Weight first = reduced(N / c, 2 * N / c);
    const Weight last = reduced(uint64_t(first.den - first.num), uint64_t(first.den));
    for (uint64_t i = 0; i <= c; ++i) {
        const uint64_t e = N * i / c;
        const uint64_t f = i == c ? N / c : N * (i + 1) / c - e;
        const double ds = length_fraction(L, f, N);
        const Weight w = i == 0 ? first : i == c ? last : Weight{1, 1};
        schedule[int32_t(e)].push_back(StepEvent{kind, w.num, w.den, backward ? -ds : ds});
    }
}

} // namespace

TransportTable Element::track_beam(Beam &beam, bool backward) {
    const uint64_t N = step_count();
    if (N > uint64_t(std::numeric_limits<int32_t>::max()))
        throw HVX::EXCEPTION(1); // step indices are 32-bit
    const size_t threads = may_call_python() ? 1 : HVX::number_of_threads;
    const double L = get_length();
    const size_t nbunches = beam.size();
    std::vector<double> S0(nbunches);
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

        Schedule schedule;
        schedule[0].push_back(StepEvent{BOUNDARY_EVENT, 0, 1, 0.0});
        schedule[int32_t(N)].push_back(StepEvent{BOUNDARY_EVENT, 0, 1, 0.0});
        if (tt_nsteps > 0)
            add_step_events(schedule, N, tt_nsteps, TT_EVENT, L, backward);
        if (sc_nsteps > 0)
            add_step_events(schedule, N, sc_nsteps, SC_EVENT, L, backward);
        if (effects)
            add_step_events(schedule, N, cfx_nsteps, CFX_EVENT, L, backward);

        const std::shared_ptr<SpaceCharge> engine = HVX::SC_engine;
        if (sc_nsteps > 0 && !engine)
            HVX::warning() << "no space-charge engine is set: the space-charge kicks of this element are skipped\n";

        // Kicks mark losses at the bunch's S: inside the element that must be
        // the event point measured from the entrance, so S is set to it for
        // the kick and restored after.
        auto kick_all = [&](int32_t k, double length, auto &&force_of) {
            const double s_event = backward ? length_fraction(L, N - uint64_t(k), N) : length_fraction(L, uint64_t(k), N);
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

        std::vector<Beam> secondaries;
        auto run_events = [&](int32_t k, bool entrance) {
            for (const StepEvent &ev : schedule[k]) {
                const double length = ev.weight_num * ev.ds / ev.weight_den;
                if (ev.kind == TT_EVENT) {
                    if (!entrance)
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
                    const uint64_t kk = backward ? N - uint64_t(k) : uint64_t(k);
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

        const double exit_plane = backward ? 0.0 : L;
        const bool limited = shape != NONE && rx != -1.0 && ry != -1.0;
        // The exit statistics can be taken in the last step when nothing
        // after it moves the particles: no kick at the exit, a plain finalize.
        bool fuse_row = exit_row != nullptr && exit_is_plain();
        for (const StepEvent &ev : std::prev(schedule.end())->second)
            fuse_row = fuse_row && (ev.kind == BOUNDARY_EVENT || ev.kind == TT_EVENT);

        run_events(0, true);
        int32_t k0 = 0;
        for (auto it = std::next(schedule.begin()); it != schedule.end(); ++it) {
            HVX::stop_if_requested();
            const int32_t k1 = it->first;
            const int from = backward ? int(N) - k0 : k0, to = backward ? int(N) - k1 : k1;
            for (size_t b = 0; b < nbunches; ++b) {
                Bunch6d &bunch = beam[b];
                Particle *particles = bunch.get_particles().data();
                if (fuse_row && std::next(it) == schedule.end()) {
                    const HVX::BlockStep last_step = [&](size_t thread, size_t first, size_t last) {
                        track0_chunk(particles + first, particles + last, from, to, int(N), thread);
                        if (limited)
                            for (Particle *p = particles + first; p != particles + last; ++p)
                                if (p->is_valid() && !is_point_inside_aperture(p->x, p->y))
                                    p->S_lost = exit_plane;
                    };
                    size_t not_valid = 0;
                    Bunch6d_info info = bunch.get_info_counting_lost(ParticleSelector(), &not_valid, last_step, threads);
                    const double moved = length_fraction(L, uint64_t(k1), N);
                    bunch.S = backward ? S0[b] - moved : S0[b] + moved;
                    if (bunch.size() > 0)
                        info.S = bunch.S;
                    exit_row->row.push_back(info);
                    exit_row->not_valid += not_valid;
                    continue;
                }
                HVX::parallel_for(
                    bunch.size(),
                    [&](size_t thread, size_t first, size_t last) {
                        track0_chunk(particles + first, particles + last, from, to, int(N), thread);
                    },
                    threads);
                const double moved = length_fraction(L, uint64_t(k1), N);
                bunch.S = backward ? S0[b] - moved : S0[b] + moved;
            }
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
                    for (Particle *p = particles + first; p != particles + last; ++p)
                        if (p->is_valid() && !is_point_inside_aperture(p->x, p->y))
                            p->S_lost = exit_plane;
                },
                threads);
        }
        if (fuse_row)
            exit_row->done = true;
    } catch (...) {
        throw HVX::EXCEPTION(1);
    }
    return table;
}
