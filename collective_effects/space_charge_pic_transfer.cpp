#include "collective_effects/space_charge_pic_transfer.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "numerics/mesh.hpp"
#include "numerics/mesh_cint.hpp"

using pic_transfer::Deposit;
using pic_transfer::Gather;

namespace {

// eps0 / e in e per (V m): turns e/mm^2 into MV/m.
constexpr double eps0_over_e = 55263495.99065812;
constexpr double e_over_eps0 = 1.0 / eps0_over_e; // a product per particle, not a division

// Spline weights of one axis at node coordinate u, value and slope; false
// outside the mesh.
struct AxisWeights {
    size_t first;
    unsigned count;
    double w[4], d[4];
    bool locate(double u, size_t n) {
        mesh_detail::CubicAxis a;
        if (!a.locate(u, n))
            return false;
        first = a.first, count = a.count;
        a.weights<0>(w), a.weights<1>(d);
        return true;
    }
};

// Gradient of the spline of the first M of the S interleaved components of a
// mesh at one point, per node step: g[axis][component]. Any interval on any
// axis; the interior ones have faster forms below.
template <unsigned M, unsigned S>
inline void spline_gradient(const double *nodes, size_t n2, size_t n3, const AxisWeights &ax, const AxisWeights &ay,
                            const AxisWeights &az, double g[3][M]) {
    for (unsigned m = 0; m < M; ++m)
        g[0][m] = g[1][m] = g[2][m] = 0.0;
    for (unsigned a = 0; a < ax.count; ++a) {
        double pv[M] = {}, py[M] = {}, pz[M] = {};
        for (unsigned b = 0; b < ay.count; ++b) {
            const double *line = nodes + (((ax.first + a) * n2 + ay.first + b) * n3 + az.first) * S;
            double lv[M] = {}, lz[M] = {};
            for (unsigned c = 0; c < az.count; ++c)
                for (unsigned m = 0; m < M; ++m) {
                    lv[m] += line[c * S + m] * az.w[c];
                    lz[m] += line[c * S + m] * az.d[c];
                }
            for (unsigned m = 0; m < M; ++m) {
                pv[m] += lv[m] * ay.w[b];
                py[m] += lv[m] * ay.d[b];
                pz[m] += lz[m] * ay.w[b];
            }
        }
        for (unsigned m = 0; m < M; ++m) {
            g[0][m] += pv[m] * ax.d[a];
            g[1][m] += py[m] * ax.w[a];
            g[2][m] += pz[m] * ax.w[a];
        }
    }
}

// Four doubles in one register where the instruction set has one; the
// interior sums below run on these lanes. They never cross a call boundary
// (all inlined), so the ABI note on 32-byte vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double lanes4 __attribute__((vector_size(32)));
[[gnu::always_inline]] inline lanes4 load4(const double *p) {
    lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Weights of one axis at node coordinate u (inside the mesh) when its
// interval is an interior one: first node, value and slope weights, the
// values six times and the slopes twice the spline's. The three factors
// come off the gradient in one product, so no particle waits on a division.
struct InnerAxis {
    static constexpr double unscale = 1.0 / 72.0; // 1 / (6 * 6 * 2)
    size_t first;
    double w[4], d[4];
    [[gnu::always_inline]] bool locate(double u, size_t n) {
        double t;
        const size_t i = mesh_detail::split(u, t);
        if (i == 0 || i + 2 >= n)
            return false;
        first = i - 1;
        const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
        w[0] = s * s * s, w[1] = 3 * t3 - 6 * t2 + 4, w[2] = -3 * t3 + 3 * t2 + 3 * t + 1, w[3] = t3;
        d[0] = -s * s, d[1] = 3 * t2 - 4 * t, d[2] = -3 * t2 + 2 * t + 1, d[3] = t2;
        return true;
    }
};

// Gradient of a scalar mesh at an interior point, per node step: the lanes
// run along z, the four nodes of a line.
[[gnu::always_inline]] inline void interior_gradient(const double *nodes, size_t n2, size_t n3, const InnerAxis &ax,
                                                     const InnerAxis &ay, const InnerAxis &az, double g[3]) {
    lanes4 gx{}, gy{}, gv{};
#pragma GCC unroll 4
    for (unsigned a = 0; a < 4; ++a) {
        lanes4 pv{}, py{};
#pragma GCC unroll 4
        for (unsigned b = 0; b < 4; ++b) {
            const lanes4 line = load4(nodes + ((ax.first + a) * n2 + ay.first + b) * n3 + az.first);
            pv += line * ay.w[b];
            py += line * ay.d[b];
        }
        gx += pv * ax.d[a];
        gy += py * ax.w[a];
        gv += pv * ax.w[a];
    }
    const lanes4 wz = load4(az.w), dz = load4(az.d);
    gx *= wz, gy *= wz, gv *= dz;
    g[0] = (gx[0] + gx[1]) + (gx[2] + gx[3]);
    g[1] = (gy[0] + gy[1]) + (gy[2] + gy[3]);
    g[2] = (gv[0] + gv[1]) + (gv[2] + gv[3]);
}

// Gradients of the four interleaved components (phi, Ax, Ay, Az) at an
// interior point, per node step: the lanes are the components.
[[gnu::always_inline]] inline void interior_gradient4(const double *nodes, size_t n2, size_t n3, const InnerAxis &ax,
                                                      const InnerAxis &ay, const InnerAxis &az, double g[3][4]) {
    lanes4 gx{}, gy{}, gz{};
#pragma GCC unroll 4
    for (unsigned a = 0; a < 4; ++a) {
        lanes4 pv{}, py{}, pz{};
#pragma GCC unroll 4
        for (unsigned b = 0; b < 4; ++b) {
            const double *line = nodes + (((ax.first + a) * n2 + ay.first + b) * n3 + az.first) * 4;
            lanes4 lv{}, lz{};
#pragma GCC unroll 4
            for (unsigned c = 0; c < 4; ++c) {
                const lanes4 q = load4(line + 4 * c);
                lv += q * az.w[c];
                lz += q * az.d[c];
            }
            pv += lv * ay.w[b];
            py += lv * ay.d[b];
            pz += lz * ay.w[b];
        }
        gx += pv * ax.d[a];
        gy += py * ax.w[a];
        gz += pz * ax.w[a];
    }
    std::memcpy(g[0], &gx, sizeof gx);
    std::memcpy(g[1], &gy, sizeof gy);
    std::memcpy(g[2], &gz, sizeof gz);
}

// Cloud-in-cell deposit of particles first .. last - 1 into a mesh of M
// interleaved components per node (charge, then the currents along x, y, z).
template <unsigned M>
[[gnu::always_inline]] inline void deposit_range(const Deposit &job, size_t first, size_t last, double *mesh) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const size_t n0 = job.n[0], n1 = job.n[1], n2 = job.n[2];
    const StaticVector<3> &lo = job.lo_box, &scale = job.scale;
    auto add = [&](double u0, double u1, double u2, const double w[4]) __attribute__((always_inline)) {
        if (!(mesh_detail::inside(u0, n0) && mesh_detail::inside(u1, n1) && mesh_detail::inside(u2, n2)))
            return;
        double f0, f1, f2;
        const size_t i = mesh_detail::split(u0, f0), j = mesh_detail::split(u1, f1), k = mesh_detail::split(u2, f2);
        const double wx[2] = {1.0 - f0, f0}, wy[2] = {1.0 - f1, f1}, wz[2] = {1.0 - f2, f2};
        if (i + 1 < n0 && j + 1 < n1 && k + 1 < n2) {
            // Every node of the cell exists: fixed loops the compiler unrolls, no
            // branch that random particles would mispredict.
            double *cell = mesh + ((i * n1 + j) * n2 + k) * M;
#pragma GCC unroll 2
            for (size_t a = 0; a < 2; ++a)
#pragma GCC unroll 2
                for (size_t b = 0; b < 2; ++b) {
                    const double wab = wx[a] * wy[b];
                    double *node = cell + (a * n1 + b) * n2 * M;
#pragma GCC unroll 2
                    for (size_t c = 0; c < 2; ++c) {
                        const double W = wab * wz[c];
                        for (unsigned m = 0; m < M; ++m)
                            node[c * M + m] += w[m] * W;
                    }
                }
            return;
        }
        // Only a point exactly on a last node reaches past it, with weight 0.
        const size_t na = i + 1 < n0 ? 2 : 1, nb = j + 1 < n1 ? 2 : 1, nc = k + 1 < n2 ? 2 : 1;
        for (size_t a = 0; a < na; ++a)
            for (size_t b = 0; b < nb; ++b) {
                const double wab = wx[a] * wy[b];
                double *node = mesh + (((i + a) * n1 + j + b) * n2 + k) * M;
                for (size_t c = 0; c < nc; ++c) {
                    const double W = wab * wz[c];
                    for (unsigned m = 0; m < M; ++m)
                        node[c * M + m] += w[m] * W;
                }
            }
    };
    for (size_t i = first; i < last; ++i) {
        if (!job.accepted[i] || job.Q[i] == 0.0 || job.N[i] == 0.0)
            continue;
        if (job.slice && job.slice[i] != job.which)
            continue;
        const StaticVector<3> &r = job.position[i];
        if (job.images && r[2] < 0.0) {
            double *F = job.F + i * job.tda;
            F[0] = F[1] = F[2] = nan;
            continue;
        }
        const double q = job.Q[i] * job.N[i];
        double w[4] = {q, 0.0, 0.0, 0.0};
        if constexpr (M > 1) {
            const StaticVector<3> &v = job.current[i];
            w[1] = q * v[0], w[2] = q * v[1], w[3] = q * v[2];
        }
        const double u0 = (r[0] - lo[0]) * scale[0], u1 = (r[1] - lo[1]) * scale[1];
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            const double d = r[a] - lo[a];
            inside = inside && 0.0 <= d && d <= job.L[a];
        }
        if (inside)
            add(u0, u1, (r[2] - lo[2]) * scale[2], w);
        // The image: opposite charge, mirrored velocity, at -z.
        if (job.images && 0.0 <= job.z_top - r[2] && job.z_top - r[2] <= job.L[2]) {
            const double wi[4] = {-w[0], -w[1], -w[2], w[3]};
            add(u0, u1, (job.z_top - r[2]) * scale[2], wi);
        }
    }
}

// Builds for AVX-512 and AVX2 next to the plain one, chosen when loaded. The
// thread sanitizer would instrument the chooser, which runs while the library
// is still being relocated and so cannot reach the sanitizer yet: none there.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define WIDE_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define WIDE_CLONES
#endif

} // namespace

namespace pic_transfer {

WIDE_CLONES void deposit_charge(const Deposit &job, size_t first, size_t last, double *mesh) {
    deposit_range<1>(job, first, last, mesh);
}

WIDE_CLONES void deposit_currents(const Deposit &job, size_t first, size_t last, double *mesh) {
    deposit_range<4>(job, first, last, mesh);
}

} // namespace pic_transfer

namespace {

// The slice's fields seen from the laboratory, and what every particle's
// force needs of them.
struct LabFields {
    const Gather &job;
    double g2;
    // When the currents follow from phi, both laboratory fields are linear
    // in the gradient D of phi: columns of E(D) and B(D) for the unit
    // gradients, so that a particle pays two products instead of the whole change.
    StaticVector<3> E_of[3], B_of[3];

    explicit LabFields(const Gather &j) : job(j), g2(j.gamma * j.gamma / (j.gamma + 1.0)) {
        if (job.uniform)
            for (int k = 0; k < 3; ++k) {
                StaticVector<3> D;
                D[k] = 1.0;
                to_lab(-D, cross(D, job.u), E_of[k], B_of[k]); // c B' = curl(u phi) = D x u
            }
    }
    // The slice-frame fields (E', c B') seen from the laboratory.
    [[gnu::always_inline]] void to_lab(const StaticVector<3> &Ep, const StaticVector<3> &Bp, StaticVector<3> &E,
                                       StaticVector<3> &B) const {
        const StaticVector<3> &beta = job.beta;
        E = (Ep - cross(beta, Bp)) * job.gamma - beta * (g2 * dot(beta, Ep));
        B = (Bp + cross(beta, Ep)) * job.gamma - beta * (g2 * dot(beta, Bp));
    }

    // The force on one particle at r (slice frame) with laboratory velocity
    // v and charge Q, added to its row F; nothing outside the mesh.
    [[gnu::always_inline]] void add_force(double *F, const StaticVector<3> &r, StaticVector<3> v, double Q) const {
        const StaticVector<3> &lo = job.lo, &scale = job.scale;
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            const double d = r[a] - lo[a];
            inside = inside && 0.0 <= d && d <= job.L[a];
        }
        if (!inside)
            return;
        const double u0 = (r[0] - lo[0]) * scale[0], u1 = (r[1] - lo[1]) * scale[1], u2 = (r[2] - lo[2]) * scale[2];
        double g[3][4] = {}; // per node step
        InnerAxis ix, iy, iz;
        AxisWeights ax, ay, az;
        const bool interior = ix.locate(u0, job.n[0]) && iy.locate(u1, job.n[1]) && iz.locate(u2, job.n[2]);
        const double unscale = interior ? InnerAxis::unscale : 1.0;
        if (interior) {
            if (job.uniform) {
                double d[3];
                interior_gradient(job.phi, job.n[1], job.n[2], ix, iy, iz, d);
                g[0][0] = d[0], g[1][0] = d[1], g[2][0] = d[2];
            } else
                interior_gradient4(job.potential, job.n[1], job.n[2], ix, iy, iz, g);
        } else if (ax.locate(u0, job.n[0]) && ay.locate(u1, job.n[1]) && az.locate(u2, job.n[2])) {
            if (job.uniform) {
                double d[3][1];
                spline_gradient<1, 1>(job.phi, job.n[1], job.n[2], ax, ay, az, d);
                g[0][0] = d[0][0], g[1][0] = d[1][0], g[2][0] = d[2][0];
            } else
                spline_gradient<4, 4>(job.potential, job.n[1], job.n[2], ax, ay, az, g);
        }
        StaticVector<3> E, B; // c B
        if (job.uniform) {
            const double D0 = g[0][0] * (scale[0] * unscale), D1 = g[1][0] * (scale[1] * unscale),
                         D2 = g[2][0] * (scale[2] * unscale);
            E = E_of[0] * D0 + E_of[1] * D1 + E_of[2] * D2;
            B = B_of[0] * D0 + B_of[1] * D1 + B_of[2] * D2;
        } else {
            const double s0 = scale[0] * unscale, s1 = scale[1] * unscale, s2 = scale[2] * unscale;
            for (int m = 0; m < 4; ++m)
                g[0][m] *= s0, g[1][m] *= s1, g[2][m] *= s2;
            to_lab(StaticVector<3>(-g[0][0], -g[1][0], -g[2][0]),
                   StaticVector<3>(g[1][3] - g[2][2], g[2][1] - g[0][3], g[0][2] - g[1][1]), E, B);
        }
        if (job.mirror)
            v = v / *job.mirror;
        const StaticVector<3> f = (E + cross(v, B)) * (Q * e_over_eps0);
        for (int a = 0; a < 3; ++a)
            F[a] += f[a];
    }
};

} // namespace

namespace pic_transfer {

// Cloned per instruction set: the spline sums are most of the work and gain
// from wide registers and fused multiply-adds. A row already NaN gets nothing.
WIDE_CLONES void gather_forces(const Gather &job, size_t first, size_t last) {
    const LabFields lab(job);
    for (size_t i = first; i < last; ++i) {
        double *F = job.F + i * job.tda;
        if (job.accepted[i] && !std::isnan(F[0]))
            lab.add_force(F, job.position[i], job.velocity[i], job.Q[i]);
    }
}

WIDE_CLONES void gather_entries(const Gather &job, const GatherEntry *entries, size_t first, size_t last) {
    // The rows are met in mesh order, that is at random: each is asked for a
    // few particles ahead, or every particle would wait for its row.
    constexpr size_t ahead = 8;
    const LabFields lab(job);
    for (size_t k = first; k < last; ++k) {
        if (k + ahead < last)
            __builtin_prefetch(job.F + entries[k + ahead].row * job.tda, 1);
        const GatherEntry &e = entries[k];
        double *F = job.F + e.row * job.tda;
        if (!std::isnan(F[0]))
            lab.add_force(F, e.position, e.velocity, e.Q);
    }
}

} // namespace pic_transfer
