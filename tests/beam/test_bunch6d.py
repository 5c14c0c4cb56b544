import math

import numpy as np
import pytest

import _Halvex
import halvex as hx
from refusal_texts import beyond_memory

MASS = 938.272


def overload_text(function, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n" % function
            + "".join("    %s\n" % p for p in prototypes))


def beam_matrix(n=200, seed=1, columns=9):
    """Rows x xp y yp t Pc mass Q N with spreads like a real bunch."""
    rng = np.random.default_rng(seed)
    M = np.empty((n, columns))
    M[:, 0:5] = rng.normal(size=(n, 5)) * [1.0, 2.0, 0.5, 1.5, 3.0]
    M[:, 5] = 100.0 * (1 + 0.01 * rng.normal(size=n))
    M[:, 6] = MASS
    M[:, 7] = 1.0
    if columns > 8:
        M[:, 8] = rng.uniform(0.5, 2.0, size=n)
    return M


# --- construction


@pytest.mark.parametrize("args, size, S, message", [
    ((), 0, 0.0, ""),
    ((100,), 100, 0.0, ""),
    ((100.0,), 0, 0.0, "error: Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n"),
    ((np.ones((4, 9)),), 4, 0.0, ""),
    ((np.ones((4, 9)), 1.5), 4, 1.5, ""),
    ((np.ones((4, 6)), 1.5), 0, 1.5, "error: Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n"),
    ((np.ones((0, 9)), 2.0), 0, 2.0, ""),
    ((np.array([[0, 0, 0, 0, 0, 1, 1, 1, 1, np.nan]]),), 0, 0.0,
     "error: Bunch6d() requires particle identifiers within the signed 32-bit range\n"),
    ((np.array([[0, 0, 0, 0, 0, 1, 1, 1, 1, 2.0**31]]),), 0, 0.0,
     "error: Bunch6d() requires particle identifiers within the signed 32-bit range\n"),
])
def test_constructor_dispatch(diagnostics, args, size, S, message):
    b, err = diagnostics(lambda: hx.Bunch6d(*args))
    assert (len(b), b.size(), b.S, err) == (size, size, S, message)
    assert b.get_ngood() == size


def test_constructor_with_common_species():
    M = np.zeros((1000, 6))
    M[:, 5] = 100.0
    b = hx.Bunch6d(MASS, 1e10, 1.0, M)
    assert b.get_population() == pytest.approx(1e10)
    assert b[999].get_id() == 999 and b[5].N == 1e7 and b[5].mass == MASS


def test_constructor_refusal_is_a_python_error():
    with pytest.raises(RuntimeError) as error:
        hx.Bunch6d(MASS, 1e10, 1.0, np.zeros((3, 8)))
    assert str(error.value) == "Bunch6d() requires a 6- or 7-column matrix for its initialization\n"


@pytest.mark.parametrize("cls", [hx.Bunch6d, hx.Bunch6dT])
@pytest.mark.parametrize("columns, empty", [(6, True), (7, True), (5, False), (8, False)])
def test_common_species_from_a_table_without_rows(diagnostics, cls, columns, empty):
    """A 0-row array keeps its column count on its way in: 6 or 7 columns give
    the empty bunch, others still the column error."""
    table = np.zeros((0, columns))
    if not empty:
        with pytest.raises(RuntimeError, match=r"^%s\(\) requires a 6- or 7-column matrix" % cls.__name__):
            cls(MASS, 1e10, 1.0, table)
        return
    b, err = diagnostics(lambda: cls(MASS, 1e10, 1.0, table))
    assert (len(b), b.get_population(), err) == (0, 0.0, "")
    b.append(cls(MASS, 1e10, 1.0, np.zeros((2, columns))))
    assert len(b) == 2


def test_constructor_overload_message():
    with pytest.raises(TypeError) as error:
        _Halvex.new_Bunch6d(1, 2, 3)
    assert str(error.value).startswith(overload_text("new_Bunch6d", "Bunch6d::Bunch6d(size_t)", "Bunch6d::Bunch6d()",
                                                     "Bunch6d::Bunch6d(double,double,double,MatrixNd const &)")[:-1])


@pytest.mark.parametrize("N, population", [(2.7, 5.4), (0.5, 1.0), (1000.0, 2000.0)])
def test_population_sums_fractional_counts(N, population):
    M = beam_matrix(2)
    M[:, 8] = N
    b = hx.Bunch6d(M)
    assert b.get_population() == pytest.approx(population, rel=1e-15)
    assert b.get_info().transmission == pytest.approx(population, rel=1e-15)


def test_queries_against_numpy():
    M = beam_matrix(300)
    b = hx.Bunch6d(M)
    lost = np.arange(300) % 7 == 3
    for i in np.flatnonzero(lost):
        b[int(i)].lost_at(0.5)
    good = M[~lost]
    assert b.get_ngood() == good.shape[0] and b.get_nlost() == lost.sum()
    assert b.get_t_mean() == pytest.approx(np.sum(good[:, 8] * good[:, 4]) / np.sum(good[:, 8]), rel=1e-12)
    assert (b.get_t_min(), b.get_t_max()) == (good[:, 4].min(), good[:, 4].max())
    assert b.get_total_charge() == pytest.approx(np.sum(good[:, 7] * good[:, 8]), rel=1e-12)
    a = b.get_average_particle()
    np.testing.assert_allclose([a.x, a.xp, a.y, a.yp, a.t, a.Pc, a.mass, a.Q, a.N], good.mean(axis=0), rtol=1e-12, atol=1e-14)


def test_reference_particle_is_filled_in():
    M = beam_matrix(3, columns=10)
    M[:, 9] = [4, 0, 0]
    b = hx.Bunch6d(M)
    p = hx.Particle()
    assert b.get_reference_particle(p) is True and p.x == M[1, 0]
    b[1].lost_at(0.0)
    assert b.get_reference_particle(p) is False
    assert p.x == pytest.approx((M[0, 0] + M[2, 0]) / 2)
    with pytest.raises(TypeError, match="^invalid null reference in method 'Bunch6d_get_reference_particle', "
                                        "argument 2 of type 'Particle &'$"):
        _Halvex.Bunch6d_get_reference_particle(b, None)


# --- particles handed out by the bunch


def test_item_and_iteration_write_through():
    b = hx.Bunch6d(beam_matrix(4))
    b[2].x = 11.0
    for k, p in enumerate(b):
        p.yp = float(k)
    b.get_particle(1).Pc = 5.0
    ps = b.get_phase_space("%x %yp %Pc", "all")
    assert ps[2, 0] == 11.0 and list(ps[:, 1]) == [0, 1, 2, 3] and ps[1, 2] == 5.0


def test_particle_keeps_its_bunch_alive_and_checks_its_index():
    b = hx.Bunch6d(beam_matrix(4))
    p, q = b[3], b[0]
    del b
    assert q.x == beam_matrix(4)[0, 0]  # the bunch lives on through its particles
    owner = hx.Bunch6d(beam_matrix(4))
    first, last = owner[0], owner[3]
    owner.resize(2)
    with pytest.raises(IndexError):
        last.x
    assert p.is_valid() and first.x == beam_matrix(4)[0, 0]
    _Halvex.delete_Bunch6d(owner)  # the bunch is destroyed although its Python object lives
    with pytest.raises(IndexError):
        first.x


@pytest.mark.parametrize("function, index, error", [
    ("Bunch6d___getitem__", 4, RuntimeError), ("Bunch6d___getitem__", -1, RuntimeError),
    ("Bunch6d___getitem__", 2**31, OverflowError), ("Bunch6d_get_particle", 4, RuntimeError),
    ("Bunch6d_get_particle", -1, OverflowError),
])
def test_item_access_is_range_checked(function, index, error):
    b = hx.Bunch6d(beam_matrix(4))
    with pytest.raises(error) as raised:
        getattr(_Halvex, function)(b, index)
    if error is RuntimeError:  # carries the library's out-of-range error, as a handle
        (handle,) = raised.value.args
        assert "std::out_of_range" in repr(handle)


def test_item_access_argument_count():
    with pytest.raises(TypeError, match=r"^Bunch6d___getitem__ expected 2 arguments, got 1$"):
        _Halvex.Bunch6d___getitem__(hx.Bunch6d(1))


def test_iteration_lists_the_particles_of_the_call():
    b = hx.Bunch6d(beam_matrix(3))
    it = iter(b)
    b.append(beam_matrix(2))
    assert len(list(it)) == 3


def test_resize_refuses_negative_sizes():
    with pytest.raises(OverflowError, match="^in method 'Bunch6d_resize', argument 2 of type 'size_t'$"):
        hx.Bunch6d(1).resize(-1)


# --- mutators


def test_polarization_dispatch(diagnostics):
    b = hx.Bunch6d(beam_matrix(5))
    b.set_polarization(0.00116, 1)  # an int: direction form along y
    np.testing.assert_allclose(b.get_phase_space("%Sx %Sy %Sz"), [[0, 1, 0]] * 5, atol=1e-12)
    _, err = diagnostics(lambda: b.set_polarization(0.5, 1.0))  # a float: the matrix form
    assert err == ("error: Bunch6d::set_polarization() requires a 3-column matrix with as many rows as "
                   "particles in the bunch as an input\n")
    assert b[0].anomalous_magnetic_moment == 0.00116
    b.set_polarization(0.5, np.array([[0.0, 0.0, 1.0]]))
    np.testing.assert_allclose(b.get_phase_space("%Sz %a"), [[1, 0.5]] * 5)
    b.set_polarization(0.25, 1, 1.0, 0.0, 0.0)
    np.testing.assert_allclose(b.get_phase_space("%Sx"), [[1]] * 5, atol=1e-12)
    _, err = diagnostics(lambda: b.set_polarization(0.25, 1, 0.0, 0.0, 0.0))
    assert "polarization direction" in err


def test_append_dispatch(diagnostics):
    b = hx.Bunch6d(beam_matrix(2))
    b.append(hx.Bunch6d(beam_matrix(3)))
    b.append(beam_matrix(4, columns=8))
    assert len(b) == 9
    _, err = diagnostics(lambda: b.append(np.ones((2, 6))))
    assert err == "error: Bunch6d() requires an 8-. 9- or 10-column matrix as an input\n" and len(b) == 9
    with pytest.raises(TypeError) as error:
        _Halvex.Bunch6d_append(b, None)
    assert str(error.value).startswith("invalid null reference in method 'Bunch6d_append', argument 2 of type "
                                       "'Bunch6d const &'")


def test_displaced_returns_a_new_bunch():
    b = hx.Bunch6d(beam_matrix(3))
    b[1].lost_at(0.0)
    d = b.displaced(1.0, -2.0, 0.0)
    assert len(d) == 2 and len(b) == 3
    np.testing.assert_allclose(d.get_phase_space("%x %y"), b.get_phase_space("%x %y") + [1.0, -2.0])


@pytest.mark.parametrize("function, args, prototypes", [
    ("Bunch6d_get_phase_space", ("a", 1), ["Bunch6d::get_phase_space(char const *,char const *) const",
                                                  "Bunch6d::get_phase_space(char const *) const",
                                                  "Bunch6d::get_phase_space() const"]),
    ("Bunch6d_displaced", (1.0, 2.0), ["Bunch6d::displaced(double,double,double,double,double,double) const",
                                       "Bunch6d::displaced(double,double,double,double,double) const",
                                       "Bunch6d::displaced(double,double,double,double) const",
                                       "Bunch6d::displaced(double,double,double) const"]),
    ("Bunch6d_set_polarization", (1.0, 2.0, 3.0), ["Bunch6d::set_polarization(double,MatrixNd const &)",
                                                   "Bunch6d::set_polarization(double,double)",
                                                   "Bunch6d::set_polarization(double,double,double,double,double)"]),
    ("Bunch6d_get_population", (1,), ["Bunch6d::get_population(ParticleSelector const &) const",
                                        "Bunch6d::get_population() const"]),
    ("Bunch6d_get_ngood", (1,), ["Bunch6d::get_ngood(ParticleSelector const &) const", "Bunch6d::get_ngood() const"]),
    ("Bunch6d_append", ("x",), ["Bunch6d::append(Bunch6d const &)", "Bunch6d::append(MatrixNd const &)"]),
    ("Bunch6d_get_particle", ("x",), ["Bunch6d::get_particle(size_t) const", "Bunch6d::get_particle(size_t)"]),
    ("Bunch6d_get_info", (1,), ["Bunch6d::get_info(ParticleSelector const &) const", "Bunch6d::get_info() const"]),
])
def test_overload_messages(function, args, prototypes):
    # A count no candidate has gives the bare text; a failed conversion's message precedes it.
    with pytest.raises(TypeError) as error:
        getattr(_Halvex, function)(hx.Bunch6d(1), *args)
    text = str(error.value)
    assert text == overload_text(function, *prototypes) or (
        text.endswith("\nAdditional information:\n" + overload_text(function, *prototypes)))


def test_wrong_selector_names_the_reference_parameter():
    with pytest.raises(TypeError) as error:
        _Halvex.Bunch6d_get_population(hx.Bunch6d(1), None)
    assert str(error.value).startswith("invalid null reference in method 'Bunch6d_get_population', "
                                       "argument 2 of type 'ParticleSelector const &'")


@pytest.mark.parametrize("function, args, type_name", [
    ("Bunch6d_size", (), "Bunch6d const *"), ("Bunch6d_get_t_mean", (), "Bunch6d const *"),
    ("Bunch6d_get_phase_space", (), "Bunch6d const *"), ("Bunch6d_displaced", (1.0, 2.0, 3.0), "Bunch6d const *"),
    ("Bunch6d_drift", (1.0,), "Bunch6d *"), ("Bunch6d_clear", (), "Bunch6d *"), ("Bunch6d_set_phase_space", (1.0,), "Bunch6d *"),
    ("Bunch6d___len__", (), "Bunch6d *"), ("Bunch6d_get_bunch_temperature", (), "Bunch6d *"),
    ("Bunch6d___getitem__", (0,), "Bunch6d *"),
])
def test_object_argument_messages(function, args, type_name):
    function_object = getattr(_Halvex, function)
    # Overloaded functions append the overload text after the conversion's message.
    with pytest.raises(TypeError, match="^in method '%s', argument 1 of type '%s'($|\n)" % (function, type_name.replace("*", r"\*"))):
        function_object(hx.Particle(), *args) if args else function_object(hx.Particle())


# --- phase space


LAYOUTS = [
    (6, "%x %xp %y %yp %t %Pc"),
    (7, "%x %xp %y %yp %t %Pc %id"),
    (8, "%x %xp %y %yp %t %Pc %m %Q"),
    (9, "%x %xp %y %yp %t %Pc %m %Q %N"),
    (10, "%x %xp %y %yp %t %Pc %m %Q %N %lost"),
    (11, "%x %xp %y %yp %t %Pc %m %Q %N %lost %id"),
]


@pytest.mark.parametrize("columns, format", LAYOUTS)
def test_phase_space_round_trip(columns, format):
    M = np.zeros((50, columns))
    M[:, :min(columns, 9)] = beam_matrix(50)[:, :min(columns, 9)]
    if columns >= 10:
        M[:, 9] = np.nan  # the loss marker of alive particles
    if columns in (7, 11):
        M[:, columns - 1] = np.arange(50) * 3 - 70
    b = hx.Bunch6d(1)
    b.get_particle(0).mass = MASS
    b.set_phase_space(M)
    np.testing.assert_array_equal(b.get_phase_space(format, "all"), M)


def test_loss_marker_column_loses_particles():
    M = np.column_stack([beam_matrix(6), np.where(np.arange(6) % 2 == 0, 1.25, np.nan)])
    b = hx.Bunch6d(1)
    b.set_phase_space(M)
    assert b.get_ngood() == 3
    ps = b.get_phase_space("%x 3 %lost", "all")
    assert np.isnan(ps[0, 0]) and ps[0, 1] == 3 and ps[0, 2] == 1.25
    np.testing.assert_array_equal(b.get_phase_space("%x"), M[1::2, :1])


@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT"])
@pytest.mark.parametrize("state", ["alive", "lost", "lifetime ended"])
def test_lost_column_tells_where_a_particle_was_lost(kind, state):
    """With "all", a lost particle's row holds in %lost where it was lost (S
    in m; for a bunch in time coordinates, when: c*t in mm) and NaN in every
    other identifier column; an alive particle's %lost is NaN, its other
    columns its values. A particle whose lifetime ended was never marked."""
    M = beam_matrix(4)
    b = hx.Bunch6d(M) if kind == "Bunch6d" else hx.Bunch6dT(hx.Bunch6d(M))
    columns = ("%x %xp" if kind == "Bunch6d" else "%X %Px") + " %id 5 %lost %lifetime %m"
    before = b.get_phase_space(columns, "all")[2]
    if state == "lost":
        b[2].lost_at(2.5)
    elif state == "lifetime ended":
        b[2].lifetime = 0.0
    row = b.get_phase_space(columns, "all")[2]
    assert row[3] == 5
    if state == "alive":
        np.testing.assert_array_equal(row, before)
        assert np.isnan(row[4]) and row[2] == 2 and row[6] == MASS
    else:
        assert row[4] == 2.5 if state == "lost" else np.isnan(row[4])
        assert np.isnan(row[[0, 1, 2, 5, 6]]).all()
        assert b.get_phase_space(columns).shape == (3, 7)


def test_phase_space_defaults():
    b = hx.Bunch6d(beam_matrix(20))
    b[3].lost_at(0.0)
    np.testing.assert_array_equal(b.get_phase_space(), b.get_phase_space("%x %xp %y %yp %t %Pc", "good"))
    assert b.get_phase_space().shape == (19, 6)


def test_phase_space_derived_columns_against_numpy():
    M = beam_matrix(100)
    b = hx.Bunch6d(M)
    x, xp, y, yp, t, Pc, m = M[:, :7].T
    n = np.sqrt(xp**2 + yp**2 + 1e6)
    E = np.hypot(m, Pc)
    Px, Py, Pz = xp * Pc / n, yp * Pc / n, 1000 * Pc / n
    Pref, tref = Pc[0], t[0]
    dt = t - tref
    expected = np.column_stack([Px, Py, Pz, 1000 * Px / Pref, 1000 * (Pc - Pref) / Pref, x - Px / E * dt, -Pz / E * dt,
                                1000 * (E - np.hypot(m, Pref)) / Pref, np.fmod(1300 * t * 1000 * 360 / 299792458.0, 360)])
    got = b.get_phase_space("%Px %Py %Pz %px %d %X %Z %pt %deg@1300")
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


def test_phase_space_diagnostic_once_per_call(diagnostics):
    b = hx.Bunch6d(beam_matrix(50))
    ps, err = diagnostics(lambda: b.get_phase_space("%x 2 %nope %y %w"))
    assert err == "error: unknown identifier '%nope'\n"
    np.testing.assert_array_equal(ps[:, 1], 2.0)
    assert ps.shape == (50, 3)


# --- particle operations


def test_drift_against_straight_lines():
    M = beam_matrix(500)
    b = hx.Bunch6d(M)
    L = 2.5
    b.drift(L)
    x, xp, y, yp, t, Pc, m = M[:, :7].T
    beta = Pc / np.hypot(m, Pc)
    path = L * np.sqrt(xp**2 + yp**2 + 1e6)  # mm
    np.testing.assert_allclose(b.get_phase_space("%x %y %t", "all"),
                               np.column_stack([x + xp * L, y + yp * L, t + path / beta]), rtol=1e-13, atol=1e-12)
    assert b.S == L


def test_zero_force_step_equals_drift():
    a, b = hx.Bunch6d(beam_matrix(300)), hx.Bunch6d(beam_matrix(300))
    a.apply_force(np.zeros((300, 3)), 750.0)
    b.drift(0.75)
    np.testing.assert_allclose(a.get_phase_space("%x %xp %y %yp %t %Pc"), b.get_phase_space("%x %xp %y %yp %t %Pc"),
                               rtol=1e-12, atol=1e-12)
    assert a.S == pytest.approx(b.S)
    before = hx.Bunch6d(beam_matrix(300)).get_phase_space()
    c = hx.Bunch6d(beam_matrix(300))
    c.kick(np.zeros((300, 3)), 1.0)
    np.testing.assert_allclose(c.get_phase_space(), before, rtol=1e-14)


@pytest.mark.parametrize("method, step", [("kick", 0.4), ("apply_force", 400.0)])
def test_constant_force_changes_momentum_by_force_times_time(method, step):
    M = beam_matrix(200)
    b = hx.Bunch6d(M)
    F = np.tile([0.3, -0.2, 0.5], (200, 1))
    x, xp, y, yp, t, Pc, m = M[:, :7].T
    n = np.sqrt(xp**2 + yp**2 + 1e6)
    P0 = np.column_stack([xp, yp, np.full(200, 1000.0)]) * (Pc / n)[:, None]
    E = np.hypot(m, Pc)
    # The step's duration: the root of A tau^2 + beta_z tau = D.
    beta = P0 / E[:, None]
    bF = beta @ F[0]
    A = 0.5 * (F[0, 2] - beta[:, 2] * bF) / (1000 * E)
    D = 400.0
    tau = 2 * D / (beta[:, 2] + np.sqrt(beta[:, 2] ** 2 + 4 * A * D))
    getattr(b, method)(F, step)
    P1 = b.get_phase_space("%Px %Py %Pz")
    np.testing.assert_allclose(P1 - P0, F * tau[:, None] / 1000, rtol=1e-9, atol=1e-12)
    if method == "apply_force":
        np.testing.assert_allclose(b.get_phase_space("%t")[:, 0] - t, tau, rtol=1e-12)


@pytest.mark.parametrize("Pc, Fz", [(100.0, 50.0), (100.0, -20.0), (3000.0, 200.0)])
def test_longitudinal_force_step_against_exact_motion(Pc, Fz):
    # A constant force along the axis: P grows as F t / 1000 and the energy by F z / 1000
    # (work), so the step of ds mm takes t = (P(z) - P0) 1000 / F. The step's quadratic
    # path is exact to second order: its errors shrink eightfold when ds is halved.
    E0 = math.hypot(MASS, Pc)
    errors = []
    for ds in (20.0, 10.0, 5.0):
        b = hx.Bunch6d(np.array([[0, 0, 0, 0, 0, Pc, MASS, 1, 1.0]]))
        b.apply_force(np.array([[0, 0, Fz]]), ds)
        E1 = E0 + Fz * ds / 1000
        t_exact = (math.sqrt(E1**2 - MASS**2) - Pc) * 1000 / Fz
        p = b[0]
        assert (p.x, p.y, p.xp, p.yp) == (0, 0, 0, 0)
        assert p.get_total_energy() == pytest.approx(E1, rel=1e-6)
        errors.append((p.get_total_energy() - E1, p.t - t_exact))
    for coarse, fine in zip(errors, errors[1:]):
        for e_coarse, e_fine in zip(coarse, fine):
            assert 6.5 < e_coarse / e_fine < 9.0


@pytest.mark.parametrize("method, step", [("kick", 1.0), ("apply_force", 1000.0)])
@pytest.mark.parametrize("shape", [(9, 3), (10, 2)])
def test_unfit_force_matrix_changes_nothing(diagnostics, method, step, shape):
    b = hx.Bunch6d(beam_matrix(10))
    before = b.get_phase_space()
    _, err = diagnostics(lambda: getattr(b, method)(np.zeros(shape), step))
    assert err == ("error: Bunch6d::%s() requires a force matrix with 3 columns and as many rows as particles "
                   "in the bunch\n" % method)
    np.testing.assert_array_equal(b.get_phase_space(), before)
    assert b.S == 0.0


def test_force_row_of_nan_loses_the_particle():
    b = hx.Bunch6d(beam_matrix(4))
    b.S = 1.5
    F = np.zeros((4, 3))
    F[2, 0] = np.nan
    b.kick(F, 0.0)
    assert b[2].S_lost == 1.5 and b.get_ngood() == 3


@pytest.mark.parametrize("table, rows", [(np.arange(6.0), 1), (np.arange(12.0).reshape(2, 6), 2),
                                          (np.asfortranarray(np.arange(18.0).reshape(3, 6)), 3)])
def test_set_phase_space_reads_arrays_as_matrices(table, rows):
    b = hx.Bunch6d(5)
    b.set_phase_space(table)
    np.testing.assert_array_equal(b.get_phase_space(), np.atleast_2d(table))
    assert len(b) == rows


@pytest.mark.parametrize("table", [2.0, np.zeros((0, 6)), np.zeros((3, 5))])
def test_set_phase_space_refuses_tables_without_six_columns(diagnostics, table):
    b = hx.Bunch6d(beam_matrix(2))
    _, err = diagnostics(lambda: b.set_phase_space(table))
    assert err == "error: Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input\n"
    assert len(b) == 2


def test_empty_phase_space_is_an_empty_array():
    assert hx.Bunch6d().get_phase_space().shape == (0, 0)
    assert hx.Bunch6d(3).get_phase_space("no identifiers").shape == (0, 0)


def _tracked_lattice():
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    line.track(hx.Bunch6d(beam_matrix(20)))
    return line


# Every reader of %-formats goes through one parser: a format whose '%' signs
# were forgotten is named, and reads nothing, wherever it is given.
@pytest.mark.parametrize("read", [
    lambda f: hx.Bunch6d(beam_matrix(5)).get_phase_space(f),
    lambda f: hx.Bunch6dT(hx.Bunch6d(beam_matrix(5))).get_phase_space(f),
    lambda f: hx.Bunch6d(beam_matrix(5)).get_info().get_bunch_info(f),
    lambda f: hx.Bunch6dT_info().get_bunch_info(f),
    lambda f: _tracked_lattice().get_transport_table(f),
], ids=["Bunch6d", "Bunch6dT", "Bunch6d_info", "Bunch6dT_info", "Lattice"])
@pytest.mark.parametrize("format", ["x y", "", "1 2"])
def test_format_without_identifier_is_named(diagnostics, read, format):
    values, err = diagnostics(lambda: read(format))
    assert err == "error: no identifier in format '%s': identifiers begin with '%%'\n" % format
    assert np.asarray(values).size == 0


# Sizes no machine holds: refused before anything is allocated, naming the
# object, what was asked and its bytes; the object asked to grow is unchanged.
HUGE, BIG = 2**62, 2**40
PARTICLE_BYTES = 128


@pytest.mark.parametrize("make, asked", [
    (lambda b: _Halvex.Bunch6d_resize(b, HUGE), "Bunch6d: %d particles" % HUGE),
    (lambda b: _Halvex.Bunch6d_resize(b, BIG), "Bunch6d: %d particles" % BIG),
    (lambda b: hx.Bunch6d(HUGE), "Bunch6d: %d particles" % HUGE),
    (lambda b: hx.Bunch6d(1.0, 1.0, 1.0, 100.0, hx.Bunch6d_twiss(), BIG), "Bunch6d: %d particles" % BIG),
    (lambda b: hx.Bunch6d_QR(1.0, 1.0, 1.0, 100.0, hx.Bunch6d_twiss(), BIG), "Bunch6d: %d particles" % BIG),
    (lambda b: hx.Bunch6dT(BIG), "Bunch6dT: %d particles" % BIG),
    (lambda b: hx.Beam(HUGE, b, 1.0), "Beam: %d copies of a bunch of 3 particles" % HUGE),
    (lambda b: hx.BeamT(BIG, hx.Bunch6dT(b), 1.0), "BeamT: %d copies of a bunch of 3 particles" % BIG),
    (lambda b: hx.qrand(BIG, 2), "MatrixNd: %d x 2 values" % BIG),
])
def test_a_size_beyond_memory_is_refused_with_its_bytes(make, asked):
    b = hx.Bunch6d(1.0, 1.0, 1.0, np.ones((3, 6)))
    with pytest.raises(MemoryError) as caught:
        make(b)
    text = str(caught.value)
    assert text.startswith(asked + " would need ") and text.endswith(" bytes of physical memory")
    if asked.startswith("Bunch6d: "):  # a particle is 128 bytes
        assert text == asked + beyond_memory(int(asked.split()[1]) * PARTICLE_BYTES)
    assert b.size() == 3
