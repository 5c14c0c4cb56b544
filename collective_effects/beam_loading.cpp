/*
 * Computes the longitudinal force on a bunch or a train from the field that its charge leaves in
 * an rf structure, together with the deficit of an unloaded field that is still filling.
 * Construction checks the inputs, samples the profiles on a uniform mesh and then prepares either
 * a wake function (transient) or a steady gradient. The unloaded field can be added afterwards,
 * once the cells have been located in a field map. The force calls read these tables and share two
 * pieces of state: tinj, the time origin latched by an accepted bunch, and grid, a scratch profile
 * overwritten bunch by bunch.
 */
#include "collective_effects/beam_loading.hpp"

#include <gsl/gsl_integration.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>

#include "collective_effects/table_domains.hpp"
#include "core/parallel.hpp"
#include "core/table_bounds.hpp"
#include "elements/rf/rf_field.hpp"

namespace {

// A count from a floating one: its whole part, at least one.
size_t count_of(double x) { return x >= 1.0 ? size_t(x) : 1; }

constexpr double two_pi = 6.283185307179586;
constexpr double c_mm_per_s = 2.99792458e11;
// 1 / (e c) with e in C and c in mm/s: one elementary charge passing one mm
// of c*t carries this many amperes inverse.
constexpr double inv_e_c = 20819433.270935602;
constexpr double e_per_pC = 6241509.1;

// A profile sampled at node coordinate x: value and slope per node step,
// both 0 beyond its last node.
void read_profile(const Mesh1d_CINT &p, double x, double &value, double &slope) {
    // The negated comparison sends a NaN coordinate to 0 as well, and an empty profile too: its
    // last node would be -1, and 0 <= -1 fails.
    if (!(x <= double(p.size()) - 1.0)) {
        value = slope = 0.0;
        return;
    }
    value = p(x);
    slope = p.deriv(x);
}

// The first `count` nodes of a profile; one value stands for all of them.
Mesh1d_CINT first_nodes(const Mesh1d &m, size_t count) {
    // With five vg nodes, a profile of nine values is cut to its first five and a profile of one
    // value becomes five equal nodes, so that one coordinate X reads all the profiles at the same
    // place.
    Mesh1d_CINT r(m.size() == 1 ? count : std::min(count, m.size()));
    for (size_t i = 0; i < r.size(); ++i)
        r.elem(i) = m.elem(m.size() == 1 ? 0 : i);
    return r;
}

// The cubic B-spline of Mesh1d_CINT at integer node i of n nodes: the end
// nodes exactly, (q[i-1] + 4 q[i] + q[i+1]) / 6 inside; fewer than four
// nodes interpolate exactly.
inline double spline_at_node(const double *q, size_t i, size_t n, size_t stride) {
    // The end nodes must take this branch: they have only one neighbour, and the stencil below
    // would read outside the array.
    if (n < 4 || i == 0 || i + 1 == n)
        return q[i * stride];
    return (q[(i - 1) * stride] + 4.0 * q[i * stride] + q[(i + 1) * stride]) / 6.0;
}

// Signed velocity along z as a fraction of c, Pz / sqrt(m^2 + P^2). Dividing by the largest
// component first keeps the squares from overflowing or underflowing. With mass 3 and Pz 4: s = 4,
// the root is sqrt(0.5625 + 1) = 1.25, and 4 / (4 * 1.25) = 0.8.
double beta_z(const ParticleT &p) {
    const double s = std::max({std::fabs(p.mass), std::fabs(p.Px), std::fabs(p.Py), std::fabs(p.Pz)});
    // A particle with neither mass nor momentum would otherwise give 0 / 0.
    if (s == 0.0)
        return 0.0;
    const double m = p.mass / s, x = p.Px / s, y = p.Py / s, z = p.Pz / s;
    return p.Pz / (s * std::sqrt(m * m + x * x + y * y + z * z));
}

// What the two bunch types contribute to the force.
const std::vector<Particle> &particles_of(const Bunch6d &b) { return b.get_particles(); }
const std::vector<ParticleT> &particles_of(const Bunch6dT &b) { return b.get_particles(); }

// The unloaded-gradient operations tell a refused table on the error stream
// as well, as they tell a field without cells.
template <class Check> void told_by(const char *operation, Check &&check) {
    // Only a refused argument is reported here, and it is rethrown unchanged, so the caller still
    // sees the original exception; other types pass through without this message.
    try {
        check();
    } catch (const std::invalid_argument &e) {
        HVX::error() << "in BeamLoading::" << operation << "(), " << e.what() << ".\n";
        throw;
    }
}

// The response T of n x C steps smoothed in place, the bicubic scheme at
// integer nodes (a 3 x 3 stencil: rows along time, then along z, each pass
// keeping copies of the rows it still reads), and summed along its first nw
// diagonals: steps ahead of the charge read row 0, steps beyond the
// structure's end the last row (prefix and suffix sums). The diagonals are
// summed a row at a time, reading the table in its order and adding in the
// order of the rows all the same.
std::vector<double> wake_sums(std::vector<double> &T, size_t n, size_t C, size_t nw) {
    std::vector<double> row(C), above(C), here(C);
    HVX::StopPoll stop(HVX::node_updates_per_question);
    for (size_t i = 0; i < n; ++i) {
        stop.throw_if_requested(C);
        // The stencil needs the neighbours' unsmoothed values, while T is overwritten from left to
        // right, hence the copy.
        std::copy_n(T.data() + i * C, C, row.data());
        for (size_t k = 0; k < C; ++k)
            T[i * C + k] = spline_at_node(row.data(), k, C, 1);
    }
    // Smoothing along z. The first and the last row keep their values, as end nodes do in
    // spline_at_node(), and so do all rows when n < 4. Row i + 1 is still unsmoothed in T when row
    // i is written; row i - 1 is not, so its earlier values come from `above`.
    for (size_t i = 0; i + 1 < n; ++i) {
        stop.throw_if_requested(C);
        std::copy_n(T.data() + i * C, C, here.data());
        if (i > 0 && n >= 4)
            for (size_t k = 0; k < C; ++k)
                T[i * C + k] = (above[k] + 4.0 * here[k] + T[(i + 1) * C + k]) / 6.0;
        // The saved copy of row i becomes `above` for the next row. Reading T there instead would
        // feed smoothed values back into the stencil.
        std::swap(above, here);
    }
    // For lag s, column k reads row k - s clamped to 0..n-1. With n = 3, C = 5 and s = 1 the rows
    // are 0, 0, 1, 2, 2: prefix0[1] gives column 0, the diagonal loop gives columns 1 and 2, and
    // suffix_last[3] gives columns 3 and 4. Every column is counted once.
    std::vector<double> prefix0(C + 1, 0.0), suffix_last(C + 1, 0.0), sums(nw);
    for (size_t k = 0; k < C; ++k)
        prefix0[k + 1] = prefix0[k] + T[k];
    for (size_t k = C; k-- > 0;)
        suffix_last[k] = suffix_last[k + 1] + T[(n - 1) * C + k];
    // A lag beyond the last column reads row 0 throughout, so the index stops at C, the sum of the
    // whole row.
    for (size_t s = 0; s < nw; ++s)
        sums[s] = prefix0[std::min(s, C)];
    // The last row is left out because suffix_last already holds its share, starting at column s +
    // n - 1.
    for (size_t r = 0; r + 1 < n; ++r) {
        stop.throw_if_requested(nw);
        for (size_t s = 0; s < nw && s + r < C; ++s)
            sums[s] += T[r * C + s + r];
    }
    for (size_t s = 0; s < nw; ++s)
        sums[s] += suffix_last[std::min(s + n - 1, C)];
    return sums;
}

} // namespace

// Refuses bad input before any member is derived from it; both constructors call it first.
void BeamLoading::check_structure(size_t ncells, double frequency, double phase_adv, const Mesh1d &Q_,
                                  const Mesh1d &r_Q_, const Mesh1d &vg_) {
    ncells_domain.check(class_name, double(ncells));
    frequency_domain.check(class_name, frequency);
    phase_advance_domain.check(class_name, phase_adv);
    // Both set the cell: phase_advance / omega mm.
    const double omega_ = two_pi * frequency / c_mm_per_s, cell = phase_adv / omega_;
    // Each input may lie in its own domain and the quotient still overflow or vanish, so the
    // derived cell length is tested too. The negated condition also catches NaN.
    if (!(std::isfinite(omega_) && std::isfinite(cell) && cell > 0.0))
        HVX::refuse_argument(class_name, "the frequency and phase_advance (", frequency, " Hz, ", phase_adv,
                             " rad) must give a cell length (", cell, " mm) that is finite and above 0");
    HVX::check_entries(Q_domain, class_name, Q_.data(), Q_.size());
    HVX::check_entries(r_Q_domain, class_name, r_Q_.data(), r_Q_.size());
    HVX::check_entries(vg_domain, class_name, vg_.data(), vg_.size());
    // Read past its end a profile would give 0, a Q or r_Q of 0 there; one
    // value holds along the whole structure.
    const size_t n = std::max<size_t>(vg_.size(), 1);
    // The length of vg decides how many nodes are read from the other two. With 11 vg values, Q
    // may have 1 value or 11 and more, but not 5. An empty vg counts as one node, so an empty Q or
    // r_Q is still refused.
    for (const auto &[profile, name] : {std::pair{&Q_, "Q"}, std::pair{&r_Q_, "r_Q"}})
        if (profile->size() != 1 && profile->size() < n)
            HVX::refuse_argument(class_name, "the ", name, " profile (", profile->size(),
                                 " values) must have one value or at least as many as vg (", n, ")");
}

// Tests the resampled vg on the mesh, so prepare_mesh() must have run. The last node is exempt:
// the steady march divides by vg[i] only to step from i to i + 1. The negated comparison also
// refuses NaN.
void BeamLoading::check_steady() const {
    for (size_t i = 0; i + 1 < vg.size(); ++i)
        if (!(vg[i] > 0.0))
            HVX::refuse_argument(class_name, "the vg (", vg[i], " c) at mesh point ", i,
                                 " must be above 0 for a steady gradient");
}

BeamLoading::BeamLoading(size_t ncells, double frequency, double phase_adv, const Mesh1d &Q_, const Mesh1d &r_Q_,
                         const Mesh1d &vg_, size_t nbins_) {
    check_structure(ncells, frequency, phase_adv, Q_, r_Q_, vg_);
    // Must be set before construct(): prepare_mesh() reads it to decide whether the wake function
    // is computed.
    transient = true;
    construct(ncells, frequency, phase_adv, Q_, r_Q_, vg_, nbins_);
}

BeamLoading::BeamLoading(size_t ncells, double frequency, double phase_adv, const Mesh1d &Q_, const Mesh1d &r_Q_,
                         const Mesh1d &vg_, double x, double y, double f_b, size_t nbins_) {
    check_structure(ncells, frequency, phase_adv, Q_, r_Q_, vg_);
    x_domain.check(class_name, x);
    y_domain.check(class_name, y);
    f_b_domain.check(class_name, f_b);
    // The current is checked as a product too, since factors that are each within range can still
    // multiply to a value outside it. solve_pde_steady() forms the same product from its three
    // arguments.
    current_domain.check(class_name, x * y / HVX::C * f_b);
    transient = false;
    construct(ncells, frequency, phase_adv, Q_, r_Q_, vg_, nbins_);
    // Runs after construct() because it reads the mesh values of vg, and outside the try block so
    // that a refused vg is reported by its own message alone.
    check_steady();
    try {
        solve_pde_steady(x * y / HVX::C, f_b, 1.0);
    } catch (...) {
        HVX::error() << "something went wrong initializing the beam loading field.\n";
        throw;
    }
}

void BeamLoading::construct(size_t ncells, double frequency, double phase_adv, const Mesh1d &Q_,
                            const Mesh1d &r_Q_, const Mesh1d &vg_, size_t nbins_) {
    // Gives the five vectors one zero node each, so they are never empty if the preparation below
    // throws part way.
    vg.assign(1, 0.0), dvg.assign(1, 0.0), r_Q.assign(1, 0.0), dr_Q.assign(1, 0.0), Q.assign(1, 0.0);
    phase_advance = phase_adv;
    try {
        // S is the number of steps between vg nodes. All three profiles are taken over the same S
        // + 1 nodes, which then span the structure from end to end.
        const size_t S = vg_.size() ? vg_.size() - 1 : 0;
        prepare_mesh(ncells, frequency, phase_adv, first_nodes(Q_, S + 1), first_nodes(r_Q_, S + 1),
                     first_nodes(vg_, S + 1), nbins_);
    } catch (const HVX::Interrupted &) {
        throw; // the user's own stop: nothing went wrong
    } catch (...) {
        HVX::error() << "something went wrong initializing the beam loading field.\n";
        throw;
    }
}

// Fills the mesh and everything derived from it. The order matters: omega and Lcell give the
// length, the mesh loop gives Q_min, vg_max and the inverse velocities, these give tfill and
// tdecay, and only then can the wake function be computed.
void BeamLoading::prepare_mesh(size_t ncells, double frequency, double phase_adv, const Mesh1d_CINT &Q_,
                               const Mesh1d_CINT &r_Q_, const Mesh1d_CINT &vg_, size_t nbins_) {
    // The five vectors and the inverse group velocity; then the bunch profile.
    const double nodes = double(ncells) * double(steps_per_cell) + 1.0;
    // The count is formed in floating point, where a huge ncells cannot wrap around as it could in
    // size_t, and it is checked before anything is allocated.
    HVX::check_table_size(6.0 * nodes, "ncells", ncells, " cells of ", steps_per_cell, " mesh steps");
    const size_t bins = wake::rounded_bin_count(nbins_);
    HVX::check_table_size(wake::Convolution::workspace_values(bins), "nbins", "a bunch profile of ", bins, " bins");
    omega = two_pi * frequency / c_mm_per_s;
    Lcell = phase_adv / omega;
    Lstructure = double(ncells) * Lcell;
    const size_t n = ncells * steps_per_cell + 1;
    for (auto *v : {&vg, &dvg, &r_Q, &dr_Q, &Q})
        v->assign(n, 0.0);
    vg_max = -std::numeric_limits<double>::infinity();
    const double S = vg_.size() ? double(vg_.size() - 1) : 0.0;
    // Converts slopes from per profile node to per mm. Eleven nodes over 1000 mm give 10 / 1000 =
    // 0.01, so a slope of 0.02 per node becomes 0.0002 per mm.
    const double per_mm = S / Lstructure; // node steps per mm
    double r_Q_sum = 0.0;
    Q_min = std::numeric_limits<double>::infinity();
    std::vector<double> inv_vg(n);
    for (size_t w = 0; w < n; ++w) {
        // Rounding could place the last mesh node slightly beyond S, where read_profile() returns
        // 0. The bound keeps it on the last profile node.
        const double X = std::min(S, double(w) * S / double(n - 1));
        double value, slope;
        read_profile(vg_, X, value, slope);
        vg[w] = value, dvg[w] = slope * per_mm;
        // A group velocity of 0 gives infinity here and so a filling time that is not finite;
        // later code tests for that instead of dividing by zero again.
        inv_vg[w] = 1.0 / value;
        read_profile(r_Q_, X, value, slope);
        r_Q[w] = value, dr_Q[w] = slope * per_mm;
        read_profile(Q_, X, value, slope);
        Q[w] = value;
        r_Q_sum += r_Q[w];
        Q_min = std::min(Q_min, Q[w]);
        vg_max = std::max(vg_max, vg[w]);
    }
    mean_r_Q = r_Q_sum / double(n);
    // Filling time: Simpson's rule over the inverse group velocity, with the
    // closing interval of an even point count by its 3-point end correction.
    const size_t m = (n % 2 == 1) ? n : n - 1;
    // Inner points weigh 4 at odd and 2 at even positions, the two ends 1. For a constant 1 and n
    // = 6, m is 5: (1 + 1 + 4 * 2 + 2 * 1) / 3 = 4, and the end correction (8 + 5 - 1) / 12 = 1
    // completes the five intervals.
    double odd = 0.0, even = 0.0;
    for (size_t w = 1; w + 1 < m; ++w)
        (w % 2 ? odd : even) += inv_vg[w];
    double integral = (inv_vg[0] + inv_vg[m - 1] + 4.0 * odd + 2.0 * even) / 3.0;
    if (m != n)
        integral += (8.0 * inv_vg[n - 2] + 5.0 * inv_vg[n - 1] - inv_vg[n - 3]) / 12.0;
    tfill = dz() * integral;
    // 2 Q / omega is the time in which the amplitude falls by a factor e. After five of them
    // exp(-5), about 0.7 percent, is left. Other methods recover the single decay time as tdecay /
    // 5.
    tdecay = 5.0 * (2.0 * Q_min / omega);
    // Reads mean_r_Q, vg_max, tfill and tdecay, so it cannot move above them.
    if (transient)
        compute_wake_function();
    // The train profiles are sized from nbins, which must therefore match the size of the grid.
    nbins = bins;
    if (!grid.resize(nbins))
        throw std::bad_alloc();
}

// The local growth rate of the gradient in the time-dependent equation, per mm of c*t: the change
// of r_Q along z, the change of vg, and the wall loss. solve_pde_steady() uses the same three
// terms divided by vg.
double BeamLoading::a_coefficient(size_t i) const {
    return 0.5 * vg[i] * dr_Q[i] / r_Q[i] - 0.5 * dvg[i] - 0.5 * omega / Q[i];
}

// The factor each node keeps of its own last value in a march step: taken
// once per march, not once per node update.
std::vector<double> BeamLoading::keep_factors() const {
    const double h = dz();
    std::vector<double> keep(nz());
    // The time step equals the mesh step, so in one step a fraction vg[i] of the upstream node's
    // value arrives and as much leaves. With vg = 0.02 and h * a = -0.001 a node keeps 1 - 0.001 -
    // 0.02 = 0.979 of its value.
    for (size_t i = 0; i < keep.size(); ++i)
        keep[i] = 1.0 + h * a_coefficient(i) - vg[i];
    return keep;
}

// One elementary charge crossing at c: the response marched row by row (a
// row needs only the row before it) and stored cos-weighted.
BeamLoading::Response BeamLoading::march_unit_charge() const {
    const double h = dz();
    const size_t n = nz();
    // The response is followed for one filling time, after which the field has left the structure.
    // A filling time that is not finite has no last step and is refused before the conversion to
    // size_t.
    const double steps = std::floor(tfill / h);
    if (!(steps >= 0.0) || !std::isfinite(steps))
        throw std::runtime_error("the beam-loading response of this structure is unbounded");
    // Bounded as the response, two smoothed copies and the wake beside them,
    // though the smoothing now works in place: the march and the smoothing
    // update each value a few times, and this bound holds their work.
    const double cols = steps + 1.0;
    HVX::check_table_size((3.0 * double(n) + 1.0) * cols, "vg", "the response to one charge of ", n, " x ", cols,
                          " nodes (the filling time ", tfill, " mm/c in steps of ", h, " mm/c)");
    Response R;
    R.rows = n, R.cols = size_t(steps) + 1;
    R.T = HVX::zeros_in_blocks<double>(R.rows * R.cols);
    const size_t Nt = R.cols - 1;
    // One elementary charge spread over a single time step of h mm, expressed as a current.
    const double source = 1.0 / (h * inv_e_c); // A
    std::vector<double> prev(R.cols, 0.0), cur(R.cols, 0.0);
    HVX::StopPoll stop(HVX::node_updates_per_question);
    const std::vector<double> keep_of = keep_factors();
    try {
        // Row 0 stays zero, because no field enters at the input. The rows must be marched in
        // increasing order, as row i takes its inflow from row i - 1.
        for (size_t i = 1; i < n; ++i) {
            stop.throw_if_requested(Nt);
            const double keep = keep_of[i];
            const double drive = h * (omega / 2.0) * r_Q[i];
            std::fill(cur.begin(), cur.end(), 0.0);
            double *T = R.T.data() + i * R.cols;
            for (size_t k = 0; k < Nt; ++k) {
                // The charge moves one node per step, so it drives node i only at step k = i, and
                // the row first becomes nonzero at column i + 1. The minus sign makes the induced
                // field decelerating.
                cur[k + 1] = vg[i] * prev[k] + keep * cur[k] - drive * (i == k ? source : 0.0);
                // At step k the charge stands at node k, so i - k is its distance from node i in
                // steps and the cosine is the rf phase over that distance.
                T[k] = std::cos(omega * h * (double(i) - double(k))) * cur[k];
            }
            std::swap(prev, cur);
        }
    } catch (const HVX::Interrupted &) {
        HVX::release_aside(std::move(R.T));
        throw;
    }
    return R;
}

// Tabulates the decelerating field per pC against the lag behind the charge, in steps of h. With a
// nonzero vg it averages the marched response over the structure; at zero group velocity nothing
// flows, and a damped cosine takes its place. The lag 0 entry is overwritten at the end in both
// cases.
void BeamLoading::compute_wake_function() {
    const double h = dz();
    const double A = mean_r_Q * omega * e_per_pC / (2.0 * inv_e_c); // V/m/pC
    if (vg_max != 0.0) {
        twindow = std::min(tfill, tdecay);
        Response R = march_unit_charge();
        const size_t n = R.rows, C = R.cols;
        // A lag is kept only if the charge can still cross all n nodes within the window. A window
        // of 1000 steps and 101 nodes leaves 1000 + 1 - 101 = 900 lags. A shorter window gives a
        // number below 1, which count_of() turns into one entry.
        const double nw_real = std::floor(twindow / h) + 1.0 - double(n);
        const size_t nw = count_of(nw_real);
        std::vector<double> sums;
        try {
            sums = wake_sums(R.T, n, C, nw);
        } catch (const HVX::Interrupted &) {
            HVX::release_aside(std::move(R.T));
            throw;
        }
        wake_function = TMesh1d_LINT<double>(nw);
        // h / Lstructure turns the sum into an average along the structure, e_per_pC scales one
        // elementary charge to one pC, and the minus sign makes deceleration positive.
        const double scale = -h * e_per_pC / Lstructure;
        for (size_t s = 0; s < nw; ++s)
            wake_function.elem(s) = sums[s] * scale;
    } else {
        const double tau = tdecay / 5.0;
        // The window is tdecay here, since a structure without energy flow has no filling time.
        // The count is checked while still floating: a high Q can ask for a very long table.
        const double samples = std::floor(tdecay / h) + 1.0;
        HVX::check_table_size(samples, "Q", "the resonator wake of ", samples,
                              " samples (five decay times of the lowest Q, ", Q_min, ": ", tdecay,
                              " mm/c in steps of ", h, " mm/c)");
        const size_t nw = count_of(samples);
        wake_function = TMesh1d_LINT<double>(nw);
        HVX::StopPoll stop(HVX::node_updates_per_question);
        for (size_t k = 0; k < nw; ++k) {
            stop.throw_if_requested(1);
            wake_function.elem(k) = A * std::exp(-double(k) * h / tau) * std::cos(double(k) * h * omega);
        }
    }
    // A charge meets half the field it leaves behind.
    wake_function.elem(0) = A / 2.0;
}

// Evaluates the travelling-wave table directly, one interpolation per lag and column, where
// wake_sums() uses running sums; the two should agree to rounding. It has no standing-wave branch:
// with an infinite filling time march_unit_charge() throws.
std::vector<double> BeamLoading::wake_function_reference() const {
    const double h = dz();
    const Response R = march_unit_charge();
    TMesh2d_CINT<double> T(R.rows, R.cols);
    std::copy(R.T.begin(), R.T.end(), T.data());
    const double nw_real = std::floor(std::min(tfill, tdecay) / h) + 1.0 - double(R.rows);
    const size_t nw = count_of(nw_real);
    std::vector<double> w(nw, 0.0);
    for (size_t s = 0; s < nw; ++s)
        for (size_t k = 0; k < R.cols; ++k) {
            // The same clamping that wake_sums() achieves with its prefix and suffix sums: row 0
            // for steps ahead of the charge, the last row beyond the end.
            const double r = std::clamp(double(k) - double(s), 0.0, double(R.rows - 1));
            w[s] += -T(r, double(k)) * h * e_per_pC / Lstructure;
        }
    w[0] = mean_r_Q * omega * e_per_pC / (2.0 * inv_e_c) / 2.0;
    return w;
}

// Solves for the gradient of a train of n_b bunches as a function of position and time. It first
// lays the charge of the bunches into a current table I(node, step), then marches the same upwind
// scheme as march_unit_charge() with that current as its source. The result is stored only when
// complete.
void BeamLoading::solve_pde_transient(double q, double f_b, size_t n_b, double m) {
    q_domain.check(class_name, q);
    f_b_domain.check(class_name, f_b);
    m_domain.check(class_name, m);
    const double h = dz();
    const size_t n = nz();
    const double Tb = c_mm_per_s / f_b;
    // One bunch spans no spacing, whatever f_b is.
    const double train = n_b > 1 ? double(n_b - 1) * Tb : 0.0;
    // The train's length plus one passage through the structure, cut at the filling time. An
    // infinite filling time leaves the first term in charge.
    const double window = std::min(train + double(n) * h, tfill);
    const double columns = std::floor(window / h) + 1.0;
    HVX::check_table_size(2.0 * double(n) * columns, "n_b", "the transient solution and its current of ", n, " x ",
                          columns, " nodes (a train of ", n_b, " bunches every ", Tb, " mm/c within the filling time ",
                          tfill, " mm/c, in steps of ", h, " mm/c)");
    const size_t nt = count_of(columns), Nt = nt - 1;
    // Mesh steps in one rf period: a phase advance of 2 pi / 3 gives three cells per wavelength,
    // hence 3 * steps_per_cell. Each bunch is spread evenly over this many slices.
    const double n_rf = double(steps_per_cell) * std::round(two_pi / phase_advance);
    const double spacing = std::round(Tb / h);
    // A bunch that starts beyond the window adds nothing, nor does a slice
    // that starts there: the walk ends at the window. Each slice lays its
    // charge along at most n nodes.
    const double slices = n_rf > 0.0 ? std::min(n_rf, double(nt)) : 0.0;
    // With 1000 columns and a spacing of 300 steps, ceil(3.33) = 4 bunches start inside the
    // window, at 0, 300, 600 and 900. A spacing that rounds to 0 puts all the bunches at the same
    // step, and then none can be left out.
    const double bunches = spacing > 0.0 ? std::min(double(n_b), std::ceil(double(nt) / spacing)) : double(n_b);
    // The work is bounded apart from the memory: many bunches falling on the same columns would
    // cost time without enlarging the table.
    HVX::check_node_updates(bunches * slices * double(n) + double(Nt) * double(n), "n_b", "solution", "laying ",
                            bunches, " bunches of ", slices, " slices along ", n, " nodes and marching ", n, " x ",
                            nt, " nodes");
    // Built aside: a request to stop keeps the previous solution whole.
    HVX::StopPoll stop(HVX::node_updates_per_question);
    std::vector<double> I = HVX::zeros_in_blocks<double>(n * nt);
    const double slice = q * m / (h * n_rf * inv_e_c); // A
    for (size_t j = 0; double(j) < bunches; ++j)
        for (size_t p = 0; double(p) < slices; ++p) {
            stop.throw_if_requested(n);
            const double c0 = double(p) + double(j) * spacing;
            if (!(c0 >= 0.0 && c0 < double(nt)))
                continue;
            // A slice travels at c, one node per step, so node and column advance together and the
            // charge lies on a diagonal of I.
            for (size_t i = 0, c = size_t(c0); i < n && c < nt; ++i, ++c)
                I[i * nt + c] += slice;
        }
    TMesh2d_LINT<double> solution(n, nt, HVX::zeros_in_blocks<double>(n * nt));
    double *g = solution.data();
    const std::vector<double> keep = keep_factors();
    std::vector<double> drive(n);
    for (size_t i = 0; i < n; ++i)
        drive[i] = h * (omega / 2.0) * r_Q[i];
    // Column k needs only column k - 1, so time is the outer loop. Column 0 and node 0 stay zero:
    // the structure starts empty and nothing enters it.
    for (size_t k = 1; k <= Nt; ++k) {
        stop.throw_if_requested(n);
        for (size_t i = 1; i < n; ++i)
            g[i * nt + k] =
                vg[i] * g[(i - 1) * nt + k - 1] + keep[i] * g[i * nt + k - 1] - drive[i] * I[i * nt + k - 1];
    }
    G = std::move(solution);
    twindow = window;
}

// Integrates the time-independent equation from the input, where the gradient is 0, with one
// explicit step per mesh interval. The current is the product a * b * c, and a change of current
// alone needs no new mesh.
void BeamLoading::solve_pde_steady(double a, double b, double c) {
    a_domain.check(class_name, a);
    b_domain.check(class_name, b);
    c_domain.check(class_name, c);
    current_domain.check(class_name, a * b * c);
    check_steady();
    const double h = dz();
    const size_t n = nz();
    // Kept as a function of the current so that it can be run again with 1 A when the requested
    // current overflows.
    auto gradient = [&](double I) {
        TMesh1d_LINT<double> G_new(n);
        G_new.elem(0) = 0.0;
        for (size_t i = 0; i + 1 < n; ++i)
            G_new.elem(i + 1) =
                (1.0 + h * (0.5 * dr_Q[i] / r_Q[i] - 0.5 * dvg[i] / vg[i] - 0.5 * omega / (vg[i] * Q[i]))) *
                    G_new.elem(i) -
                h * omega * r_Q[i] * I / (2.0 * vg[i]);
        return G_new;
    };
    auto finite = [n](const TMesh1d_LINT<double> &G) {
        for (size_t i = 0; i < n; ++i)
            if (!std::isfinite(G.elem(i)))
                return false;
        return true;
    };
    const double I = a * b * c;
    // Held in a local until it has been accepted, so a refused current leaves the earlier G_steady
    // in place. If even 1 A overflows, the current is not the cause and is not blamed.
    TMesh1d_LINT<double> G_new = gradient(I);
    // A current that overflows a gradient that one ampere keeps finite.
    if (!finite(G_new) && finite(gradient(1.0)))
        HVX::refuse_parameter(class_name, current_domain.parameter, I, current_domain.unit,
                              "small enough that the steady gradient is finite");
    G_steady = std::move(G_new);
}

namespace {

struct OnAxis {
    const RF_Field *field;
};

// Has the signature that GSL asks of an integrand, with the field passed through the untyped
// pointer. It samples the z component on the axis at time 0, with z in mm.
double on_axis_Ez(double z, void *params) {
    const OnAxis *p = static_cast<const OnAxis *>(params);
    return p->field->get_field_abs(0.0, 0.0, z, 0.0).first[2];
}

[[noreturn]] void no_cells() {
    HVX::error() << "unable to detect cells in fieldmap.\n";
    throw std::runtime_error("unable to detect cells in fieldmap");
}

} // namespace

// Finds the cells as local maxima of the on-axis field, sampled at the mesh step, and averages the
// field over one cell length from each peak. Returns the first peak, which becomes the origin z0
// of the mesh coordinate, and the averages spread over the mesh nodes.
BeamLoading::Cells BeamLoading::detect_cells(const RF_Field &field_) const {
    RF_Field &field = const_cast<RF_Field &>(field_);
    const ScanTime scan(field);
    OnAxis params{&field};
    HVX::StopPoll stop(HVX::field_samples_per_question);
    // The field's length is in m and is converted to mm; one step is held back because the loop
    // looks one sample ahead.
    const double h = dz(), end = 1000.0 * field.get_length() - h;
    std::vector<double> peaks;
    double before = on_axis_Ez(0.0, &params), here = on_axis_Ez(h, &params);
    for (size_t k = 1; double(k) * h < end; ++k) {
        stop.throw_if_requested(1);
        const double z = double(k) * h, after = on_axis_Ez(z + h, &params);
        // Both comparisons are strict, so two equal neighbouring samples at a flat top do not
        // count as a peak.
        if (here > before && here > after)
            peaks.push_back(z);
        before = here, here = after;
    }
    const size_t n = nz();
    // The index of the cell that holds the last mesh node. That node lies at the end of the
    // structure, so for three cells the quotient is about 3 and, if it reaches 3, four peaks are
    // required.
    const size_t last_cell = size_t(std::floor(double(n - 1) * h / Lcell));
    if (peaks.size() <= last_cell)
        no_cells();
    TMesh1d_LINT<double> mean(n);
    const std::unique_ptr<gsl_integration_workspace, void (*)(gsl_integration_workspace *)> ws(
        gsl_integration_workspace_alloc(1000), gsl_integration_workspace_free);
    if (ws) {
        gsl_function F{&on_axis_Ez, &params};
        // NaN marks a cell not yet integrated, so the nodes of one cell share a single integral.
        std::vector<double> cell(last_cell + 1, std::numeric_limits<double>::quiet_NaN());
        for (size_t i = 0; i < n; ++i) {
            const size_t k = size_t(std::floor(double(i) * h / Lcell));
            if (std::isnan(cell[k])) {
                stop.throw_if_requested(1000); // a cell's integral: some hundred samples
                double result = 0.0, error = 0.0;
                gsl_integration_qag(&F, peaks[k], peaks[k] + Lcell, 0.0, 1e-7, 1000, GSL_INTEG_GAUSS61, ws.get(),
                                    &result, &error);
                cell[k] = result / Lcell;
            }
            mean.elem(i) = cell[k];
        }
    }
    return {peaks[0], std::move(mean)};
}

// The operations that set the unloaded gradient mark it set, at its
// injection offset, before they may fail; only a request to stop gives the
// object back what it had.
template <class Replace> void BeamLoading::replace_unloaded(double t_offset, Replace &&replace) {
    const bool was_set = unloaded_set;
    const double was_offset = tinj_offset;
    unloaded_set = true;
    tinj_offset = t_offset;
    try {
        replace();
    } catch (const HVX::Interrupted &) {
        unloaded_set = was_set, tinj_offset = was_offset;
        throw;
    }
}

// Marches the field that a power pulse P, sampled every dt_P, sends through the structure without
// beam. A table that is too large is refused before any state changes; an empty pulse or a field
// without cells is reported inside replace_unloaded(), after the gradient has been marked as set.
void BeamLoading::set_unloaded_gradient(const std::vector<double> &P, double dt_P, double t_offset,
                                        const RF_Field &field) {
    HVX::check_entries(P_domain, class_name, P.data(), P.size());
    dt_P_domain.check(class_name, dt_P);
    t_offset_domain.check(class_name, t_offset);
    const double h = dz();
    const size_t n = nz();
    // A structure that never fills (tfill infinite) is marched over the pulse
    // only; a pulse of one sample lasts no time, whatever dt_P is.
    const double pulse = P.size() > 1 ? double(P.size() - 1) * dt_P : 0.0; // mm/c
    // Room for the whole pulse and for its last sample to travel to the end of the structure.
    const double columns = std::floor(pulse / h + (std::isfinite(tfill) ? tfill / h : 0.0)) + 1.0;
    // The march updates each value once: the table's bound holds its work.
    if (!P.empty())
        told_by("set_unloaded_gradient", [&] {
            HVX::check_table_size(double(n) * columns, "dt_P", "the unloaded gradient of ", n, " x ", columns,
                                  " nodes (a pulse of ", P.size(), " samples every ", dt_P,
                                  " mm/c and the filling time ", tfill, " mm/c, in steps of ", h, " mm/c)");
        });
    replace_unloaded(t_offset, [&] {
        if (P.empty()) {
            HVX::error() << "in BeamLoading::set_unloaded_gradient(), the power pulse is empty.\n";
            throw std::runtime_error("the power pulse is empty");
        }
        Cells cells = detect_cells(field);
        const size_t nu = count_of(columns);
        TMesh2d_LINT<double> unloaded(n, nu, HVX::zeros_in_blocks<double>(n * nu));
        if (vg_max > 0.0) {
            Mesh1d_CINT pulse(P.size());
            std::copy(P.begin(), P.end(), pulse.data());
            const double last = double(P.size() - 1);
            auto input = [&](size_t k) {
                // Past its end the pulse holds its last sample. With dt_P = 0 the first step is 0
                // / 0; std::min() returns its first argument when the comparison fails, so the NaN
                // survives to the next line, which then takes P[0]. Swapping the arguments would
                // hide it.
                const double x = std::min(double(k) * h / dt_P, last);
                const double p = std::isnan(x) ? P[0] : pulse(x);
                // The gradient at the input that carries the power p at the local group velocity.
                // omega is per mm, and the factor 1000 makes it per m.
                return std::sqrt(1000.0 * omega * r_Q[0] * p / vg[0]);
            };
            HVX::StopPoll stop(HVX::node_updates_per_question);
            double *g = unloaded.data();
            const std::vector<double> keep = keep_factors();
            g[0] = input(0);
            for (size_t k = 1; k < nu; ++k) {
                stop.throw_if_requested(n);
                // The pulse enters as the boundary value at node 0, which must be set at every
                // step. The other nodes start from zero, an empty structure, and follow the march
                // of solve_pde_transient() without the beam term.
                g[k] = input(k);
                for (size_t i = 1; i < n; ++i)
                    g[i * nu + k] = vg[i] * g[(i - 1) * nu + k - 1] + keep[i] * g[i * nu + k - 1];
            }
        }
        // The three belong together: z0 and G_fieldmap describe the field map that G_unloaded is
        // used with. They are replaced only after everything that can throw.
        z0 = cells.z0, G_fieldmap = std::move(cells.mean), G_unloaded = std::move(unloaded);
    });
    if (!(vg_max > 0.0))
        HVX::warning() << "Compensation technique not available for SW structures. Try set_early_injection.\n";
}

// Builds the unloaded field of a structure that fills everywhere at once: each node rises as 1 -
// exp(-t / tau) towards its cell average from the field map, with t counted from t_early at column
// 0.
void BeamLoading::set_early_injection(const double &t_early, const RF_Field &field) {
    t_early_domain.check(class_name, t_early);
    const double h = dz(), tau = tdecay / 5.0;
    const double g = (tdecay - t_early) / h;
    // The table ends near five decay times, where the field has reached 1 - exp(-5), about 99.3
    // percent. Injection at or after that point needs a single column.
    const double columns = g > 1.0 ? std::floor(g) : 1.0;
    const size_t n = nz();
    told_by("set_early_injection", [&] {
        HVX::check_table_size(double(n) * columns, "t_early", "the unloaded gradient of ", n, " x ", columns,
                              " nodes (from t_early = ", t_early, " mm/c to five decay times at the lowest Q, ", tdecay,
                              " mm/c, in steps of ", h, " mm/c)");
    });
    replace_unloaded(t_early, [&] {
        Cells cells = detect_cells(field);
        const size_t nu = size_t(columns);
        TMesh2d_LINT<double> unloaded(n, nu, HVX::zeros_in_blocks<double>(n * nu));
        HVX::StopPoll stop(HVX::node_updates_per_question);
        for (size_t i = 0; i < n; ++i) {
            stop.throw_if_requested(nu);
            for (size_t k = 0; k < nu; ++k)
                unloaded.elem(i, k) = cells.mean.elem(i) * (1.0 - std::exp(-(double(k) * h + t_early) / tau));
        }
        z0 = cells.z0, G_fieldmap = std::move(cells.mean), G_unloaded = std::move(unloaded);
    });
}

double BeamLoading::wake_at(double w) const {
    const double last = double(wake_function.size()) - 1.0;
    // Beyond the table the last value is held. Written as a negation, the test also moves a NaN
    // lag there.
    if (!(w < last))
        w = last;
    return wake_function(w);
}

// T at mesh coordinate b and time step m since tinj: the unloaded field
// minus the filled field (its last column); before tinj the field is 0.
double BeamLoading::unloaded_deficit(double b, double m) const {
    const double nz_u = double(G_unloaded.size1()), nu = double(G_unloaded.size2());
    // A coordinate outside the mesh, or NaN, has no deficit. unloaded_set is tested before the
    // table is read.
    if (!unloaded_set || !(b >= 0.0) || b > nz_u - 1.0)
        return 0.0;
    // Time past the last column is held there. With 100 columns, step 250 reads column 99 and the
    // difference is 0: the structure is full. Before tinj the result is minus the whole filled
    // field.
    const double X = m >= 0.0 ? G_unloaded(b, std::min(m, nu - 1.0)) : 0.0;
    return X - G_unloaded(b, nu - 1.0);
}

template <class B>
void BeamLoading::bunch_force(MatrixNd &F, const B &bunch, double z, const ParticleSelector &sel) {
    using P = typename std::decay_t<decltype(particles_of(bunch))>::value_type;
    constexpr bool time_form = std::is_same_v<P, ParticleT>;
    const auto &parts = particles_of(bunch);
    const size_t N = parts.size();
    if (!shape_force(F, N))
        return;
    // Rows are cleared before the early returns below, so rejected particles and calls without a
    // time origin end with zero force.
    wake::zero_rows(F);
    // The average particle only decides the latch: once tinj is set it is not built.
    if (std::isnan(tinj) && sel(bunch.get_average_particle(sel))) {
        if constexpr (time_form)
            tinj = bunch.t;
        else
            tinj = parts[0].t;
    }
    if (std::isnan(tinj))
        return;
    const wake::View<P> v(parts, sel);
    const wake::Extent e = wake::extent_of(v);
    if (e.accepted == 0)
        return;
    const double range = e.range(), h = dz();
    if (short_range) {
        // After convolve() the grid's charge_profile holds the potential and no longer the charge;
        // the particle loop reads it as such.
        grid.deposit(v, e.u_min, range);
        grid.convolve(
            range, [](double) { return 0.0; }, [](double) { return 0.0; },
            [&](double s) { return wake_at(-s * 1000.0 / h); });
    }
    double phase_ref = 0.0, b_common = 0.0, m_common = 0.0;
    // With bunches given at one time, the particles share the time step and differ in position;
    // given at one plane, they share the position and differ in arrival time. The shared
    // coordinate is computed once.
    if constexpr (time_form) {
        phase_ref = 1000.0 * bunch.get_S_mean(0.0);
        m_common = (bunch.t - tinj) / h;
    } else {
        phase_ref = bunch.get_t_mean();
        b_common = (z - z0) / h;
    }
    const double steady_nodes = double(G_steady.size()) - 1.0;
    // Each thread writes only the rows of its own range; the tables and the grid are just read.
    HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const P &p = parts[i];
            if (!v.is_accepted(i))
                continue;
            double b, m, phi;
            if constexpr (time_form) {
                b = (p.Z - z0) / h, m = m_common;
                phi = omega * (bunch.t - phase_ref / beta_z(p));
            } else {
                b = b_common, m = (p.t - tinj) / h;
                phi = omega * (p.t - phase_ref);
            }
            // The steady gradient counts only in steady mode and on the mesh; a particle before or
            // behind the structure gets 0.
            const double S = (!transient && b >= 0.0 && b <= steady_nodes) ? G_steady(b) : 0.0;
            const double T = unloaded_deficit(b, m);
            const double w = grid.node_coordinate(wake::head_coordinate(p), e.u_min, range);
            const double vself = short_range ? grid.potential(grid.charge_profile, w) : 0.0;
            // S and T are signed gradients, negative when decelerating, and add to the force; the
            // self potential is positive when decelerating and is subtracted.
            F.row(i)[2] = (p.Q * (S + T) * std::cos(phi)) / 1e6 - (p.Q * vself) / 1e6;
        }
    });
}

Bunch6d BeamLoading::compute_force(MatrixNd &F, const Bunch6d &bunch, double z, double, const ParticleSelector &sel) {
    bunch_force(F, bunch, z, sel);
    return Bunch6d(0);
}

Bunch6dT BeamLoading::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &sel) {
    // The 0 stands in for a plane position, which the time form does not read: it takes Z from
    // each particle.
    bunch_force(F, bunch, 0.0, sel);
    return Bunch6dT(0);
}

// Works in three passes, because a bunch needs the extents of all the bunches ahead of it: first
// positions, deficits and extents, then one profile per bunch for its own wake and one for the
// rest of the field, and last the interpolation back to the particles.
template <class BM, class B>
BM BeamLoading::train_force(std::valarray<MatrixNd> &forces, const BM &beam, double z, const ParticleSelector &sel) {
    using P = typename std::decay_t<decltype(particles_of(beam[0]))>::value_type;
    constexpr bool time_form = std::is_same_v<P, ParticleT>;
    const size_t nb = beam.size();
    forces.resize(0);
    forces.resize(nb);
    if (nb == 0)
        return BM();
    // A lone bunch has no other bunch's wake to add, so the single-bunch force is used.
    if (nb == 1) {
        CollectiveEffect &self = *this;
        if constexpr (time_form)
            self.compute_force(forces[0], beam[0], 0.0, sel);
        else
            self.compute_force(forces[0], beam[0], z, 0.0, sel);
        return BM();
    }
    std::vector<P> avg(nb);
    std::vector<char> accepted(nb);
    for (size_t j = 0; j < nb; ++j) {
        avg[j] = beam[j].get_average_particle(sel);
        accepted[j] = sel(avg[j]);
    }
    // Only the first bunch of a train can set the time origin. If its average particle is rejected
    // and tinj is still unset, no force is computed.
    if (accepted[0] && std::isnan(tinj)) {
        if constexpr (time_form)
            tinj = beam[0].t;
        else
            tinj = avg[0].t;
    }
    if (std::isnan(tinj))
        return BM();
    const double h = dz(), nzu = double(G_unloaded.size1()), nu = double(G_unloaded.size2());
    const double fieldmap_last = double(G_fieldmap.size()) - 1.0, steady_last = double(G_steady.size()) - 1.0;
    // The longest lag in mm that the wake table covers; bunches farther ahead contribute nothing.
    const double tau_max = h * (double(wake_function.size()) - 1.0);
    const size_t nodes = nbins + 1;
    // The distance of profile node i from the head: with 100 bins over 2 mm, node 50 lies at 1 mm.
    // Zero bins would divide by zero.
    auto bin_offset = [&](size_t i, double span) { return nbins > 0 ? double(i) * span / double(nbins) : 0.0; };
    // Pass 1: transient value and range of every accepted bunch.
    std::vector<double> Tj(nb, 0.0), f_clamped(nb, 0.0);
    std::vector<wake::Extent> ext(nb);
    for (size_t j = 0; j < nb; ++j) {
        if (!accepted[j])
            continue;
        double f, g;
        if constexpr (time_form) {
            f = (avg[j].Z - z0) / h;
            g = (beam[j].t - avg[j].t0 - tinj + tinj_offset) / h;
        } else {
            f = (z - z0) / h;
            g = (avg[j].t - tinj + tinj_offset) / h;
        }
        // A bunch that has not yet reached the structure is treated as if it stood at the first
        // node.
        f_clamped[j] = std::max(f, 0.0);
        const double fp = f_clamped[j];
        if (unloaded_set) {
            const double X = (g < 0.0 || fp > nzu - 1.0) ? 0.0 : G_unloaded(fp, std::min(g, nu - 1.0));
            // Here the deficit is taken against the field map's cell average, while
            // unloaded_deficit() takes it against the last column of the unloaded table.
            Tj[j] = X - (fp <= fieldmap_last ? G_fieldmap(fp) : 0.0);
        }
        ext[j] = wake::extent_of(wake::View<P>(particles_of(beam[j]), sel));
    }
    // Pass 2: own short-range profile and train profile of every bunch.
    std::vector<TMesh1d_LINT<double>> V(nb, TMesh1d_LINT<double>(nodes)), L(nb, TMesh1d_LINT<double>(nodes));
    for (size_t j = 0; j < nb; ++j) {
        if (!accepted[j] || ext[j].accepted == 0)
            continue;
        const double span = ext[j].range();
        if (short_range) {
            grid.deposit(wake::View<P>(particles_of(beam[j]), sel), ext[j].u_min, span);
            grid.convolve(
                span, [](double) { return 0.0; }, [](double) { return 0.0; },
                [&](double s) { return wake_at(-s * 1000.0 / h); });
            // The next bunch's deposit overwrites the shared grid, so the result is copied out
            // first.
            std::copy(grid.charge_profile.data(), grid.charge_profile.data() + nodes, V[j].data());
        }
        if (!transient) {
            const double fp = f_clamped[j];
            const double S = fp <= steady_last ? G_steady(fp) : 0.0;
            for (size_t i = 0; i < nodes; ++i) {
                double phi;
                if constexpr (time_form) {
                    const double head = -ext[j].u_min; // Z_max
                    phi = omega * (bin_offset(i, span) - (head - 1000.0 * beam[j].get_S_mean(0.0))) / beta_z(avg[j]);
                } else {
                    phi = omega * (ext[j].u_min + bin_offset(i, span) - beam[j].get_t_mean());
                }
                // Stored with the sign reversed, because the last pass subtracts the profile. The
                // particles thus get +(S + T) cos(phi), as in bunch_force().
                L[j].elem(i) = -(S + Tj[j]) * std::cos(phi);
            }
            // The steady gradient already comes from the current of the whole train, so no wake
            // from other bunches is added.
            continue;
        }
        if (unloaded_set)
            for (size_t i = 0; i < nodes; ++i)
                L[j].elem(i) += -Tj[j] * std::cos(omega * (bin_offset(i, span) - span / 2.0));
        for (size_t k = 0; k < nb; ++k) {
            if (!accepted[k] || ext[k].accepted == 0)
                continue;
            const double delta = ext[j].u_max - ext[k].u_max; // how far bunch k's tail is ahead
            // The strict lower bound also drops the bunch itself, whose distance is 0; its own
            // wake is already in V.
            if (!(delta > 0.0 && delta < tau_max))
                continue;
            // Converted to pC because the wake function is per pC. The charge is taken with a
            // default selector, not with sel.
            const double qk = beam[k].get_total_charge(ParticleSelector()) / HVX::pC;
            // For its followers a bunch acts as one charge at a single lag; only the cosine below
            // varies from node to node.
            const double W = wake_function(std::min(delta / h, double(wake_function.size()) - 1.0));
            const double span_k = ext[k].range();
            for (size_t i = 0; i < nodes; ++i)
                L[j].elem(i) += qk * W * std::cos(omega * (bin_offset(i, span_k) - span_k / 2.0));
        }
    }
    // Pass 3: read back.
    for (size_t j = 0; j < nb; ++j) {
        const auto &parts = particles_of(beam[j]);
        if (!shape_force(forces[j], parts.size()))
            continue;
        MatrixNd &F = forces[j];
        wake::zero_rows(F);
        if (!accepted[j] || ext[j].accepted == 0)
            continue;
        const wake::View<P> v(parts, sel);
        const double u_min = ext[j].u_min, span = ext[j].range();
        HVX::parallel_for(parts.size(), [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                if (!v.is_accepted(i))
                    continue;
                // Turns the particle's place in the bunch into a fractional node of V and L, using
                // the same u_min and span with which the profiles were built.
                const double w = grid.node_coordinate(wake::head_coordinate(parts[i]), u_min, span);
                F.row(i)[2] = -(parts[i].Q * (V[j](w) + L[j](w))) / 1e6;
            }
        });
    }
    return BM();
}

Beam BeamLoading::compute_force(std::valarray<MatrixNd> &forces, const Beam &beam, double z, double,
                                const ParticleSelector &sel) {
    return train_force<Beam, Bunch6d>(forces, beam, z, sel);
}

BeamT BeamLoading::compute_force(std::valarray<MatrixNd> &forces, const BeamT &beam, double,
                                 const ParticleSelector &sel) {
    return train_force<BeamT, Bunch6dT>(forces, beam, 0.0, sel);
}
