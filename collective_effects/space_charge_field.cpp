/*
 * Computes the space-charge field of a bunch once, at construction, and then answers point queries
 * from the stored result. The particles are split into slices of longitudinal velocity, and each
 * populated slice is solved in its own moving frame, where its charge and residual currents give
 * four potentials by FFT convolution. Inside the box around the bunch a query differentiates these
 * potentials and transforms the fields to the lab; outside it sums a multipole expansion built
 * from the same particles. Charge density and mean velocity come from two separate lab-frame
 * meshes. The queries are const and rely on the box, meshes and slices left by
 * init_field_from_bunch.
 */
#include "collective_effects/space_charge_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fftw3.h>

#include "collective_effects/greens_function.hpp"
#include "core/diagnostics.hpp"
#include "core/hvx.hpp"
#include "core/parallel.hpp"
#include "core/table_bounds.hpp"
#include "numerics/fftw_types.hpp"
#include "numerics/lorentz.hpp"
#include "numerics/tpsa.hpp"

namespace {

using RealMesh = GreensFunction::KernelMesh;
using ComplexMesh = TMesh3d<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;
using Series3 = TPSA<3, 5>;
using Series2 = TPSA<2, 5>;

constexpr double eps0_e_per_Vm_mm2 = 55.26349358040472;       // eps0 in e / ((V/m) mm^2)
// Dividing by this instead of eps0 turns c B into B in T: 55.26349358 times 299792458 is
// 16567578578.
constexpr double eps0_c = 16567578578.13676;                   // the same times c
constexpr double four_pi_eps0 = 694.4615417756247;             // 4 pi eps0
constexpr double four_pi_eps0_c = 208194332595.38422;          // 4 pi eps0 c
constexpr double two_pi_eps0 = 347.23077088781235;             // 2 pi eps0
constexpr double c_light = 299792458.0;                        // m/s

// Alive, and in the slice [vz_min, vz_max] unless every particle is taken.
struct SliceTest {
    double vz_min, vz_max;
    bool all;
    bool operator()(const ParticleT &p) const {
        if (!p.is_valid())
            return false;
        // With a single slice the velocity is not looked at, so a particle whose velocity would be
        // NaN is still taken.
        if (all)
            return true;
        // Mass and momentum share one unit, so E is the total energy and vz a fraction of c.
        const double E = norm(StaticVector<4>(p.mass, p.Px, p.Py, p.Pz));
        const double vz = p.Pz / E; // NaN for a particle without energy: never selected
        return vz_min <= vz && vz <= vz_max;
    }
};

// x^0 = 1 also for x = 0, which the moments need: a particle sitting on the centroid must still
// count in the zeroth moment.
double power(double x, int n) { // repeated squaring, x^0 = 1
    double r = 1.0;
    while (n > 0) {
        if (n & 1)
            r *= x;
        // For n = 5 (binary 101) r takes x, skips x^2, then takes x^4, giving x^5.
        x *= x;
        n >>= 1;
    }
    return r;
}

// Slabs are centred on the mesh nodes: a point 1.4 hz above z0 belongs to slab 1, one at 1.5 hz to
// slab 2.
long slab_of(double z, double z0, double hz) { return std::lround((z - z0) / hz); }

// The lab field of a rest-frame pair (E', C'), both in the same units, for a
// frame moving with beta.
void to_lab(const StaticVector<3> &beta, double gamma, const StaticVector<3> &Ep, const StaticVector<3> &Cp,
            StaticVector<3> &E, StaticVector<3> &C) {
    // Equal to (gamma - 1) / beta^2 but without the 0/0 at rest. For gamma = 2, beta^2 = 3/4 and
    // both forms give 4/3; the component of E' along beta then gets the factor 2 - 1 = 1,
    // unchanged as it must be.
    const double kappa = gamma * gamma / (gamma + 1.0);
    E = gamma * (Ep - cross(beta, Cp)) - beta * (kappa * dot(beta, Ep));
    C = gamma * (Cp + cross(beta, Ep)) - beta * (kappa * dot(beta, Cp));
}

// FFT workspace of one construction: buffers and plans made once, reused by
// every slice and component.
struct Workspace {
    RealMesh rho, G;
    ComplexMesh rho_spectrum, G_spectrum;
    // The plans keep the addresses of the mesh data, so the meshes must not be reallocated while
    // the plans live.
    fftw_plan G_plan = nullptr, rho_plan = nullptr, back_plan = nullptr;

    // The real meshes have twice the nodes on each axis, so that the periodic convolution of the
    // FFT does not fold images of the charge back onto the bunch. A real transform of length 2 Nz
    // stores Nz + 1 complex values, hence the last size of the spectra.
    Workspace(size_t Nx, size_t Ny, size_t Nz, size_t threads)
        : rho(2 * Nx, 2 * Ny, 2 * Nz), G(2 * Nx, 2 * Ny, 2 * Nz), rho_spectrum(2 * Nx, 2 * Ny, Nz + 1),
          G_spectrum(2 * Nx, 2 * Ny, Nz + 1) {
        fftw_plan_with_nthreads(int(threads));
        const int n0 = int(2 * Nx), n1 = int(2 * Ny), n2 = int(2 * Nz);
        auto *G_out = reinterpret_cast<fftw_complex *>(G_spectrum.data());
        auto *rho_out = reinterpret_cast<fftw_complex *>(rho_spectrum.data());
        G_plan = fftw_plan_dft_r2c_3d(n0, n1, n2, G.data(), G_out, FFTW_ESTIMATE);
        // Each plan is tried only after the previous one succeeded, so ready() needs to test just
        // the last.
        if (G_plan)
            rho_plan = fftw_plan_dft_r2c_3d(n0, n1, n2, rho.data(), rho_out, FFTW_ESTIMATE);
        // The backward transform writes over rho, and a multidimensional c2r transform also
        // destroys its input spectrum. The spectrum of G is not touched, so it serves the four
        // components of a slice.
        if (rho_plan)
            back_plan = fftw_plan_dft_c2r_3d(n0, n1, n2, rho_out, rho.data(), FFTW_ESTIMATE);
    }
    ~Workspace() {
        for (fftw_plan p : {back_plan, rho_plan, G_plan})
            if (p)
                fftw_destroy_plan(p);
    }
    bool ready() const { return back_plan != nullptr; }
};

} // namespace

SpaceCharge_Field::SpaceCharge_Field(const Bunch6dT &bunch, size_t nx, size_t ny, size_t nz, size_t vslices)
    : Nx(node_count(nx)), Ny(node_count(ny)), Nz(node_count(nz)), velocity_slices(vslices) {
    if (Nx < 4 || Ny < 4 || Nz < 4)
        throw std::invalid_argument("SpaceCharge_Field needs at least 4 nodes per axis");
    // In doubles: the charge and velocity meshes, the solve's doubled meshes
    // and spectra, the slices' own potentials (one per particle at most) and
    // the slice records. Refused before anything is allocated.
    const double x = double(Nx), y = double(Ny), z = double(Nz), S = double(velocity_slices);
    const double filled = std::min(S, std::max(1.0, double(bunch.size())));
    // 20 xyz is 1 for the charge, 3 for the velocity and 2 x 8 for the doubled real meshes; 16
    // xy(z + 1) is the two complex spectra. A 32 x 32 x 32 mesh with one filled slice needs 655360
    // + 540672 + 131072 doubles, about 10.6 MB, plus the slice record.
    HVX::check_table_size(20.0 * x * y * z + 16.0 * x * y * (z + 1.0) + filled * 4.0 * x * y * z +
                              S * double(sizeof(V_SLICE) + 64 * sizeof(StaticVector<4>)) / double(sizeof(double)),
                          "SpaceCharge_Field", "a ", Nx, " x ", Ny, " x ", Nz, " mesh in ", velocity_slices,
                          " velocity slices");
    mesh_Q = TMesh3d_CINT<double>(Nx, Ny, Nz);
    mesh_V = TMesh3d_CINT<StaticVector<3>>(Nx, Ny, Nz);
    init_field_from_bunch(bunch);
}

// Works in a fixed order: box, lab meshes, FFT plans, then for each slice its mean velocity,
// centroids, moments and potentials. Later steps use the box origin and steps set by the first.
void SpaceCharge_Field::init_field_from_bunch(const Bunch6dT &bunch) {
    const size_t T = HVX::number_of_threads;
    const size_t n = bunch.size();
    const auto &particles = bunch.get_particles();
    // Reset before anything else, so that the early return below leaves an element that reports
    // zero field.
    empty = true;
    slices.clear();

    // Box around the alive particles, 5 % beyond them on every side.
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The inverted infinite limits let the first alive particle set both ends.
    StaticVector<3> lo(inf, inf, inf), hi(-inf, -inf, -inf);
    double vmin = inf, vmax = -inf;
    bool any_alive = false;
    for (const ParticleT &p : particles) {
        if (!p.is_valid())
            continue;
        any_alive = true;
        const StaticVector<3> r(p.X, p.Y, p.Z);
        for (int a = 0; a < 3; ++a)
            lo[a] = std::min(lo[a], r[a]), hi[a] = std::max(hi[a], r[a]);
        const double vz = p.get_Vx_Vy_Vz()[2];
        vmin = std::min(vmin, vz), vmax = std::max(vmax, vz);
    }
    // Without alive particles there is nothing to enclose: no field.
    if (!any_alive)
        return;
    empty = false;
    const size_t nodes[3] = {Nx, Ny, Nz};
    double origin[3], step[3], extent[3];
    for (int a = 0; a < 3; ++a) {
        // r is 0 for a single particle or a flat bunch; the extent must stay above 0 because the
        // steps made from it are divisors below.
        const double r = hi[a] - lo[a];
        // A flat axis gets a box of 0.001 mm around the particles.
        extent[a] = r > 0.0 ? 1.1 * r : 0.001;
        // Particles from -2 to 2 mm give r = 4, an extent of 4.4 and an origin at -2.2; with 45
        // nodes the step is 4.4 / 44 = 0.1 mm.
        origin[a] = (hi[a] + lo[a]) * 0.5 - extent[a] * 0.5;
        step[a] = extent[a] / double(nodes[a] - 1);
    }
    x0 = origin[0], y0 = origin[1], z0 = origin[2];
    hx = step[0], hy = step[1], hz = step[2];
    Lx = extent[0], Ly = extent[1], Lz = extent[2];

    // Position in units of the mesh step, 0 at the first node and N - 1 at the last.
    auto node_coordinates = [&](const ParticleT &p) {
        return StaticVector<3>((p.X - x0) / hx, (p.Y - y0) / hy, (p.Z - z0) / hz);
    };

    // Lab-frame charge and velocity meshes.
    mesh_Q.set_all(0.0);
    // Sum of charge times velocity per node, filled with the same weights as mesh_Q so that their
    // ratio is a mean velocity. The loop stays on one thread because close particles add to the
    // same nodes.
    TMesh3d<StaticVector<3>> J(Nx, Ny, Nz);
    for (const ParticleT &p : particles) {
        if (!p.is_valid() || p.Q == 0.0 || p.N == 0.0)
            continue;
        const double q = p.Q * p.N;
        const StaticVector<3> u = node_coordinates(p);
        mesh_Q.add_value(u[0], u[1], u[2], q);
        J.add_value(u[0], u[1], u[2], p.get_Vx_Vy_Vz() * q);
    }
    HVX::parallel_for(Nx, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            for (size_t j = 0; j < Ny; ++j)
                for (size_t k = 0; k < Nz; ++k) {
                    const double Q = mesh_Q.elem(i, j, k);
                    // Charges 1 and 3 on one node with vz of 0.9 and 0.5 give (0.9 + 1.5) / 4 =
                    // 0.6. A node without charge gets velocity 0 rather than 0/0.
                    mesh_V.elem(i, j, k) = Q != 0.0 ? J.elem(i, j, k) / Q : StaticVector<3>();
                }
    }, T);

    Workspace ws(Nx, Ny, Nz, T);
    if (!ws.ready()) {
        HVX::error() << "SpaceCharge_Field: FFTW could not make the plans of the field solve; the element has no "
                        "field.\n";
        // The box and lab meshes are already valid and empty is false, so get_Q and get_V still
        // answer, while get_field finds no slices and returns zero.
        return;
    }

    // With equal velocities there is no range to divide, so one slice does.
    const size_t S = vmin == vmax ? 1 : velocity_slices;
    slices.resize(S);
    // Indexed by particle and reused by the slices, which is why it is cleared below for particles
    // outside the current one.
    std::vector<StaticVector<3>> rest_velocity(n);
    const size_t M3 = Series3::M, M2 = Series2::M;
    for (size_t s = 0; s < S; ++s) {
        V_SLICE &slice = slices[s];
        // For vmin = 0.2, vmax = 0.8 and S = 3, slice 1 runs from (0.8 + 0.4) / 3 = 0.4 to (1.6 +
        // 0.2) / 3 = 0.6.
        const double e_lo = (double(s) * vmax + double(S - s) * vmin) / double(S);
        const double e_hi = (double(s + 1) * vmax + double(S - s - 1) * vmin) / double(S);
        const SliceTest selected{e_lo, e_hi, velocity_slices == 1};

        double W = 0.0, Wv = 0.0;
        bool populated = false;
        for (const ParticleT &p : particles)
            if (selected(p)) {
                // The frame velocity is a mean weighted by N, not by charge.
                W += p.N;
                Wv += p.N * p.get_Vx_Vy_Vz()[2];
                populated |= p.N != 0.0;
            }
        slice.empty = !populated;
        if (slice.empty)
            continue;
        const double vz = W != 0.0 ? Wv / W : 0.0;
        slice.mesh = TMesh3d_CINT<StaticVector<4>>(Nx, Ny, Nz);
        // The frame moves along z only, so just the z axis is stretched by gamma; transverse mean
        // motion stays in the rest velocities and enters as current.
        slice.V = StaticVector<3>(0.0, 0.0, vz);
        slice.gamma = 1.0 / std::sqrt(1.0 - dot(slice.V, slice.V));
        const double gamma = slice.gamma;
        const StaticVector<3> minus_V = -slice.V;

        HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                rest_velocity[i] = StaticVector<3>();
                // Adding -V gives the particle's velocity as seen in the slice frame, the source
                // of the currents deposited below.
                if (selected(particles[i]))
                    rest_velocity[i] = HVX::relativistic_velocity_addition(minus_V, particles[i].get_Vx_Vy_Vz());
            }
        }, T);

        auto charged = [&](const ParticleT &p) { return selected(p) && p.Q != 0.0 && p.N != 0.0; };

        // Centroids of the slice and of its slabs.
        slice.centroid = StaticVector<3>();
        // Far from the bunch a fast slice is treated as a stack of Nz slabs, each expanded about
        // its own transverse centroid.
        slice.slab_centroids.assign(Nz, StaticVector<2>());
        std::vector<double> slab_charge(Nz, 0.0);
        for (const ParticleT &p : particles) {
            if (!charged(p))
                continue;
            const long k = slab_of(p.Z, z0, hz);
            // The sign is tested before the conversion, since a negative k would become a huge
            // size_t.
            if (k < 0 || size_t(k) >= Nz)
                continue;
            const double q = p.Q * p.N;
            slice.centroid += StaticVector<3>(p.X, p.Y, p.Z) * q;
            slice.slab_centroids[size_t(k)] += StaticVector<2>(p.X, p.Y) * q;
            slab_charge[size_t(k)] += q;
        }
        double C = 0.0;
        for (double c : slab_charge)
            C += c;
        if (C != 0.0)
            slice.centroid /= C;
        for (size_t k = 0; k < Nz; ++k)
            if (slab_charge[k] != 0.0)
                slice.slab_centroids[k] /= slab_charge[k];

        // Moments, in private accumulators merged in chunk order.
        const bool three_d = gamma < gamma_threshold;
        // One accumulator per possible worker, and at least one because acc[0] is read even
        // without particles.
        const size_t chunks = std::max<size_t>(1, std::min(n, T));
        if (three_d) {
            std::vector<std::valarray<StaticVector<4>>> acc(chunks, std::valarray<StaticVector<4>>(M3));
            const StaticVector<3> c0 = slice.centroid;
            HVX::parallel_for(n, [&](size_t w, size_t first, size_t last) {
                auto &m = acc[w];
                for (size_t i = first; i < last; ++i) {
                    const ParticleT &p = particles[i];
                    if (!charged(p))
                        continue;
                    const double q = p.Q * p.N;
                    // Distances in the slice frame, where the bunch is gamma times longer than in
                    // the lab. get_field scales its z the same way.
                    const double d[3] = {p.X - c0[0], p.Y - c0[1], gamma * (p.Z - c0[2])};
                    const StaticVector<3> &b = rest_velocity[i];
                    for (size_t k = 0; k < M3; ++k) {
                        const auto &e = Series3::E[k];
                        const double v = q * power(d[0], e[0]) * power(d[1], e[1]) * power(d[2], e[2]);
                        // Component 0 is the charge moment; 1 to 3 are the current moments, with
                        // velocity in units of c.
                        m[k] += StaticVector<4>(v, v * b[0], v * b[1], v * b[2]);
                    }
                }
            }, T);
            slice.moments = acc[0];
            for (size_t w = 1; w < chunks; ++w)
                slice.moments += acc[w];
        } else {
            // Charge moments are enough here: get_field derives the magnetic field of a slab from
            // V and its electric field.
            std::vector<std::vector<std::valarray<double>>> acc(
                chunks, std::vector<std::valarray<double>>(Nz, std::valarray<double>(0.0, M2)));
            HVX::parallel_for(n, [&](size_t w, size_t first, size_t last) {
                auto &m = acc[w];
                for (size_t i = first; i < last; ++i) {
                    const ParticleT &p = particles[i];
                    if (!charged(p))
                        continue;
                    const long k = slab_of(p.Z, z0, hz);
                    if (k < 0 || size_t(k) >= Nz)
                        continue;
                    const double q = p.Q * p.N;
                    const StaticVector<2> &cs = slice.slab_centroids[size_t(k)];
                    for (size_t j = 0; j < M2; ++j) {
                        const auto &e = Series2::E[j];
                        m[size_t(k)][j] += q * power(p.X - cs[0], e[0]) * power(p.Y - cs[1], e[1]);
                    }
                }
            }, T);
            slice.slab_moments = acc[0];
            for (size_t w = 1; w < chunks; ++w)
                for (size_t k = 0; k < Nz; ++k)
                    slice.slab_moments[k] += acc[w][k];
        }

        // Potentials of the slice's charge and rest-frame currents: the lab
        // positions are deposited; the kernel carries the stretch of z.
        GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb{}, ws.G, hx, hy, gamma * hz, 0.0);
        // The kernel depends on gamma through its z step, so it is transformed once per slice and
        // shared by the four components.
        fftw_execute(ws.G_plan);
        const size_t spectrum_size = 4 * Nx * Ny * (Nz + 1);
        // Component 0 solves for the scalar potential from the charge, 1 to 3 for the vector
        // potential from the currents.
        for (int c = 0; c < 4; ++c) {
            // rho still holds the previous potential after the backward transform. It must be zero
            // again, including the padding beyond Nx, Ny and Nz, where nothing is deposited.
            ws.rho.set_all(0.0);
            for (size_t i = 0; i < n; ++i) {
                const ParticleT &p = particles[i];
                if (!charged(p))
                    continue;
                const double q = p.Q * p.N;
                const double weight = c == 0 ? q : q * rest_velocity[i][size_t(c - 1)];
                const StaticVector<3> u = node_coordinates(p);
                ws.rho.add_value(u[0], u[1], u[2], weight);
            }
            fftw_execute(ws.rho_plan);
            fftwComplex<double> *R = ws.rho_spectrum.data();
            const fftwComplex<double> *Gs = ws.G_spectrum.data();
            // A product of spectra is a convolution in space, so this applies the kernel to the
            // whole charge at once.
            HVX::parallel_for(spectrum_size, [&](size_t, size_t first, size_t last) {
                for (size_t i = first; i < last; ++i)
                    R[i] *= Gs[i];
            }, T);
            fftw_execute(ws.back_plan);
            // Just the first Nx x Ny x Nz nodes hold the wanted potential; the rest of the doubled
            // mesh is padding. The divisor is its node count, 262144 for a 32 x 32 x 32 mesh.
            HVX::parallel_for(Nx, [&](size_t, size_t first, size_t last) {
                for (size_t i = first; i < last; ++i)
                    for (size_t j = 0; j < Ny; ++j)
                        for (size_t k = 0; k < Nz; ++k)
                            // FFTW's transforms are unnormalised.
                            slice.mesh.elem(i, j, k)[size_t(c)] = ws.rho.elem(i, j, k) / double(8 * Nx * Ny * Nz);
            }, T);
        }
    }
}

// On success u, v and w are node coordinates; on failure they are left unset and must not be read.
// A NaN coordinate fails the comparisons and counts as outside.
bool SpaceCharge_Field::inside_box(double x, double y, double z, double &u, double &v, double &w) const {
    const double a = x - x0, b = y - y0, c = z - z0;
    if (!(0.0 <= a && a <= Lx && 0.0 <= b && b <= Ly && 0.0 <= c && c <= Lz))
        return false;
    u = a / hx, v = b / hy, w = c / hz;
    return true;
}

namespace {
// Needed even after inside_box: at the upper face a / hx can round to slightly above N - 1, which
// would be off the mesh.
bool on_mesh(double u, double v, double w, size_t n1, size_t n2, size_t n3) {
    return 0.0 <= u && u <= double(n1 - 1) && 0.0 <= v && v <= double(n2 - 1) && 0.0 <= w && w <= double(n3 - 1);
}
} // namespace

// Sums the lab fields of the slices, E in V/m and B in T. The last argument is not used, as the
// field is that of the bunch at construction.
FieldPair SpaceCharge_Field::get_field(double x, double y, double z, double) const {
    StaticVector<3> E, B;
    if (empty)
        return {E, B};
    double u, v, w;
    if (inside_box(x, y, z, u, v, w)) {
        for (const V_SLICE &s : slices) {
            if (s.empty)
                continue;
            StaticVector<4> Dx, Dy, Dz;
            if (on_mesh(u, v, w, s.mesh.size1(), s.mesh.size2(), s.mesh.size3())) {
                // The mesh derivatives are per node step. Dividing by the step makes them per mm,
                // and z uses gamma * hz, the step in the slice frame.
                Dx = s.mesh.deriv_x(u, v, w) / hx;
                Dy = s.mesh.deriv_y(u, v, w) / hy;
                Dz = s.mesh.deriv_z(u, v, w) / (s.gamma * hz);
            }
            // E' is minus the gradient of the scalar potential, and Cp is the curl of the vector
            // potential: its x part is dAz/dy - dAy/dz, or Dy[3] - Dz[2]. Division by eps0 waits
            // until the slices are summed.
            const StaticVector<3> Ep(-Dx[0], -Dy[0], -Dz[0]);
            const StaticVector<3> Cp(Dy[3] - Dz[2], Dz[1] - Dx[3], Dx[2] - Dy[1]);
            StaticVector<3> El, Cl;
            to_lab(s.V, s.gamma, Ep, Cp, El, Cl);
            E += El;
            B += Cl;
        }
        return {E / eps0_e_per_Vm_mm2, B / eps0_c};
    }
    for (const V_SLICE &s : slices) {
        if (s.empty)
            continue;
        const double gamma = s.gamma;
        // This must be the same test as in init_field_from_bunch, which fills either moments or
        // slab_moments for a slice, not both.
        if (gamma < gamma_threshold) {
            const StaticVector<3> R(x - s.centroid[0], y - s.centroid[1], gamma * (z - s.centroid[2]));
            // Truncated power series around the field point: the coefficients of R / |R|^3 already
            // contain the factorials, so they multiply the raw moments directly.
            const Series3 X(R[0], 0ul), Y(R[1], 1ul), Z(R[2], 2ul);
            const Series3 S2 = (X * X + Y * Y) + Z * Z;
            const Series3 P = S2 * sqrt(S2);
            const Series3 Fx = X / P, Fy = Y / P, Fz = Z / P;
            StaticVector<3> Ep, Bp;
            for (size_t k = 0; k < Series3::M; ++k) {
                const auto &e = Series3::E[k];
                // A source displaced by d is seen from R - d, so odd orders change sign. On the
                // axis 1 / (R - d)^2 starts 1 / R^2 + 2 d / R^3, while the series in +X has -2 /
                // R^3.
                const double sign = (e[0] + e[1] + e[2]) % 2 == 0 ? 1.0 : -1.0;
                const StaticVector<4> &m = s.moments[k];
                const StaticVector<3> F(Fx.c[k], Fy.c[k], Fz.c[k]);
                Ep += F * (sign * m[0]);
                // Biot-Savart form: current moment cross the same kernel as the electric field.
                Bp += cross(StaticVector<3>(m[1], m[2], m[3]), F) * sign;
            }
            Ep /= four_pi_eps0;
            Bp /= four_pi_eps0_c;
            // (E', c B') to the lab, then back to T.
            StaticVector<3> El, Cl;
            // to_lab wants both fields in one unit, so B' goes in as c B' and is divided by c
            // afterwards.
            to_lab(s.V, gamma, Ep, Bp * c_light, El, Cl);
            E += El;
            B += Cl / c_light;
        } else {
            const double t = (z - z0) / hz;
            // Rounded halves away from zero: slabs 0 to Nz - 1 cover (-1/2, Nz - 1/2).
            if (!(t > -0.5 && t < double(Nz) - 0.5))
                continue;
            // The range was checked first, which keeps NaN and out-of-range values away from the
            // rounding and the slab index.
            const long j = std::lround(t);
            const StaticVector<2> &cs = s.slab_centroids[size_t(j)];
            const Series2 X(x - cs[0], 0ul), Y(y - cs[1], 1ul);
            const Series2 S2 = X * X + Y * Y;
            // Field of a line charge, R / |R|^2. At high gamma the field is flattened across the
            // motion, so the slab at the same z stands for the whole slice, and points beyond the
            // slabs get nothing from it.
            const Series2 Fx = X / S2, Fy = Y / S2;
            StaticVector<3> Es;
            const std::valarray<double> &m = s.slab_moments[size_t(j)];
            for (size_t k = 0; k < Series2::M; ++k) {
                const auto &e = Series2::E[k];
                const double sign = (e[0] + e[1]) % 2 == 0 ? 1.0 : -1.0;
                Es += StaticVector<3>(Fx.c[k], Fy.c[k], 0.0) * (sign * m[k]);
            }
            // Dividing by hz turns the slab's charge into charge per mm. The moments are in lab
            // coordinates, so this is already the lab field and needs no to_lab.
            Es /= hz * two_pi_eps0;
            E += Es;
            // For V near 1 along z, an E of 299792458 V/m along x gives about 1 T along y.
            B += cross(s.V, Es) / c_light;
        }
    }
    return {E, B};
}

// Charge density at a point: the interpolated node charge divided by the cell volume in mm^3.
// Points outside the box give 0.
double SpaceCharge_Field::get_Q(double x, double y, double z) const {
    double u, v, w;
    if (empty || !inside_box(x, y, z, u, v, w)) // an empty element has no box
        return 0.0;
    double Q = 0.0;
    if (on_mesh(u, v, w, mesh_Q.size1(), mesh_Q.size2(), mesh_Q.size3()))
        Q = mesh_Q(u, v, w);
    return Q / (hx * hy * hz);
}

// Interpolates the charge-weighted node velocities, in units of c. Zero means either no charge
// nearby or a point outside the box.
StaticVector<3> SpaceCharge_Field::get_V(double x, double y, double z) const {
    double u, v, w;
    if (empty || !inside_box(x, y, z, u, v, w) || !on_mesh(u, v, w, mesh_V.size1(), mesh_V.size2(), mesh_V.size3()))
        return StaticVector<3>();
    return mesh_V(u, v, w);
}

// Shared loop of the vector queries: one row per point, filled by the callback. Rows are filled in
// parallel, so a callback may write to its own row and otherwise just read.
template <class Query>
MatrixNd SpaceCharge_Field::query_points(const VectorNd &x, const VectorNd &y, const VectorNd &z, size_t columns,
                                         Query &&query) const {
    if (x.size() != y.size() || x.size() != z.size()) {
        HVX::error() << "the vectors 'x', 'y', and 'z' must have the same number of elements.\n";
        throw HVX::EXCEPTION(1);
    }
    const size_t n = x.size();
    // No points gives a default-made matrix, without the requested column count.
    MatrixNd M;
    if (n == 0)
        return M;
    try {
        M.resize(n, columns);
        HVX::parallel_for(n, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                query(M.row(i), x[i], y[i], z[i]);
        });
    } catch (...) {
        // Whatever was thrown, a failed allocation included, reaches the caller as the same
        // exception type as a length mismatch.
        throw HVX::EXCEPTION(1);
    }
    return M;
}

MatrixNd SpaceCharge_Field::get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const {
    return query_points(x, y, z, 1, [this](double *row, double a, double b, double c) { row[0] = get_Q(a, b, c); });
}

MatrixNd SpaceCharge_Field::get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const {
    // Columns are Vx, Vy and Vz, in the order of the input points.
    return query_points(x, y, z, 3, [this](double *row, double a, double b, double c) {
        const StaticVector<3> V = get_V(a, b, c);
        row[0] = V[0], row[1] = V[1], row[2] = V[2];
    });
}
