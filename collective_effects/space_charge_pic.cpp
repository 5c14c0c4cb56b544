#include "collective_effects/space_charge_pic.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "beam/particle_loops.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"

namespace {

// eps0 / e in e per (V m): turns e/mm^2 into MV/m.
constexpr double eps0_over_e = 55263495.99065812;

// n values from a to b, both included (n >= 2).
std::vector<double> linspace(size_t n, double a, double b) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (double(i) * b + double(n - 1 - i) * a) / double(n - 1);
    return v;
}

fftw_iodim dim(size_t n, size_t is, size_t os) { return fftw_iodim{int(n), int(is), int(os)}; }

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
// mesh at one point, per node step: g[axis][component]. C is the node count
// of every axis when known (4 inside the mesh), 0 to take the counts found.
template <unsigned M, unsigned S, unsigned C>
inline void spline_gradient(const double *nodes, size_t n2, size_t n3, const AxisWeights &ax, const AxisWeights &ay,
                            const AxisWeights &az, double g[3][M]) {
    const unsigned cx = C ? C : std::min(ax.count, 4u), cy = C ? C : std::min(ay.count, 4u),
                   cz = C ? C : std::min(az.count, 4u);
    double gx[M] = {}, gy[M] = {}, gz[M] = {};
#pragma GCC unroll 4
    for (unsigned a = 0; a < cx; ++a) {
        double pv[M] = {}, py[M] = {}, pz[M] = {};
#pragma GCC unroll 4
        for (unsigned b = 0; b < cy; ++b) {
            const double *line = nodes + (((ax.first + a) * n2 + ay.first + b) * n3 + az.first) * S;
            double lv[M] = {}, lz[M] = {};
#pragma GCC unroll 4
            for (unsigned c = 0; c < cz; ++c)
#pragma GCC unroll 4
                for (unsigned m = 0; m < M; ++m) {
                    lv[m] += line[c * S + m] * az.w[c];
                    lz[m] += line[c * S + m] * az.d[c];
                }
#pragma GCC unroll 4
            for (unsigned m = 0; m < M; ++m) {
                pv[m] += lv[m] * ay.w[b];
                py[m] += lv[m] * ay.d[b];
                pz[m] += lz[m] * ay.w[b];
            }
        }
#pragma GCC unroll 4
        for (unsigned m = 0; m < M; ++m) {
            gx[m] += pv[m] * ax.d[a];
            gy[m] += py[m] * ax.w[a];
            gz[m] += pz[m] * ax.w[a];
        }
    }
#pragma GCC unroll 4
    for (unsigned m = 0; m < M; ++m)
        g[0][m] = gx[m], g[1][m] = gy[m], g[2][m] = gz[m];
}

template <unsigned M, unsigned S>
inline void spline_gradient(const double *nodes, size_t n2, size_t n3, const AxisWeights &ax, const AxisWeights &ay,
                            const AxisWeights &az, double g[3][M]) {
    if ((ax.count & ay.count & az.count) == 4)
        spline_gradient<M, S, 4>(nodes, n2, n3, ax, ay, az, g);
    else
        spline_gradient<M, S, 0>(nodes, n2, n3, ax, ay, az, g);
}

} // namespace

template <class GF> SpaceCharge_PIC<GF>::SpaceCharge_PIC(size_t nx, size_t ny, size_t nz) { init_pic(nx, ny, nz); }

template <class GF> SpaceCharge_PIC<GF>::SpaceCharge_PIC(const SpaceCharge_PIC &other) : SpaceCharge() {
    init_pic(other.Nx, other.Ny, other.Nz);
}

template <class GF> SpaceCharge_PIC<GF> &SpaceCharge_PIC<GF>::operator=(const SpaceCharge_PIC &other) {
    if (this != &other)
        init_pic(other.Nx, other.Ny, other.Nz);
    return *this;
}

template <class GF> SpaceCharge_PIC<GF>::~SpaceCharge_PIC() { destroy_plans(); }

template <class GF> void SpaceCharge_PIC<GF>::destroy_plans() {
    for (fftw_plan *p : {&kernel_plan, &forward_z, &forward_y, &forward_x, &inverse_x, &inverse_y, &inverse_z}) {
        if (*p)
            fftw_destroy_plan(*p);
        *p = nullptr;
    }
}

template <class GF> bool SpaceCharge_PIC<GF>::init_pic(size_t nx, size_t ny, size_t nz) {
    // Plans are bound to the storage replaced below: drop them first.
    destroy_plans();
    kernel_key_ = KernelKey();
    Nx = nx ? nx : 16;
    Ny = ny ? ny : 16;
    Nz = nz ? nz : 16;
    const size_t M0 = 2 * Nx, M1 = 2 * Ny, M2 = 2 * Nz, H2 = Nz + 1;
    sources = RealMesh(4 * Nx, Ny, M2);
    spectrum = ComplexMesh(M0, M1, H2);
    green_octant = RealMesh(Nx + 1, Ny + 1, Nz + 1);
    kernel_spectrum = RealMesh(Nx + 1, Ny + 1, Nz + 1);
    smoothing_spectrum = RealMesh(Nx + 1, Ny + 1, Nz + 1);
    potential_mesh.resize(Nx, Ny, Nz);

    fftw_plan_with_nthreads(int(HVX::number_of_threads));
    constexpr unsigned flags = FFTW_ESTIMATE;
    double *real = sources.data();
    auto *z = reinterpret_cast<fftw_complex *>(spectrum.data());
    kernel_plan = fftw_plan_r2r_3d(int(Nx + 1), int(Ny + 1), int(Nz + 1), green_octant.data(), kernel_spectrum.data(),
                                   FFTW_REDFT00, FFTW_REDFT00, FFTW_REDFT00, flags);
    // Along z: the Nx x Ny charged lines; along y: the Nx charged planes;
    // along x: everything. The inverse undoes them in the opposite order on
    // the same parts, which hold the potential on the mesh.
    const fftw_iodim line_z = dim(M2, 1, 1), lines_z[2] = {dim(Nx, Ny * M2, M1 * H2), dim(Ny, M2, H2)};
    const fftw_iodim back_z[2] = {dim(Nx, M1 * H2, Ny * M2), dim(Ny, H2, M2)};
    const fftw_iodim line_y = dim(M1, H2, H2), lines_y[2] = {dim(Nx, M1 * H2, M1 * H2), dim(H2, 1, 1)};
    const fftw_iodim line_x = dim(M0, M1 * H2, M1 * H2), lines_x = dim(M1 * H2, 1, 1);
    if (kernel_plan)
        forward_z = fftw_plan_guru_dft_r2c(1, &line_z, 2, lines_z, real, z, flags);
    if (forward_z)
        forward_y = fftw_plan_guru_dft(1, &line_y, 2, lines_y, z, z, FFTW_FORWARD, flags);
    if (forward_y)
        forward_x = fftw_plan_guru_dft(1, &line_x, 1, &lines_x, z, z, FFTW_FORWARD, flags);
    if (forward_x)
        inverse_x = fftw_plan_guru_dft(1, &line_x, 1, &lines_x, z, z, FFTW_BACKWARD, flags);
    if (inverse_x)
        inverse_y = fftw_plan_guru_dft(1, &line_y, 2, lines_y, z, z, FFTW_BACKWARD, flags);
    if (inverse_y)
        inverse_z = fftw_plan_guru_dft_c2r(1, &line_z, 2, back_z, z, real, flags);
    if (!inverse_z)
        destroy_plans();
    set_smooth(smoothing_width);
    return has_plans();
}

template <class GF> void SpaceCharge_PIC<GF>::set_smooth(double width) {
    smoothing_width = width;
    const size_t n = (Nx + 1) * (Ny + 1) * (Nz + 1);
    if (width == 0.0 || !has_plans()) {
        // Without plans the width waits for the next successful init_pic.
        std::fill_n(smoothing_spectrum.data(), n, 1.0);
        return;
    }
    // The normalised Gaussian of the doubled mesh, mirrored like the kernel:
    // its spectrum is real too. The node count itself is never reached.
    RealMesh &s = green_octant;
    s.set_all(0.0);
    double sum = 0.0;
    for (size_t i = 0; i < Nx; ++i)
        for (size_t j = 0; j < Ny; ++j)
            for (size_t k = 0; k < Nz; ++k) {
                const double a = double(i) / width, b = double(j) / width, c = double(k) / width;
                const double g = std::exp(-(a * a + b * b + c * c));
                s.elem(i, j, k) = g;
                sum += g * double((i ? 2 : 1) * (j ? 2 : 1) * (k ? 2 : 1));
            }
    for (size_t i = 0; i < n; ++i)
        s.data()[i] /= sum;
    fftw_execute_r2r(kernel_plan, s.data(), smoothing_spectrum.data());
    kernel_key_ = KernelKey();
}

template <class GF> void SpaceCharge_PIC<GF>::set_mirror(double z) {
    mirror = Frame(StaticVector<3>(0.0, 0.0, 1000.0 * z), Rotation());
}

template <class GF> void SpaceCharge_PIC<GF>::set_mirror(double x, double y, double z) {
    mirror = Frame(StaticVector<3>(1000.0 * x, 1000.0 * y, 1000.0 * z), Rotation());
}

template <class GF>
void SpaceCharge_PIC<GF>::set_mirror(double x, double y, double z, double a, double b, double c) {
    // Turns about x by b, then about y by c, then about z by a.
    mirror = Frame(StaticVector<3>(1000.0 * x, 1000.0 * y, 1000.0 * z), Rotation(a, c, b));
}

template <class GF> void SpaceCharge_PIC<GF>::set_mirror(const MatrixNd &M) {
    const size_t n = M.empty() ? 0 : M.size1() * M.size2();
    if (n == 1) {
        set_mirror(M(0, 0));
        return;
    }
    if (n < 7)
        return;
    double v[7];
    for (size_t k = 0; k < 7; ++k)
        v[k] = M(k / M.size2(), k % M.size2());
    mirror = Frame(StaticVector<3>(v[0], v[1], v[2]), Rotation(v[3], v[4], v[5], v[6]));
}

template <class GF> MatrixNd SpaceCharge_PIC<GF>::get_mirror() const {
    MatrixNd M(1, 7);
    const Rotation &q = mirror.rotation;
    const double v[7] = {mirror.origin[0], mirror.origin[1], mirror.origin[2], q.w, q.x, q.y, q.z};
    for (size_t k = 0; k < 7; ++k)
        M(0, k) = v[k];
    return M;
}

template <class GF>
void SpaceCharge_PIC<GF>::compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) {
    compute_force_(F, bunch, selector);
}

template <class GF>
void SpaceCharge_PIC<GF>::compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) {
    compute_force_(F, bunch, selector);
}

template <class GF>
void SpaceCharge_PIC<GF>::change_reference_frame_cathode(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                                         const ParticleSelector &selector) {
    const Frame m = mirror;
    change_reference_frame(bunch, beta, selector, [&m](const ParticleT &p, StaticVector<3> &r, StaticVector<3> &v) {
        r = StaticVector<3>(p.X, p.Y, p.Z) / m;
        v = p.get_Vx_Vy_Vz() / m.rotation;
    });
}

template <class GF> void SpaceCharge_PIC<GF>::prepare_kernel(double hx_, double hy_, double hz_, double L) {
    const KernelKey key{hx_, hy_, hz_, L, green_function, smoothing_width};
    const KernelKey &k = kernel_key_;
    if (k.hx == key.hx && k.hy == key.hy && k.hz == key.hz && (k.L == key.L || (std::isnan(k.L) && std::isnan(L))) &&
        k.green_function == key.green_function && k.smoothing_width == key.smoothing_width)
        return;
    kernel_key_ = KernelKey();
    GreensFunction::compute_octant(green_function, green_octant, hx_, hy_, hz_, L);
    fftw_execute(kernel_plan);
    const double norm = 1.0 / double(8 * Nx * Ny * Nz); // FFTW's inverse is unnormalised
    double *K = kernel_spectrum.data();
    const double *S = smoothing_spectrum.data();
    const bool smooth = smoothing_width != 0.0;
    HVX::parallel_for(Nx + 1, [&](size_t, size_t first, size_t last) {
        const size_t row = (Ny + 1) * (Nz + 1);
        for (size_t i = first * row; i < last * row; ++i)
            K[i] = smooth ? (K[i] * S[i]) * norm : K[i] * norm;
    });
    kernel_key_ = key;
}

template <class GF> void SpaceCharge_PIC<GF>::solve_component(size_t c) {
    const size_t M0 = 2 * Nx, M1 = 2 * Ny, H2 = Nz + 1, M2 = 2 * Nz;
    double *real = sources.data() + c * Nx * Ny * M2;
    fftwComplex<double> *z = spectrum.data();
    auto *zf = reinterpret_cast<fftw_complex *>(z);
    // The padding of the charged planes along y, then of the whole upper
    // half along x: the in-place passes filled both last time.
    HVX::parallel_for(Nx, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            std::fill_n(z + (i * M1 + Ny) * H2, Ny * H2, fftwComplex<double>());
    });
    HVX::parallel_for(Nx, [&](size_t, size_t first, size_t last) {
        std::fill_n(z + (Nx + first) * M1 * H2, (last - first) * M1 * H2, fftwComplex<double>());
    });
    fftw_execute_dft_r2c(forward_z, real, zf);
    fftw_execute(forward_y);
    fftw_execute(forward_x);
    // The kernel's spectrum is even along every axis: wave number k and M - k
    // share one value of the octant.
    const double *K = kernel_spectrum.data();
    HVX::parallel_for(M0, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const size_t a = i <= Nx ? i : M0 - i;
            for (size_t j = 0; j < M1; ++j) {
                const size_t b = j <= Ny ? j : M1 - j;
                fftwComplex<double> *q = z + (i * M1 + j) * H2;
                const double *g = K + (a * (Ny + 1) + b) * H2;
                for (size_t k = 0; k < H2; ++k)
                    q[k] *= g[k];
            }
        }
    });
    fftw_execute(inverse_x);
    fftw_execute(inverse_y);
    fftw_execute_dft_c2r(inverse_z, zf, real);
    StaticVector<4> *phi = potential_mesh.data();
    HVX::parallel_for(Nx, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            for (size_t j = 0; j < Ny; ++j) {
                const double *r = real + (i * Ny + j) * M2;
                StaticVector<4> *p = phi + (i * Ny + j) * Nz;
                for (size_t k = 0; k < Nz; ++k)
                    p[k][c] = r[k];
            }
    });
}

template <class GF>
template <class Bunch>
void SpaceCharge_PIC<GF>::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector) {
    constexpr bool in_time = std::is_same_v<Bunch, Bunch6dT>;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const size_t N = bunch.size();
    if (F.size1() == N && F.size2() == 3)
        F.set_all(0.0);
    else {
        F = MatrixNd();
        if (N == 0)
            return;
        F.resize(N, 3);
        F.set_all(0.0);
    }
    if (Nx < 4 || Ny < 4 || Nz < 4 || !has_plans()) {
        HVX::error() << "SpaceCharge_PIC: needs FFT plans and at least 4 nodes per axis; no space-charge force.\n";
        return;
    }

    // The selector is asked once per particle; what the passes below read of
    // a particle is copied out in the same pass.
    accepted_.resize(N);
    vz_.resize(N);
    velocity_.resize(N);
    Q_.resize(N);
    N_.resize(N);
    cell_.resize(N);
    const HVX::Selection selected(selector);
    struct Range {
        size_t count = 0;
        double lo = HUGE_VAL, hi = -HUGE_VAL; // c, of vz
    };
    const std::vector<Range> ranges = HVX::parallel_accumulate<Range>(N, [&](Range &r, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const auto &p = bunch.get_particle(i);
            const bool take = selected(p);
            accepted_[i] = take;
            velocity_[i] = take ? p.get_Vx_Vy_Vz() : StaticVector<3>();
            vz_[i] = velocity_[i][2];
            Q_[i] = p.Q;
            N_[i] = p.N;
            if (take) {
                ++r.count;
                r.lo = std::min(r.lo, vz_[i]); // a NaN changes neither
                r.hi = std::max(r.hi, vz_[i]);
            }
        }
    });
    size_t count = 0;
    double vmin = inf, vmax = -inf;
    for (const Range &r : ranges) {
        count += r.count;
        vmin = std::min(vmin, r.lo);
        vmax = std::max(vmax, r.hi);
    }
    if (count < 2)
        return;

    bool mirror_on = false;
    if constexpr (in_time)
        mirror_on = !std::isnan(mirror.origin[0]);
    const Rotation R = mirror.rotation;

    const size_t slices = vmin == vmax ? 1 : velocity_slice_count;
    const std::vector<double> edges = linspace(slices + 1, vmin, vmax);
    const double coasting = bunch.coasting(); // mm
    const size_t threads = HVX::number_of_threads;

    for (size_t s = 0; s < slices; ++s) {
        const double lo = edges[s], hi = edges[s + 1];
        auto in_slice = [&](size_t i) { return accepted_[i] && (slices == 1 || (lo <= vz_[i] && vz_[i] <= hi)); };

        struct Sums {
            StaticVector<3> NV;
            double N = 0.0;
            bool populated = false;
        };
        const std::vector<Sums> sums = HVX::block_accumulate<Sums>(N, [&](Sums &a, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                if (in_slice(i)) {
                    if (N_[i] != 0.0)
                        a.populated = true;
                    a.NV += velocity_[i] * N_[i];
                    a.N += N_[i];
                }
        });
        StaticVector<3> NV;
        double Nsum = 0.0;
        bool populated = false;
        for (const Sums &a : sums) {
            NV += a.NV;
            Nsum += a.N;
            populated = populated || a.populated;
        }
        if (!populated)
            continue;
        StaticVector<3> beta;
        double gamma = 1.0;
        if (Nsum != 0.0) {
            beta = NV / Nsum;
            gamma = 1.0 / std::sqrt(1.0 - dot(beta, beta));
        }

        // With a mirror everything below is in the mirror's axes.
        if constexpr (in_time) {
            if (mirror_on) {
                beta = beta / R;
                change_reference_frame_cathode(bunch, beta, selector);
            } else
                change_reference_frame(bunch, beta, selector);
        } else
            change_reference_frame(bunch, beta, selector);

        struct Box {
            StaticVector<3> lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        };
        const std::vector<Box> boxes = HVX::parallel_accumulate<Box>(N, [&](Box &b, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                if (accepted_[i])
                    for (int a = 0; a < 3; ++a) {
                        b.lo[a] = std::min(b.lo[a], boosted_positions[i][a]);
                        b.hi[a] = std::max(b.hi[a], boosted_positions[i][a]);
                    }
        });
        StaticVector<3> lo_box(inf, inf, inf), hi_box(-inf, -inf, -inf);
        for (const Box &b : boxes)
            for (int a = 0; a < 3; ++a) {
                lo_box[a] = std::min(lo_box[a], b.lo[a]);
                hi_box[a] = std::max(hi_box[a], b.hi[a]);
            }
        if (lo_box == hi_box)
            return; // the particles coincide in every frame

        // Images behind the plane z = 0 while the bunch is within five
        // bunch lengths of it.
        const bool images = mirror_on && lo_box[2] <= 5.0 * (hi_box[2] - lo_box[2]);
        const double z_top = hi_box[2];
        if (images)
            lo_box[2] = -z_top;

        StaticVector<3> L, scale, origin;
        const size_t nodes[3] = {Nx, Ny, Nz};
        for (int a = 0; a < 3; ++a) {
            const double extent = hi_box[a] - lo_box[a];
            L[a] = std::max(0.001, extent);
            scale[a] = double(nodes[a] - 1) / L[a];
            origin[a] = extent < 0.001 ? (lo_box[a] + hi_box[a]) / 2 - 0.0005 : lo_box[a];
        }
        if (images && 2.0 * z_top < 0.001)
            origin[2] = -0.0005;
        x0 = origin[0], y0 = origin[1], z0 = origin[2];
        hx = L[0] / double(Nx - 1), hy = L[1] / double(Ny - 1), hz = L[2] / double(Nz - 1);

        prepare_kernel(hx, hy, hz, gamma * coasting);

        auto inside = [&](const StaticVector<3> &r) {
            for (int a = 0; a < 3; ++a) {
                const double d = r[a] - lo_box[a];
                if (!(0.0 <= d && d <= L[a]))
                    return false;
            }
            return true;
        };
        // A particle's deposit and that of its image (opposite charge,
        // mirrored velocity, at -z), each where it falls on the mesh.
        auto on_mesh = [&](double u0, double u1, double u2) {
            return mesh_detail::inside(u0, Nx) && mesh_detail::inside(u1, Ny) && mesh_detail::inside(u2, Nz);
        };
        auto deposits = [&](size_t i, bool &direct, bool &image) {
            const StaticVector<3> &r = boosted_positions[i];
            const double u0 = (r[0] - lo_box[0]) * scale[0], u1 = (r[1] - lo_box[1]) * scale[1];
            direct = inside(r) && on_mesh(u0, u1, (r[2] - lo_box[2]) * scale[2]);
            image = images && 0.0 <= z_top - r[2] && z_top - r[2] <= L[2] && on_mesh(u0, u1, (z_top - r[2]) * scale[2]);
        };

        // Which particles deposit, in which cell along x, and whether they
        // all move alike in this frame: then the three currents are the
        // charge times that velocity, and so are their potentials.
        struct Deposits {
            bool any = false, uniform = true;
            StaticVector<3> u; // c, the common velocity
        };
        const size_t slabs = std::min(threads, Nx);
        std::vector<size_t> counts(slabs > 1 ? slabs * Nx : 0);
        const std::vector<Deposits> found =
            HVX::parallel_accumulate<Deposits>(N, [&](Deposits &d, size_t first, size_t last) {
                size_t *count = counts.empty() ? nullptr : counts.data() + Nx * (first * slabs / N);
                for (size_t i = first; i < last; ++i) {
                    cell_[i] = -1;
                    if (!in_slice(i) || Q_[i] == 0.0 || N_[i] == 0.0)
                        continue;
                    const StaticVector<3> &r = boosted_positions[i];
                    if (images && r[2] < 0.0) {
                        F(i, 0) = F(i, 1) = F(i, 2) = nan;
                        continue;
                    }
                    bool direct, image;
                    deposits(i, direct, image);
                    if (!direct && !image)
                        continue;
                    cell_[i] = int32_t((r[0] - lo_box[0]) * scale[0]);
                    if (count)
                        ++count[cell_[i]];
                    const StaticVector<3> &v = boosted_velocities[i];
                    if (!d.any)
                        d.any = true, d.u = v;
                    else if (!(v == d.u))
                        d.uniform = false;
                }
            });
        bool uniform = !images;
        StaticVector<3> u;
        bool any = false;
        for (const Deposits &d : found) {
            if (!d.any)
                continue;
            uniform = uniform && d.uniform && (!any || d.u == u);
            if (!any)
                any = true, u = d.u;
        }

        // The deposit is split along x into slabs of nodes of about equal
        // work, one per thread; every node still adds its shares in particle
        // order, so the mesh has the same bits at any thread count.
        const size_t components = uniform ? 1 : 4;
        const size_t block = Nx * Ny * 2 * Nz;
        HVX::parallel_for(components * Nx, [&](size_t, size_t first, size_t last) {
            std::fill(sources.data() + first * Ny * 2 * Nz, sources.data() + last * Ny * 2 * Nz, 0.0);
        });
        std::vector<size_t> planes{0, Nx};
        if (slabs > 1) {
            std::vector<double> work(Nx + 1, 0.0); // particles reaching planes below each one
            for (size_t c = 0; c < Nx; ++c) {
                size_t n = 0;
                for (size_t t = 0; t < slabs; ++t)
                    n += counts[t * Nx + c];
                work[c + 1] = work[c] + 2.0 * double(n);
            }
            planes.assign(1, 0);
            for (size_t t = 1; t < slabs; ++t) {
                const double target = work[Nx] * double(t) / double(slabs);
                size_t p = planes.back() + 1;
                while (p < Nx && work[p] < target)
                    ++p;
                if (p < Nx)
                    planes.push_back(p);
            }
            planes.push_back(Nx);
        }
        const size_t n12 = Ny * 2 * Nz, n2 = 2 * Nz;
        HVX::parallel_for(planes.size() - 1, [&](size_t, size_t first, size_t last) {
            for (size_t slab = first; slab < last; ++slab) {
                const size_t p0 = planes[slab], p1 = planes[slab + 1];
                auto add = [&](double u0, double u1, double u2, const double w[4]) {
                    double f0, f1, f2;
                    const size_t i = mesh_detail::split(u0, f0), j = mesh_detail::split(u1, f1),
                                 k = mesh_detail::split(u2, f2);
                    const double wx[2] = {1.0 - f0, f0}, wy[2] = {1.0 - f1, f1}, wz[2] = {1.0 - f2, f2};
                    for (size_t a = 0; a < 2; ++a) {
                        // Only a point exactly on a last node reaches past it, with weight 0.
                        if (i + a < p0 || i + a >= p1)
                            continue;
                        for (size_t b = 0; b < 2; ++b) {
                            if (j + b >= Ny)
                                continue;
                            const double wab = wx[a] * wy[b];
                            double *node = sources.data() + (i + a) * n12 + (j + b) * n2 + k;
                            for (size_t c = 0; c < 2; ++c) {
                                if (k + c >= Nz)
                                    continue;
                                const double W = wab * wz[c];
                                for (size_t m = 0; m < components; ++m)
                                    node[m * block + c] += w[m] * W;
                            }
                        }
                    }
                };
                for (size_t i = 0; i < N; ++i) {
                    const int32_t c = cell_[i];
                    if (c < 0 || size_t(c) + 1 < p0 || size_t(c) >= p1)
                        continue;
                    const StaticVector<3> &r = boosted_positions[i];
                    const StaticVector<3> &v = boosted_velocities[i];
                    const double q = Q_[i] * N_[i];
                    const double w[4] = {q, q * v[0], q * v[1], q * v[2]};
                    bool direct, image;
                    deposits(i, direct, image);
                    const double u0 = (r[0] - lo_box[0]) * scale[0], u1 = (r[1] - lo_box[1]) * scale[1];
                    if (direct)
                        add(u0, u1, (r[2] - lo_box[2]) * scale[2], w);
                    if (image) {
                        const double wi[4] = {-w[0], -w[1], -w[2], w[3]};
                        add(u0, u1, (z_top - r[2]) * scale[2], wi);
                    }
                }
            }
        });
        for (size_t c = 0; c < components; ++c)
            solve_component(c);

        const double g2 = gamma * gamma / (gamma + 1.0);
        const double *mesh = &potential_mesh.data()[0][0];
        HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                if (!accepted_[i] || std::isnan(F(i, 0)))
                    continue;
                const StaticVector<3> &r = boosted_positions[i];
                if (!inside(r))
                    continue;
                AxisWeights ax, ay, az;
                StaticVector<3> Ep, Bp; // c B'
                if (ax.locate((r[0] - lo_box[0]) * scale[0], Nx) && ay.locate((r[1] - lo_box[1]) * scale[1], Ny) &&
                    az.locate((r[2] - lo_box[2]) * scale[2], Nz)) {
                    if (uniform) {
                        double g[3][1];
                        spline_gradient<1, 4>(mesh, Ny, Nz, ax, ay, az, g);
                        const StaticVector<3> D(g[0][0] * scale[0], g[1][0] * scale[1], g[2][0] * scale[2]);
                        Ep = -D;
                        Bp = StaticVector<3>(u[2] * D[1] - u[1] * D[2], u[0] * D[2] - u[2] * D[0],
                                             u[1] * D[0] - u[0] * D[1]);
                    } else {
                        double g[3][4];
                        spline_gradient<4, 4>(mesh, Ny, Nz, ax, ay, az, g);
                        for (int m = 0; m < 4; ++m)
                            g[0][m] *= scale[0], g[1][m] *= scale[1], g[2][m] *= scale[2];
                        Ep = StaticVector<3>(-g[0][0], -g[1][0], -g[2][0]);
                        Bp = StaticVector<3>(g[1][3] - g[2][2], g[2][1] - g[0][3], g[0][2] - g[1][1]);
                    }
                }
                const StaticVector<3> E = (Ep - cross(beta, Bp)) * gamma - beta * (g2 * dot(beta, Ep));
                const StaticVector<3> B = (Bp + cross(beta, Ep)) * gamma - beta * (g2 * dot(beta, Bp));
                StaticVector<3> v = velocity_[i];
                if (mirror_on)
                    v = v / R;
                const StaticVector<3> f = (E + cross(v, B)) * (Q_[i] / eps0_over_e);
                for (int a = 0; a < 3; ++a)
                    F(i, a) += f[a];
            }
        });
    }

    if (mirror_on)
        HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                if (!accepted_[i] || std::isnan(F(i, 0)))
                    continue;
                const StaticVector<3> f = R * StaticVector<3>(F(i, 0), F(i, 1), F(i, 2));
                for (int a = 0; a < 3; ++a)
                    F(i, a) = f[a];
            }
        });
}

template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>;
template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>;
