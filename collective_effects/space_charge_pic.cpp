#include "collective_effects/space_charge_pic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "beam/bunch_common.hpp"
#include "beam/particle_loops.hpp"
#include "collective_effects/space_charge_pic_transfer.hpp"
#include "collective_effects/table_domains.hpp"
#include "core/hvx.hpp"
#include "core/table_bounds.hpp"
#include "core/parallel.hpp"

namespace {

// Blocks of the deposit of n particles when each block's copy of the mesh
// holds `values` doubles: one per deposit_block particles while all copies
// stay within 32 MB, fewer and larger ones beyond.
constexpr size_t deposit_block = 32768;
size_t deposit_blocks(size_t n, size_t values) {
    const size_t blocks = (n + deposit_block - 1) / deposit_block;
    return std::max<size_t>(1, std::min(blocks, (size_t(4) << 20) / std::max<size_t>(values, 1)));
}

fftw_iodim dim(size_t n, size_t is, size_t os) { return fftw_iodim{int(n), int(is), int(os)}; }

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
    nx = nx ? nx : 16;
    ny = ny ? ny : 16;
    nz = nz ? nz : 16;
    // Every mesh below, in doubles: the doubled charge mesh, the spectrum (four
    // copies on one thread, complex), the three octants and the potentials
    // (four values and one). Refused before the engine changes.
    {
        const double x = double(nx), y = double(ny), z = double(nz);
        HVX::check_table_size(8.0 * x * y * z + 32.0 * x * y * (z + 1.0) + 3.0 * (x + 1.0) * (y + 1.0) * (z + 1.0) +
                                  5.0 * x * y * z,
                              "SpaceCharge_PIC", "a ", nx, " x ", ny, " x ", nz, " mesh and its transforms");
    }
    // Plans are bound to the storage replaced below: drop them first.
    destroy_plans();
    kernel_key_ = KernelKey();
    Nx = nx;
    Ny = ny;
    Nz = nz;
    const size_t M0 = 2 * Nx, M1 = 2 * Ny, M2 = 2 * Nz, H2 = Nz + 1;
    sources = RealMesh(4 * Nx, Ny, M2);
    fft_threads = 8 * Nx * Ny * Nz >= (size_t(1) << 21) ? HVX::number_of_threads : 1;
    spectrum = ComplexMesh((fft_threads > 1 ? 1 : 4) * M0, M1, H2);
    green_octant = RealMesh(Nx + 1, Ny + 1, Nz + 1);
    kernel_spectrum = RealMesh(Nx + 1, Ny + 1, Nz + 1);
    smoothing_spectrum = RealMesh(Nx + 1, Ny + 1, Nz + 1);
    potential_mesh.resize(Nx, Ny, Nz);
    phi_mesh.resize(Nx, Ny, Nz);

    fftw_plan_with_nthreads(int(fft_threads));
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

template <class GF> void SpaceCharge_PIC<GF>::set_smooth(double width, const char *owner) {
    smooth_domain.check(owner, width);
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

template <class GF> void SpaceCharge_PIC<GF>::set_mirror(double z, const char *owner) {
    mirror = Frame(StaticVector<3>(0.0, 0.0, HVX::checked_mm(mirror_z_domain, owner, z)), Rotation());
}

template <class GF>
StaticVector<3> SpaceCharge_PIC<GF>::mirror_origin(double x, double y, double z, const char *owner) const {
    if (std::isnan(x)) // no mirror: the rest is kept, not read
        return StaticVector<3>(x, 1000.0 * y, 1000.0 * z);
    return StaticVector<3>(HVX::checked_mm(mirror_x_domain, owner, x), HVX::checked_mm(mirror_y_domain, owner, y),
                           HVX::checked_mm(mirror_z_domain, owner, z));
}

template <class GF> void SpaceCharge_PIC<GF>::set_mirror(double x, double y, double z, const char *owner) {
    mirror = Frame(mirror_origin(x, y, z, owner), Rotation());
}

template <class GF>
void SpaceCharge_PIC<GF>::set_mirror(double x, double y, double z, double a, double b, double c, const char *owner) {
    const StaticVector<3> origin = mirror_origin(x, y, z, owner);
    if (!std::isnan(x)) {
        mirror_a_domain.check(owner, a);
        mirror_b_domain.check(owner, b);
        mirror_c_domain.check(owner, c);
    }
    // Turns about x by b, then about y by c, then about z by a.
    mirror = Frame(origin, Rotation(a, c, b));
}

template <class GF> void SpaceCharge_PIC<GF>::set_mirror(const MatrixNd &M, const char *owner) {
    const size_t n = M.empty() ? 0 : M.size1() * M.size2();
    if (n == 1) {
        set_mirror(M(0, 0), owner);
        return;
    }
    if (n < 7)
        return;
    double v[7];
    for (size_t k = 0; k < 7; ++k)
        v[k] = M(k / M.size2(), k % M.size2());
    if (!std::isnan(v[0])) {
        if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2])))
            HVX::refuse_argument(owner, "the mirror x, y, z (", v[0], ", ", v[1], ", ", v[2],
                                 " mm) must be finite, or x NaN: no mirror");
        const bool finite = std::isfinite(v[3]) && std::isfinite(v[4]) && std::isfinite(v[5]) && std::isfinite(v[6]);
        if (!finite || (v[3] == 0.0 && v[4] == 0.0 && v[5] == 0.0 && v[6] == 0.0))
            HVX::refuse_argument(owner, "the mirror quaternion (", v[3], ", ", v[4], ", ", v[5], ", ", v[6],
                                 ") must be finite and other than 0");
    }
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
        r = StaticVector<3>(p.X, p.Y, p.Z);
        v = p.get_Vx_Vy_Vz();
        to_mirror_frame(m, r, v);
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
    HVX::parallel_for(
        Nx + 1,
        [&](size_t, size_t first, size_t last) {
            const size_t row = (Ny + 1) * (Nz + 1);
            for (size_t i = first * row; i < last * row; ++i)
                K[i] = smooth ? (K[i] * S[i]) * norm : K[i] * norm;
        },
        mesh_threads());
    kernel_key_ = key;
}

template <class GF> void SpaceCharge_PIC<GF>::convolve(size_t c, fftwComplex<double> *z, size_t threads) {
    const size_t M0 = 2 * Nx, M1 = 2 * Ny, H2 = Nz + 1, M2 = 2 * Nz;
    double *real = sources.data() + c * Nx * Ny * M2;
    auto *zf = reinterpret_cast<fftw_complex *>(z);
    // The padding of the charged planes along y, then of the whole upper
    // half along x: the in-place passes filled both last time.
    HVX::parallel_for(
        Nx,
        [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                std::fill_n(z + (i * M1 + Ny) * H2, Ny * H2, fftwComplex<double>());
            std::fill_n(z + (Nx + first) * M1 * H2, (last - first) * M1 * H2, fftwComplex<double>());
        },
        threads);
    fftw_execute_dft_r2c(forward_z, real, zf);
    fftw_execute_dft(forward_y, zf, zf);
    fftw_execute_dft(forward_x, zf, zf);
    // The kernel's spectrum is even along every axis: wave number k and M - k
    // share one value of the octant.
    const double *K = kernel_spectrum.data();
    HVX::parallel_for(
        M0,
        [&](size_t, size_t first, size_t last) {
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
        },
        threads);
    fftw_execute_dft(inverse_x, zf, zf);
    fftw_execute_dft(inverse_y, zf, zf);
    fftw_execute_dft_c2r(inverse_z, zf, real);
}

template <class GF> void SpaceCharge_PIC<GF>::solve(size_t components) {
    // A small mesh's components go through their single-threaded transforms
    // side by side, each on its own spectrum; a large one's one after the
    // other on every thread.
    const size_t spectra = spectrum.size1() / (2 * Nx), block = 2 * Nx * 2 * Ny * (Nz + 1);
    const size_t threads = mesh_threads();
    HVX::parallel_for(
        components,
        [&](size_t, size_t first, size_t last) {
            for (size_t c = first; c < last; ++c)
                convolve(c, spectrum.data() + (spectra > 1 ? c : 0) * block, threads);
        },
        spectra > 1 ? HVX::number_of_threads : 1);
    const size_t M2 = 2 * Nz;
    StaticVector<4> *potential = potential_mesh.data();
    double *phi = phi_mesh.data();
    HVX::parallel_for(
        Nx,
        [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                for (size_t j = 0; j < Ny; ++j) {
                    const size_t line = (i * Ny + j) * M2, at = (i * Ny + j) * Nz;
                    if (components == 1) {
                        std::copy_n(sources.data() + line, Nz, phi + at);
                        continue;
                    }
                    for (size_t c = 0; c < 4; ++c) {
                        const double *r = sources.data() + c * Nx * Ny * M2 + line;
                        for (size_t k = 0; k < Nz; ++k)
                            potential[at + k][c] = r[k];
                    }
                }
        },
        threads);
}

template <class GF>
void SpaceCharge_PIC<GF>::gather_plane_by_plane(const pic_transfer::Gather &job, const StaticVector<3> &lo,
                                                const StaticVector<3> &L, const StaticVector<3> &scale) {
    // The particles that the gather reaches go out by the x plane of their
    // cell, each part of the bunch into its own range of every plane, so that
    // no two workers write one entry.
    const size_t N = accepted_.size(), planes = Nx;
    const size_t parts = std::max<size_t>(1, std::min(N, HVX::number_of_threads));
    auto plane = [&](size_t i) -> size_t { // `planes` for a particle the gather skips
        const StaticVector<3> &r = boosted_positions[i];
        bool inside = accepted_[i];
        for (int a = 0; a < 3; ++a) {
            const double d = r[a] - lo[a];
            inside = inside && 0.0 <= d && d <= L[a];
        }
        return inside ? std::min(size_t((r[0] - lo[0]) * scale[0]), planes - 1) : planes;
    };
    auto for_parts = [&](auto &&visit) {
        HVX::parallel_for(parts, [&](size_t, size_t first, size_t last) {
            for (size_t p = first; p < last; ++p) {
                size_t *slot = plane_slots_.data() + p * planes;
                for (size_t i = p * N / parts; i < (p + 1) * N / parts; ++i)
                    if (const size_t k = plane(i); k < planes)
                        visit(slot[k], i);
            }
        });
    };
    plane_slots_.assign(parts * planes, 0);
    for_parts([](size_t &count, size_t) { ++count; });
    size_t total = 0;
    for (size_t k = 0; k < planes; ++k)
        for (size_t p = 0; p < parts; ++p)
            total += std::exchange(plane_slots_[p * planes + k], total);
    gather_entries_.resize(total);
    for_parts([&](size_t &next, size_t i) {
        gather_entries_[next++] = pic_transfer::GatherEntry{boosted_positions[i], velocity_[i], Q_[i], i};
    });
    HVX::parallel_for(total, [&](size_t, size_t first, size_t last) {
        pic_transfer::gather_entries(job, gather_entries_.data(), first, last);
    });
}

template <class GF>
template <class Bunch>
void SpaceCharge_PIC<GF>::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector) {
    constexpr bool in_time = std::is_same_v<Bunch, Bunch6dT>;
    const size_t N = bunch.size();
    if (F.size1() != N || F.size2() != 3) {
        F = MatrixNd();
        if (N == 0)
            return;
        F.resize(N, 3);
    }
    HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
        std::fill(F.row(first), F.row(last - 1) + 3, 0.0);
    });
    if (Nx < 4 || Ny < 4 || Nz < 4 || !has_plans()) {
        HVX::error() << "SpaceCharge_PIC: needs FFT plans and at least 4 nodes per axis; no space-charge force.\n";
        return;
    }

    // One pass over the particles: the selector is asked once per particle,
    // what the later passes read is copied out, and the sums of one slice
    // and the bunch's mean time are taken on the way.
    accepted_.resize(N);
    velocity_.resize(N);
    position_.resize(N);
    Q_.resize(N);
    N_.resize(N);
    const HVX::Selection selected(selector);
    struct Sums {
        size_t count = 0;
        double lo = HUGE_VAL, hi = -HUGE_VAL; // c, of vz
        StaticVector<3> NV;                   // c
        double N = 0.0;
        bool populated = false;
        HVX::WeightedKahanSums t; // N and N t (mm/c) of the alive particles
        bool moving = false, alike = true; // accepted particles seen; all with velocity v
        StaticVector<3> v;                 // c
    };
    auto add_slice = [&](Sums &a, size_t i) {
        if (N_[i] != 0.0)
            a.populated = true;
        a.NV += velocity_[i] * N_[i];
        a.N += N_[i];
    };
    auto merge = [](const std::vector<Sums> &parts) {
        Sums total;
        for (const Sums &a : parts) {
            total.count += a.count;
            total.lo = std::min(total.lo, a.lo);
            total.hi = std::max(total.hi, a.hi);
            total.NV += a.NV;
            total.N += a.N;
            total.populated = total.populated || a.populated;
            total.t.merge(a.t);
            if (a.moving) {
                total.alike = total.alike && a.alike && (!total.moving || a.v == total.v);
                if (!total.moving)
                    total.moving = true, total.v = a.v;
            }
        }
        return total;
    };
    const Sums all = merge(HVX::block_accumulate<Sums>(N, [&](Sums &a, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const auto &p = bunch.get_particle(i);
            const bool take = selected(p);
            accepted_[i] = take;
            velocity_[i] = take ? p.get_Vx_Vy_Vz() : StaticVector<3>();
            Q_[i] = p.Q;
            N_[i] = p.N;
            if constexpr (in_time)
                position_[i] = StaticVector<3>(p.X, p.Y, p.Z);
            else {
                position_[i] = StaticVector<3>(p.x, p.y, p.t);
                if (p.is_valid())
                    a.t.add(p.N, p.t);
            }
            if (take) {
                ++a.count;
                a.lo = std::min(a.lo, velocity_[i][2]); // a NaN changes neither
                a.hi = std::max(a.hi, velocity_[i][2]);
                add_slice(a, i);
                if (!a.moving)
                    a.moving = true, a.v = velocity_[i];
                else if (!(velocity_[i] == a.v))
                    a.alike = false;
            }
        }
    }));
    if (all.count < 2)
        return;
    const double vmin = all.lo, vmax = all.hi;

    const HVX::WeightedSums t_sums = all.t.sums();
    const double tc = t_sums.weight == 0.0 ? 0.0 : t_sums.weighted / t_sums.weight; // mm/c, a Bunch6d's mean time

    bool mirror_on = false;
    if constexpr (in_time)
        mirror_on = !std::isnan(mirror.origin[0]);
    const Rotation R = mirror.rotation;
    // Every accepted particle with the same velocity: it is boosted once and
    // every current is that velocity times the charge. (With a mirror, the
    // images may need the velocities one by one.)
    const bool alike = all.alike && !mirror_on;

    // Each accepted particle in one slice of vz, the slices of equal width
    // from vmin to vmax; only the slices that hold a particle are visited:
    // with more slices than particles most are empty, and a pass over the
    // bunch for each would take as many passes as there are slices.
    const size_t slices = vmin == vmax ? 1 : velocity_slice_count;
    held_.assign(1, 0);
    if (slices > 1) {
        slice_.resize(N);
        HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) { // k NaN for a NaN velocity
                const double k = std::floor((velocity_[i][2] - vmin) / (vmax - vmin) * double(slices));
                slice_[i] = !accepted_[i] || std::isnan(k) ? SIZE_MAX : k < double(slices) ? size_t(k) : slices - 1;
            }
        });
        held_.assign(slice_.begin(), slice_.end());
        std::sort(held_.begin(), held_.end());
        held_.erase(std::unique(held_.begin(), held_.end()), held_.end());
        if (!held_.empty() && held_.back() == SIZE_MAX)
            held_.pop_back();
    }
    const double coasting = bunch.coasting(); // mm
    const size_t threads = HVX::number_of_threads;

    for (const size_t s : held_) {
        // Each slice takes a field solve and passes over the bunch.
        HVX::stop_if_pending();
        auto in_slice = [&](size_t i) { return accepted_[i] && (slices == 1 || slice_[i] == s); };

        auto slice_sums = [&](Sums &a, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                if (in_slice(i))
                    add_slice(a, i);
        };
        const Sums slice = slices == 1 ? all : merge(HVX::block_accumulate<Sums>(N, slice_sums));
        if (!slice.populated)
            continue;
        StaticVector<3> beta;
        double gamma = 1.0;
        if (slice.N != 0.0) {
            beta = slice.NV / slice.N;
            gamma = 1.0 / std::sqrt(1.0 - dot(beta, beta));
        }

        // With a mirror everything below is in the mirror's axes. The boost
        // also finds the mesh's box and whether the particles that may
        // deposit all move alike in the slice frame: then the three currents
        // are the charge times that velocity, and so are their potentials.
        if (mirror_on)
            beta = beta / R;
        struct Box {
            StaticVector<3> lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
            bool any = false, uniform = true;
            StaticVector<3> u; // c, the common velocity
        };
        std::vector<Box> boxes(std::min(N, threads));
        const Frame m = mirror;
        boost_entries(
            N, beta, coasting, [&](size_t i) { return bool(accepted_[i]); },
            [&](size_t i, StaticVector<3> &r, StaticVector<3> &v) {
                v = alike ? all.v : velocity_[i];
                if constexpr (in_time) {
                    r = position_[i];
                    if (mirror_on)
                        to_mirror_frame(m, r, v);
                } else
                    r = at_time(position_[i][0], position_[i][1], position_[i][2], v, tc);
            },
            [&](size_t chunk, size_t i) {
                Box &b = boxes[chunk];
                const StaticVector<3> &r = boosted_positions[i];
                for (int a = 0; a < 3; ++a) {
                    b.lo[a] = std::min(b.lo[a], r[a]);
                    b.hi[a] = std::max(b.hi[a], r[a]);
                }
                if (alike || !in_slice(i) || Q_[i] == 0.0 || N_[i] == 0.0)
                    return;
                const StaticVector<3> &v = boosted_velocities[i];
                if (!b.any)
                    b.any = true, b.u = v;
                else if (!(v == b.u))
                    b.uniform = false;
            },
            !alike);
        StaticVector<3> lo_box(HUGE_VAL, HUGE_VAL, HUGE_VAL), hi_box(-HUGE_VAL, -HUGE_VAL, -HUGE_VAL), u;
        bool uniform = true, any = false;
        for (const Box &b : boxes) {
            for (int a = 0; a < 3; ++a) {
                lo_box[a] = std::min(lo_box[a], b.lo[a]);
                hi_box[a] = std::max(hi_box[a], b.hi[a]);
            }
            if (!b.any)
                continue;
            uniform = uniform && b.uniform && (!any || b.u == u);
            if (!any)
                any = true, u = b.u;
        }
        if (alike) // the boost of every velocity, as boost_entries would give it
            u = dot(beta, beta) < 1.0 ? HVX::relativistic_velocity_addition(-beta, all.v)
                                      : StaticVector<3>(NAN, NAN, NAN);
        if (lo_box == hi_box)
            return; // the particles coincide in every frame

        // Images behind the plane z = 0 while the bunch is within five
        // bunch lengths of it.
        const bool images = mirror_on && lo_box[2] <= 5.0 * (hi_box[2] - lo_box[2]);
        const double z_top = hi_box[2];
        if (images) {
            lo_box[2] = -z_top;
            uniform = false; // the images move the other way along z
        }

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
        // A bunch flat along an axis (a sheet, a line) sits in the middle of
        // its widened mesh there, not on the edge node: there the spline's
        // one-sided slope would push every particle the same way with the
        // field of its own cell, the thinner the cell the harder. The images'
        // axis keeps its box, which the images are deposited against.
        StaticVector<3> lo_mesh = origin;
        if (images)
            lo_mesh[2] = lo_box[2];
        x0 = origin[0], y0 = origin[1], z0 = origin[2];
        hx = L[0] / double(Nx - 1), hy = L[1] / double(Ny - 1), hz = L[2] / double(Nz - 1);

        prepare_kernel(hx, hy, hz, gamma * coasting);

        // The deposit: blocks of particles of a size that depends on the
        // bunch and the mesh alone, each on its own copy of the mesh, the
        // copies added in block order; so the mesh has the same bits at any
        // thread count.
        const size_t components = uniform ? 1 : 4;
        const size_t values = components * Nx * Ny * Nz;
        const size_t blocks = deposit_blocks(N, values);
        const size_t per_block = (N + blocks - 1) / blocks;
        copies_.resize(blocks * values);
        const pic_transfer::Deposit deposit{accepted_.data(), slices == 1 ? nullptr : slice_.data(), s, Q_.data(), N_.data(),
                          boosted_positions.data(), boosted_velocities.data(), F.row(0),
                          N > 1 ? size_t(F.row(1) - F.row(0)) : 3, {Nx, Ny, Nz}, lo_mesh, L, scale, images, z_top};
        HVX::parallel_for(blocks, [&](size_t, size_t first, size_t last) {
            for (size_t b = first; b < last; ++b) {
                double *mesh = copies_.data() + b * values;
                std::fill_n(mesh, values, 0.0);
                if (uniform)
                    pic_transfer::deposit_charge(deposit, b * per_block, std::min(N, (b + 1) * per_block), mesh);
                else
                    pic_transfer::deposit_currents(deposit, b * per_block, std::min(N, (b + 1) * per_block), mesh);
            }
        });
        // Added up in block order, line by line, into the padded lines of
        // each component's block.
        HVX::parallel_for(Nx, [&](size_t, size_t first, size_t last) {
            const size_t line = Nz * components;
            for (size_t i = first; i < last; ++i)
                for (size_t j = 0; j < Ny; ++j) {
                    double *sum = copies_.data() + (i * Ny + j) * line; // block 0 takes the sums
                    for (size_t b = 1; b < blocks; ++b) {
                        const double *q = sum + b * values;
                        for (size_t k = 0; k < line; ++k)
                            sum[k] += q[k];
                    }
                    for (size_t m = 0; m < components; ++m) {
                        double *out = sources.data() + m * Nx * Ny * 2 * Nz + (i * Ny + j) * 2 * Nz;
                        for (size_t k = 0; k < Nz; ++k)
                            out[k] = sum[k * components + m];
                        std::fill_n(out + Nz, Nz, 0.0);
                    }
                }
        });
        solve(components);

        const pic_transfer::Gather job{accepted_.data(), boosted_positions.data(), velocity_.data(), Q_.data(),
                         mirror_on ? &R : nullptr, F.row(0), N > 1 ? size_t(F.row(1) - F.row(0)) : 3,
                         &potential_mesh.data()[0][0], phi_mesh.data(), {Nx, Ny, Nz}, lo_mesh, L, scale, beta, u, gamma,
                         uniform};
        if (components * Nx * Ny * Nz * sizeof(double) > sorted_gather_bytes)
            gather_plane_by_plane(job, lo_mesh, L, scale);
        else
            HVX::parallel_for(N, [&](size_t, size_t first, size_t last) { pic_transfer::gather_forces(job, first, last); });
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
