#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>

#include "beam/beamT.hpp"
#include "bunch_test_support.hpp"
#include "collective_effects/beam_loading_sw.hpp"
#include "elements/rf/rf_field.hpp"
#include "stop_test_support.hpp"

namespace {

// A pure standing wave Ez = E0 cos(k z) e^{i omega (t - t0)} on axis.
class CosWave : public RF_Element<CosWave> {
public:
    static constexpr const char *class_name = "CosWave";
    double E0 = 1e7; // V/m
    CosWave() { set_frequency(3e9); set_t0(0.0); }
    ComplexFieldPair get_field_complex(double, double, double z, double t) const override {
        ComplexFieldPair F;
        const double a = std::cos(omega * z) * E0, psi = omega * (t - get_t0()) + phi;
        F.first[2] = Complex(a * std::cos(psi), a * std::sin(psi));
        return F;
    }
};

Bunch6dT particles_at(std::initializer_list<double> Z, double t) {
    Bunch6dT b(Z.size());
    size_t i = 0;
    for (double z : Z) {
        ParticleT &p = b.get_particles()[i++];
        p.mass = 938.272, p.Q = 1.0, p.N = 1e7, p.Pz = 1e6, p.Z = z;
    }
    b.t = t;
    return b;
}

const BeamLoadingSW &effect() {
    static CosWave field;
    static const BeamLoadingSW sw(field, 1e4, 5e3, 1.0, 938.272, 1.0, 2.0);
    return sw;
}

// Without beam a cell relaxes toward its unloaded amplitude as (1 - h)^n.
void no_beam_relaxes_with_the_fill_time() {
    BeamLoadingSW sw = effect();
    const double dt = 50.0, h = dt / sw.tfill;
    MatrixNd F;
    for (int n = 1; n <= 40; ++n) {
        sw.compute_force(F, particles_at({10.0}, 0.0), dt, ParticleSelector());
        for (size_t c = 0; c < sw.n_cells; ++c)
            EXPECT_NEAR(sw.E_loaded.elem(c), sw.E_unloaded.elem(c) * (1.0 - std::pow(1.0 - h, n)),
                        1e-12 * sw.E_unloaded.elem(c));
    }
    EXPECT_EQ(F.size1(), 1u);
    EXPECT_EQ(F.row(0)[2], 0.0);
}

// A constant current settles where the drain balances the refill:
// V = V0 - Q_L R_Q TT |I| 1e-6, TT the table value the last update read.
void constant_current_settles_at_the_loaded_amplitude() {
    CosWave field;
    BeamLoadingSW sw = effect();
    sw.owner = &field;
    const double dt = 2000.0; // 25 fill times over the loop
    MatrixNd F;
    Bunch6dT b = particles_at({5.0, 5.0}, 0.0);
    for (int n = 0; n < 4000; ++n)
        sw.compute_force(F, b, dt, ParticleSelector());
    const double I = sw.I_cell[0], beta = sw.I_beta_cell[0] / I, tbar = sw.I_t_cell[0] / I;
    const double V0 = sw.E_unloaded.elem(0), V = sw.E_loaded.elem(0);
    const double r = std::remainder(tbar, 1.0 / sw.inv_lambda);
    const double TT = sw.TT1(20.0 * beta, (r + 15.0 - sw.phi0) / 30.0 * 20.0, 20.0 * std::min(1.0 - V / V0, 0.8) / 0.8);
    ASSERT_GT(TT, 0.0);
    EXPECT_NEAR(V, V0 - sw.Q_L * sw.R_Q * TT * std::fabs(I) * 1e-6, 1e-3 * V0);
    EXPECT_LT(V, V0);
}

// Right after the reset the cells hold (1 - e) V0: element and effect
// together act with (1 - e) of the map, the effect alone with -e of it.
// A train of one bunch is the bunch form.
void first_kick_removes_the_unfilled_part() {
    CosWave field;
    BeamLoadingSW sw = effect(), one = effect();
    sw.owner = one.owner = &field;
    const double e = std::exp(-2.0);
    Bunch6dT b = particles_at({5.0, 30.0}, 3.0);
    MatrixNd F;
    sw.compute_force(F, b, 1.0, ParticleSelector());
    for (size_t i = 0; i < 2; ++i) {
        const double Ez = field.get_field(0.0, 0.0, b.get_particles()[i].Z, 3.0).first[2];
        EXPECT_NEAR(F.row(i)[2], -e * Ez / 1e6, 1e-12 * std::fabs(Ez / 1e6));
        EXPECT_EQ(F.row(i)[0], 0.0);
    }
    BeamT beam;
    beam.get_bunches().push_back(b);
    std::valarray<MatrixNd> forces;
    one.compute_force(forces, beam, 1.0, ParticleSelector());
    ASSERT_EQ(forces.size(), 1u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(forces[0].row(i)[2], F.row(i)[2]);
    EXPECT_EQ(one.E_loaded.elem(0), sw.E_loaded.elem(0));
}

void time_form_without_an_rf_owner_fails() {
    BeamLoadingSW sw = effect();
    MatrixNd F;
    EXPECT_THROW(sw.compute_force(F, particles_at({1.0, 2.0}, 0.0), 1.0, ParticleSelector()), std::runtime_error);
}

// An accelerating Ez that counts its evaluations made while t0 is unset,
// each of which writes the reference-time warning.
class CountingField : public RF_Element<CountingField> {
public:
    static constexpr const char *class_name = "CountingField";
    std::atomic<size_t> *unset_evaluations;
    explicit CountingField(std::atomic<size_t> *counter) : unset_evaluations(counter) { set_frequency(3e9); }
    ComplexFieldPair get_field_complex(double, double, double, double) const override {
        if (t0_is_unset())
            ++*unset_evaluations;
        warn_if_t0_unset();
        ComplexFieldPair F;
        F.first[2] = Complex(1e8, 0.0);
        return F;
    }
};

} // namespace

// The table's many evaluations read an unset t0 as the 0 it stands for; the
// warning comes from one evaluation of the call, and t0 stays unset.
TEST(BeamLoadingSW, UnsetReferenceTimeWarnsOncePerCallAndGivesTheTableOfTZero) {
    std::atomic<size_t> unset{0};
    CountingField field(&unset);
    const std::string err = stderr_of([&] { BeamLoadingSW(field, 1e4, 5e3, 1.0, 0.511, 1.0, 2.0); });
    EXPECT_EQ(unset.load(), 1u);
    EXPECT_EQ(count_of(err, "the reference time 't0' is not set in CountingField()"), 1u);
    EXPECT_TRUE(field.t0_is_unset());
    const BeamLoadingSW unset_table(field, 1e4, 5e3, 1.0, 0.511, 1.0, 2.0);
    field.set_t0(0.0);
    const BeamLoadingSW zero_table(field, 1e4, 5e3, 1.0, 0.511, 1.0, 2.0);
    EXPECT_EQ(unset.load(), 2u);
    for (size_t i = 0; i < 21; ++i)
        for (size_t j = 0; j < 21; ++j)
            for (size_t k = 0; k < 21; ++k)
                ASSERT_EQ(unset_table.TT1.elem(i, j, k), zero_table.TT1.elem(i, j, k));
    EXPECT_EQ(unset_table.E_unloaded.elem(0), zero_table.E_unloaded.elem(0));
    EXPECT_GT(zero_table.E_unloaded.elem(0), 0.0);
}

// At beta = 1 the reference particle is not slowed: TT(t) = pi/4 cos(omega t)
// for a half-wave cell of cos(k z), largest at t = 0 (the middle node).
TEST(BeamLoadingSW, BestTransitTimeOfACosineWaveIsPiOverFour) {
    const BeamLoadingSW &sw = effect();
    // one full cell (an integral count)
    const double best = sw.TT1.elem(20, 10, 0);
    for (size_t j = 0; j < 21; ++j)
        EXPECT_LE(sw.TT1.elem(20, j, 0), best + 1e-12);
    // over [0, pi]: (pi/2) cos(a) / 2
    EXPECT_NEAR(best, M_PI / 4.0, 5e-3);
    EXPECT_NEAR(sw.get_Lcell(), 2.99792458e8 / 3e9 / 2.0, 1e-12);
    EXPECT_NEAR(sw.get_tfill(), 2.0 * 1e4 / sw.omega, 1e-9);
    EXPECT_NEAR(sw.get_tinj(), 2.0 * sw.get_tfill(), 1e-6);
    no_beam_relaxes_with_the_fill_time();
    constant_current_settles_at_the_loaded_amplitude();
    time_form_without_an_rf_owner_fails();
    first_kick_removes_the_unfilled_part();
}

// Ctrl-C while the tables are walked: no object, and the field's reference
// time unset again as the walks found it.
TEST(BeamLoadingSW, AStopRequestMakesNoObjectAndRestoresTheReferenceTime) {
    CosWave field;
    field.unset_t0();
    StoppingHost host;
    stderr_of([&] { EXPECT_THROW(BeamLoadingSW(field, 1e4, 5e3, 2.0, 938.272, 1.0, 2.0), HVX::Interrupted); });
    EXPECT_TRUE(field.t0_is_unset());
}
