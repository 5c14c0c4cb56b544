#include "collective_effects/greens_function.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gsl/gsl_integration.h>
#include <gsl/gsl_sf_bessel.h>
#include <gsl/gsl_spline.h>

#include "core/parallel.hpp"
#include "numerics/static_vector.hpp"

namespace GreensFunction {

namespace {

constexpr double four_pi = 12.566370614359172;

// Writes value at node (a, b, c) and at its mirrors (N - index) on every
// axis; the middle index is written once, and the mirror of index 0 (which
// would be the node count) is dropped. On an octant mesh (every node
// independent) only the node itself is written.
struct MirrorWriter {
    KernelMesh &mesh;
    size_t Na, Nb, Nc, Ha, Hb, Hc;
    bool mirrored;

    MirrorWriter(KernelMesh &m, bool mirrors)
        : mesh(m), Na(m.size1()), Nb(m.size2()), Nc(m.size3()), Ha(mirrors ? Na / 2 : Na - 1),
          Hb(mirrors ? Nb / 2 : Nb - 1), Hc(mirrors ? Nc / 2 : Nc - 1), mirrored(mirrors) {}

    void operator()(size_t a, size_t b, size_t c, double value) const {
        if (!mirrored) {
            mesh.elem(a, b, c) = value;
            return;
        }
        const size_t ia[2] = {a, Na - a}, ib[2] = {b, Nb - b}, ic[2] = {c, Nc - c};
        const int na = (a == Ha || a == 0) ? 1 : 2, nb = (b == Hb || b == 0) ? 1 : 2,
                  nc = (c == Hc || c == 0) ? 1 : 2;
        for (int i = 0; i < na; ++i)
            for (int j = 0; j < nb; ++j)
                for (int k = 0; k < nc; ++k)
                    mesh.elem(ia[i], ib[j], ic[k]) = value;
    }
};

// Runs value(a, b, c) over the independent octant, split over threads on a,
// and writes each result with its mirrors.
template <class Value> void fill_octant(const MirrorWriter &put, Value &&value) {
    HVX::parallel_for(put.Ha + 1, [&](size_t, size_t first, size_t last) {
        for (size_t a = first; a < last; ++a)
            for (size_t b = 0; b <= put.Hb; ++b)
                for (size_t c = 0; c <= put.Hc; ++c)
                    put(a, b, c, value(a, b, c));
    });
}

// Integral of 1/r over the cell centred on (a hx, b hy, c hz), from the
// antiderivative at its eight corners, each signed by (-1)^(lower bounds).
double cell_integral(double x, double y, double z, double hx, double hy, double hz) {
    double s = 0.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const double F = coulomb_antiderivative(x + (i - 0.5) * hx, y + (j - 0.5) * hy, z + (k - 0.5) * hz);
                s += ((i + j + k) % 2 == 1) ? F : -F;
            }
    return s;
}

// Antiderivative of -ln(x^2 + y^2) over the transverse cell.
double log_antiderivative(double x, double y) {
    if (x == 0.0 || y == 0.0)
        return 0.0;
    return x * y * (3.0 - std::log(x * x + y * y)) - x * x * std::atan(y / x) - y * y * std::atan(x / y);
}

double point_kernel(double x, double y, double z) {
    const double r = norm(x, y, z);
    return r == 0.0 ? 0.0 : 1.0 / (four_pi * r);
}

void integrated(const MirrorWriter &put, double hx, double hy, double hz) {
    // Corner values of the antiderivative, reused by the eight cells around
    // each corner. Static so that repeated solves do not reallocate.
    static TMesh3d<double> S;
    const size_t Hb = put.Hb, Hc = put.Hc;
    S.resize(put.Ha + 2, Hb + 2, Hc + 2);
    const double scale = 1.0 / (four_pi * hx * hy * hz);
    HVX::parallel_for(put.Ha + 2, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            for (size_t j = 0; j < Hb + 2; ++j)
                for (size_t k = 0; k < Hc + 2; ++k)
                    S.elem(i, j, k) = coulomb_antiderivative((double(i) - 0.5) * hx, (double(j) - 0.5) * hy,
                                                             (double(k) - 0.5) * hz) * scale;
    });
    fill_octant(put, [&](size_t a, size_t b, size_t c) {
        return S.elem(a + 1, b + 1, c + 1) + S.elem(a, b, c + 1) + S.elem(a, b + 1, c) + S.elem(a + 1, b, c) -
               S.elem(a, b + 1, c + 1) - S.elem(a + 1, b, c + 1) - S.elem(a + 1, b + 1, c) - S.elem(a, b, c);
    });
}

// Cells so long that each plane of constant z sees only itself: the 2-D
// logarithmic kernel of a line charge of length hz (reference distance 1 mm).
void long_cells(const MirrorWriter &put, double hx, double hy, double hz) {
    const double scale = 1.0 / (four_pi * hx * hy * hz);
    fill_octant(put, [&](size_t a, size_t b, size_t c) {
        if (double(c) * hz != 0.0)
            return 0.0;
        const double xu = double(a) * hx + hx / 2, xl = double(a) * hx - hx / 2;
        const double yu = double(b) * hy + hy / 2, yl = double(b) * hy - hy / 2;
        return (log_antiderivative(xu, yu) + log_antiderivative(xl, yl) - log_antiderivative(xu, yl) -
                log_antiderivative(xl, yu)) * scale;
    });
}

// Cell-integrated kernel plus 8 point images on each side along z.
void periodic(const MirrorWriter &put, double hx, double hy, double hz, double L) {
    const double scale = 1.0 / (four_pi * hx * hy * hz);
    fill_octant(put, [&](size_t a, size_t b, size_t c) {
        const double x = double(a) * hx, y = double(b) * hy, z = double(c) * hz;
        double G = cell_integral(x, y, z, hx, hy, hz) * scale;
        for (int k = 1; k <= 8; ++k)
            G += point_kernel(x, y, k * L - z) + point_kernel(x, y, k * L + z);
        return G;
    });
}

// Cell-integrated Coulomb term at one node, for the bounded kernels.
double integrated_at(double x, double y, double z, double hx, double hy, double hz) {
    return cell_integral(x, y, z, hx, hy, hz) / (four_pi * hx * hy * hz);
}

// The first 32 zeros of J0 with the series weights 1/(j J1(j)^2).
struct BesselZeros {
    double j[32], w[32];
    BesselZeros() {
        for (int n = 0; n < 32; ++n) {
            j[n] = gsl_sf_bessel_zero_J0(unsigned(n + 1));
            const double J1 = gsl_sf_bessel_J1(j[n]);
            w[n] = 1.0 / (j[n] * J1 * J1);
        }
    }
};

// Sum of image charges of the plates at y = +-g for a source on the mid-plane:
// 32 alternating pairs and half the 33rd, which takes most of the tail.
double plate_images(double x, double y, double z, double g) {
    double s = 0.0;
    for (int j = 1; j <= 33; ++j) {
        const double pair = point_kernel(x, y + 2 * j * g, z) + point_kernel(x, y - 2 * j * g, z);
        s += (j % 2 ? -pair : pair) * (j == 33 ? 0.5 : 1.0);
    }
    return s;
}

// Values of H on an even grid in rho at one axial distance, spline-interpolated.
class RadialTable {
    std::vector<double> rho, value;
    gsl_interp_accel *acc = nullptr;
    gsl_spline *spline = nullptr;

public:
    RadialTable() = default;
    RadialTable(const RadialTable &) = delete;
    RadialTable &operator=(const RadialTable &) = delete;
    ~RadialTable() {
        if (spline)
            gsl_spline_free(spline);
        if (acc)
            gsl_interp_accel_free(acc);
    }
    // Nodes at most R/32 apart (R: mm, the scale on which H varies), 5 at
    // least: a mesh far inside the wall needs few of the costly integrals.
    template <class H> void fill(double rho_max, double R, H &&h) {
        const size_t n = std::clamp<size_t>(size_t(std::ceil(32.0 * rho_max / R)) + 1, 5, 33);
        rho.resize(n), value.resize(n);
        for (size_t i = 0; i < n; ++i) {
            rho[i] = rho_max * double(i) / double(n - 1);
            value[i] = h(rho[i]);
        }
        if (rho_max > 0.0) {
            spline = gsl_spline_alloc(gsl_interp_cspline, n);
            acc = gsl_interp_accel_alloc();
            gsl_spline_init(spline, rho.data(), value.data(), n);
        }
    }
    double operator()(double r) const {
        if (!spline)
            return value[0];
        return gsl_spline_eval(spline, std::min(r, rho.back()), acc);
    }
};

} // namespace

double cylinder_regular_part(double rho, double zeta, double R) {
    static const BesselZeros zeros;
    rho = std::clamp(std::fabs(rho), 0.0, R);
    zeta = std::fabs(zeta);
    if (zeta >= R / 4) {
        // The Bessel series converges fast here; take the free part out of it.
        double s = 0.0;
        for (int n = 0; n < 32; ++n)
            s += gsl_sf_bessel_J0(zeros.j[n] * rho / R) * std::exp(-zeros.j[n] * zeta / R) * zeros.w[n];
        return s / (2.0 * M_PI * R) - point_kernel(rho, 0.0, zeta);
    }
    // -1/(2 pi^2) int cos(k zeta) K0(kR) I0(k rho) / I0(kR) dk, with t = kR and
    // scaled Bessel functions; the integrand is below e^-40 beyond t = 40.
    struct Args {
        double a, b;
    } args{zeta / R, rho / R};
    gsl_function f;
    f.function = [](double t, void *p) {
        const auto *q = static_cast<const Args *>(p);
        if (t == 0.0)
            return 0.0;
        return std::cos(t * q->a) * gsl_sf_bessel_K0_scaled(t) * gsl_sf_bessel_I0_scaled(t * q->b) /
               gsl_sf_bessel_I0_scaled(t) * std::exp(-t * (2.0 - q->b));
    };
    f.params = &args;
    gsl_integration_workspace *w = gsl_integration_workspace_alloc(400);
    double result = 0.0, abserr = 0.0;
    gsl_integration_qags(&f, 0.0, 40.0, 1e-14, 1e-11, 400, w, &result, &abserr);
    gsl_integration_workspace_free(w);
    return -result / (2.0 * M_PI * M_PI * R);
}

double coulomb_antiderivative(double x, double y, double z) {
    const int zeros = (x == 0.0) + (y == 0.0) + (z == 0.0);
    if (zeros >= 2)
        return 0.0;
    if (zeros == 1) {
        if (x == 0.0)
            return 0.5 * y * z * std::log(y * y + z * z);
        if (y == 0.0)
            return 0.5 * x * z * std::log(x * x + z * z);
        return 0.5 * x * y * std::log(x * x + y * y);
    }
    const double r = norm(x, y, z);
    return x * y * std::log(r + z) + y * z * std::log(r + x) + z * x * std::log(r + y) -
           0.5 * (x * x * std::atan(y * z / (x * r)) + y * y * std::atan(z * x / (y * r)) +
                  z * z * std::atan(x * y / (z * r)));
}

namespace {

void fill(IntegratedCoulomb, const MirrorWriter &put, double hx, double hy, double hz, double L) {
    if (L != 0.0 || std::isnan(L))
        periodic(put, hx, hy, hz, L);
    else if (std::fabs(hz) >= 1000.0 * std::hypot(hx, hy))
        long_cells(put, hx, hy, hz);
    else
        integrated(put, hx, hy, hz);
}

void fill(IntegratedCoulomb_LongCylinder kernel, const MirrorWriter &put, double hx, double hy, double hz, double L) {
    const double R = kernel.R;
    const bool periodic = L != 0.0 || std::isnan(L);
    // The wall part is smooth in rho: tabulate it once per axial node.
    const double rho_max = std::min(R, std::hypot(double(put.Ha) * hx, double(put.Hb) * hy));
    std::vector<RadialTable> wall(put.Hc + 1);
    HVX::parallel_for(put.Hc + 1, [&](size_t, size_t first, size_t last) {
        for (size_t c = first; c < last; ++c)
            wall[c].fill(rho_max, R, [&](double rho) {
                const double z = double(c) * hz;
                if (!periodic)
                    return cylinder_regular_part(rho, z, R);
                double s = 0.0;
                for (int m = -8; m <= 8; ++m)
                    s += cylinder_regular_part(rho, z - m * L, R);
                return s;
            });
    });
    fill_octant(put, [&](size_t a, size_t b, size_t c) {
        const double x = double(a) * hx, y = double(b) * hy, z = double(c) * hz;
        double G = integrated_at(x, y, z, hx, hy, hz) + wall[c](std::hypot(x, y));
        if (periodic)
            for (int m = 1; m <= 8; ++m)
                G += point_kernel(x, y, z - m * L) + point_kernel(x, y, z + m * L);
        return G;
    });
}

void fill(IntegratedCoulomb_HorizontalPlates kernel, const MirrorWriter &put, double hx, double hy, double hz,
          double L) {
    const double g = kernel.g;
    const bool periodic = L != 0.0 || std::isnan(L);
    fill_octant(put, [&](size_t a, size_t b, size_t c) {
        const double x = double(a) * hx, y = double(b) * hy, z = double(c) * hz;
        double G = integrated_at(x, y, z, hx, hy, hz) + plate_images(x, y, z, g);
        if (periodic)
            for (int m = 1; m <= 8; ++m)
                for (double zm : {z + m * L, z - m * L})
                    G += point_kernel(x, y, zm) + plate_images(x, y, zm, g);
        return G;
    });
}

void fill(Yukawa kernel, const MirrorWriter &put, double hx, double hy, double hz, double L) {
    const double lambda = kernel.screening_length;
    auto Y = [lambda](double u, double v, double w) {
        const double rho = norm(u, v, w);
        return std::exp(-rho / lambda) / (four_pi * rho);
    };
    fill_octant(put, [&](size_t a, size_t b, size_t c) {
        if (lambda == 0.0)
            return 0.0;
        const double x = (double(a) + 0.5) * hx, y = (double(b) + 0.5) * hy, z = (double(c) + 0.5) * hz;
        double G = Y(x, y, z);
        if (L != 0.0)
            for (int k = 1; k <= 8; ++k)
                G += Y(x, y, k * L - double(c) * hz + hz / 2) + Y(x, y, k * L + double(c) * hz + hz / 2);
        return G;
    });
}

} // namespace

template <class K> void compute_mesh(K kernel, KernelMesh &mesh, double hx, double hy, double hz, double L) {
    fill(kernel, MirrorWriter(mesh, true), hx, hy, hz, L);
}

template <class K> void compute_octant(K kernel, KernelMesh &octant, double hx, double hy, double hz, double L) {
    fill(kernel, MirrorWriter(octant, false), hx, hy, hz, L);
}

template void compute_mesh(IntegratedCoulomb, KernelMesh &, double, double, double, double);
template void compute_mesh(IntegratedCoulomb_LongCylinder, KernelMesh &, double, double, double, double);
template void compute_mesh(IntegratedCoulomb_HorizontalPlates, KernelMesh &, double, double, double, double);
template void compute_mesh(Yukawa, KernelMesh &, double, double, double, double);
template void compute_octant(IntegratedCoulomb, KernelMesh &, double, double, double, double);
template void compute_octant(IntegratedCoulomb_LongCylinder, KernelMesh &, double, double, double, double);
template void compute_octant(IntegratedCoulomb_HorizontalPlates, KernelMesh &, double, double, double, double);
template void compute_octant(Yukawa, KernelMesh &, double, double, double, double);

} // namespace GreensFunction
