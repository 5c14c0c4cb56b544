#include "collective_effects/space_charge_pic.hpp"

#include <algorithm>
#include <cmath>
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
    for (fftw_plan *p : {&green_plan, &charge_plan, &inverse_plan}) {
        if (*p)
            fftw_destroy_plan(*p);
        *p = nullptr;
    }
}

template <class GF> bool SpaceCharge_PIC<GF>::init_pic(size_t nx, size_t ny, size_t nz) {
    // Plans are bound to the storage replaced below: drop them first.
    destroy_plans();
    Nx = nx ? nx : 16;
    Ny = ny ? ny : 16;
    Nz = nz ? nz : 16;
    charge_mesh = RealMesh(2 * Nx, 2 * Ny, 2 * Nz);
    green_mesh = RealMesh(2 * Nx, 2 * Ny, 2 * Nz);
    charge_spectrum = ComplexMesh(2 * Nx, 2 * Ny, Nz + 1);
    green_spectrum = ComplexMesh(2 * Nx, 2 * Ny, Nz + 1);
    smoothing_spectrum = ComplexMesh(2 * Nx, 2 * Ny, Nz + 1);
    potential_mesh.resize(Nx, Ny, Nz);

    fftw_plan_with_nthreads(int(HVX::number_of_threads));
    const int n0 = int(2 * Nx), n1 = int(2 * Ny), n2 = int(2 * Nz);
    auto *green_out = reinterpret_cast<fftw_complex *>(green_spectrum.data());
    auto *charge_out = reinterpret_cast<fftw_complex *>(charge_spectrum.data());
    green_plan = fftw_plan_dft_r2c_3d(n0, n1, n2, green_mesh.data(), green_out, FFTW_ESTIMATE);
    if (green_plan)
        charge_plan = fftw_plan_dft_r2c_3d(n0, n1, n2, charge_mesh.data(), charge_out, FFTW_ESTIMATE);
    if (charge_plan)
        inverse_plan = fftw_plan_dft_c2r_3d(n0, n1, n2, charge_out, charge_mesh.data(), FFTW_ESTIMATE);
    if (!inverse_plan) {
        destroy_plans();
        set_smooth(smoothing_width);
        return false;
    }
    set_smooth(smoothing_width);
    return true;
}

template <class GF> void SpaceCharge_PIC<GF>::set_smooth(double width) {
    smoothing_width = width;
    const size_t n = smoothing_spectrum.size1() * smoothing_spectrum.size2() * smoothing_spectrum.size3();
    if (width == 0.0 || !charge_plan) {
        // Without plans the width waits for the next successful init_pic.
        std::fill_n(smoothing_spectrum.data(), n, fftwComplex<double>(1.0, 0.0));
        return;
    }
    charge_mesh.set_all(0.0);
    const size_t N0 = 2 * Nx, N1 = 2 * Ny, N2 = 2 * Nz;
    for (size_t i = 0; i < Nx; ++i)
        for (size_t j = 0; j < Ny; ++j)
            for (size_t k = 0; k < Nz; ++k) {
                const double a = double(i) / width, b = double(j) / width, c = double(k) / width;
                const double g = std::exp(-(a * a + b * b + c * c));
                for (size_t I : {i, i ? N0 - i : i})
                    for (size_t J : {j, j ? N1 - j : j})
                        for (size_t K : {k, k ? N2 - k : k})
                            charge_mesh.elem(I, J, K) = g;
            }
    const size_t m = N0 * N1 * N2;
    double *q = charge_mesh.data();
    double sum = 0.0;
    for (size_t i = 0; i < m; ++i)
        sum += q[i];
    for (size_t i = 0; i < m; ++i)
        q[i] /= sum;
    fftw_execute(charge_plan);
    std::copy_n(charge_spectrum.data(), n, smoothing_spectrum.data());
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

template <class GF> void SpaceCharge_PIC<GF>::solve_component(size_t c) {
    fftw_execute(charge_plan);
    const size_t n = charge_spectrum.size1() * charge_spectrum.size2() * charge_spectrum.size3();
    fftwComplex<double> *q = charge_spectrum.data();
    const fftwComplex<double> *g = green_spectrum.data(), *s = smoothing_spectrum.data();
    HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            q[i] = (g[i] * s[i]) * q[i];
    });
    fftw_execute(inverse_plan);
    const double norm = 1.0 / double(8 * Nx * Ny * Nz); // FFTW's inverse is unnormalised
    const double *r = charge_mesh.data();
    StaticVector<4> *phi = potential_mesh.data();
    const size_t n1 = 2 * Ny, n2 = 2 * Nz;
    HVX::parallel_for(Nx, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            for (size_t j = 0; j < Ny; ++j)
                for (size_t k = 0; k < Nz; ++k)
                    phi[(i * Ny + j) * Nz + k][c] = r[(i * n1 + j) * n2 + k] * norm;
    });
}

template <class GF>
template <class Bunch>
void SpaceCharge_PIC<GF>::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector) {
    constexpr bool in_time = std::is_same_v<Bunch, Bunch6dT>;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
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
    if (Nx < 4 || Ny < 4 || Nz < 4 || !inverse_plan) {
        HVX::error() << "SpaceCharge_PIC: needs FFT plans and at least 4 nodes per axis; no space-charge force.\n";
        return;
    }

    // The selector is asked once per particle.
    accepted_.resize(N);
    vz_.resize(N);
    velocity_.resize(N);
    nodes_.resize(N);
    const HVX::Selection selected(selector);
    HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const auto &p = bunch.get_particle(i);
            accepted_[i] = selected(p);
            velocity_[i] = accepted_[i] ? p.get_Vx_Vy_Vz() : StaticVector<3>();
            vz_[i] = velocity_[i][2];
        }
    });
    size_t count = 0;
    double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
    for (size_t i = 0; i < N; ++i)
        if (accepted_[i]) {
            ++count;
            vmin = std::min(vmin, vz_[i]); // a NaN changes neither
            vmax = std::max(vmax, vz_[i]);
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

    for (size_t s = 0; s < slices; ++s) {
        const double lo = edges[s], hi = edges[s + 1];
        auto in_slice = [&](size_t i) { return accepted_[i] && (slices == 1 || (lo <= vz_[i] && vz_[i] <= hi)); };

        StaticVector<3> NV;
        double Nsum = 0.0;
        bool populated = false;
        for (size_t i = 0; i < N; ++i)
            if (in_slice(i)) {
                const auto &p = bunch.get_particle(i);
                if (p.N != 0.0)
                    populated = true;
                NV += velocity_[i] * p.N;
                Nsum += p.N;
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

        StaticVector<3> lo_box(INFINITY, INFINITY, INFINITY), hi_box(-INFINITY, -INFINITY, -INFINITY);
        for (size_t i = 0; i < N; ++i)
            if (accepted_[i])
                for (int a = 0; a < 3; ++a) {
                    lo_box[a] = std::min(lo_box[a], boosted_positions[i][a]);
                    hi_box[a] = std::max(hi_box[a], boosted_positions[i][a]);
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

        GreensFunction::compute_mesh(green_function, green_mesh, hx, hy, hz, gamma * coasting);
        fftw_execute(green_plan);

        auto inside = [&](const StaticVector<3> &r) {
            for (int a = 0; a < 3; ++a) {
                const double d = r[a] - lo_box[a];
                if (!(0.0 <= d && d <= L[a]))
                    return false;
            }
            return true;
        };

        // Where each particle lands on the mesh, once for the four components.
        HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                const StaticVector<3> &r = boosted_positions[i];
                nodes_[i] = in_slice(i) && inside(r) ? StaticVector<3>((r[0] - lo_box[0]) * scale[0],
                                                                       (r[1] - lo_box[1]) * scale[1],
                                                                       (r[2] - lo_box[2]) * scale[2])
                                                     : StaticVector<3>(nan, 0.0, 0.0);
            }
        });
        for (size_t c = 0; c < 4; ++c) {
            charge_mesh.set_all(0.0);
            for (size_t i = 0; i < N; ++i) {
                const StaticVector<3> &u = nodes_[i];
                if (std::isnan(u[0]) && !images)
                    continue;
                if (!in_slice(i))
                    continue;
                const auto &p = bunch.get_particle(i);
                if (p.Q == 0.0 || p.N == 0.0)
                    continue;
                const StaticVector<3> &r = boosted_positions[i];
                if (images && r[2] < 0.0) {
                    F(i, 0) = F(i, 1) = F(i, 2) = nan;
                    continue;
                }
                const double q = p.Q * p.N;
                const double w = c == 0 ? q : q * boosted_velocities[i][c - 1];
                if (!std::isnan(u[0]))
                    charge_mesh.add_value(u[0], u[1], u[2], w);
                // The image: opposite charge, mirrored velocity, at -z.
                if (images && 0.0 <= z_top - r[2] && z_top - r[2] <= L[2])
                    charge_mesh.add_value((r[0] - lo_box[0]) * scale[0], (r[1] - lo_box[1]) * scale[1],
                                          (z_top - r[2]) * scale[2], c == 3 ? w : -w);
            }
            solve_component(c);
        }

        const double g2 = gamma * gamma / (gamma + 1.0);
        HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                if (!accepted_[i] || std::isnan(F(i, 0)))
                    continue;
                const StaticVector<3> &r = boosted_positions[i];
                if (!inside(r))
                    continue;
                StaticVector<4> P, Dx, Dy, Dz;
                potential_mesh.value_and_gradient((r[0] - lo_box[0]) * scale[0], (r[1] - lo_box[1]) * scale[1],
                                                  (r[2] - lo_box[2]) * scale[2], P, Dx, Dy, Dz);
                Dx *= scale[0], Dy *= scale[1], Dz *= scale[2];
                const StaticVector<3> Ep(-Dx[0], -Dy[0], -Dz[0]);
                const StaticVector<3> Bp(Dy[3] - Dz[2], Dz[1] - Dx[3], Dx[2] - Dy[1]); // c B'
                const StaticVector<3> E = (Ep - cross(beta, Bp)) * gamma - beta * (g2 * dot(beta, Ep));
                const StaticVector<3> B = (Bp + cross(beta, Ep)) * gamma - beta * (g2 * dot(beta, Bp));
                const auto &p = bunch.get_particle(i);
                StaticVector<3> v = velocity_[i];
                if (mirror_on)
                    v = v / R;
                const StaticVector<3> f = (E + cross(v, B)) * (p.Q / eps0_over_e);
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
