#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_PIC_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_PIC_HPP

#include <cmath>
#include <cstddef>
#include <fftw3.h>
#include <vector>

#include "collective_effects/greens_function.hpp"
#include "collective_effects/space_charge.hpp"
#include "collective_effects/space_charge_pic_transfer.hpp"
#include "core/parameter_checks.hpp"
#include "numerics/fftw_types.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/rotation.hpp"
#include "numerics/tmesh3d.hpp"

// The Python name of each instance, which its refusals give.
template <class GF> inline constexpr const char *pic_class_name = "SpaceCharge_PIC";
template <>
inline constexpr const char *pic_class_name<GreensFunction::IntegratedCoulomb> = "SpaceCharge_PIC_FreeSpace";
template <>
inline constexpr const char *pic_class_name<GreensFunction::IntegratedCoulomb_LongCylinder> =
    "SpaceCharge_PIC_LongCylinder_T";
template <>
inline constexpr const char *pic_class_name<GreensFunction::IntegratedCoulomb_HorizontalPlates> =
    "SpaceCharge_PIC_HorizontalPlates_T";

// Particle-in-cell engine: charge and current deposited on a mesh in the rest
// frame of each velocity slice, convolved with the Green's function through
// FFTs on a mesh doubled along every axis, fields differentiated back at the
// particles. The engine is working storage for one computation at a time.
template <class GF> class SpaceCharge_PIC : public SpaceCharge {
public:
    using RealMesh = TMesh3d<double, fftwAllocator<double>>;
    using ComplexMesh = TMesh3d<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;

    explicit SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
    // A copy takes the mesh size only; assignment keeps the target's settings.
    SpaceCharge_PIC(const SpaceCharge_PIC &other);
    SpaceCharge_PIC &operator=(const SpaceCharge_PIC &other);
    ~SpaceCharge_PIC() override;

    // Node counts (0 means 16); false when FFTW made no plans.
    bool init_pic(size_t Nx, size_t Ny, size_t Nz);

    static constexpr const char *class_name = pic_class_name<GF>;
    // A NaN width would give NaN charges on the whole mesh; a negative one acts
    // as its absolute value (only its square enters the kernel).
    static constexpr HVX::Domain smooth_domain{"smoothing width", "mesh cells", HVX::Range::finite};
    // The mirror's place and turn, as given (m, rad); an x of NaN means no
    // mirror, any other number outside them would put the plane nowhere.
    static constexpr HVX::Domain mirror_x_domain{"mirror x", "m", HVX::Range::finite, "finite, or NaN: no mirror"};
    static constexpr HVX::Domain mirror_y_domain{"mirror y", "m", HVX::Range::finite};
    static constexpr HVX::Domain mirror_z_domain{"mirror z", "m", HVX::Range::finite};
    static constexpr HVX::Domain mirror_a_domain{"mirror angle a", "rad", HVX::Range::finite};
    static constexpr HVX::Domain mirror_b_domain{"mirror angle b", "rad", HVX::Range::finite};
    static constexpr HVX::Domain mirror_c_domain{"mirror angle c", "rad", HVX::Range::finite};

    // 0 stores 1. Slices beyond 2^53 would share edges: a double counts no
    // further exactly. `owner` is the class the user called.
    static constexpr size_t max_velocity_slices = size_t(1) << 53;
    void set_velocity_slices(size_t n, const char *owner = class_name) {
        if (n > max_velocity_slices)
            HVX::refuse_parameter(owner, "velocity slice count", double(n), "", "at most 2^53 (9007199254740992)");
        velocity_slice_count = n ? n : 1;
    }
    size_t get_velocity_slices() const { return velocity_slice_count; }
    // Mesh cells, 0 off. Refusals (std::invalid_argument) name `owner`.
    void set_smooth(double width, const char *owner = class_name);
    double get_smooth() const { return smoothing_width; }

    // Conducting plane z = 0 of the mirror frame, for bunches in time
    // coordinates. Positions in m, angles in rad; an x of NaN switches it off.
    // Values outside their domains are refused before the mirror changes.
    void set_mirror(double z, const char *owner = class_name);
    void set_mirror(double x, double y, double z, const char *owner = class_name);
    void set_mirror(double x, double y, double z, double a, double b, double c, const char *owner = class_name);
    // One value (z in m) or at least seven (x, y, z in mm, quaternion w, x, y,
    // z); any other count leaves the mirror unchanged. An x of NaN switches it
    // off; otherwise the position must be finite and the quaternion finite
    // and other than 0.
    void set_mirror(const MatrixNd &M, const char *owner = class_name);
    MatrixNd get_mirror() const; // 1 x 7: x, y, z mm, then w, x, y, z

    void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) override;
    void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) override;
    using SpaceCharge::compute_force;

    template <class Bunch> void compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector);

    // Boost into the frame moving with beta (units of c, mirror axes) after
    // turning the bunch into the mirror frame.
    void change_reference_frame_cathode(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                        const ParticleSelector &selector);

    size_t Nx = 0, Ny = 0, Nz = 0;
    // Potential meshes larger than this (bytes) are read plane by plane: the
    // gather visits the particles by the x plane of their cell, since such a
    // mesh no longer stays in a core's cache. Measured on one thread with 1e6
    // particles: a 64^3 four-component mesh (8 MB) gathers 15 to 30 % faster
    // so, copying out included; a 32^3 one (1 MB) gains less than the copy.
    size_t sorted_gather_bytes = size_t(2) << 20;
    // Threads of the FFT plans: waking threads costs more than the
    // transforms of a small mesh gain from them.
    size_t fft_threads = 1;
    // Deposits of phi, Ax, Ay, Az one after the other, each Nx x Ny lines of
    // 2 Nz values whose upper half is the zero padding along z; the potential
    // of a component comes back into its own block.
    RealMesh sources;
    // Spectra on the doubled mesh (last axis halved): one per component
    // when the plans are single-threaded, else one for all in turn.
    ComplexMesh spectrum;
    // The Green's function at the (Nx + 1) x (Ny + 1) x (Nz + 1) separations
    // that the doubled mesh mirrors, and the real spectra of the kernel
    // (times the smoothing and FFTW's 1 / (8 Nx Ny Nz)) and of the smoothing
    // alone on the same octant of wave numbers.
    RealMesh green_octant, kernel_spectrum, smoothing_spectrum;
    TMesh3d_CINT<StaticVector<4>> potential_mesh; // phi, Ax, Ay, Az: e/mm, slice frame
    TMesh3d_CINT<double> phi_mesh;                // e/mm: phi alone, when the currents follow from it
    double x0 = 0.0, y0 = 0.0, z0 = 0.0;          // mm, origin of the last slice's mesh
    double hx = 0.0, hy = 0.0, hz = 0.0;          // mm, its cell sizes
    GF green_function{};
    Frame mirror{StaticVector<3>(NAN, NAN, NAN), Rotation()}; // origin mm; off while x is NaN
    double smoothing_width = 0.0;                               // mesh cells
    size_t velocity_slice_count = 1;

    // The kernel spectrum for cells of hx x hy x hz mm and a period L (mm, 0
    // none) along z; kept while these and the kernel stay the same.
    void prepare_kernel(double hx, double hy, double hz, double L);
    // Convolves blocks 0 .. components - 1 of sources with the kernel and
    // sets potential_mesh from the four, or phi_mesh from one; the blocks'
    // zero padding must be in place.
    void solve(size_t components);

private:
    // The origin (mm) of a mirror at x, y, z m, checked unless x is NaN (none).
    StaticVector<3> mirror_origin(double x, double y, double z, const char *owner) const;
    void destroy_plans();
    // Block c of sources through the transforms on spectrum storage z, the
    // mesh sweeps on `threads` threads; the potential comes back into the block.
    void convolve(size_t c, fftwComplex<double> *z, size_t threads);
    // Threads for the loops over the mesh outside FFTW, by the same rule.
    size_t mesh_threads() const { return Nx * Ny * Nz >= (size_t(1) << 18) ? HVX::number_of_threads : 1; }
    // Lab position (mm) and velocity (c) into the axes of the mirror m.
    static void to_mirror_frame(const Frame &m, StaticVector<3> &r, StaticVector<3> &v) {
        r = r / m;
        v = v / m.rotation;
    }
    bool has_plans() const { return kernel_plan != nullptr; }

    // One component through the pruned transforms: only the lines that
    // carry charge go forward along z and y, only those whose potential is
    // read come back.
    fftw_plan kernel_plan = nullptr, forward_z = nullptr, forward_y = nullptr, forward_x = nullptr,
              inverse_x = nullptr, inverse_y = nullptr, inverse_z = nullptr;
    // What the kernel spectrum was made for; NaN cell sizes: nothing yet.
    struct KernelKey {
        double hx = NAN, hy = NAN, hz = NAN, L = NAN; // mm
        GF green_function{};
        double smoothing_width = 0.0; // mesh cells
    } kernel_key_;

    // Per-call scratch kept between calls so that a bunch of one size
    // allocates nothing.
    std::vector<char> accepted_;
    std::vector<double> Q_;                 // e per real particle
    std::vector<double> N_;                 // real particles represented
    std::vector<StaticVector<3>> velocity_; // c, laboratory
    std::vector<size_t> slice_;             // velocity slice of each accepted particle, SIZE_MAX none
    std::vector<size_t> held_;              // the slices that hold a particle, in order
    std::vector<StaticVector<3>> position_; // laboratory: x, y mm and c t mm/c (Bunch6d); X, Y, Z mm (Bunch6dT)
    std::vector<double> copies_;            // e: each deposit block's own mesh, components interleaved per node
    std::vector<pic_transfer::GatherEntry> gather_entries_; // the particles the gather reaches, by x plane
    std::vector<size_t> plane_slots_;                       // per part of the bunch and x plane: count, then next entry

    // The gather of one slice through gather_entries_.
    void gather_plane_by_plane(const pic_transfer::Gather &job, const StaticVector<3> &lo, const StaticVector<3> &L,
                               const StaticVector<3> &scale);
};

using SpaceCharge_PIC_FreeSpace = SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;

extern template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
extern template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>;
extern template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>;

// Engine inside a grounded cylinder around the z axis; radius set in m.
class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder> {
public:
    static constexpr const char *class_name = "SpaceCharge_PIC_LongCylinder";
    // A radius of 0, below 0 or NaN gives NaN potentials (or none at all); an
    // infinite one is no wall: free space.
    static constexpr HVX::Domain radius_domain{"radius R", "m", HVX::Range::positive,
                                               "a number above 0 (infinite: no wall)"};

    explicit SpaceCharge_PIC_LongCylinder(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double R = 1.0)
        : SpaceCharge_PIC((radius_domain.check(class_name, R), Nx), Ny, Nz) {
        green_function.R = 1000.0 * R;
    }
    void set_aperture(double R) { green_function.R = 1000.0 * R; } // m
    double get_aperture() const { return green_function.R / 1000.0; }
};

// Engine between grounded plates at y = +-g; half gap set in m.
class SpaceCharge_PIC_HorizontalPlates
    : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates> {
public:
    static constexpr const char *class_name = "SpaceCharge_PIC_HorizontalPlates";
    // Plates on the beam (0), NaN or crossed (below 0) give no sound images;
    // infinitely far apart they are none: free space.
    static constexpr HVX::Domain half_gap_domain{"half gap g", "m", HVX::Range::positive,
                                                 "a number above 0 (infinite: no plates)"};

    explicit SpaceCharge_PIC_HorizontalPlates(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double g = 1.0)
        : SpaceCharge_PIC((half_gap_domain.check(class_name, g), Nx), Ny, Nz) {
        green_function.g = 1000.0 * g;
    }
    void set_half_gap(double g) { // m
        half_gap_domain.check(class_name, g);
        green_function.g = 1000.0 * g;
    }
    double get_half_gap() const { return green_function.g / 1000.0; }
};

#endif
