/*
 * Models how charge crossing a standing-wave structure lowers the field in its cells and returns
 * the change as a longitudinal force. The constructor walks test particles through the owner's
 * field map to tabulate transit-time factors and the unloaded amplitudes. A time-form
 * compute_force then calls begin, finds cell, velocity, entry record and kick for its sources in
 * parallel, and finishes with add_currents and update_cells. E_loaded, cell_entry and t_elapsed
 * carry over between calls, so steps have to come in time order on the same object.
 */
#include "collective_effects/beam_loading_sw.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "core/table_bounds.hpp"
#include "elements/rf/rf_field.hpp"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double inv_e_c = 20819433.270935602; // 1 / (e c) with c in mm/s

// Divides mass and momentum by their largest magnitude before squaring, so huge or tiny values
// neither overflow nor vanish under the root. The result is momentum over energy: mass 3 with Pz 4
// gives E = 5 and z = 0.8. An all-zero particle returns zero velocity instead of 0/0.
template <class P> BeamLoadingSW::Velocity velocity(const P &p) {
    const double s = std::max({std::fabs(p.mass), std::fabs(p.Px), std::fabs(p.Py), std::fabs(p.Pz)});
    if (s == 0.0)
        return {0.0, 0.0, 0.0};
    const double m = p.mass / s, x = p.Px / s, y = p.Py / s, z = p.Pz / s;
    const double E = s * std::sqrt(m * m + x * x + y * y + z * z);
    return {p.Px / E, p.Py / E, p.Pz / E};
}

} // namespace

BeamLoadingSW::BeamLoadingSW(const RF_Field &field, double Q_L_, double R_Q_, double ncells, double mass,
                             double charge, double tinj_over_tfill)
    : Q_L(Q_L_), R_Q(R_Q_) {
    Q_L_domain.check(class_name, Q_L_);
    R_Q_domain.check(class_name, R_Q_);
    ncells_domain.check(class_name, ncells);
    mass_domain.check(class_name, mass);
    charge_domain.check(class_name, charge);
    tinj_over_tfill_domain.check(class_name, tinj_over_tfill);
    // A fractional count rounds up: ncells 2.5 gives 3 cells, the first of them half length. The
    // size check runs ahead of the allocations.
    const double cells = std::max(1.0, std::ceil(ncells));
    HVX::check_table_size(5.0 * cells, "ncells", cells, " cells of two amplitudes and three current sums");
    inv_lambda = field.get_omega() / (2.0 * pi);
    omega = 2.0 * pi * inv_lambda;
    if (!std::isfinite(2.0 * Q_L / omega))
        HVX::refuse_parameter(class_name, Q_L_domain.parameter, Q_L, Q_L_domain.unit,
                              "small enough that the fill time 2 Q_L / omega is finite");
    Lcell = pi / omega;
    n_cells = size_t(cells);
    // An integral count has a full first cell.
    first_cell_fraction = ncells - std::floor(ncells);
    if (first_cell_fraction == 0.0)
        first_cell_fraction = 1.0;
    // One evaluation writes the field's own warning for an unset t0 once;
    // the table's evaluations then see t0 fixed at the 0 it reads as.
    field.get_field_complex(0.0, 0.0, 0.0, 0.0);
    const ScanTime scan(const_cast<RF_Field &>(field));
    const size_t kinds = ncells < 2.0 ? 1 : 2;
    TT1 = TMesh3d_CINT<double>(n_beta, n_time, n_load);
    TT2 = TMesh3d_CINT<double>(n_beta, n_time, n_load);
    double average[2] = {0.0, 0.0};
    const size_t per_kind = n_beta * n_time * n_load;
    const double f = first_cell_fraction, L = Lcell;
    // Every node's walk is independent: one item per node and cell kind, the
    // velocity fastest so that every chunk holds slow (long) walks alike.
    HVX::StopPoll stop(HVX::field_samples_per_question);
    HVX::parallel_for(per_kind * kinds, [&](size_t chunk, size_t first, size_t last) {
        for (size_t item = first; item < last; ++item) {
            const size_t m = item / per_kind, node = item % per_kind;
            // With 21 nodes per axis per_kind is 9261, so item 9283 is cell kind 1, node 22, hence
            // i = 1, j = 1, k = 0.
            const size_t i = node % n_beta, j = (node / n_beta) % n_time, k = node / (n_beta * n_time);
            const double beta0 = double(i) / double(n_beta - 1);
            // Arrival offsets span three t_width either side of zero: with t_width 5, j = 0 gives
            // -15, j = 10 gives 0 and j = 20 gives 15 mm/c.
            const double tj = t_width * (6.0 * double(j) / double(n_time - 1) - 3.0);
            const double lambda = 0.8 * double(k) / double(n_load - 1);
            const double za = double(m) * f * L, zb = (double(m) + f) * L;
            // At beta0 = 1 this momentum is infinite; the beta < 1 test below keeps it out of the
            // push, so that particle stays at light speed.
            double beta = beta0, p = mass * beta0 / std::sqrt(1.0 - beta0 * beta0);
            double z = za, t = tj + za, h = HVX::ps / 5.0;
            double S_num = 0.0, S_abs = 0.0, S_len = 0.0;
            // The cap ends the walk of a particle that stalls or turns back and so never reaches
            // zb.
            for (size_t step = 0; step < 100000; ++step) {
                if (stop(chunk, 1))
                    return;
                const Complex Ez = field.get_field_complex(0.0, 0.0, z, t).first[2];
                double dz = beta * h;
                bool last_step = false;
                // Cuts the final step to land on zb. Getting here takes a positive dz, so the
                // division by beta is defined.
                if (z + dz > zb) {
                    dz = zb - z, h = dz / beta;
                    last_step = true;
                }
                S_num += charge * Ez.re * dz;
                S_abs += std::hypot(Ez.re, Ez.im) * dz;
                S_len += dz;
                if (beta < 1.0) {
                    // Loading weakens the push but not the field in the sums above, which stay
                    // relative to the unloaded map. The divisors turn V/m into MV/m and mm into m,
                    // leaving p in MeV/c.
                    p += charge * Ez.re / 1e6 * (1.0 - lambda) * h / 1000.0;
                    beta = p / std::sqrt(p * p + mass * mass);
                }
                t += h, z += dz;
                if (last_step)
                    break;
            }
            // A net decelerating passage is stored as 0. A particle that never moved gives 0/0,
            // and that NaN passes the test into the table; update_cells discards a drain that is
            // not finite.
            const double ratio = S_num / S_abs;
            (m == 0 ? TT1 : TT2).elem(i, j, k) = ratio < 0.0 ? 0.0 : ratio;
            // One node per cell kind, the light-speed particle with zero offset and no loading,
            // supplies the mean |Ez|, so no two threads write the same entry.
            if (i == n_beta - 1 && j == (n_time - 1) / 2 && k == 0)
                average[m] = S_abs / S_len;
        }
    });
    // A stopped worker leaves the tables partly filled, so the exception has to come before the
    // amplitudes are built on them.
    stop.throw_if_stopped();
    E_unloaded = TMesh1d_LINT<double>(n_cells);
    E_loaded = TMesh1d_LINT<double>(n_cells);
    for (size_t c = 0; c < n_cells; ++c)
        E_unloaded.elem(c) = (c == 0 ? average[0] : average[kinds - 1]) / 1e6;
    E_loaded.set_all(0.0);
    I_cell.assign(n_cells, 0.0), I_t_cell.assign(n_cells, 0.0), I_beta_cell.assign(n_cells, 0.0);
    phi0 = field.get_phi();
    tfill = 2.0 * Q_L / omega;
    tinj = tinj_over_tfill * tfill;
}

// Shifts z by the short first cell: with a fraction of 0.5, z = 0.25 Lcell gives floor(0.75) = 0
// and z = 0.5 Lcell gives 1. Positions ahead of the structure, and NaN, fall in cell 0; the value
// n_cells means past the end.
size_t BeamLoadingSW::cell_of(double z) const {
    const double c = std::floor(z / Lcell - first_cell_fraction + 1.0);
    if (!(c > 0.0))
        return 0;
    return c >= double(n_cells) ? n_cells : size_t(c);
}

const RF_Field &BeamLoadingSW::owner_field() const {
    const RF_Field *f = dynamic_cast<const RF_Field *>(owner);
    if (!f)
        throw std::runtime_error("BeamLoadingSW needs to be attached to an RF element");
    return *f;
}

// Resets the cells to the field reached at injection when the sources differ
// from the last call (or at the first call).
void BeamLoadingSW::begin(size_t sources, double t, double t0, double e) {
    std::fill(I_cell.begin(), I_cell.end(), 0.0);
    std::fill(I_t_cell.begin(), I_t_cell.end(), 0.0);
    std::fill(I_beta_cell.begin(), I_beta_cell.end(), 0.0);
    // The cell history survives while the number of sources stays the same; a t_elapsed of 0 marks
    // an object that has not yet completed a step.
    if (t_elapsed != 0.0 && cell_entry.size1() == sources) {
        t_elapsed = t - t0;
        return;
    }
    // e is exp(-tinj / tfill), so injection after one fill time starts the cells at about 0.632 of
    // their unloaded amplitude.
    for (size_t c = 0; c < n_cells; ++c)
        E_loaded.elem(c) = E_unloaded.elem(c) * (1.0 - e);
    cell_entry = MatrixNd(sources, 2, 0.0);
}

// Keeps a source's stored time and velocity until it changes cell, judged by stepping z back over
// dt; a stored time below dt counts as no record. The time is extrapolated to z = 0: t_elapsed
// 100, z 40 and beta_z 0.8 store 50. Callers must pass beta_z above 0. Threads may call it
// together because each source owns its row.
void BeamLoadingSW::record_entry(size_t s, size_t c, double z, double beta_z, double dt) {
    double *row = cell_entry.row(s);
    const long previous = row[0] < dt ? -1 : long(cell_of(z - dt * beta_z));
    if (previous != long(c))
        row[0] = t_elapsed - z / beta_z, row[1] = beta_z;
}

// The field of the owner scaled from the map's amplitude to the cell's:
// element and kick together act with |V / V0| of the map (MeV/m).
double BeamLoadingSW::kick(const RF_Field &field, const ParticleT &p, const Velocity &v, double t, size_t c,
                           double e) const {
    const FieldPair F = field.get_field(p.X, p.Y, p.Z, t);
    const double V = E_loaded.elem(c), V0 = E_unloaded.elem(c);
    return -p.Q * (1.0 + e - std::fabs(V / V0 / (1.0 - e))) *
           (F.first[2] + HVX::clight * (v.x * F.second[1] - v.y * F.second[0])) / 1e6;
}

// Sums, in source order, the currents of the sources that sit in a cell.
void BeamLoadingSW::add_currents(const std::vector<double> &current, const std::vector<size_t> &cell) {
    for (size_t s = 0; s < current.size(); ++s)
        if (cell[s] < n_cells) {
            const size_t c = cell[s];
            I_cell[c] += current[s];
            // Weighting by current lets update_cells divide out a mean: 1 A at time 10 and 3 A at
            // time 14 sum to 52, and 52 / 4 = 13.
            I_t_cell[c] += current[s] * cell_entry.row(s)[0];
            I_beta_cell[c] += current[s] * cell_entry.row(s)[1];
        }
}

void BeamLoadingSW::update_cells(double dt) {
    // h equals dt / tfill. The relaxation is a first-order step, so dt has to stay small against
    // the fill time: h = 0.01 moves an undrained cell from 10 toward 20 by 0.1.
    const double h = dt * omega * 0.5 / Q_L;
    for (size_t c = 0; c < n_cells; ++c) {
        const double I = I_cell[c], V = E_loaded.elem(c), V0 = E_unloaded.elem(c);
        double D = 0.0;
        if (I != 0.0) {
            const double beta = I_beta_cell[c] / I, tbar = I_t_cell[c] / I;
            // Folds the mean time into half an RF period either side of zero: for a period of 100
            // mm/c, 130 becomes 30 and 180 becomes -20.
            const double r = std::remainder(tbar, 1.0 / inv_lambda);
            const double x = double(n_beta - 1) * beta;
            const double y = (r + 3.0 * t_width - phi0) / (6.0 * t_width) * double(n_time - 1);
            // Table coordinate of the loading, held at the last tabulated value: V / V0 = 0.6
            // gives 10 on a 21-node axis, and 0.1 is capped at 20.
            const double z = double(n_load - 1) * std::min(1.0 - V / V0, 0.8) / 0.8;
            const double TT = (c == 0 ? TT1 : TT2)(x, y, z);
            D = R_Q * omega * TT * std::fabs(I) * dt * 0.5 / 1e6;
            if (!std::isfinite(D))
                D = 0.0; // an undefined source does not drain the cell for good
        }
        E_loaded.elem(c) = (1.0 - h) * V - D + h * V0;
    }
}

Bunch6dT BeamLoadingSW::compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt,
                                      const ParticleSelector &sel) {
    const auto &parts = bunch.get_particles();
    const size_t N = parts.size();
    // Particles skipped below, unselected or past the last cell, keep this zero force.
    force = MatrixNd(N, 3, 0.0);
    if (N < 2) {
        update_cells(dt);
        return Bunch6dT(0);
    }
    const RF_Field &field = owner_field();
    const double t0 = field.get_t0(), e = std::exp(-tinj / tfill);
    // Has to precede the loop: it sizes cell_entry to the rows record_entry writes and clears the
    // current sums.
    begin(N, bunch.t, t0, e);
    std::vector<double> current(N, 0.0);
    std::vector<size_t> cell(N, n_cells);
    HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const ParticleT &p = parts[i];
            if (!sel(p))
                continue;
            const size_t c = cell_of(p.Z);
            if (c >= n_cells)
                continue;
            const Velocity v = velocity(p);
            // The particle's charge spread over one cell length and moving at v.z, in amperes:
            // 1e10 charges in a 50 mm cell at light speed give about 9.6 A.
            const double I = p.Q * p.N * v.z / Lcell / inv_e_c;
            // A particle that is not moving forward loads no cell, yet it still receives the kick.
            const bool source = v.z > 0.0 && std::isfinite(I);
            if (source)
                record_entry(i, c, p.Z, v.z, dt);
            force.row(i)[2] = kick(field, p, v, bunch.t, c, e);
            if (source)
                current[i] = I, cell[i] = c;
        }
    });
    add_currents(current, cell);
    // Runs after the loop so that all kicks of this step use the amplitudes from before it.
    update_cells(dt);
    t_elapsed = bunch.t - t0 + dt;
    return Bunch6dT(0);
}

BeamT BeamLoadingSW::compute_force(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt,
                                   const ParticleSelector &sel) {
    const size_t B = beam.size();
    forces.resize(0);
    forces.resize(B);
    if (B == 0) {
        update_cells(dt);
        return BeamT();
    }
    // A lone bunch is handled particle by particle; with more bunches, each bunch acts as one
    // source at its centroid.
    if (B == 1) {
        static_cast<CollectiveEffect &>(*this).compute_force(forces[0], beam[0], dt, sel);
        return BeamT();
    }
    const RF_Field &field = owner_field();
    const double t0 = field.get_t0(), e = std::exp(-tinj / tfill), t = beam[0].t;
    begin(B, t, t0, e);
    MatrixNd M(B, 3, 0.0);
    std::vector<ParticleT> centroid(B);
    std::vector<double> charge(B);
    for (size_t b = 0; b < B; ++b) {
        centroid[b] = beam[b].get_average_particle(sel);
        charge[b] = beam[b].get_total_charge(sel);
    }
    std::vector<double> current(B, 0.0);
    std::vector<size_t> cell(B, n_cells);
    HVX::parallel_for(B, [&](size_t, size_t first, size_t last) {
        for (size_t b = first; b < last; ++b) {
            ParticleT p = centroid[b];
            // Gives the centroid the whole bunch charge, so the selector sees that weight.
            p.N = charge[b] / p.Q;
            if (!sel(p))
                continue;
            const size_t c = cell_of(p.Z);
            if (c >= n_cells)
                continue;
            const Velocity v = velocity(p);
            const double I = charge[b] * v.z / Lcell / inv_e_c;
            const bool source = v.z > 0.0 && std::isfinite(I);
            if (source)
                record_entry(b, c, p.Z, v.z, dt);
            M.row(b)[2] = kick(field, p, v, beam[b].t, c, e);
            if (source)
                current[b] = I, cell[b] = c;
        }
    });
    // Selected particles of a bunch share the kick computed at its centroid.
    for (size_t b = 0; b < B; ++b) {
        const auto &parts = beam[b].get_particles();
        forces[b] = MatrixNd(parts.size(), 3, 0.0);
        if (parts.empty() || !sel(centroid[b]))
            continue;
        MatrixNd &F = forces[b];
        HVX::parallel_for(parts.size(), [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                if (sel(parts[i]))
                    F.row(i)[2] = M.row(b)[2];
        });
    }
    add_currents(current, cell);
    update_cells(dt);
    t_elapsed = t - t0 + dt;
    return BeamT();
}

// The length-step forms report an error and leave the force argument untouched.
Bunch6d BeamLoadingSW::compute_force(MatrixNd &, const Bunch6d &, double, double, const ParticleSelector &) {
    HVX::error() << "BeamLoadingSW for Bunch6d is not available.\n";
    return Bunch6d(0);
}

Beam BeamLoadingSW::compute_force(std::valarray<MatrixNd> &, const Beam &, double, double, const ParticleSelector &) {
    HVX::error() << "BeamLoadingSW for Beam is not available. \n";
    return Beam();
}
