// A volume's leapfrog over a chunk, a block of particles at a time.
#include "tracking/volume_time_tracking.hpp"

#include "elements/integrators/lorentz_kick.hpp"

namespace volume_time {

void TimeTracking::integrate_leapfrog(Block &b, Resume *const *r, double t0, const VolumeOdeParams &q,
                                      size_t j) const {
    const size_t n = b.n;
    VolumeOdeParams species = q;
    double y[10], dydt[10];
    // The particles' records are read once, into the columns; what follows
    // from them is worked out column by column, where it vectorises.
    bool spin = false;
    for (size_t k = 0; k < n; ++k) {
        const ParticleT &p = *b.p[k];
        b.X[k] = p.X, b.Y[k] = p.Y, b.Z[k] = p.Z, b.Px[k] = p.Px, b.Py[k] = p.Py, b.Pz[k] = p.Pz;
        b.S[0][k] = p.Sx, b.S[1][k] = p.Sy, b.S[2][k] = p.Sz;
        b.lifetime[k] = p.lifetime, b.t0[k] = birth(p);
        b.m[k] = p.mass, b.Q[k] = p.Q, b.k[k] = p.Q * 1e-9;
        spin |= !std::isnan(p.anomalous_magnetic_moment);
    }
    b.spin = spin;
    // E as hypot4 forms it (the same sum in the same order, then its root),
    // so that a particle's bits do not depend on where it is computed.
    bool odd = false;
    for (size_t k = 0; k < n; ++k) {
        const double E2 = b.m[k] * b.m[k] + b.Px[k] * b.Px[k] + b.Py[k] * b.Py[k] + b.Pz[k] * b.Pz[k];
        odd |= !(E2 >= norm_plain_low && E2 <= norm_plain_high);
        b.E[k] = std::sqrt(E2);
    }
    for (size_t k = 0; odd && k < n; ++k)
        b.E[k] = hypot4(b.m[k], b.Px[k], b.Py[k], b.Pz[k]);
    for (size_t k = 0; k < n; ++k) {
        b.inv_E[k] = 1.0 / b.E[k];
        b.life[k] = b.s[k] = b.I[k] = b.w[k] = b.t_lost[k] = 0.0, b.lost[k] = 0;
    }
    for (size_t k = n; k < b.width(); ++k) { // idle: lost, at rest, feels nothing
        b.X[k] = b.Y[k] = b.Z[k] = b.Px[k] = b.Py[k] = b.Pz[k] = b.life[k] = 0.0;
        b.S[0][k] = b.S[1][k] = b.S[2][k] = b.t0[k] = b.k[k] = b.Q[k] = b.s[k] = b.I[k] = b.w[k] = 0.0;
        b.m[k] = b.E[k] = b.inv_E[k] = b.lifetime[k] = 1.0;
        b.t_lost[k] = 0.0, b.lost[k] = 1;
        for (int c = 0; c < 3; ++c)
            b.Ef[c][k] = b.cB[c][k] = 0.0;
    }
    // Static fields alone are the same for every particle and step.
    // Otherwise a lane's field is set on the steps it takes, yet every
    // step kicks every lane, an idle one by w = 0 times its field: a lane
    // waiting for its birth must hold a finite field, as 0 x NaN is NaN.
    const bool uniform = v.elements.empty() && !std::isnan(v.static_Efield[0]);
    FieldPair f(v.static_Efield, v.static_Bfield);
    for (int c = 0; c < 3; ++c) {
        std::fill(b.Ef[c], b.Ef[c] + n, uniform ? f.first[c] : 0.0);
        std::fill(b.cB[c], b.cB[c] + n, uniform ? f.second[c] * 299792458.0 : 0.0);
    }
    // Without an aperture, spin or fields that vary, nothing but birth and
    // lifetime gates a step: the whole chunk goes in one call, where the
    // grid's step alone meets the bounds. A static magnetic field keeps
    // each particle's energy, so the grid that meets its bound for every
    // particle at the chunk's start meets it all through.
    StepBounds::Window window[lanes];
    bool fixed = uniform && !v.is_limited() && !b.spin;
    if (fixed && !(bounds.empty() && !std::isfinite(cap))) {
        fixed = std::fabs(dt) <= cap && f.first[0] == 0.0 && f.first[1] == 0.0 && f.first[2] == 0.0;
        for (size_t k = 0; fixed && k < n; ++k)
            fixed = bounds.clear_on_grid(b.Z[k], b.E[k], b.Q[k], true, f, window[k]);
    }
    // In pieces, so that a request to stop is heard within a chunk.
    const size_t piece = std::max<size_t>(1, stop_period / n);
    for (size_t first = 0; fixed && first < chunk; first += piece) {
        if (stop(j, n * piece))
            return;
        leapfrog_fixed_field_chunk(b, {t0, dt, t_lo, t_hi, std::min(chunk, first + piece), backward, first});
    }
    // Each particle's own steps within a step of the grid, as the fields
    // where it is bound them: `at` its time, `last` its last step's
    // length; a particle whose steps were never cut kicks as the grid
    // alone would have it.
    double at[lanes], last[lanes];
    bool cut[lanes];
    std::fill(last, last + lanes, 0.0);
    std::fill(cut, cut + lanes, false);
    // The kicks sum the electric force by the trapezoid rule, whose error
    // over steps of one length is bounded: h^2/12 of the change of the
    // force's rate along the path from the first node to the last. Where
    // the length changes (a face, a node plane, a chunk's end) that breaks,
    // and the half-step momentum keeps an offset that its drifts turn into
    // a drift of the arrival, growing over the periods a slow particle
    // spends in a field that turns in time: protons at beta 0.1 through two
    // standing-wave cells were 2.3e-3 of the net gain off. Each node takes
    // the trapezoid's end terms of the change, (h^2 - h_before^2)/12 of the
    // field's rate, taken over the longer of the steps beside it: never
    // over the short one that crosses a face. `rate_due`: the last node's
    // term, waiting for the field at the next; E_last (V/m): the field there.
    // The magnetic force's change along the path takes the same terms, at
    // the particle's speed (its turn within the step is of higher order): a
    // weak coil's field where a track starts left the first half kick's
    // error in the momentum all the way, 3e-3 of the coil's effect, and
    // where a slow ion's steps per cell of a 2-D RF map changed from 4 to 5
    // its magnetic force's offset stayed, 1.4e-3 of the map's effect. Not
    // where the field jumps at a mesh's node planes: the terms beside the
    // jumps left a 1-D map's error falling slower than the step's square
    // below the default's step.
    const double magnetic = bounds.has_jumps() ? 0.0 : 1.0;
    // The rate at a node is a step's secant, off by half a step of the
    // rate's change. Where a field turns in time that change is the swing's
    // own, and a slow particle's end terms, at each face and each change
    // of its steps' length, leave their offsets to add up over the periods:
    // U28+ at beta 0.1 through a 3 GHz cell, 4.6e-4 of the net gain in one
    // run. There each node's rate is the parabola's through it and the
    // nodes beside it, two steps of like length; a term at the first node
    // after a face or a start waits for the second step beyond it. Not
    // through a mesh, whose rate breaks at the node planes the steps land
    // on: a parabola across them took a 2-D map's error from 1.1e-4 to
    // 3.4e-4 of its effect.
    const bool curved = fields_turn && !bounds.has_nodes();
    double rate_due[lanes], E_last[3][lanes], cB_last[3][lanes];
    double E_prev[3][lanes], cB_prev[3][lanes]; // at the node before the last
    double before_last[lanes]; // mm/c: the step before the last, 0 where there is none
    double held[lanes];        // (mm/c)^2: the term of the node before the last, waiting
    for (double *column : {rate_due, before_last, held})
        std::fill(column, column + n, 0.0);
    for (int c = 0; c < 3; ++c)
        for (double *column : {E_last[c], cB_last[c], E_prev[c], cB_prev[c]})
            std::fill(column, column + n, 0.0);
    const auto like = [](double a, double b) { return a >= 0.5 * b && a <= 2.0 * b; };
    const auto end_terms = [&](size_t k, double h, const double E[3], const double cB[3]) {
        const double before = last[k], h1 = before_last[k];
        if (before > 0.0 && !curved) {
            const double a = rate_due[k] + (before >= h ? (h * h - before * before) / 12.0 : 0.0);
            const double c = b.k[k] * a / before, e = magnetic * c * b.inv_E[k];
            const double dB[3] = {cB[0] - cB_last[0][k], cB[1] - cB_last[1][k], cB[2] - cB_last[2][k]};
            const double Px = b.Px[k], Py = b.Py[k], Pz = b.Pz[k];
            b.Px[k] = Px + c * (E[0] - E_last[0][k]) + e * (Py * dB[2] - Pz * dB[1]);
            b.Py[k] = Py + c * (E[1] - E_last[1][k]) + e * (Pz * dB[0] - Px * dB[2]);
            b.Pz[k] = Pz + c * (E[2] - E_last[2][k]) + e * (Px * dB[1] - Py * dB[0]);
        } else if (before > 0.0) {
            double due = rate_due[k];
            const double here = before >= h ? (h * h - before * before) / 12.0 : 0.0;
            const bool even = like(h1, before), wait = h > 0.0 && due != 0.0 && !even;
            due = wait ? 0.0 : due;
            // each term times its node's rate: s1, s2 the secants of the
            // steps before and after the last node, d their change's share
            const auto terms = [&](double f0, double f1, double f2) {
                const double s1 = h1 > 0.0 ? (f1 - f0) / h1 : 0.0, s2 = (f2 - f1) / before;
                const double d = even ? (s2 - s1) / (h1 + before) : 0.0;
                return held[k] * (s1 - h1 * d) + due * (s2 - before * d) + here * (s2 + before * d);
            };
            double dE[3], dB[3];
            for (int i = 0; i < 3; ++i) {
                dE[i] = terms(E_prev[i][k], E_last[i][k], E[i]);
                dB[i] = terms(cB_prev[i][k], cB_last[i][k], cB[i]);
            }
            held[k] = wait ? rate_due[k] : 0.0;
            const double c = b.k[k], e = magnetic * c * b.inv_E[k];
            const double Px = b.Px[k], Py = b.Py[k], Pz = b.Pz[k];
            b.Px[k] = Px + c * dE[0] + e * (Py * dB[2] - Pz * dB[1]);
            b.Py[k] = Py + c * dE[1] + e * (Pz * dB[0] - Px * dB[2]);
            b.Pz[k] = Pz + c * dE[2] + e * (Px * dB[1] - Py * dB[0]);
        }
        rate_due[k] = before < h ? (h * h - before * before) / 12.0 : 0.0;
        before_last[k] = before;
        for (int c = 0; c < 3; ++c) {
            E_prev[c][k] = E_last[c][k], cB_prev[c][k] = cB_last[c][k];
            E_last[c][k] = E[c], cB_last[c][k] = cB[c];
        }
    };
    const bool bounded = !bounds.empty() || std::isfinite(cap), grid_fits = std::fabs(dt) <= cap;
    // With a step the user set, each particle's steps run through the
    // chunk: cut at each step of the grid too, where the fields bound them
    // below it or a mesh's node planes fall, they would leave pieces of any
    // length, whose trapezoid errors follow the grid rather than the field
    // (U28+ at beta 0.1 through a 3 GHz cell: 2e-4 of the net gain at
    // dt_mm 0.5, 6e-6 at the defaults). Among a mesh's node planes at the
    // default too: where its grid's steps fell there set its error, and a
    // step the user set that does not bind could be 2.6 times worse (C6+ of
    // 2.2 GeV/c through a 2-D RF map: 1.06e-4, 2.77e-4 in one run).
    const bool through = runs_through();
    const double grid = through ? double(chunk) * dt : dt;
    for (size_t i = 0; !fixed && i < (through ? 1 : chunk); ++i) {
        if (stop(j, n))
            return;
        const double G = t0 + double(i) * grid, F = clamp(G + grid);
        if (backward ? F >= G : F <= G)
            break;
        for (size_t k = 0; k < n; ++k)
            at[k] = backward ? std::min(G, b.t0[k]) : std::max(G, b.t0[k]);
        // A particle that the last chunk's end left untouched goes on from
        // the start of the step that end cut short: the end terms and the
        // kicks there take the same steps as one run would, not those of a
        // stretch that ends and one that starts (whose rates, taken on
        // either side, left h^3/12 of the force's curvature at each end:
        // through an undulator, whose chunks end a period apart, 3.5 times
        // the default's error, through a solenoid 2.1 times).
        for (size_t k = 0; through && k < n; ++k) {
            const ParticleT &p = *b.p[k];
            Resume *e = r[k];
            if (!e || !e->kept || e->D != t0 || e->at[0] != p.X || e->at[1] != p.Y || e->at[2] != p.Z ||
                e->at[3] != p.Px || e->at[4] != p.Py || e->at[5] != p.Pz)
                continue;
            b.X[k] = e->x[0], b.Y[k] = e->x[1], b.Z[k] = e->x[2], b.Px[k] = e->x[3], b.Py[k] = e->x[4],
            b.Pz[k] = e->x[5];
            b.S[0][k] = e->S[0], b.S[1][k] = e->S[1], b.S[2][k] = e->S[2];
            b.E[k] = e->E, b.inv_E[k] = e->inv_E, b.life[k] = -e->life;
            at[k] = e->s, last[k] = e->last, rate_due[k] = e->rate_due, cut[k] = true;
            before_last[k] = e->before_last, held[k] = e->held;
            for (int c = 0; c < 3; ++c) {
                E_last[c][k] = e->E_last[c], cB_last[c][k] = e->cB_last[c];
                E_prev[c][k] = e->E_prev[c], cB_prev[c][k] = e->cB_prev[c];
            }
        }
        // Asked within each step of the grid too: one may take the fields'
        // steps without end (a strong field turning the particles round).
        for (bool more = true; more;) {
            if (stop(j, n))
                return;
            more = false;
            for (size_t k = 0; k < n; ++k) {
                b.I[k] = b.w[k] = 0.0;
                // From the columns alone: the particle's record lies far apart.
                if (b.lost[k] || !(backward ? b.t0[k] >= F : b.t0[k] <= F) || at[k] == F)
                    continue;
                const double s = at[k];
                if (outside(q, b.X[k], b.Y[k], b.Z[k]) ||
                    (!uniform && !field_at(q, b.X[k], b.Y[k], b.Z[k], s, f))) {
                    b.lost[k] = true, b.t_lost[k] = s;
                    continue;
                }
                if (!uniform)
                    set_field(b, k, f);
                double end = F;
                const bool up = backward ? b.Pz[k] < 0.0 : b.Pz[k] > 0.0;
                if (bounded && !(grid_fits && bounds.clear_on_grid(b.Z[k], b.E[k], b.Q[k], up, f, window[k],
                                                                  hypot2(b.Px[k], b.Py[k]) / b.E[k],
                                                                  std::fabs(b.Pz[k]) / b.E[k]))) {
                    // The drift moves at the momentum its kick leaves, whose
                    // first half closes the last step: a step bounded by the
                    // momentum before it, towards a face, lands past it by
                    // that half's change of speed, and the field beyond
                    // stands for the part of it that was inside.
                    double x[6] = {b.X[k], b.Y[k], b.Z[k], b.Px[k], b.Py[k], b.Pz[k]};
                    // The kick's own, at the energy the particle keeps where
                    // no electric field acts.
                    const bool electric = f.first[0] != 0.0 || f.first[1] != 0.0 || f.first[2] != 0.0;
                    if (last[k] != 0.0)
                        lorentz_kick_at(x[3], x[4], x[5], b.m[k] * b.m[k], b.inv_E[k], electric,
                                        (b.k[k] * (last[k] / 2)) * 0.5, f.first[0], f.first[1], f.first[2],
                                        b.cB[0][k], b.cB[1][k], b.cB[2][k]);
                    end = step_to(s, F, limit(x, b.m[k], b.Q[k], backward ? -1.0 : 1.0, &f));
                } else if (through) {
                    end = step_to(s, F, std::fabs(dt));
                }
                b.s[k] = s;
                b.I[k] = end - s;
                if (Resume *e = r[k]; e && through) {
                    e->kept = false;
                    if (end == F) {
                        e->s = s;
                        e->x[0] = b.X[k], e->x[1] = b.Y[k], e->x[2] = b.Z[k];
                        e->x[3] = b.Px[k], e->x[4] = b.Py[k], e->x[5] = b.Pz[k];
                        e->S[0] = b.S[0][k], e->S[1] = b.S[1][k], e->S[2] = b.S[2][k];
                        e->E = b.E[k], e->inv_E = b.inv_E[k], e->life = b.life[k];
                        e->last = last[k], e->rate_due = rate_due[k], e->before_last = before_last[k];
                        e->held = held[k];
                        for (int c = 0; c < 3; ++c) {
                            e->E_last[c] = E_last[c][k], e->cB_last[c] = cB_last[c][k];
                            e->E_prev[c] = E_prev[c][k], e->cB_prev[c] = cB_prev[c][k];
                        }
                    }
                }
                if (!uniform) {
                    const double E[3] = {f.first[0], f.first[1], f.first[2]};
                    const double cB[3] = {b.cB[0][k], b.cB[1][k], b.cB[2][k]};
                    end_terms(k, b.I[k], E, cB);
                }
                if (end == F && !cut[k] && !through) {
                    b.w[k] = i == 0 ? b.I[k] / 2 : b.I[k];
                } else {
                    b.w[k] = (last[k] + b.I[k]) / 2;
                    cut[k] = true;
                }
                last[k] = b.I[k];
                at[k] = end;
                more |= end != F;
                if (b.spin && !std::isnan(b.p[k]->anomalous_magnetic_moment)) {
                    const ParticleT &p = *b.p[k];
                    state_of(b, k, y);
                    take_species(p, species);
                    lorentz_rates(y, b.E[k], b.inv_E[k], f.first, f.second, species, dydt);
                    for (int c = 0; c < 3; ++c)
                        b.S[c][k] += dydt[7 + c] * b.I[k];
                }
            }
            leapfrog_kick_drift(b); // an idle particle has w = I = 0 and stays where it is
        }
    }
    const double D = t0 + double(chunk) * dt;
    if (fixed) {
        // Nothing to meet at D either: the closing half kick runs over the
        // columns, and one pass writes the records back.
        for (size_t k = 0; k < n; ++k) {
            if (!b.lost[k] && (backward ? b.t0[k] > D : b.t0[k] < D))
                lorentz_kick(b.Px[k], b.Py[k], b.Pz[k], b.m[k] * b.m[k], b.k[k] * (dt / 2), b.Ef[0][k], b.Ef[1][k],
                             b.Ef[2][k], b.cB[0][k], b.cB[1][k], b.cB[2][k]);
        }
        for (size_t k = 0; k < n; ++k) {
            state_of(b, k, y);
            store_state(y, *b.p[k]);
            if (b.lost[k])
                b.p[k]->t_lost = origin + b.t_lost[k];
        }
        return;
    }
    for (size_t k = 0; k < n; ++k) {
        ParticleT &p = *b.p[k];
        state_of(b, k, y);
        if (!b.lost[k] && (backward ? b.t0[k] > D : b.t0[k] < D)) {
            if (!field_at(q, y, D, f)) {
                b.lost[k] = true, b.t_lost[k] = D;
            } else {
                const double half = (cut[k] ? last[k] : dt) / 2;
                const StaticVector<3> cB = f.second * 299792458.0;
                if (!uniform) {
                    const double E[3] = {f.first[0], f.first[1], f.first[2]}, B[3] = {cB[0], cB[1], cB[2]};
                    end_terms(k, 0.0, E, B);
                    y[3] = b.Px[k], y[4] = b.Py[k], y[5] = b.Pz[k];
                }
                lorentz_kick(y[3], y[4], y[5], b.m[k] * b.m[k], b.k[k] * half, f.first[0], f.first[1], f.first[2],
                             cB[0], cB[1], cB[2]);
                if (Resume *e = r[k]; e && through && at[k] == D) {
                    std::copy(y, y + 6, e->at);
                    e->D = D, e->life = b.life[k] - e->life, e->kept = true;
                }
            }
        }
        store_state(y, p);
        if (b.lost[k])
            p.t_lost = origin + b.t_lost[k];
    }
}

} // namespace volume_time
