#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_PIC_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_PIC_HPP

#include <cstddef>
#include <fftw3.h>

#include "collective_effects/greens_function.hpp"
#include "collective_effects/space_charge.hpp"
#include "numerics/fftw_types.hpp"
#include "numerics/tmesh3d.hpp"

// Particle-in-cell engine: charge deposited on a mesh, convolved with the
// Green's function through FFTs on a mesh doubled along every axis.
template <class GF> class SpaceCharge_PIC : public SpaceCharge {
public:
    using RealMesh = TMesh3d<double, fftwAllocator<double>>;
    using ComplexMesh = TMesh3d<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;

    explicit SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
    SpaceCharge_PIC(const SpaceCharge_PIC &other);
    SpaceCharge_PIC &operator=(const SpaceCharge_PIC &other);
    ~SpaceCharge_PIC() override;

    bool init_pic(size_t Nx, size_t Ny, size_t Nz);
    void set_smooth(double width);
    double get_smooth() const { return smoothing_width; }

    // Stand-ins until the particle-in-cell solve lands: zero force rows.
    void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) override;
    void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) override;
    using SpaceCharge::compute_force;

    size_t Nx = 0, Ny = 0, Nz = 0;
    RealMesh charge_mesh, green_mesh;
    ComplexMesh charge_spectrum, green_spectrum, smoothing_spectrum;
    fftw_plan green_plan = nullptr, charge_plan = nullptr, inverse_plan = nullptr;
    GF green_function{};
    double smoothing_width = 0.0;
    size_t velocity_slice_count = 1;

private:
    void destroy_plans();
};

extern template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;

#endif
