#include "elements/magnets/undulator.hpp"

#include <cmath>

#include "numerics/tpsa.hpp"

namespace {
using Series = TPSA<3, 1>; // value and d/dX, d/dY, d/dZ
}

double Undulator::checked_length(double lambda_u, double K, double N, double kx2) {
    lambda_u_domain.check(class_name, lambda_u);
    K_domain.check(class_name, K);
    N_domain.check(class_name, N);
    if (N > max_periods)
        HVX::refuse_parameter(class_name, N_domain.parameter, N, N_domain.unit, N_domain.condition);
    kx2_domain.check(class_name, kx2);
    // The element's length, in mm as tracking takes it; N is bounded above,
    // so only a period out of all measure overflows it.
    if (!std::isfinite(1000.0 * (lambda_u * N)))
        HVX::refuse_parameter(class_name, lambda_u_domain.parameter, lambda_u, lambda_u_domain.unit,
                              "small enough to keep the length lambda_u N finite");
    return lambda_u * N;
}

Undulator::Undulator(double lambda_u, double K, double N, double kx2)
    : GenericField(checked_length(lambda_u, K, N, kx2)) {
    kx = std::sqrt(std::complex<double>(kx2, 0.0));
    ku = 6.283185307179586 / lambda_u;
    ky = std::sqrt(std::complex<double>(ku * ku - kx2, 0.0));
    B0 = ku * K / 586.6792055068462; // K ku m_e c / e
    nsteps = size_t(10.0 * N);
    own_nsteps = std::max<size_t>(nsteps, 1);
}

FieldPair Undulator::get_field(double x, double y, double z, double) const {
    if (z < 0.0 || z > 1000.0 * length)
        return {static_Efield, static_Bfield};
    const Series X(x / 1000.0, 0ul), Y(y / 1000.0, 1ul), Z(z / 1000.0, 2ul); // m
    const Series cz = cos(ku * Z);
    const Series cx = kx.imag() == 0.0 ? cosh(kx.real() * X) : cos(kx.imag() * X);
    Series sy;
    if (ky.imag() != 0.0)
        sy = sin(ky.imag() * Y) / ky.imag();
    else if (ky.real() != 0.0)
        sy = sinh(ky.real() * Y) / ky.real();
    else
        sy = Y; // the limit ky -> 0
    const Series Phi = (-B0) * (cz * cx * sy); // T m
    StaticVector<3> B = static_Bfield;
    for (int i = 0; i < 3; ++i)
        B[i] -= Phi[i + 1];
    return {static_Efield, B};
}
