"""Sampling functions and the bunch generator's settings record, from Python."""

import os
import re

import numpy as np
import pytest
from scipy import stats

import _Halvex as H
import halvex


def overload_text(name, prototypes):
    return (f"Wrong number or type of arguments for overloaded function '{name}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {p}\n" for p in prototypes))


RANDU = overload_text("randu", ["randu(size_t,size_t)", "randu(size_t)", "randu()"])
QRAND = overload_text("qrand", ["qrand(size_t,size_t,std::string const &)", "qrand(size_t,size_t)",
                                "qrand(size_t)", "qrand()"])
QRANDN = QRAND.replace("qrand", "qrandn")
EXTENDED = "\nAdditional information:\n"


@pytest.fixture
def seeded():
    """The global generator as MT19937 with a known seed (restored to it afterwards)."""
    name = H.rng_get()
    H.rng_set("mt19937")
    H.rng_set_seed(12345)
    yield 12345
    H.rng_set(name)


def mt19937_raw(seed, count):
    """`count` 32-bit outputs of MT19937 seeded by the standard init_genrand(seed)."""
    bits = np.random.RandomState(seed)._bit_generator
    return bits.random_raw(count).astype(np.uint64)


# ------------------------------------------------------------------ randu

def test_randu_is_a_mersenne_twister_seeded_by_one_draw(seeded):
    n, m = 40, 3
    u = H.randu(n, m)
    # the seed is the first output of the global MT19937, taken as 32 bits
    seed = int(mt19937_raw(seeded, 1)[0]) & 0xFFFFFFFF
    raw = mt19937_raw(seed, 2 * n * m)
    expected = (raw[0::2] | (raw[1::2] << np.uint64(32))).astype(np.float64) * 2.0**-64
    np.testing.assert_array_equal(u, expected.reshape(m, n).T)  # filled column by column


def test_randu_draws_once_per_call_and_repeats_after_reseeding(seeded):
    a = H.randu(4, 2)
    assert H.randu(0, 3).shape == (0, 0)   # still one draw
    b = H.randu(4, 2)
    H.rng_set_seed(seeded)
    np.testing.assert_array_equal(H.randu(4, 2), a)
    H.randu(3, 0)
    np.testing.assert_array_equal(H.randu(4, 2), b)


def test_randu_is_uniform(seeded):
    u = H.randu(100000, 2)
    assert u.min() >= 0.0 and u.max() < 1.0
    for column in u.T:
        assert stats.kstest(column, "uniform").pvalue > 1e-3
    assert abs(np.corrcoef(u.T)[0, 1]) < 5 / np.sqrt(len(u))


@pytest.mark.parametrize("function", [H.randu, H.qrand, H.qrandn])
@pytest.mark.parametrize("args, shape", [((), (1, 1)), ((3,), (3, 1)), ((3, 2), (3, 2)),
                                         ((0,), (0, 0)), ((3, 0), (0, 0)), ((True, 2), (1, 2))])
def test_shapes_and_defaults(function, args, shape):
    result = function(*args)
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.shape == shape


# ------------------------------------------------------------------ argument errors

@pytest.mark.parametrize("name, text", [("randu", RANDU), ("qrand", QRAND), ("qrandn", QRANDN)])
@pytest.mark.parametrize("args, kind, message, extended", [
    ((-1,), OverflowError, "in method '{f}', argument 1 of type 'size_t'", False),
    ((2, 2**64), OverflowError, "in method '{f}', argument 2 of type 'size_t'", False),
    ((2.0,), TypeError, "in method '{f}', argument 1 of type 'size_t'", True),
    ((2, "3"), TypeError, "in method '{f}', argument 2 of type 'size_t'", True),
])
def test_size_arguments_are_refused(name, text, args, kind, message, extended):
    with pytest.raises(kind) as error:
        getattr(H, name)(*args)
    expected = message.format(f=name) + (EXTENDED + text if extended else "")
    assert str(error.value) == expected


@pytest.mark.parametrize("name, most, text", [("randu", 2, RANDU), ("qrand", 3, QRAND), ("qrandn", 3, QRANDN)])
def test_too_many_arguments(name, most, text):
    with pytest.raises(TypeError) as error:
        getattr(H, name)(*([1] * (most + 1)))
    assert str(error.value) == f"{name} expected at most {most} arguments, got {most + 1}" + EXTENDED + text


@pytest.mark.parametrize("name, text", [("qrand", QRAND), ("qrandn", QRANDN)])
@pytest.mark.parametrize("value, prefix", [(None, "invalid null reference in method"), (b"halton", "in method"),
                                           (3, "in method")])
def test_sequence_name_must_be_a_str(name, text, value, prefix):
    with pytest.raises(TypeError) as error:
        getattr(H, name)(4, 2, value)
    assert str(error.value) == (f"{prefix} '{name}', argument 3 of type 'std::string const &'" + EXTENDED + text)


def test_a_failed_call_leaves_the_global_generator_alone(seeded):
    with pytest.raises(TypeError):
        H.randu(2.0)
    H.rng_set_seed(seeded)
    a = H.randu(2, 2)
    H.rng_set_seed(seeded)
    with pytest.raises(OverflowError):
        H.randu(2, -2)
    np.testing.assert_array_equal(H.randu(2, 2), a)


# ------------------------------------------------------------------ quasi-random sequences

def radical_inverse(k, base):
    f, r = 1.0, 0.0
    while k:
        f /= base
        r += f * (k % base)
        k //= base
    return r


def test_halton_points_are_radical_inverses():
    q = H.qrand(64, 5)
    expected = [[radical_inverse(i + 1, b) for b in (2, 3, 5, 7, 11)] for i in range(64)]
    np.testing.assert_allclose(q, expected, rtol=0, atol=1e-15)


@pytest.mark.parametrize("name", ["halton", "reversehalton", "niederreiter", "sobol"])
def test_sequences_restart_and_fill_the_unit_cube(name):
    a, b = H.qrand(2000, 3, name), H.qrand(2000, 3, name)
    np.testing.assert_array_equal(a, b)
    assert a.min() >= 0.0 and a.max() < 1.0
    for column in a.T:
        # far more even than random numbers: KS distance well below 1/sqrt(n)
        assert stats.kstest(column, "uniform").statistic < 0.01


def test_unknown_sequence_name_writes_a_message_and_uses_halton(capfd):
    q = H.qrand(4, 2, "Sobol")
    message = ("error: 'Sobol' distribution is unknown, using 'halton' instead. Alternative options are "
               "'reversehalton', 'niederreiter', and 'sobol'.\n")
    assert capfd.readouterr().err == message
    np.testing.assert_array_equal(q, H.qrand(4, 2, "halton"))
    np.testing.assert_array_equal(H.qrandn(4, 2, "Halton "), H.qrandn(4, 2))
    assert "'Halton ' distribution is unknown" in capfd.readouterr().err


@pytest.mark.parametrize("name, largest", [("halton", 1229), ("reversehalton", 1229), ("niederreiter", 12),
                                           ("sobol", 40)])
def test_too_many_dimensions_give_an_empty_result(capfd, name, largest):
    assert H.qrand(2, largest, name).shape == (2, largest)
    # different requests, so that the duplicate-line filter passes both messages
    for function, dimensions in ((H.qrand, largest + 1), (H.qrandn, largest + 2)):
        capfd.readouterr()
        assert function(2, dimensions, name).shape == (0, 0)
        assert f"has at most {largest} dimensions, {dimensions} requested" in capfd.readouterr().err


def test_qrandn_follows_a_unit_normal_cut_at_five():
    q = H.qrandn(20000, 3, "sobol")
    assert np.abs(q).max() <= 5.0
    truncated = stats.truncnorm(-5, 5)
    for column in q.T:
        assert abs(column.mean()) < 2e-3
        assert abs(column.std() / truncated.std() - 1) < 3e-3
        assert stats.kstest(column, truncated.cdf).statistic < 5e-3
    np.testing.assert_array_equal(H.qrandn(5, 2, "sobol"), H.qrandn(5, 2, "sobol"))


# ------------------------------------------------------------------ the settings record

STRINGS = {"species": "electron", "rand_generator": "halton", "dist_z": "gaussian", "dist_pz": "gaussian",
           "dist_x": "gaussian", "dist_y": "gaussian", "dist_px": "gaussian", "dist_py": "gaussian"}
BOOLS = {"noise_reduc": True, "cathode": False}
NON_ZERO = {"shape_z": 2.0, "shape_t": 2.0, "shape_x": 2.0, "shape_y": 2.0, "c_sig_z": 4.0, "c_sig_t": 4.0,
            "c_sig_ekin": 4.0, "c_sig_x": 4.0, "c_sig_y": 4.0, "c_sig_px": 4.0, "c_sig_py": 4.0}
FIELDS = ["species", "noise_reduc", "rand_generator", "cathode", "q_total", "ref_zpos", "ref_clock", "ref_ekin",
          "dist_z", "sig_z", "shape_z", "c_sig_z", "lz", "rz", "sig_t", "shape_t", "c_sig_t", "lt", "rt",
          "dist_pz", "sig_ekin", "c_sig_ekin", "le", "re", "emit_z", "emit_t", "cor_ekin", "e_photon", "phi_eff",
          "dist_x", "sig_x", "shape_x", "c_sig_x", "lx", "rx", "x_off", "disp_x", "dist_y", "sig_y", "shape_y",
          "c_sig_y", "ly", "ry", "y_off", "disp_y", "dist_px", "nemit_x", "sig_px", "c_sig_px", "lpx", "rpx",
          "cor_px", "dist_py", "nemit_y", "sig_py", "c_sig_py", "lpy", "rpy", "cor_py", "charge", "mass", "p_ref",
          "nmacro"]


def test_record_defaults():
    g = halvex.Bunch6dT_Generator()
    assert len(FIELDS) == 63
    for field in FIELDS:
        value = getattr(g, field)
        expected = STRINGS.get(field, BOOLS.get(field, NON_ZERO.get(field, 0.0)))
        assert value == expected and type(value) is type(expected), field


def test_accessors_stand_in_field_order():
    names = [n[len("Bunch6dT_Generator_"):-4] for n in vars(H) if n.startswith("Bunch6dT_Generator_")
             and n.endswith("_set")]
    assert sorted(names) == sorted(FIELDS)


@pytest.mark.parametrize("field, value, stored", [
    ("sig_px", 1.5, 1.5), ("lx", 3, 3.0), ("q_total", -2.0, -2.0), ("charge", 5.0, 5.0),
    ("cathode", True, True), ("noise_reduc", False, False),
    ("dist_x", "RADIAL-UNIFORM", "RADIAL-UNIFORM"), ("species", "électron", "électron"), ("dist_y", "a\0b", "a\0b"),
])
def test_setters_store_the_value_unchanged(field, value, stored):
    g = halvex.Bunch6dT_Generator()
    setattr(g, field, value)
    result = getattr(g, field)
    assert result == stored and type(result) is type(stored)


@pytest.mark.parametrize("field, value, message", [
    ("cathode", 1, "in method 'Bunch6dT_Generator_cathode_set', argument 2 of type 'bool'"),
    ("noise_reduc", None, "in method 'Bunch6dT_Generator_noise_reduc_set', argument 2 of type 'bool'"),
    ("lx", "3", "in method 'Bunch6dT_Generator_lx_set', argument 2 of type 'double'"),
    ("lx", 10**400, "in method 'Bunch6dT_Generator_lx_set', argument 2 of type 'double'"),
    ("species", b"electron", "in method 'Bunch6dT_Generator_species_set', argument 2 of type 'std::string const &'"),
    ("species", "\udcff", "in method 'Bunch6dT_Generator_species_set', argument 2 of type 'std::string const &'"),
    ("species", None,
     "invalid null reference in method 'Bunch6dT_Generator_species_set', argument 2 of type 'std::string const &'"),
])
def test_setters_refuse_wrong_values_and_keep_the_field(field, value, message):
    g = halvex.Bunch6dT_Generator()
    before = getattr(g, field)
    with pytest.raises(TypeError) as error:
        setattr(g, field, value)
    assert str(error.value) == message
    assert getattr(g, field) == before


@pytest.mark.parametrize("field", ["q_total", "cathode", "species", "dist_pz", "nmacro"])
def test_getters_and_setters_check_their_object(field):
    getter, setter = getattr(H, f"Bunch6dT_Generator_{field}_get"), getattr(H, f"Bunch6dT_Generator_{field}_set")
    for wrong in (None, 1.0, object()):
        with pytest.raises(TypeError) as error:
            getter(wrong)
        assert str(error.value) == f"in method 'Bunch6dT_Generator_{field}_get', argument 1 of type 'Bunch6dT_Generator *'"
    value = getter(halvex.Bunch6dT_Generator())
    assert setter(None, value) is None       # no record: nothing stored
    with pytest.raises(TypeError) as error:
        setter(halvex.Bunch6dT_Generator())
    assert str(error.value) == f"Bunch6dT_Generator_{field}_set expected 2 arguments, got 1"


def test_constructor_and_deleter():
    with pytest.raises(TypeError):
        H.new_Bunch6dT_Generator(1)
    raw = H.new_Bunch6dT_Generator()
    assert H.delete_Bunch6dT_Generator(raw) is None
    assert H.delete_Bunch6dT_Generator(None) is None   # a null record: nothing to destroy
    with pytest.raises(TypeError) as error:
        H.delete_Bunch6dT_Generator(1.0)
    assert str(error.value) == "in method 'delete_Bunch6dT_Generator', argument 1 of type 'Bunch6dT_Generator *'"


# ------------------------------------------------------------------ Bunch6d_QR

QR = overload_text("Bunch6d_QR", ["Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t,double)",
                                  "Bunch6d_QR(double,double,double,double,Bunch6d_twiss,size_t)"])


@pytest.mark.parametrize("args, message", [
    ((), QR),
    ((1, 2, 3, 4, 5), QR),
    ((1, 2, 3, 4, 5, 6, 7, 8), "Bunch6d_QR expected at most 7 arguments, got 8" + EXTENDED + QR),
    (("a", 2, 3, 4, 5, 6), "in method 'Bunch6d_QR', argument 1 of type 'double'" + EXTENDED + QR),
    ((1, 2, 3, None, 5, 6), "in method 'Bunch6d_QR', argument 4 of type 'double'" + EXTENDED + QR),
    ((1, 2, 3, 4, 1.0, 6), "in method 'Bunch6d_QR', argument 5 of type 'Bunch6d_twiss'" + EXTENDED + QR),
    ((1, 2, 3, 4, None, 6, 0.0),
     "invalid null reference in method 'Bunch6d_QR', argument 5 of type 'Bunch6d_twiss'" + EXTENDED + QR),
])
def test_bunch6d_qr_argument_errors(args, message):
    with pytest.raises(TypeError) as error:
        H.Bunch6d_QR(*args)
    assert str(error.value) == message


# ------------------------------------------------------------------ bunches from twiss parameters

MASS, P_REF = 0.51099895, 100.0
COLUMNS = "%x %xp %y %yp %t %Pc"


def make_twiss(**fields):
    w = halvex.Bunch6d_twiss()
    for name, value in fields.items():
        setattr(w, name, value)
    return w


PLANES = dict(emitt_x=1.0, beta_x=5.0, alpha_x=1.0, emitt_y=2.0, beta_y=10.0, alpha_y=-0.5, sigma_t=2.0,
              sigma_pt=1.0)


def energy_deviation(pc):
    return (np.hypot(MASS, pc) - np.hypot(MASS, P_REF)) * 1000 / P_REF


@pytest.mark.parametrize("make", [
    lambda w, n: halvex.Bunch6d(MASS, 1e9, -1.0, P_REF, w, n),
    lambda w, n: halvex.Bunch6d_QR(MASS, 1e9, -1.0, P_REF, w, n),
], ids=["pseudo-random", "quasi-random"])
def test_twiss_bunch_reproduces_its_twiss_parameters(seeded, make):
    n = 50000
    b = make(make_twiss(**PLANES), n)
    M = b.get_phase_space(COLUMNS)
    assert M.shape == (n, 6)
    eps_factor = MASS / P_REF
    for (p, a), plane in (((0, 1), "x"), ((2, 3), "y")):
        c = np.cov(M[:, p], M[:, a])
        eps = PLANES["emitt_" + plane] * eps_factor
        beta, alpha = PLANES["beta_" + plane], PLANES["alpha_" + plane]
        assert np.sqrt(np.linalg.det(c)) == pytest.approx(eps, rel=1e-9)
        assert c[0, 0] / eps == pytest.approx(beta, rel=5 * np.sqrt(2 / n))
        assert -c[0, 1] / eps == pytest.approx(alpha, abs=5 * np.sqrt((1 + 2 * alpha**2) / n))
        # positions are normal with rms sqrt(eps beta); the quasi-random ones cut at 6 sigma
        scaled = M[:, p] / np.sqrt(c[0, 0])
        assert stats.kstest(scaled, "norm").pvalue > 1e-3
    assert stats.kstest(M[:, 4] / 2.0, "norm").pvalue > 1e-3
    assert stats.kstest(energy_deviation(M[:, 5]) / 1.0, "norm").pvalue > 1e-3


def test_twiss_bunch_reference_particle_and_records(seeded):
    w = make_twiss(**PLANES, disp_x=0.3, disp_px=0.1)
    b = halvex.Bunch6d(MASS, 2e9, -1.0, P_REF, w, 1000)
    M = b.get_phase_space("%x %xp %y %yp %t %Pc %id %m %Q %N")
    np.testing.assert_array_equal(M[0, :5], 0.0)
    assert M[0, 5] == pytest.approx(P_REF, rel=1e-14)
    np.testing.assert_array_equal(M[:, 6], np.arange(1000))
    np.testing.assert_array_equal(M[:, 7:], [[MASS, -1.0, 2e9 / 1000]] * 1000)
    # dispersion follows the energy deviation; without it the means over 1 ... n-1 vanish
    pt = energy_deviation(M[:, 5])
    x0, xp0 = M[:, 0] - 0.3 * pt, M[:, 1] - 0.1 * pt
    for column in (x0, xp0, M[:, 2], M[:, 3], M[:, 4], pt):
        assert abs(column[1:].mean()) < 1e-12 * max(1.0, np.abs(column).max())
    assert b.S == 0.0


def test_twiss_bunch_options(seeded):
    # uniform time for a negative spread, cut deviates, one particle, no particle
    b = halvex.Bunch6d(MASS, 1.0, 1.0, P_REF, make_twiss(sigma_t=-2.0), 20000)
    t = b.get_phase_space("%t")[:, 0]
    assert stats.kstest(t, stats.uniform(-1, 2).cdf).pvalue > 1e-3
    cut = halvex.Bunch6d(MASS, 1.0, 1.0, P_REF, make_twiss(sigma_t=1.0), 20000, 2.0)
    assert np.abs(cut.get_phase_space("%t")).max() <= 2.0 + 0.05
    one = halvex.Bunch6d(MASS, 1.0, 1.0, P_REF, make_twiss(**PLANES), 1)
    assert np.all(np.isfinite(one.get_phase_space(COLUMNS)))
    assert len(halvex.Bunch6d(MASS, 1.0, 1.0, P_REF, make_twiss(**PLANES), 0)) == 0


@pytest.mark.parametrize("cut", [1e-6, 1e-300])
@pytest.mark.parametrize("make, column", [
    (lambda cut: halvex.Bunch6d(MASS, 1.0, 1.0, P_REF, make_twiss(sigma_t=1.0), 20000, cut), "%t"),
    (lambda cut: halvex.Bunch6dT(MASS, 1.0, 1.0, P_REF, make_twiss_T(sigma_z=1.0), 20000, cut), "%Z"),
], ids=["space", "time"])
def test_a_tiny_cut_keeps_the_deviates_within_it(seeded, cut, make, column):
    # Redrawing normal deviates until one falls within +-1e-300 would never end.
    # Across so narrow a cut the density is flat: rms cut / sqrt(3).
    scaled = make(cut).get_phase_space(column)[1:, 0] / cut
    assert np.abs(scaled).max() <= 2.0   # a deviate and the removed mean
    assert scaled.std() == pytest.approx(1 / np.sqrt(3), rel=0.02)


@pytest.mark.parametrize("cut, text", [(np.nan, "nan"), (np.inf, "inf")])
def test_a_quasi_random_bunch_without_a_usable_cut_is_refused(cut, text):
    # a Gaussian tabulated out to such a cut has nothing to draw from
    with pytest.raises(ValueError, match=r"^Bunch6d_QR: the cut \(%s sigmas\) must be finite$" % text):
        halvex.Bunch6d_QR(MASS, 1.0, 1.0, P_REF, make_twiss(**PLANES), 50, cut)


def test_six_arguments_mean_no_cut(seeded):
    w = make_twiss(**PLANES)
    a = halvex.Bunch6d(MASS, 1.0, 1.0, P_REF, w, 300).get_phase_space(COLUMNS)
    H.rng_set_seed(seeded)
    b = halvex.Bunch6d(MASS, 1.0, 1.0, P_REF, w, 300, 0.0).get_phase_space(COLUMNS)
    np.testing.assert_array_equal(a, b)


def test_quasi_random_twiss_bunch_is_deterministic(seeded):
    w = make_twiss(**PLANES)
    a = halvex.Bunch6d_QR(MASS, 1.0, 1.0, P_REF, w, 500).get_phase_space(COLUMNS)
    H.rng_set_seed(99)
    b = halvex.Bunch6d_QR(MASS, 1.0, 1.0, P_REF, w, 500, 6.0).get_phase_space(COLUMNS)
    np.testing.assert_array_equal(a, b)


# ------------------------------------------------------------------ bunches from the generator

def cathode_generator(**fields):
    g = halvex.Bunch6dT_Generator()
    g.cathode, g.q_total, g.ref_ekin = True, 0.1, 0.001
    g.sig_x = g.sig_y = 0.5
    g.sig_px = g.sig_py = 0.2
    g.sig_ekin, g.sig_t = 0.05, 0.002
    for name, value in fields.items():
        setattr(g, name, value)
    return g


def test_generator_bunch_follows_its_distributions():
    n = 20000
    g = cathode_generator(ref_zpos=250.0)
    b = halvex.Bunch6d(g, n)
    M = b.get_phase_space("%x %xp %y %yp %t %Pc %id %m %Q %N")
    assert M.shape == (n, 10)
    assert b.S == 0.25   # ref_zpos is in mm, S in m
    np.testing.assert_array_equal(M[:, 6], np.arange(n))
    nC = 6241509074.460763  # elementary charges
    np.testing.assert_allclose(M[:, 7:], [[MASS, -1.0, 0.1 * nC / n]] * n, rtol=1e-15)
    cut4 = stats.truncnorm(-4, 4)
    assert stats.kstest(M[:, 0] / 0.5, cut4.cdf).pvalue > 1e-3
    assert stats.kstest(M[:, 2] / 0.5, cut4.cdf).pvalue > 1e-3
    assert stats.kstest(M[:, 4] / (0.002 * 299.792458), cut4.cdf).pvalue > 1e-3
    # kinetic energies: 1 keV plus a 50 eV Gaussian spread cut at 4 sigma
    kinetic_keV = (np.hypot(MASS, M[:, 5]) - MASS) * 1e3
    assert stats.kstest((kinetic_keV - 1.0) / 0.05, cut4.cdf).pvalue > 1e-3


@pytest.mark.parametrize("fields, check", [
    (dict(dist_x="uniform", sig_x=0.0, lx=3.0),
     lambda M: stats.kstest(M[:, 0], stats.uniform(-3, 6).cdf).pvalue > 1e-3),
    (dict(dist_x="r", sig_x=1.0, sig_y=0.0),   # a disk of radius 2 sigma: r^2 uniform
     lambda M: stats.kstest((M[:, 0] ** 2 + M[:, 2] ** 2) / 4.0, "uniform").pvalue > 1e-3),
    (dict(dist_x="rga", sig_x=1.0, c_sig_x=4.0),  # r^2 is half-normal in units of R^2
     lambda M: stats.kstest((M[:, 0] ** 2 + M[:, 2] ** 2) / 1.584237628312214**2,
                            stats.truncnorm(0, 4).cdf).pvalue > 1e-3),
    (dict(dist_z="uniform", sig_t=0.0, lt=0.01),  # half-length lt in ns
     lambda M: stats.kstest(M[:, 4], stats.uniform(-0.01 * 299.792458, 0.02 * 299.792458).cdf).pvalue > 1e-3),
    (dict(dist_z="parabola", sig_t=0.01),
     lambda M: abs(M[:, 4].std() / (0.01 * 299.792458) - 1) < 1e-2),
])
def test_generator_distribution_kinds(fields, check):
    g = cathode_generator(**fields)
    M = halvex.Bunch6d(g, 20000).get_phase_space("%x %xp %y %yp %t %Pc")
    assert M.shape == (20000, 6)
    assert check(M)


def test_generator_leaves_the_callers_record_alone(seeded):
    g = cathode_generator(species="ELECTRONS", dist_x="U", sig_x=1.0, charge=5.0, mass=2.0, nmacro=7.0)
    b = halvex.Bunch6d(g, 100)
    assert len(b) == 100
    assert (g.species, g.dist_x, g.charge, g.mass, g.p_ref, g.nmacro) == ("ELECTRONS", "U", 5.0, 2.0, 0.0, 7.0)
    assert b.get_phase_space("%Q %m")[0].tolist() == [-1.0, MASS]


def test_generator_random_source(seeded):
    g = cathode_generator()
    a = halvex.Bunch6d(g, 300).get_phase_space(COLUMNS)
    np.testing.assert_array_equal(a, halvex.Bunch6d(g, 300).get_phase_space(COLUMNS))
    g.noise_reduc = False
    H.rng_set_seed(5)
    b = halvex.Bunch6d(g, 300).get_phase_space(COLUMNS)
    c = halvex.Bunch6d(g, 300).get_phase_space(COLUMNS)
    H.rng_set_seed(5)
    np.testing.assert_array_equal(b, halvex.Bunch6d(g, 300).get_phase_space(COLUMNS))
    assert not np.array_equal(b, c)


@pytest.mark.parametrize("fields, n, message", [
    (dict(cathode=False), 100, "error: Bunch6d() can only generate cathode-like beams\n"),
    (dict(q_total=0.0), 100, "error: please define a valid bunch charge q_total (nC)\n"),
    (dict(species="kaon"), 100, "error: particle 'kaon' is not known\n"),
    (dict(dist_pz="r"), 100, "error: given distribution 'radial-uniform' is not known for longitudinal momentum.\n"),
    (dict(cor_ekin=1.0), 100, "error: it is not possible to introduce longitudinal correlation for zero bunch "
                              "length\n"),
    (dict(sig_ekin=5.0), 100, "error: the kinetic energy is not enough to create given energy spread\n"),
])
def test_refused_generator_gives_an_empty_bunch(capfd, fields, n, message):
    capfd.readouterr()
    b = halvex.Bunch6d(cathode_generator(ref_zpos=100.0, **fields), n)
    assert capfd.readouterr().err == message
    assert len(b) == 0
    assert b.S == (0.0 if fields.get("cathode", True) is False else 0.1)


@pytest.mark.parametrize("args", [(None, 10), ("generator", 10), ("cathode", 10.0)])
def test_generator_form_needs_a_generator_and_a_count(args):
    # anything but (generator, int) is taken as (matrix, S), which refuses it
    g = cathode_generator()
    args = tuple(g if a == "cathode" else a for a in args)
    with pytest.raises(TypeError) as error:
        H.new_Bunch6d(*args)
    text = str(error.value)
    assert "Wrong number or type of arguments for overloaded function 'new_Bunch6d'" in text
    assert "    Bunch6d::Bunch6d(Bunch6dT_Generator const &,size_t)\n" in text


# ------------------------------------------------------------------ bunches in time coordinates

def make_twiss_T(**fields):
    w = halvex.Bunch6dT_twiss()
    for name, value in fields.items():
        setattr(w, name, value)
    return w


def test_time_twin_draws_the_same_deviates(seeded):
    fields = dict(PLANES, disp_x=0.3, disp_px=0.1, disp_z=0.2, emitt_z=3.0, alpha_z=0.5, sigma_pt=0.0)
    space = halvex.Bunch6d(MASS, 5.0, -1.0, P_REF, make_twiss(**fields), 2000, 3.0)
    fields_T = {("sigma_z" if k == "sigma_t" else "sigma_pz" if k == "sigma_pt" else k): v for k, v in fields.items()}
    H.rng_set_seed(seeded)
    time = halvex.Bunch6dT(MASS, 5.0, -1.0, P_REF, make_twiss_T(**fields_T), 2000, 3.0)
    S = space.get_phase_space("%x %xp %y %yp %t")
    T = time.get_phase_space("%X %Px %Y %Py %Z %Pz")
    np.testing.assert_allclose(T[:, [0, 2, 4]], S[:, [0, 2, 4]], rtol=0, atol=1e-12)
    np.testing.assert_allclose(T[:, [1, 3]], S[:, [1, 3]] * P_REF / 1000, rtol=0, atol=1e-12)
    assert T[0].tolist() == [0, 0, 0, 0, 0, P_REF]
    assert time.t == 0.0
    # the longitudinal correlation lowers Pz along Z
    assert np.corrcoef(T[:, 4] - 0.2 * (T[:, 5] / P_REF - 1) * 1000, T[:, 5])[0, 1] < 0


def test_time_twiss_bunch_has_its_emittance(seeded):
    w = make_twiss_T(emitt_x=1.5, beta_x=4.0, alpha_x=-0.7, sigma_z=1.0, sigma_pz=-1.0)
    T = halvex.Bunch6dT(MASS, 1.0, 1.0, P_REF, w, 20000).get_phase_space("%X %Px %Pz")
    angle = T[:, 1] * 1000 / P_REF
    assert np.sqrt(np.linalg.det(np.cov(T[:, 0], angle))) == pytest.approx(1.5 * MASS / P_REF, rel=1e-9)
    # a negative sigma_pz: delta uniform over 1 per mille
    delta = (T[:, 2] / P_REF - 1) * 1000
    assert np.abs(delta).max() <= 0.5 + 0.01
    assert stats.kstest(delta, stats.uniform(-0.5, 1).cdf).pvalue > 1e-3
    H.rng_set_seed(seeded)
    six = halvex.Bunch6dT(MASS, 1.0, 1.0, P_REF, w, 300).get_phase_space("%X %Px %Pz")
    H.rng_set_seed(seeded)
    seven = halvex.Bunch6dT(MASS, 1.0, 1.0, P_REF, w, 300, 0.0).get_phase_space("%X %Px %Pz")
    np.testing.assert_array_equal(six, seven)
    assert len(halvex.Bunch6dT(MASS, 1.0, 1.0, P_REF, w, 0)) == 0


# Each bunch kind from its twiss record; its columns (position, angle) x 2 and
# (longitudinal position, momentum in per mille) in the units of its statistics.
ROUND_TRIPS = {
    "Bunch6d": (lambda w, n: halvex.Bunch6d(MASS, 1e9, -1.0, P_REF, w, n), make_twiss, "%x %xp %y %yp %t %pt"),
    "Bunch6dT": (lambda w, n: halvex.Bunch6dT(MASS, 1e9, -1.0, P_REF, w, n), make_twiss_T, "%X %px %Y %py %Z %pz"),
}


@pytest.mark.parametrize("kind", sorted(ROUND_TRIPS))
@pytest.mark.parametrize("beta_z, alpha_z, disp", [(3.0, 1.2, 0.0), (0.8, -2.0, 0.4)])
def test_twiss_round_trip_reads_back_the_longitudinal_twiss(seeded, kind, beta_z, alpha_z, disp):
    """The statistics of a bunch made from twiss parameters give back its
    longitudinal beta and alpha within the sampling error, as the Twiss pair
    of the plane's own covariance: beta gamma - alpha^2 = 1. The transverse
    betas stay those of the planes without their dispersive part."""
    n = 4000
    make, record, columns = ROUND_TRIPS[kind]
    b = make(record(emitt_x=1.0, beta_x=5.0, alpha_x=1.0, emitt_y=2.0, beta_y=10.0, alpha_y=-0.5, emitt_z=2.0,
                    beta_z=beta_z, alpha_z=alpha_z, disp_x=disp, disp_y=-disp), n)
    info = b.get_info()
    C = np.cov(b.get_phase_space(columns).T, ddof=1)
    ez = info.emitt_z * MASS / P_REF  # geometric
    assert info.beta_z == pytest.approx(beta_z, rel=5 * np.sqrt(2 / n))
    assert info.alpha_z == pytest.approx(alpha_z, abs=5 * np.sqrt((1 + 2 * alpha_z**2) / n))
    assert info.beta_z * (C[5, 5] / ez) - info.alpha_z**2 == pytest.approx(1.0, abs=1e-9)
    for plane, (p, a) in (("x", (0, 1)), ("y", (2, 3))):
        block = np.ix_([p, a, 5], [p, a, 5])
        free = np.sqrt(np.linalg.det(C[block]) / C[5, 5])  # emittance without the dispersive part
        beta = (C[p, p] - C[p, 5] ** 2 / C[5, 5]) / free
        assert getattr(info, "beta_" + plane) == pytest.approx(beta, rel=1e-9), plane


def test_time_bunch_from_the_generator():
    ns = 299.792458
    g = halvex.Bunch6dT_Generator()
    g.q_total, g.ref_ekin, g.ref_clock, g.ref_zpos = 0.2, 1.0, 0.5, 10.0
    g.sig_x = g.sig_y = 0.5
    g.sig_z, g.sig_px, g.sig_py, g.sig_ekin = 1.0, 0.2, 0.2, 5.0
    g.charge = 3.0
    b = halvex.Bunch6dT(g, 5000)
    assert len(b) == 5000 and g.charge == 3.0 and g.p_ref == 0.0
    assert b.t == pytest.approx(0.5 * ns)     # every particle at t0 = ref_clock
    M = b.get_phase_space("%X %Y %Z %Pz")
    assert stats.kstest((M[:, 2] - 10.0) / 1.0, stats.truncnorm(-4, 4).cdf).pvalue > 1e-3
    p_ref = np.sqrt(1.0 + 2 * 1.0 * MASS)
    assert M[:, 3].mean() == pytest.approx(p_ref, rel=1e-4)
    # cathode mode: the bunch starts at the earliest emission time
    g.cathode, g.sig_t = True, 0.01
    c = halvex.Bunch6dT(g, 5000)
    Z, t0 = c.get_phase_space("%Z %t0").T
    assert np.all(Z == 10.0)
    assert c.t == t0.min()
    assert stats.kstest((t0 - 0.5 * ns) / (0.01 * ns), stats.truncnorm(-4, 4).cdf).pvalue > 1e-3


def test_refused_generator_gives_an_empty_time_bunch(capfd):
    g = halvex.Bunch6dT_Generator()
    g.ref_clock = 3.0
    capfd.readouterr()
    b = halvex.Bunch6dT(g, 10)
    assert capfd.readouterr().err == "error: please define a valid bunch charge q_total (nC)\n"
    assert len(b) == 0 and b.t == 0.0


# ---- the README's units of the generator


def readme_generator_units():
    """{setting: unit} of the README's units row of the bunch generator:
    groups of settings and their units, both split by ';'."""
    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")
    with open(readme, encoding="utf-8") as f:
        row = next(line for line in f if line.startswith("| bunch generator"))
    settings, units = row.strip().strip("|").split(":", 1)[1].split("|")
    groups = [re.findall(r"`(\w+)`", group) for group in settings.split(";")]
    units = [unit.strip() for unit in units.split(";")]
    assert len(groups) == len(units)
    return {name: unit for group, unit in zip(groups, units) for name in group}


def test_the_readme_gives_each_generator_setting_the_unit_of_its_help():
    units = readme_generator_units()
    assert {"ref_ekin", "sig_ekin", "le", "sig_t", "q_total", "sig_px"} <= set(units)
    assert [name for name, unit in units.items()
            if f"{name} [{unit};" not in getattr(halvex.Bunch6dT_Generator, name).__doc__] == []


# One of each unit, in the library's own: MeV, MeV/c, mm, mm/c, e.
IN_LIBRARY_UNITS = {"MeV": 1.0, "keV": 1e-3, "eV": 1e-6, "keV/c": 1e-3, "mm": 1.0, "ns": halvex.cvar.ns,
                    "nC": halvex.cvar.nC}


def test_the_generator_takes_the_units_the_readme_gives():
    """A user who reads le = 0.5 as eV gets what the README says: 0.5 keV."""
    unit = {name: IN_LIBRARY_UNITS[u] for name, u in readme_generator_units().items() if u in IN_LIBRARY_UNITS}
    g = halvex.Bunch6dT_Generator()
    g.q_total, g.ref_ekin, g.sig_ekin = 1.0, 1.0, 2.0
    g.sig_x = g.sig_y = g.sig_z = 1.0
    g.sig_px = g.sig_py = 1.0
    K, Px, X, N = halvex.Bunch6dT(g, 4000).get_phase_space("%K %Px %X %N").T  # MeV, MeV/c, mm, e
    assert K.mean() == pytest.approx(1.0 * unit["ref_ekin"], rel=1e-4)
    assert K.std() == pytest.approx(2.0 * unit["sig_ekin"], rel=1e-2)  # a Gaussian cut at 4 sigma
    assert Px.std() == pytest.approx(1.0 * unit["sig_px"], rel=1e-2)
    assert X.std() == pytest.approx(1.0 * unit["sig_x"], rel=1e-2)
    assert N.sum() == pytest.approx(1.0 * unit["q_total"], rel=1e-12)
    # from a cathode: emitted over a time, isotropic at the kinetic energy le
    g.cathode, g.ref_ekin, g.sig_ekin, g.sig_px, g.sig_py = True, 0.0, 0.0, 0.0, 0.0
    g.dist_pz, g.le, g.sig_t = "isotropic", 0.5, 0.01
    K, t0 = halvex.Bunch6dT(g, 4000).get_phase_space("%K %t0").T  # MeV, mm/c
    np.testing.assert_allclose(K, 0.5 * unit["le"], rtol=1e-9)
    assert t0.std() == pytest.approx(0.01 * unit["sig_t"], rel=1e-2)
