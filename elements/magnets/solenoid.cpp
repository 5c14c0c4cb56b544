#include "elements/magnets/solenoid.hpp"

#include <atomic>
#include <cfloat>
#include <cmath>

#include <gsl/gsl_sf_ellint.h>

#include "core/parallel.hpp"
#include "elements/magnets/fringe_extent.hpp"
#include "elements/magnets/species_loop.hpp"
#include "elements/magnets/thomas_bmt.hpp"

namespace {

constexpr double FOUR_PI = 12.566370614359172, TWO_PI = 6.283185307179586;

// Carlson form of a complete elliptic integral; a domain error reads as NaN.
double carlson(int (*f)(double, double, double, gsl_mode_t, gsl_sf_result *), double x, double y, double z) {
    gsl_sf_result r;
    return f(x, y, z, GSL_PREC_SINGLE, &r) == GSL_SUCCESS ? r.val : NAN;
}

// (Br, Bz) per unit B0 of one current sheet of radius R (mm) and half length
// h (mm), at r, zeta mm. K, E and Pi come from Carlson's forms with the
// complementary arguments 1 - k^2 and 1 + n formed without cancellation, so
// that points close to the sheet stay accurate. On the sheet itself (1 + n
// vanishes) the Pi term, which jumps across the sheet, is dropped: the mean
// of both sides.
// The field per unit B0 depends on the lengths through their ratios alone:
// it vanishes as the sheet's radius grows without bound, and a sheet so wide
// that the squares below would overflow is measured in its own radius.
std::pair<double, double> sheet_field(double R, double r, double zeta, double h) {
    if (std::isinf(R))
        return {0.0, 0.0};
    if (std::fabs(R) > 1e100) {
        r /= R, zeta /= R, h /= R;
        R = 1.0;
    }
    const double z1 = zeta + h, z2 = zeta - h;
    // A sheet of radius 0 is hard-edged on its axis: half its field on a face.
    auto end = [R](double z) { return R == 0.0 ? (z > 0.0) - (z < 0.0) : z / std::hypot(R, z); };
    if (r == 0.0)
        return {0.0, 0.5 * (end(z1) - end(z2))};
    const double s = R + r, p = 4.0 * R * r, d = (R - r) / (R + r);
    const double one_plus_n = d * d; // 1 - p / s^2
    double Br = 0.0, Bz = 0.0;
    const double z[2] = {z1, z2}, sign[2] = {1.0, -1.0};
    for (int e = 0; e < 2; ++e) {
        const double D = std::hypot(s, z[e]);
        const double k2 = p / (D * D);
        // 1 - k^2 = ((R - r)^2 + z^2) / D^2; kept off 0 at the sheet's rim (a log singularity)
        const double y = std::fmax(((R - r) * (R - r) + z[e] * z[e]) / (D * D), DBL_MIN);
        const double RF = carlson(gsl_sf_ellint_RF_e, 0.0, y, 1.0);
        const double K = RF;
        const double E = RF - k2 / 3.0 * carlson(gsl_sf_ellint_RD_e, 0.0, y, 1.0);
        double pi_term = 0.0;
        if (one_plus_n > 10.0 * DBL_MIN) {
            gsl_sf_result rj;
            const double RJ =
                gsl_sf_ellint_RJ_e(0.0, y, 1.0, one_plus_n, GSL_PREC_SINGLE, &rj) == GSL_SUCCESS ? rj.val : NAN;
            pi_term = d * (RF + p / (3.0 * s * s) * RJ);
        }
        Br += sign[e] * (2.0 * E + (k2 - 2.0) * K) * D / r;
        Bz += sign[e] * z[e] / D * (K + pi_term);
    }
    return {Br / FOUR_PI, Bz / TWO_PI};
}

struct SolenoidPass {
    double l;          // m, signed step
    double k;          // 1/m, half the normalised strength
    double C, S;       // cos, sin of k l
    double a1, a2;     // m
    double beta, gamma;
    double inv_beta, inv_gamma;
};

inline double sinc(double u) { return std::fabs(u) > 3.650024149988857e-08 ? std::sin(u) / u : 1.0; }

inline SolenoidPass solenoid_pass(double B0, double L, const Particle &p, int from, int to, int N) {
    SolenoidPass c;
    c.l = from > to ? -L / N : L / N;
    c.k = 0.5 * 299.792458 * B0 / (p.Pc / p.Q);
    const double theta = c.k * c.l;
    c.C = std::cos(theta);
    c.S = std::sin(theta);
    c.a1 = c.l * c.C * sinc(theta);
    c.a2 = c.l * c.S * sinc(theta);
    const double E = std::hypot(p.mass, p.Pc);
    c.beta = std::fabs(p.Pc) / E;
    c.gamma = E / p.mass;
    c.inv_beta = 1.0 / c.beta;
    c.inv_gamma = 1.0 / c.gamma;
    return c;
}

inline void solenoid_steps(const Solenoid &sol, const SolenoidPass &c, Particle &p, int from, int to, int N) {
    const int dir = to > from ? 1 : -1;
    const bool spin = !std::isnan(p.anomalous_magnetic_moment);
    const double C2 = c.C * c.C, SC = c.S * c.C, S2 = c.S * c.S, k = c.k;
    const StaticVector<3> B(0.0, 0.0, sol.B0); // the edge fields are left out of the spin
    for (int s = from; s != to; s += dir) {
        if (!sol.is_point_inside_aperture(p.x, p.y)) {
            p.S_lost = s * sol.length / N;
            return;
        }
        const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
        p.x = C2 * x + c.a1 * xp + SC * y + c.a2 * yp;
        p.xp = -k * SC * x + C2 * xp - k * S2 * y + SC * yp;
        p.y = -SC * x - c.a2 * xp + C2 * y + c.a1 * yp;
        p.yp = k * S2 * x - SC * xp - k * SC * y + C2 * yp;
        // The slopes inside the field (after the entrance kick) keep their
        // length through the step: the squared slopes integrate to this.
        const double ux = xp + k * y, uy = yp - k * x; // mrad
        const double Sigma = c.l * (ux * ux + uy * uy); // mrad^2 m
        const double cdt = (1000.0 * c.l + Sigma / 2000.0) * c.inv_beta; // mm
        p.t += cdt;
        p.lifetime -= cdt * c.inv_gamma;
        if (spin)
            turn_spin(p, Rotation(thomas_bmt_rotation(p, B, cdt, c.beta, c.gamma)));
    }
}

} // namespace

void Solenoid::init() {
    if (nlayers < 1) {
        HVX::error() << "a solenoid needs at least one layer; taking 1.\n";
        nlayers = 1;
    }
    layer_radii.resize(nlayers + 1);
    for (int j = 0; j <= nlayers; ++j) // an infinite radius weighs nothing at the other end (no 0 x inf)
        layer_radii[j] = j == 0 ? inner_R : j == nlayers ? outer_R : ((nlayers - j) * inner_R + j * outer_R) / nlayers;
    if (inner_R > 0.0) {
        set_aperture(inner_R / 1000.0, -1.0, "circular");
    } else { // a closed aperture would lose everything: none
        rx = ry = -1.0;
        shape = NONE;
        settle_ellipse();
    }
    set_F();
    build_table();
}

void Solenoid::set_F() {
    const double Rm = (inner_R + outer_R) / 2.0;
    if (Rm == 0.0 || at_infinity()) { // a winding at infinity reaches nowhere
        F = 0.0;
        return;
    }
    const double Lm = 1000.0 * length;
    const double c0 = (Lm / 2.0) / std::hypot(Rm, Lm / 2.0);
    auto f = [&](double x) {
        return 0.5 * ((Lm - x) / std::hypot(Rm, Lm - x) + x / std::hypot(Rm, x)) - 1e-4 * c0;
    };
    F = fringe_extent(f, Rm <= Lm ? Lm : Rm);
    if (!std::isfinite(F)) {
        HVX::error() << "cannot find the fringe extent of a solenoid of length " << length << " m and radius "
                     << Rm / 1000.0 << " m; its field ends at its ends.\n";
        F = 0.0;
    }
}

std::pair<double, double> Solenoid::winding_field(double r, double zeta) const {
    const double h = 500.0 * length;
    if (at_infinity() || zeta + h < -F || zeta - h > F)
        return {0.0, 0.0};
    if (inner_R == outer_R)
        return sheet_field(inner_R, r, zeta, h);
    double Br = 0.0, Bz = 0.0;
    for (int i = 0; i < nlayers; ++i) {
        const auto b = sheet_field((layer_radii[i] + layer_radii[i + 1]) / 2.0, r, zeta, h);
        Br += b.first;
        Bz += b.second;
    }
    return {Br / nlayers, Bz / nlayers};
}

std::pair<double, double> Solenoid::get_field_exact(double r, double zeta) const {
    const auto b = winding_field(r, zeta);
    return {B0 * b.first, B0 * b.second};
}

void Solenoid::build_table() {
    if (at_infinity()) { // no field to tabulate, and no grid on an infinite radius
        field_table = nullptr;
        return;
    }
    auto table = std::make_shared<FieldTable>(table_nr, table_nz);
    const double h = 500.0 * length;
    const size_t nr = table_nr, nz = table_nz;
    HVX::parallel_for(nr, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            // Twice a radius near the largest double overflows: then the
            // node's fraction of it first.
            const double r = std::isfinite(2.0 * outer_R) ? 2.0 * outer_R * double(i) / double(nr - 1)
                                                          : outer_R * (2.0 * double(i) / double(nr - 1));
            for (size_t j = 0; j < nz; ++j) {
                const auto b = winding_field(r, (h + F) * double(j) / double(nz - 1));
                table->elem(i, j) = StaticVector<2>(b.first, b.second);
            }
        }
    });
    // The spline through the nodes: a field smooth between them, which the
    // integrators cross at their order, and which near the winding keeps to
    // its nodes rather than smoothing them.
    static_assert(sizeof(StaticVector<2>) == 2 * sizeof(double));
    double *q = &table->elem(0, 0)[0];
    std::atomic<bool> through = true;
    HVX::parallel_for(2 * nr, [&](size_t, size_t first, size_t last) {
        for (size_t l = first; l < last; ++l)
            if (!cubic_control_points(q + 2 * (l / 2) * nz + l % 2, nz, 2))
                through = false;
    });
    HVX::parallel_for(2 * nz, [&](size_t, size_t first, size_t last) {
        for (size_t l = first; l < last; ++l)
            if (!cubic_control_points(q + 2 * (l / 2) + l % 2, nr, 2 * nz))
                through = false;
    });
    if (!through)
        HVX::error() << "a solenoid's field table could not be made to pass through its nodes; it comes close.\n";
    field_table = std::move(table);
}

FieldPair Solenoid::get_field(double x, double y, double z, double) const {
    const double h = 500.0 * length;
    StaticVector<3> B;
    const double rr = x * x + y * y;
    if (rr > 4.0 * outer_R * outer_R) {
        const double r = std::hypot(x, y);
        const auto b = get_field_exact(r, z - h);
        B = StaticVector<3>(x * b.first / r, y * b.first / r, b.second);
        return {StaticVector<3>(), B};
    }
    if (!field_table)
        return {StaticVector<3>(), B};
    // A NaN coordinate, or F + h = 0, gives a node coordinate outside the table: zero
    const double u = std::fabs(z - h) * double(table_nz - 1) / (F + h);
    if (x == 0.0 && y == 0.0) {
        B[2] = B0 * (*field_table)(0.0, u)[1];
        return {StaticVector<3>(), B};
    }
    const double r = std::hypot(x, y);
    const double v = double(table_nr - 1) * r / (2.0 * outer_R);
    const StaticVector<2> b = (*field_table)(v, u);
    const double Br = B0 * (z < h ? -b[0] : b[0]);
    B = StaticVector<3>(x * Br / r, y * Br / r, B0 * b[1]);
    return {StaticVector<3>(), B};
}

void Solenoid::track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const {
    track0_chunk(&p, &p + 1, step_from, step_to, nsteps_total, thread);
}

void Solenoid::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t) const {
    if (from == to)
        return;
    track_alive_by_species(
        first, last, [&](const Particle &p) { return solenoid_pass(B0, length, p, from, to, N); },
        [&](const SolenoidPass &c, Particle &p) { solenoid_steps(*this, c, p, from, to, N); });
}
