"""Bunch6dT from Python: construction, phase space, motion, statistics against NumPy, views and messages."""

import math

import numpy as np
import pytest

import _Halvex as H
import halvex

EXTENDED = "\nAdditional information:\n"


def overload_text(name, prototypes):
    return (f"Wrong number or type of arguments for overloaded function '{name}'.\n"
            "  Possible C/C++ prototypes are:\n" + "".join(f"    {p}\n" for p in prototypes))


NEW_BUNCH6DT = overload_text("new_Bunch6dT", [
    "Bunch6dT::Bunch6dT(size_t)", "Bunch6dT::Bunch6dT()",
    "Bunch6dT::Bunch6dT(double,double,double,MatrixNd const &)",
    "Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t,double)",
    "Bunch6dT::Bunch6dT(double,double,double,double,Bunch6dT_twiss,size_t)",
    "Bunch6dT::Bunch6dT(MatrixNd const &)", "Bunch6dT::Bunch6dT(Bunch6dT_Generator const &,size_t)",
    "Bunch6dT::Bunch6dT(Bunch6d const &,double,bool)", "Bunch6dT::Bunch6dT(Bunch6d const &,double)",
    "Bunch6dT::Bunch6dT(Bunch6d const &)", "Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &,bool)",
    "Bunch6dT::Bunch6dT(Bunch6d const &,Frame const &)", "Bunch6dT::Bunch6dT(std::string const &)"])
SET_POLARIZATION = overload_text("Bunch6dT_set_polarization", [
    "Bunch6dT::set_polarization(double,MatrixNd const &)", "Bunch6dT::set_polarization(double,double)",
    "Bunch6dT::set_polarization(double,double,double,double,double)"])
APPLY_FORCE = overload_text("Bunch6dT_apply_force", [
    "Bunch6dT::apply_force(MatrixNd const &,double,ParticleSelector const &)",
    "Bunch6dT::apply_force(MatrixNd const &,double)"])
APPEND = overload_text("Bunch6dT_append", ["Bunch6dT::append(Bunch6dT const &)", "Bunch6dT::append(MatrixNd const &)"])
GET_NGOOD = overload_text("Bunch6dT_get_ngood", [
    "Bunch6dT::get_ngood(ParticleSelector const &) const", "Bunch6dT::get_ngood() const"])


def random_bunch(n=2000, seed=1, lost=()):
    """A correlated electron bunch as a 10-column matrix; `lost` rows get t_lost = 1."""
    rng = np.random.default_rng(seed)
    X, Y, Z = rng.normal(0, 1.0, n), rng.normal(0, 2.0, n), rng.normal(0, 3.0, n)
    Pz = 100 + 0.8 * Z + rng.normal(0, 0.5, n)
    Px = 0.01 * X + rng.normal(0, 0.02, n) + 0.003 * (Pz - 100)
    Py = -0.02 * Y + rng.normal(0, 0.05, n)
    M = np.column_stack([X, Px, Y, Py, Z, Pz, np.full(n, 0.511), np.full(n, -1.0),
                         rng.uniform(0.5, 2.0, n), np.zeros(n)])
    b = halvex.Bunch6dT(M)
    for i in lost:
        b[i].t_lost = 1.0
    alive = np.ones(n, bool)
    alive[list(lost)] = False
    return b, M, alive


# ------------------------------------------------------------------ construction

@pytest.mark.parametrize("columns,N,t0,ids,t", [
    (8, [1, 1, 1], [-math.inf] * 3, [0, 1, 2], 0.0),
    (9, [2, 3, 4], [-math.inf] * 3, [0, 1, 2], 0.0),
    (10, [2, 3, 4], [5, 3, 7], [0, 1, 2], 3.0),
    (11, [2, 3, 4], [5, math.nan, 7], [4, -4, 0], 5.0),
])
def test_matrix_layouts(columns, N, t0, ids, t):
    M = np.zeros((3, 12))
    M[:, :6] = np.arange(18).reshape(3, 6)
    M[:, 6], M[:, 7] = 0.511, -1
    M[:, 8], M[:, 9], M[:, 10] = [2, 3, 4], [5, 3, 7], [4.9, -4.9, 0.2]
    if columns == 11:
        M[1, 9] = math.nan  # never created: lost where the bunch is made, and not its time
    b = halvex.Bunch6dT(M[:, :columns])
    assert b.t == t
    alive = ~np.isnan(t0)
    assert [p.is_valid() for p in b] == alive.tolist()
    assert all(p.t_lost == t for p in b if not p.is_valid())
    ps = b.get_phase_space("%X %Px %Y %Py %Z %Pz %m %Q %N %t0 %id", "all")[alive]
    np.testing.assert_array_equal(ps[:, :6], M[alive, :6])
    np.testing.assert_array_equal(ps[:, 8], np.array(N)[alive])
    np.testing.assert_array_equal(ps[:, 9], np.array(t0)[alive])
    np.testing.assert_array_equal(ps[:, 10], np.array(ids)[alive])


def test_common_species_form_shares_the_population():
    b = halvex.Bunch6dT(0.511, 1e10, -1, np.ones((4, 6)))
    np.testing.assert_array_equal(b.get_phase_space("%m %Q %N"), [[0.511, -1, 2.5e9]] * 4)
    assert b.t == 0


@pytest.mark.parametrize("args,exception,message", [
    ((np.ones((2, 7)),), RuntimeError,
     "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n"),
    ((5.0,), RuntimeError, "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n"),
    ((0.511, 1, 1, np.ones((2, 5))), RuntimeError,
     "Bunch6dT() requires a 6- or 7-column matrix for its initialization\n"),
    ((-1,), TypeError, "in method 'new_Bunch6dT', argument 1 of type 'std::string const &'" + EXTENDED + NEW_BUNCH6DT),
    ((None,), TypeError,
     "invalid null reference in method 'new_Bunch6dT', argument 1 of type 'std::string const &'" + EXTENDED
     + NEW_BUNCH6DT),
    (("a", 1.0), TypeError, "in method 'new_Bunch6dT', argument 1 of type 'Bunch6d const &'" + EXTENDED + NEW_BUNCH6DT),
    ((1, 2, 3, 4, 5), TypeError, NEW_BUNCH6DT),
    (tuple(range(8)), TypeError, "new_Bunch6dT expected at most 7 arguments, got 8" + EXTENDED + NEW_BUNCH6DT),
    (("x", 1, 1, np.ones((1, 6))), TypeError,
     "in method 'new_Bunch6dT', argument 1 of type 'double'" + EXTENDED + NEW_BUNCH6DT),
])
def test_constructor_messages(args, exception, message):
    with pytest.raises(exception) as error:
        H.new_Bunch6dT(*args)
    assert str(error.value) == message


def test_size_and_file_forms(capfd, tmp_path):
    assert len(halvex.Bunch6dT(True)) == 1
    assert len(halvex.Bunch6dT(np.zeros((0, 8)))) == 0
    assert len(halvex.Bunch6dT(np.arange(8.0))) == 1  # one row
    missing = str(tmp_path / "missing.dat")
    b = halvex.Bunch6dT(missing)
    assert len(b) == 0 and b.t == 0
    assert capfd.readouterr().err == f"error: file '{missing}' does not exist\n"


# ------------------------------------------------------------------ phase space

def test_phase_space_identifiers_against_numpy():
    b, M, _ = random_bunch(50)
    b.t = 12.5
    X, Px, Y, Py, Z, Pz, m = (M[:, k] for k in range(7))
    P = np.sqrt(Px ** 2 + Py ** 2 + Pz ** 2)
    E = np.sqrt(m ** 2 + P ** 2)
    P_ref, Z_ref = P[0], Z[0]  # particle 0 has id 0
    D = -(Z - Z_ref) / (Pz / E)
    expected = {
        "%Vx": Px / E, "%Vz": Pz / E, "%px": 1000 * Px / P_ref, "%pz": 1000 * Pz / P_ref,
        "%Kx": np.sqrt(m ** 2 + Px ** 2) - m, "%Pc": P, "%pt": 1000 * (E - np.sqrt(m ** 2 + P_ref ** 2)) / P_ref,
        "%dt": D, "%xp": 1000 * Px / Pz, "%yp": 1000 * Py / Pz, "%zp": np.full(50, 1000.0), "%tp": 1000 * E / Pz,
        "%t": np.full(50, 12.5), "%S": Z, "%d": 1000 * (P - P_ref) / P_ref, "%K": E - m, "%E": E,
        "%V": P / E, "%deg@100": np.fmod(D / 1000 / 299792458 * 100e6 * 360, 360),
    }
    for format, column in expected.items():
        np.testing.assert_allclose(b.get_phase_space(format)[:, 0], column, rtol=1e-12, atol=1e-12,
                                   err_msg=format)
    assert b.get_phase_space("%dt %deg@2998.5")[0].tolist() == [0.0, 0.0]  # the reference particle
    np.testing.assert_array_equal(b.get_phase_space(), M[:, :6])


def test_selection_lost_rows_and_unknown_identifiers(capfd):
    b, M, _ = random_bunch(4, lost=[2])
    assert b.get_phase_space("%X").shape == (3, 1)
    everything = b.get_phase_space("%X 7 %lost", "all")
    assert everything.shape == (4, 3)
    assert math.isnan(everything[2, 0]) and everything[2, 1] == 7 and everything[2, 2] == 1.0
    assert b.get_phase_space("%x %y").shape == (0, 0)
    assert capfd.readouterr().err == "error: unknown identifier '%x'\n"
    b.get_phase_space("%deg@ %X")
    assert capfd.readouterr().err == "error: modifier %deg requies to specify a frequency, in MHz, e.g. %deg@2998.5\n"
    assert halvex.Bunch6dT().get_phase_space().shape == (0, 0)


# ------------------------------------------------------------------ motion

def test_drift_against_straight_lines():
    b, M, alive = random_bunch(100, lost=[3, 7])
    b.t = 2.0
    dt = 250.0
    b.drift(dt)
    assert b.t == 252.0
    E = np.sqrt(M[:, 6] ** 2 + M[:, 1] ** 2 + M[:, 3] ** 2 + M[:, 5] ** 2)
    expected = M[:, [0, 2, 4]] + M[:, [1, 3, 5]] / E[:, None] * dt * alive[:, None]
    np.testing.assert_allclose(b.get_phase_space("%X %Y %Z", "all")[alive], expected[alive], rtol=1e-13)
    lifetimes = b.get_phase_space("%lifetime")[:, 0]
    assert np.all(np.isinf(lifetimes))
    empty = halvex.Bunch6dT()
    empty.drift(10)
    assert empty.t == 10


def test_zero_force_step_is_a_drift_and_nan_rows_mark_losses():
    b, M, _ = random_bunch(20)
    d = halvex.Bunch6dT(M)
    for p in list(b) + list(d):
        p.lifetime = 1e6
    b.t = d.t = 5.0
    F = np.zeros((20, 3))
    F[4, 0] = math.nan
    b.apply_force(F, 30.0)
    d.drift(30.0)
    assert b.t == d.t == 35.0
    keep = np.arange(20) != 4
    np.testing.assert_allclose(b.get_phase_space("%X %Y %Z %lifetime"), d.get_phase_space("%X %Y %Z %lifetime")[keep],
                               rtol=1e-14)
    assert b[4].t_lost == 5.0 and not b[4].is_valid()


def test_kick_changes_only_momenta_of_selected_particles():
    b, M, _ = random_bunch(3)
    F = np.array([[1.0, 0.0, 0.0], [math.nan, 0.0, 0.0], [0.0, -2.0, 4.0]])
    b.t = 9.0
    b.kick(F, 1000.0)
    ps = b.get_phase_space("%X %Px %Y %Py %Z %Pz", "all")
    np.testing.assert_allclose(ps[[0, 2], 1::2], M[[0, 2]][:, [1, 3, 5]] + F[[0, 2]], rtol=1e-14)
    np.testing.assert_array_equal(ps[[0, 2], ::2], M[[0, 2]][:, [0, 2, 4]])
    assert b[1].t_lost == 9.0 and b.t == 9.0
    b.kick(np.ones((3, 3)), 1000.0)  # a lost particle is not kicked again
    assert b[1].Px == M[1, 1]


def test_short_force_matrix_is_refused(capfd):
    b, M, _ = random_bunch(3)
    b.apply_force(np.zeros((2, 3)), 1.0)
    assert "requires a force matrix with 3 columns and as many rows as particles" in capfd.readouterr().err
    assert b.t == 0


def test_set_phase_space_resizes_and_keeps_species():
    b = halvex.Bunch6dT(0.511, 10, -1, np.zeros((10, 6)))
    b.set_phase_space(np.column_stack([np.ones((4, 6)), [3.9, 1, 2, 3]]))
    assert len(b) == 4
    np.testing.assert_array_equal(b.get_phase_space("%id %m %N")[:, 0], [3, 1, 2, 3])
    np.testing.assert_array_equal(b.get_phase_space("%m %N")[0], [0.511, 1])
    with pytest.raises(RuntimeError, match="requires a 6-column matrix"):
        b.set_phase_space(np.ones((2, 5)))
    assert len(b) == 4
    b.set_phase_space(np.arange(6.0))
    assert len(b) == 1


def test_append_resize_and_displaced():
    b = halvex.Bunch6dT(np.ones((2, 8)))
    b.append(b)
    assert len(b) == 4
    b.append(np.arange(8.0))
    assert len(b) == 5 and b[4].X == 0
    b.resize(7)
    p = b[6]
    assert p.t0 == -math.inf and p.lifetime == math.inf and math.isnan(p.anomalous_magnetic_moment)
    b.resize(0)
    assert len(b) == 0

    c, M, alive = random_bunch(6, lost=[1])
    moved = c.displaced(1, 2, 3)
    assert len(moved) == 5
    np.testing.assert_allclose(moved.get_phase_space(), c.get_phase_space() + [1, 0, 2, 0, 3, 0], rtol=1e-15)
    turned = c.displaced(0, 0, 0, 0, 0, 1000 * math.pi)  # half a turn about y
    np.testing.assert_allclose(turned.get_phase_space("%X %Y %Z %Px %Py %Pz"),
                               c.get_phase_space("%X %Y %Z %Px %Py %Pz") * [-1, 1, -1, -1, 1, -1], atol=1e-12)


# ------------------------------------------------------------------ queries

def test_population_charge_and_counts():
    b = halvex.Bunch6dT(np.column_stack([np.ones((3, 6)), [1, 1, 1], [-1, -1, 2], [0.5, 0.5, 1.5]]))
    b[2].lifetime = 0.0
    assert b.get_population() == 1.0  # a double sum: fractions are kept
    assert b.get_total_charge() == -1.0
    assert b.get_ngood() == 2 and b.get_nlost() == 1
    with pytest.raises(TypeError) as error:
        b.get_ngood(None)
    assert str(error.value) == ("invalid null reference in method 'Bunch6dT_get_ngood', argument 2 of type "
                                "'ParticleSelector const &'" + EXTENDED + GET_NGOOD)


def test_mean_position_and_reference_particle():
    b, M, alive = random_bunch(200, lost=[0, 5])
    E = np.sqrt(M[:, 6] ** 2 + (M[:, [1, 3, 5]] ** 2).sum(1))
    w = E[alive] / M[alive, 5]
    assert b.get_S_mean() == pytest.approx((M[alive, 4] @ w) / w.sum() / 1000, rel=1e-12)
    assert b.get_S_mean(5.0) == pytest.approx((M[alive, 4] @ w - 5) / w.sum() / 1000, rel=1e-12)
    assert b.get_S_min() == pytest.approx(M[alive, 4].min() / 1000)
    assert b.get_S_max() == pytest.approx(M[alive, 4].max() / 1000)
    average = b.get_average_particle()
    np.testing.assert_allclose([average.X, average.Pz, average.N], M[alive][:, [0, 5, 8]].mean(0), rtol=1e-12)
    reference = halvex.ParticleT()
    assert not b.get_reference_particle(reference)  # particle 0 (id 0) is lost
    assert reference.Pz == pytest.approx(average.Pz, rel=1e-15)
    empty = halvex.Bunch6dT()
    assert (empty.get_S_mean(), empty.get_S_min(), empty.get_S_max()) == (0.0, math.inf, -math.inf)


# ------------------------------------------------------------------ statistics

def test_statistics_against_numpy():
    b, M, alive = random_bunch(3000, seed=7, lost=[11, 200, 2999])
    b.t = 17.0
    A = M[alive]
    S = np.random.default_rng(8).uniform(-0.5, 0.5, (len(A), 3))
    b.set_polarization(0.001, S)
    info = b.get_info()
    C = np.cov(A[:, :6].T)  # X Px Y Py Z Pz, unbiased
    mean = A[:, :6].mean(0)
    P = np.sqrt((A[:, [1, 3, 5]] ** 2).sum(1))
    E = np.sqrt(A[:, 6] ** 2 + P ** 2)
    m_ref, P_ref = M[0, 6], np.sqrt((M[0, [1, 3, 5]] ** 2).sum())
    Cpp = C[5, 5]

    def det3(a, b_):
        idx = [a, b_, 5]
        return np.linalg.det(C[np.ix_(idx, idx)])

    ex1, ey1 = np.sqrt(det3(0, 1) / Cpp), np.sqrt(det3(2, 3) / Cpp)
    ez = np.sqrt(np.linalg.det(C[4:, 4:]))
    r2 = np.sort((A[:, 0] ** 2 + A[:, 2] ** 2))
    L = len(r2)
    expected = {
        "t": 17.0, "mean_X": mean[0], "mean_Px": mean[1], "mean_Y": mean[2], "mean_Py": mean[3],
        "mean_Z": mean[4], "mean_Pz": mean[5],
        "mean_Sx": S[:, 0].mean(), "mean_Sy": S[:, 1].mean(), "mean_Sz": S[:, 2].mean(), "sigma_Y": np.sqrt(C[2, 2]),
        "mean_E": E.mean(), "mean_K": E.mean() - 0.511,
        "sigma_X": np.sqrt(C[0, 0]), "sigma_Px": np.sqrt(C[1, 1]), "sigma_Py": np.sqrt(C[3, 3]),
        "sigma_Z": np.sqrt(C[4, 4]), "sigma_Pz": np.sqrt(C[5, 5]), "sigma_E": E.std(ddof=1),
        "emitt_x": 1000 * np.sqrt(np.linalg.det(C[:2, :2])) / m_ref,
        "emitt_y": 1000 * np.sqrt(np.linalg.det(C[2:4, 2:4])) / m_ref,
        "emitt_z": 1000 * ez / m_ref,
        "emitt_4d": 1000 * abs(np.linalg.det(C[:4, :4])) ** 0.25 / m_ref,
        "emitt_6d": 1000 * abs(np.linalg.det(C)) ** (1 / 6) / m_ref,
        "disp_x": C[0, 5] * mean[5] / Cpp, "disp_y": C[2, 5] * mean[5] / Cpp, "disp_z": C[4, 5] * mean[5] / Cpp,
        "disp_px": C[1, 5] / Cpp, "disp_py": C[3, 5] / Cpp,
        "alpha_x": -C[0, 1] / ex1, "alpha_y": -C[2, 3] / ey1, "alpha_z": -C[4, 5] / ez,
        "beta_x": (C[0, 0] - C[0, 5] ** 2 / Cpp) / (1000 * ex1 / P_ref),
        "beta_y": (C[2, 2] - C[2, 5] ** 2 / Cpp) / (1000 * ey1 / P_ref),
        "beta_z": C[4, 4] / (1000 * ez / P_ref),
        "rmax": np.sqrt(r2[-1]), "rmax90": np.sqrt(r2[int(0.9 * (L - 1))]),
        "rmax99": np.sqrt(r2[int(0.99 * (L - 1))]), "rmax99p9": np.sqrt(r2[int(0.999 * (L - 1))]),
        "transmission": A[:, 8].sum(),
    }
    for name, value in expected.items():
        assert getattr(info, name) == pytest.approx(value, rel=1e-9, abs=1e-12), name
    np.testing.assert_allclose(info.get_bunch_info("%mean_S %mean_P %N")[:, 0],
                               [mean[4], np.linalg.norm(mean[[1, 3, 5]]), A[:, 8].sum()], rtol=1e-12)


def test_twiss_alphas_do_not_change_when_momenta_scale():
    b, M, _ = random_bunch(500, seed=3)
    scaled = M.copy()
    scaled[:, [1, 3, 5]] *= 7.0
    one, seven = b.get_info(), halvex.Bunch6dT(scaled).get_info()
    for name in ("alpha_x", "alpha_y", "alpha_z"):
        assert getattr(seven, name) == pytest.approx(getattr(one, name), rel=1e-10)


@pytest.mark.parametrize("selected,spreads_are", [(0, 0.0), (1, "nan")])
def test_statistics_of_too_few_particles(selected, spreads_are):
    b, M, _ = random_bunch(3, lost=range(3 - selected))
    info = b.get_info()
    for name in ("sigma_X", "sigma_Pz", "emitt_x", "alpha_y", "beta_z", "disp_x"):
        value = getattr(info, name)
        assert math.isnan(value) if spreads_are == "nan" else value == 0.0, name
    assert info.transmission == M[3 - selected:, 8].sum()


def test_no_momentum_spread_gives_no_dispersion():
    b, M, _ = random_bunch(100)
    M[:, 5] = 100.0
    info = halvex.Bunch6dT(M).get_info()
    C = np.cov(M[:, :6].T)
    P_ref = np.linalg.norm(M[0, [1, 3, 5]])
    assert info.disp_x == 0 and info.disp_px == 0
    ex = np.sqrt(np.linalg.det(C[:2, :2]))
    assert info.beta_x == pytest.approx(C[0, 0] / (1000 * ex / P_ref), rel=1e-9)


def test_temperature_against_numpy():
    b, M, _ = random_bunch(400, seed=5)
    m, N = M[:, 6], M[:, 8]
    K = M[:, [1, 3, 5]] ** 2 / (2 * m[:, None])
    mean = (N[:, None] * K).sum(0) / N.sum()
    spread = (N[:, None] * (K - mean) ** 2).sum(0)
    a = len(N)
    np.testing.assert_allclose(b.get_bunch_temperature()[:, 0], 1e6 * spread * a / ((a - 1) * N.sum()), rtol=1e-9)


# ------------------------------------------------------------------ polarisation

def test_polarization_forms(capfd):
    b, M, _ = random_bunch(4, lost=[1])
    b.set_polarization(0.00116, 1)  # an int P: every alive spin along +y
    np.testing.assert_allclose(b.get_phase_space("%Sx %Sy %Sz"), [[0, 1, 0]] * 3, atol=1e-15)
    b.set_polarization(0.5, 1, 0, 0, 3)
    np.testing.assert_allclose(b.get_phase_space("%Sz %a"), [[1, 0.5]] * 3, rtol=1e-15)
    b.set_polarization(0.5, np.array([[0, 0, 2]]))
    assert b.get_phase_space("%Sz")[:, 0].tolist() == [1, 1, 1]
    b.set_polarization(0.5, np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1]]))
    np.testing.assert_array_equal(b.get_phase_space("%Sx %Sy %Sz"), np.eye(3))
    b.set_polarization(0.5, 0.8)  # a float takes the matrix form
    assert "requires a 3-column matrix with as many rows as particles" in capfd.readouterr().err
    b.set_polarization(0.5, 1, 0, 0, 0)
    assert "non-zero length" in capfd.readouterr().err
    b.set_polarization(math.nan, 1)
    assert np.isnan(b.get_phase_space("%a")).all()
    np.testing.assert_array_equal(b.get_phase_space("%Sx %Sy %Sz"), np.eye(3))  # spins untouched
    b.set_polarization(0.1, 0, 0, 0, 1)  # P = 0: random unit spins
    spins = b.get_phase_space("%Sx %Sy %Sz")
    np.testing.assert_allclose(np.linalg.norm(spins, axis=1), 1, rtol=1e-14)
    with pytest.raises(TypeError) as error:
        b.set_polarization(1, "a", 0, 0, 1)
    assert str(error.value) == ("in method 'Bunch6dT_set_polarization', argument 3 of type 'double'" + EXTENDED
                                + SET_POLARIZATION)


# ------------------------------------------------------------------ views and messages

def test_views_write_through_and_check_their_index():
    b = halvex.Bunch6dT(np.zeros((3, 8)))
    views = list(b)
    assert len(views) == 3 and list(halvex.Bunch6dT()) == []
    views[1].X = 4.0
    assert b.get_phase_space("%X")[:, 0].tolist() == [0, 4, 0]
    assert b.get_particle(2).X == 0
    for beyond in (lambda: b[-1], lambda: b[3], lambda: b.get_particle(3)):
        with pytest.raises(RuntimeError) as error:  # carries the library's out-of-range error, as a handle
            beyond()
        (handle,) = error.value.args
        assert "std::out_of_range" in repr(handle)
    with pytest.raises(OverflowError, match=r"^in method 'Bunch6dT___getitem__', argument 2 of type 'int'$"):
        b[2 ** 31]
    with pytest.raises(OverflowError):
        b.get_particle(-1)
    b.resize(1)
    with pytest.raises(IndexError):
        views[2].X  # stale: the bunch shrank
    del b
    assert views[0].X == 0  # the view keeps its bunch alive


@pytest.mark.parametrize("call,exception,message", [
    (lambda b: H.Bunch6dT_apply_force(b, np.zeros((1, 3))), TypeError, APPLY_FORCE),
    (lambda b: H.Bunch6dT_apply_force(b, np.zeros((1, 3)), 1, None, 2), TypeError,
     "Bunch6dT_apply_force expected at most 4 arguments, got 5" + EXTENDED + APPLY_FORCE),
    (lambda b: H.Bunch6dT_set_phase_space(b, 1, 2), TypeError, "Bunch6dT_set_phase_space expected 2 arguments, got 3"),
    (lambda b: H.Bunch6dT_drift(b, "1"), TypeError, "in method 'Bunch6dT_drift', argument 2 of type 'double'"),
    (lambda b: H.Bunch6dT_size(None), TypeError, "in method 'Bunch6dT_size', argument 1 of type 'Bunch6dT const *'"),
    (lambda b: H.Bunch6dT___len__(1), TypeError, "in method 'Bunch6dT___len__', argument 1 of type 'Bunch6dT *'"),
    (lambda b: H.Bunch6dT_get_bunch_temperature(1), TypeError,
     "in method 'Bunch6dT_get_bunch_temperature', argument 1 of type 'Bunch6dT *'"),
    (lambda b: H.Bunch6dT_get_nlost(1), TypeError,
     "in method 'Bunch6dT_get_nlost', argument 1 of type 'Bunch6dT const *'"),
    (lambda b: H.BeamT___len__(1), TypeError, "in method 'BeamT___len__', argument 1 of type 'BeamT *'"),
    (lambda b: H.Bunch6dT_resize(b, -1), OverflowError, "in method 'Bunch6dT_resize', argument 2 of type 'size_t'"),
    (lambda b: H.Bunch6dT_save(b, 3), TypeError, "in method 'Bunch6dT_save', argument 2 of type 'char const *'"),
    (lambda b: H.Bunch6dT_get_phase_space(b, None), TypeError,
     "in method 'Bunch6dT_get_phase_space', argument 2 of type 'char const *'" + EXTENDED + overload_text(
         "Bunch6dT_get_phase_space", ["Bunch6dT::get_phase_space(char const *,char const *) const",
                                      "Bunch6dT::get_phase_space(char const *) const",
                                      "Bunch6dT::get_phase_space() const"])),
    (lambda b: H.Bunch6dT_get_info(None), TypeError,
     "in method 'Bunch6dT_get_info', argument 1 of type 'Bunch6dT const *'" + EXTENDED + overload_text(
         "Bunch6dT_get_info", ["Bunch6dT::get_info(ParticleSelector const &) const", "Bunch6dT::get_info() const"])),
    (lambda b: H.Bunch6dT_get_info(b, None), TypeError,
     "invalid null reference in method 'Bunch6dT_get_info', argument 2 of type 'ParticleSelector const &'" + EXTENDED
     + overload_text("Bunch6dT_get_info", ["Bunch6dT::get_info(ParticleSelector const &) const",
                                           "Bunch6dT::get_info() const"])),
    (lambda b: H.Bunch6dT_get_reference_particle(b, None), TypeError,
     "invalid null reference in method 'Bunch6dT_get_reference_particle', argument 2 of type 'ParticleT &'"
     + EXTENDED + overload_text("Bunch6dT_get_reference_particle", [
         "Bunch6dT::get_reference_particle(ParticleT &,ParticleSelector const &) const",
         "Bunch6dT::get_reference_particle(ParticleT &) const"])),
])
def test_messages(call, exception, message):
    with pytest.raises(exception) as error:
        call(H.new_Bunch6dT(2))
    assert str(error.value) == message


# A form chosen by the test of a later argument reports its own conversion
# errors as they are; the form tried last extends them by the overload text.
@pytest.mark.parametrize("call,message", [
    (lambda b: H.Bunch6dT_append(None, b), "in method 'Bunch6dT_append', argument 1 of type 'Bunch6dT *'"),
    (lambda b: H.Bunch6dT_append(1, np.zeros((1, 8))),
     "in method 'Bunch6dT_append', argument 1 of type 'Bunch6dT *'" + EXTENDED + APPEND),
    (lambda b: H.Bunch6dT_set_polarization(None, 1.0, np.zeros((2, 3))),
     "in method 'Bunch6dT_set_polarization', argument 1 of type 'Bunch6dT *'"),
    (lambda b: H.Bunch6dT_set_polarization(b, "a", np.zeros((2, 3))),
     "in method 'Bunch6dT_set_polarization', argument 2 of type 'double'"),
    (lambda b: H.Bunch6dT_set_polarization(b, "a", 1),
     "in method 'Bunch6dT_set_polarization', argument 2 of type 'double'" + EXTENDED + SET_POLARIZATION),
    (lambda b: H.Bunch6dT_set_polarization(None, 1.0, 1, 0, 0, 1),
     "in method 'Bunch6dT_set_polarization', argument 1 of type 'Bunch6dT *'" + EXTENDED + SET_POLARIZATION),
    (lambda b: H.Bunch6dT_set_polarization(b, 1.0, 1, 0, 1), SET_POLARIZATION),
])
def test_checked_forms_report_alone_and_the_last_form_extends(call, message):
    b = H.new_Bunch6dT(2)
    with pytest.raises(TypeError) as error:
        call(b)
    assert str(error.value) == message
    assert H.Bunch6dT_size(b) == 2


def test_time_setter_ignores_none():
    assert H.Bunch6dT_t_set(None, 1.0) is None


@pytest.mark.parametrize("cls", ["ParticleT", "Bunch6dT", "BeamT", "Bunch6dT_info", "Bunch6dT_twiss"])
def test_deleter_given_none_destroys_nothing(cls):
    assert getattr(H, "delete_" + cls)(None) is None
    with pytest.raises(TypeError, match=rf"^in method 'delete_{cls}', argument 1 of type '{cls} \*'$"):
        getattr(H, "delete_" + cls)(1)


def test_polarization_with_nan_moment_ignores_the_direction(diagnostics):
    b, _, _ = random_bunch(3, lost=[2])
    b.set_polarization(0.5, np.array([[0, 0, 1]]))
    _, err = diagnostics(lambda: b.set_polarization(math.nan, 1, 0, 0, 0))
    assert err == ""  # a null direction is no fault when only the moments are cleared
    np.testing.assert_array_equal(b.get_phase_space("%a %Sx %Sy %Sz"), [[math.nan, 0, 0, 1]] * 2)
    _, err = diagnostics(lambda: b.set_polarization(0.5, 1, 0, 0, 0))
    assert "non-zero length" in err
    assert np.isnan(b.get_phase_space("%a")).all()  # refused: nothing changed


# ------------------------------------------------------------------ trains

def test_train_of_copies_of_its_own_bunch():
    b, M, _ = random_bunch(500, seed=3)
    beam = halvex.BeamT(b)
    # the bunch given lives in the beam, which moves its storage while it grows
    beam.append(6, beam[0], 25.0)
    assert [len(x) for x in beam] == [500] * 7
    z0 = M[:, 4].mean()
    assert [x.get_average_particle().Z for x in beam] == pytest.approx(z0 + 25.0 * np.arange(7))
    for x in beam:  # only Z moves
        np.testing.assert_array_equal(x.get_phase_space("%X %Px %Y %Py %Pz"), M[:, [0, 1, 2, 3, 5]])


@pytest.mark.parametrize("count", [2 ** 40, 2 ** 64 - 1])
def test_absurd_train_length_fails_at_once(count):
    b = halvex.Bunch6dT(np.ones((2, 8)))
    beam = halvex.BeamT(b)
    with pytest.raises(MemoryError):
        beam.append(count, b, 1.0)
    assert len(beam) == 1
    with pytest.raises(MemoryError):
        halvex.BeamT(count, b, 1.0)


def test_lifetimes_are_exponential_and_spare_lost_particles():
    b = halvex.Bunch6dT(np.ones((20000, 8)))
    b[0].lifetime = 0.0  # decayed: gets a new lifetime
    b[1].lost_at(2.0)
    b[1].lifetime = 7.0
    b.set_lifetime(300.0)
    assert b[1].lifetime == 7.0
    drawn = b.get_phase_space("%lifetime")[:, 0]  # the alive ones, particle 0 included
    assert len(drawn) == 19999 and drawn[0] == b[0].lifetime > 0
    # mean and spread of an exponential both equal its mean; 5 standard errors
    assert drawn.mean() == pytest.approx(300.0, abs=5 * 300 / math.sqrt(len(drawn)))
    assert drawn.std() == pytest.approx(300.0, rel=0.05)
    assert drawn.min() >= 0


@pytest.fixture
def one_thread_then_all():
    """Runs a body with one thread and with every thread; restores the setting."""
    saved = H.cvar.number_of_threads

    def run(body):
        results = []
        for threads in (1, H.cvar.max_number_of_threads):
            H.cvar.number_of_threads = threads
            results.append(body())
        return results

    yield run
    H.cvar.number_of_threads = saved


def test_results_do_not_depend_on_the_thread_count(one_thread_then_all):
    def body():
        b, M, _ = random_bunch(1001, seed=9, lost=[0, 500, 1000])
        F = np.random.default_rng(2).normal(0, 1, (1001, 3))
        F[7, 0] = math.nan
        b.apply_force(F, 3.0)
        b.kick(F, 2.0)
        b.drift(40.0)
        b.set_polarization(0.1, np.random.default_rng(4).normal(0, 1, (998, 3)))
        info = b.get_info()
        return (b.get_phase_space("%X %Px %Y %Py %Z %Pz %lifetime %Sx %Sy %Sz", "all"),
                [getattr(info, name) for name in ("mean_X", "sigma_Pz", "emitt_x", "alpha_z", "rmax90")],
                b.get_population(), b.get_S_mean(), b.get_ngood())
    one, every = one_thread_then_all(body)
    np.testing.assert_array_equal(one[0], every[0])
    np.testing.assert_allclose(one[1], every[1], rtol=1e-12)
    assert one[2:] == pytest.approx(every[2:], rel=1e-13)
