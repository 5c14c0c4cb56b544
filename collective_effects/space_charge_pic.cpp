#include "collective_effects/space_charge_pic.hpp"
#include "core/hvx.hpp"

template <class GF> SpaceCharge_PIC<GF>::SpaceCharge_PIC(size_t nx, size_t ny, size_t nz) {
    init_pic(nx, ny, nz);
}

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
        return false;
    }
    set_smooth(smoothing_width);
    return true;
}

template <class GF> void SpaceCharge_PIC<GF>::set_smooth(double width) {
    smoothing_width = width;
    const size_t n = smoothing_spectrum.size1() * smoothing_spectrum.size2() * smoothing_spectrum.size3();
    fftwComplex<double> *s = smoothing_spectrum.data();
    for (size_t i = 0; i < n; ++i)
        s[i] = fftwComplex<double>(1.0, 0.0);
}

template <class GF>
void SpaceCharge_PIC<GF>::compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &) {
    F.resize(bunch.size(), 3);
    F.set_all(0.0);
}

template <class GF>
void SpaceCharge_PIC<GF>::compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &) {
    F.resize(bunch.size(), 3);
    F.set_all(0.0);
}

template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
