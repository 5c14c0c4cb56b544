#include "elements/rf/tw_field.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/table_bounds.hpp"
#include "elements/rf/rf_mesh_key.hpp"

namespace {

// Both orders of a pair of doubles, in the mesh keys' order (NaN last).
int compare(double a, double b) { return mesh_key_equal(a, b) ? 0 : mesh_key_before(a, b) ? -1 : 1; }
int compare(const Mesh1d &a, const Mesh1d &b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (const int c = compare(a.elem(i), b.elem(i)))
            return c;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// 100 nodes a cell (plus `extra`), as a count whose node arrays fit memory.
size_t structure_nodes(double ncells, double extra) {
    const double n = std::floor(100.0 * ncells + extra);
    if (n > 2.0)
        HVX::check_table_size(6.0 * n, "ncells", ncells, " cells of 100 nodes");
    return n > 0.0 ? size_t(n) : 0;
}

// Refuses what gives no structure: no frequency or phase advance, fewer than
// two nodes, an empty profile.
void check_structure(double f, double phase_advance, double ncells, size_t nodes,
                     std::initializer_list<std::pair<const Mesh1d *, const char *>> profiles) {
    TW_Field::frequency_domain.check(TW_Field::class_name, f);
    TW_Field::phase_advance_domain.check(TW_Field::class_name, phase_advance);
    if (!(ncells > 0.0) || !std::isfinite(ncells) || nodes < 2)
        throw std::invalid_argument("ncells: the structure needs at least 2 nodes (0.02 cells)");
    for (const auto &[m, name] : profiles)
        if (m->size() == 0)
            throw std::invalid_argument(std::string(name) + ": the profile has no values");
}

// Each value of a profile (or of a power pulse) within its domain; NaN too
// where `nan_kept`.
void check_values(const Mesh1d &m, const HVX::Domain &d, bool nan_kept = false) {
    for (size_t i = 0; i < m.size(); i++)
        if (!d.admits(m.elem(i)) && !(nan_kept && std::isnan(m.elem(i))))
            HVX::refuse_argument(TW_Field::class_name, "the ", d.parameter, " value ", i, " (", m.elem(i),
                                 *d.unit ? " " : "", d.unit, ") must be ",
                                 d.condition ? d.condition : HVX::range_condition(d.range));
}
void check_profiles(const Mesh1d &Q, const Mesh1d &RQ, const Mesh1d &vg_c) {
    check_values(Q, TW_Field::Q_domain);
    check_values(RQ, TW_Field::R_over_Q_domain);
    check_values(vg_c, TW_Field::vg_over_c_domain);
}

// A profile of n values at s in [0, 1] of the structure, and its slope per s.
struct Profile {
    Mesh1d_CINT mesh;
    double last; // node coordinate of the exit
    explicit Profile(const Mesh1d &m) : mesh(m), last(double(m.size()) - 1.0) {}
    double operator()(double s) const { return mesh.size() == 1 ? mesh.elem(0) : mesh(std::min(s * last, last)); }
    double slope(double s) const { return mesh.size() == 1 ? 0.0 : mesh.deriv(std::min(s * last, last)) * last; }
};

// Cumulative Simpson integral of a with unit spacing (a[0] at 0).
std::vector<double> simpson_cumulative(const std::vector<double> &a) {
    const size_t N = a.size();
    std::vector<double> G(N, 0.0);
    if (N == 2)
        G[1] = (a[0] + a[1]) * 0.5;
    else if (N > 2) {
        for (size_t m = 1; m < N; m++)
            G[m] = (m % 2 == 1 && m < N - 1) ? G[m - 1] + (5.0 * a[m - 1] + 8.0 * a[m] - a[m + 1]) / 12.0
                                             : G[m - 2] + (a[m - 2] + 4.0 * a[m - 1] + a[m]) / 3.0;
        if (N % 2 == 0)
            G[N - 1] = G[N - 2] + (5.0 * a[N - 1] + 8.0 * a[N - 2] - a[N - 3]) / 12.0;
    }
    return G;
}

} // namespace

bool TW_Field::KEY::operator<(const KEY &o) const {
    int c = compare(power, o.power);
    if (!c)
        c = compare(dt, o.dt);
    if (!c)
        c = compare(Q, o.Q);
    if (!c)
        c = compare(R_over_Q, o.R_over_Q);
    if (!c)
        c = compare(vg_over_c, o.vg_over_c);
    if (!c)
        c = compare(frequency, o.frequency);
    if (!c)
        c = compare(phase_advance, o.phase_advance);
    if (!c)
        c = compare(ncells, o.ncells);
    return c < 0;
}

RF_FieldMap_1d_CINT TW_Field::init(double P, const Mesh1d &Q, const Mesh1d &RQ, const Mesh1d &vg_c, double f,
                                   double phase_advance, double ncells, double ramp_cells) {
    P0_domain.check(class_name, P);
    check_profiles(Q, RQ, vg_c);
    const double c = HVX::clight;
    const double Lc = (c / f) * ((0.5 * phase_advance) / rf::pi); // m
    const double k = phase_advance / Lc;                          // rad/m
    const size_t N = structure_nodes(ncells, 0.0);
    check_structure(f, phase_advance, ncells, N, {{&Q, "Q"}, {&RQ, "R_over_Q"}, {&vg_c, "vg_over_c"}});
    const double dz = (ncells * Lc) / double(N - 1); // m
    const double ramp = std::floor((Lc * ramp_cells) / dz) - 1.0; // nodes; NaN: none
    if (ramp > 0.0) // a complex node and its share of the node arrays
        HVX::check_table_size(2.0 * (double(N) + 2.0 * ramp), "ramp_cells", "ramps of ", ramp_cells, " cells");
    const size_t v = ramp > 0.0 ? size_t(ramp) : 0;
    const Profile pQ(Q), pR(RQ), pv(vg_c);
    std::vector<double> a(N), E0(N);
    HVX::StopPoll stop(HVX::node_updates_per_question);
    for (size_t m = 0; m < N; m++) {
        stop.throw_if_requested(1);
        const double s = double(m) / double(N - 1);
        const double vg = pv(s) * c, R = pR(s), q = pQ(s); // m/s, Ohm/m, 1
        a[m] = 1.0 / (q * vg);
        E0[m] = std::sqrt((f * rf::two_pi) * P * R / vg);
    }
    std::vector<double> G = simpson_cumulative(a);
    const size_t M = N + 2 * v;
    ComplexMesh1d mesh(M);
    for (size_t m = 0; m < N; m++) {
        stop.throw_if_requested(1);
        // Wall losses exp(-int omega / (2 Q vg) dz) and the phase of a wave at c.
        const double x = (-rf::pi * f) * (G[m] * dz), y = (-double(m) * k) * dz;
        mesh.elem(v + m) = Complex(E0[m] * std::exp(x) * std::cos(y), E0[m] * std::exp(x) * std::sin(y));
    }
    for (size_t i = 0; i < v; i++) { // linear end ramps with the end values' phase
        mesh.elem(i) = mesh.elem(v) * double(i) / double(v);
        mesh.elem(M - 1 - i) = mesh.elem(N + v - 1) * double(i) / double(v);
    }
    return RF_FieldMap_1d_CINT(mesh, dz, -1.0, f, 1.0, P, P);
}

TW_Field::TW_Field(double P, const Mesh1d &Q, const Mesh1d &RQ, const Mesh1d &vg_c, double f, double phase_advance,
                   double ncells, double ramp_cells)
    : RF_FieldMap_1d_CINT(init(P, Q, RQ, vg_c, f, phase_advance, ncells, ramp_cells)) {
    steady_state = true;
}

double TW_Field::substeps(double vg_max, double dt_, double dz_) {
    const double n = std::ceil(vg_max * dt_ / dz_);
    return n > 100.0 ? n : 100.0; // NaN: 100
}

TW_Field::TW_Field(const Mesh1d &power, double dt_, double time_offset_, const Mesh1d &Q, const Mesh1d &RQ,
                   const Mesh1d &vg_c, double f, double phase_advance, double ncells) {
    check_values(power, P_samples_domain, true);
    time_offset_domain.check(class_name, time_offset_);
    omega = rf::omega_from_frequency(f);
    const double Lc = ((0.5 * phase_advance) / rf::pi) * ((1000.0 * HVX::clight) / f); // mm
    const size_t Nz = structure_nodes(ncells, 1.0);
    check_structure(f, phase_advance, ncells, Nz,
                    {{&power, "power"}, {&Q, "Q"}, {&RQ, "R_over_Q"}, {&vg_c, "vg_over_c"}});
    if (!(dt_ > 0.0) || !std::isfinite(dt_))
        throw std::invalid_argument("dt: the time step must be finite and above 0");
    structure_length = ncells * Lc, dz = Lc / 100.0;
    dt = dt_, time_offset = time_offset_;
    const KEY key{power, dt, Q, RQ, vg_c, f, phase_advance, ncells};
    field_mesh = &shared_mesh(field_table, key, [&](Mesh2d_LINT &mesh) { compute_transient(key, mesh); });
}

void TW_Field::compute_transient(const KEY &key, Mesh2d_LINT &mesh) const {
    const size_t Nz = structure_nodes(key.ncells, 1.0);
    std::vector<double> Qz(Nz), vgz(Nz), RQz(Nz), invz(Nz), Rpz(Nz), vgpz(Nz);
    const Profile pQ(key.Q), pR(key.R_over_Q), pv(key.vg_over_c);
    HVX::StopPoll stop(HVX::node_updates_per_question);
    HVX::parallel_for(Nz, [&](size_t chunk, size_t first, size_t last) {
        constexpr size_t block = 4096;
        for (size_t j0 = first; j0 < last && !stop(chunk, block); j0 += block)
            for (size_t j = j0; j < std::min(last, j0 + block); j++) {
                const double s = double(j) / double(Nz - 1);
                Qz[j] = pQ(s), vgz[j] = pv(s), RQz[j] = pR(s), invz[j] = 1.0 / vgz[j];
                vgpz[j] = pv.slope(s) / structure_length, Rpz[j] = pR.slope(s) / structure_length; // per mm
            }
    }, std::max<size_t>(1, HVX::number_of_threads));
    stop.throw_if_stopped();
    // Filling time: the transit time at vg (Simpson over the nodes).
    const std::vector<double> S = simpson_cumulative(invz);
    const double vg_max = *std::max_element(vgz.begin(), vgz.end());
    // With no positive group velocity the structure never fills: the table
    // spans the pulse alone and stays 0.
    const double T_fill = vg_max > 0.0 ? dz * S[Nz - 1] : 0.0; // c*t mm
    if (!(T_fill >= 0.0) || !std::isfinite(T_fill))
        throw std::invalid_argument("vg_over_c: a group velocity of 0 or below in part of the structure gives no "
                                    "finite filling time");
    const size_t np = key.power.size();
    const double n_t = std::max(1.0, std::ceil((T_fill + dt * double(np - 1)) / dt));
    HVX::check_table_size(double(Nz) * n_t, "dt", "the transient table of ", Nz, " x ", n_t,
                          " nodes (the filling time ", T_fill, " mm/c and a pulse of ", np, " samples, in steps of dt = ",
                          dt, " mm/c)");
    // The stable sub-step grows with dt, the time nodes as 1/dt: either end
    // of dt can ask for more work than anyone would wait for.
    const double n_sub = substeps(vg_max, dt, dz), updates = n_t * n_sub * double(Nz);
    if (vg_max > 0.0)
        HVX::check_node_updates(updates, "dt", "construction", "the transient march over ", Nz, " x ", n_t,
                                " nodes in ", n_sub, " sub-steps per dt = ", dt,
                                " mm/c (vg dt / dz for a stable upwind step, 100 at least)");
    const size_t nt = size_t(n_t);
    mesh = Mesh2d_LINT(Nz, nt, HVX::zeros_in_blocks<double>(Nz * nt));
    if (!(vg_max > 0.0))
        return;
    const size_t nsub = size_t(n_sub);
    const double dts = dt / n_sub; // c*t mm
    // dE/dt = -vg dE/dz - (omega / 2Q) E - (vg'/2) E + (vg R' / 2R) E, upwind.
    std::vector<double> cz(Nz);
    for (size_t l = 0; l < Nz; l++)
        cz[l] = (Rpz[l] * vgz[l] * 0.5) / RQz[l] - 0.5 * vgpz[l] - (omega * 0.5) / Qz[l] - vgz[l] / dz + 1.0 / dts;
    const Mesh1d_LINT P_in(key.power);
    std::vector<double> old_(Nz, 0.0), new_(Nz, 0.0);
    for (size_t j = 0; j < nt; j++)
        for (size_t s = 1; s <= nsub; s++) {
            stop.throw_if_requested(Nz);
            const double tau = std::min(double(np - 1), double(nsub * j + s - 1) / double(nsub));
            new_[0] = std::sqrt((P_in(tau) * (RQz[0] * omega)) * 1000.0 / vgz[0]); // E^2 = omega (R/Q) P / vg
            for (size_t l = 1; l < Nz; l++)
                new_[l] = (vgz[l] * old_[l - 1] / dz + cz[l] * old_[l]) * dts;
            if (s == 1)
                for (size_t l = 0; l < Nz; l++)
                    mesh.elem(l, j) = old_[l];
            old_.swap(new_);
        }
}

ComplexFieldPair TW_Field::get_field_complex(double x, double y, double z, double t) const {
    if (steady_state)
        return RF_FieldMap_1d_CINT::get_field_complex(x, y, z, t);
    return transient_field(x, y, z, t);
}

ComplexFieldPair TW_Field::transient_field(double x, double y, double z, double t) const {
    if (std::isnan(x) || std::isnan(y) || std::isnan(z))
        return nan_field();
    ComplexFieldPair F;
    if (z < 0.0 || z > structure_length || !field_mesh)
        return F;
    F.second = ComplexVector3(Complex(static_Bfield[0]), Complex(static_Bfield[1]), Complex(static_Bfield[2]));
    const Mesh2d_LINT &A_mesh = *field_mesh;
    const double k = omega; // 1/mm: the wave travels at c
    const size_t Nz = A_mesh.size1();
    const double zeta = z / dz, tau = t - get_t0();
    const double u = std::clamp((time_offset + tau) / dt, 0.0, double(A_mesh.size2()) - 1.0);
    if (zeta > double(Nz) - 1.0 || std::isnan(u))
        return F;
    const double A = A_mesh(zeta, u);
    // e^{i (omega tau - k z)}
    const Complex wave(std::cos(omega * tau - k * z), std::sin(omega * tau - k * z));
    if (x == 0.0 && y == 0.0) {
        F.first[2] = wave * A;
        return F;
    }
    // A is linear within a cell: its slope, interpolated in time.
    const size_t i = std::min(size_t(zeta), Nz - 2);
    const double A_z = (A_mesh(double(i + 1), u) - A_mesh(double(i), u)) / dz; // V/m/mm
    const double r2 = x * x + y * y;
    // Ez = A e^{-ikz}: Ez'' + k^2 Ez = -2ik A_z e^{-ikz} and the expansion of
    // the on-axis map, with the k^2 terms cancelling analytically.
    const Complex Ez_r = Complex(A, 0.5 * k * r2 * A_z) * wave;
    const Complex dEz = Complex(A_z, -k * A) * wave; // d/dz of the on-axis phasor
    const Complex G = dEz * (-0.5) - wave * (k * k * r2 * A_z / 8.0); // Er / r
    const Complex H = Complex(0.0, k / (2.0 * HVX::clight)) * Complex(A, 0.25 * k * r2 * A_z) * wave; // Btheta / r
    F.first[0] = G * x, F.first[1] = G * y, F.first[2] = Ez_r;
    F.second[0] += H * (-y), F.second[1] += H * x;
    return F;
}
