#include "elements/magnets/multipole.hpp"

#include <algorithm>
#include <cmath>

#include "elements/magnets/multipole_series.hpp"
#include "elements/magnets/thin_kick.hpp"
#include "elements/magnets/thin_or_integrated.hpp"

namespace {
constexpr double TM_TO_MEV = 299.792458; // MeV/c per T m, unit charge

bool has_nan(const std::complex<double> &c) { return std::isnan(c.real()) || std::isnan(c.imag()); }

// Entrance aperture test, then the kick of the integrated field; a part
// (to - from) / N of it per call.
inline void thin_multipole(const Multipole &m, Particle &p, int from, int to, int N) {
    if (!m.is_point_inside_aperture(p.x, p.y)) {
        p.S_lost = 0.0;
        return;
    }
    const std::complex<double> sum =
        multipole_series(m.BnL.data(), m.BnL.size(), std::complex<double>(p.x, p.y) / 1000.0); // T m
    thin_field_kick(p, p.Q * 0.299792458 * (to - from) / N, sum.real(), sum.imag());
}
} // namespace

Multipole::Multipole(double L, const Coefficients &Bn) : GenericField(L) {
    nsteps = 10;
    set_Bn(Bn);
}

Multipole::Multipole(double L, double P_over_Q, const Coefficients &K) : GenericField(L) {
    nsteps = 10;
    set_KnL(P_over_Q, K);
}

void Multipole::set_Bn(const Coefficients &Bn) {
    BnL.resize(Bn.size());
    for (size_t n = 0; n < Bn.size(); ++n)
        BnL[n] = length * Bn[n];
}

Multipole::Coefficients Multipole::get_Bn() const {
    Coefficients Bn(BnL.size());
    for (size_t n = 0; n < Bn.size(); ++n)
        Bn[n] = BnL[n] / length;
    return Bn;
}

void Multipole::set_strengths(const Coefficients &S) {
    BnL.resize(S.size());
    for (size_t n = 0; n < S.size(); ++n)
        BnL[n] = std::conj(S[n]) / TM_TO_MEV;
}

Multipole::Coefficients Multipole::get_strengths() const {
    Coefficients S(BnL.size());
    for (size_t n = 0; n < S.size(); ++n)
        S[n] = TM_TO_MEV * std::conj(BnL[n]);
    return S;
}

void Multipole::set_KnL(double P_over_Q, const Coefficients &K) {
    KnL = K;
    BnL.resize(K.size());
    for (size_t n = 0; n < K.size(); ++n)
        BnL[n] = std::conj(K[n]) * P_over_Q / TM_TO_MEV;
}

Multipole::Coefficients Multipole::get_KnL(double P_over_Q) const {
    bool all_zero = true, any_nan = false;
    for (const auto &c : BnL) {
        all_zero = all_zero && c.real() == 0.0 && c.imag() == 0.0;
        any_nan = any_nan || has_nan(c);
    }
    if (all_zero)
        return BnL;
    if (std::isnan(P_over_Q) && any_nan)
        return KnL;
    KnL.resize(BnL.size());
    for (size_t n = 0; n < BnL.size(); ++n)
        KnL[n] = TM_TO_MEV * std::conj(BnL[n]) / P_over_Q;
    return KnL;
}

bool Multipole::needs_autophase() const {
    for (const auto &c : BnL)
        if (has_nan(c))
            return true;
    return false;
}

FieldPair Multipole::get_field(double x, double y, double z, double) const {
    if (z < 0.0 || z > 1000.0 * length)
        return {StaticVector<3>(), StaticVector<3>()};
    const std::complex<double> sum = multipole_series(BnL.data(), BnL.size(), std::complex<double>(x, y) / 1000.0);
    return {static_Efield, StaticVector<3>(sum.imag() / length + static_Bfield[0],
                                           sum.real() / length + static_Bfield[1], static_Bfield[2])};
}

void Multipole::track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const {
    track_thin_or_integrated(*this, &p, &p + 1, step_from, step_to, nsteps_total, thread, thin_multipole);
}

bool Multipole::is_field_free() const {
    const StaticVector<3> zero;
    return static_Efield == zero && static_Bfield == zero &&
           std::all_of(BnL.begin(), BnL.end(), [](std::complex<double> c) { return c == 0.0; });
}

// A thick one without a field (a corrector at rest) moves its particles as
// a drift does, in closed form: integrating nothing costs tens of times more.
void Multipole::track0_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread) const {
    if (length != 0.0 && is_field_free())
        drift_chunk(first, last, from, to, N, thread);
    else
        track_thin_or_integrated(*this, first, last, from, to, N, thread, thin_multipole);
}

void Multipole::track0_steady_chunk(Particle *first, Particle *last, int from, int to, int N, size_t thread,
                                    const SteadyKinematics &steady) const {
    if (length != 0.0 && is_field_free())
        drift_chunk(first, last, from, to, N, thread, &steady);
    else
        track_thin_or_integrated(*this, first, last, from, to, N, thread, thin_multipole);
}
