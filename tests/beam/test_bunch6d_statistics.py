import math

import numpy as np
import pytest

import _Halvex
import halvex as hx

MASS = 938.272
INFO_FIELDS = ["S", "mean_x", "mean_y", "mean_t", "mean_xp", "mean_yp", "mean_Px", "mean_Py", "mean_Pz", "mean_P",
               "mean_K", "mean_E", "mean_Sx", "mean_Sy", "mean_Sz", "sigma_x", "sigma_y", "sigma_t", "sigma_px",
               "sigma_py", "sigma_pt", "sigma_E", "sigma_P", "emitt_x", "emitt_y", "emitt_z", "emitt_4d", "emitt_6d",
               "alpha_x", "alpha_y", "alpha_z", "beta_x", "beta_y", "beta_z", "disp_x", "disp_y", "disp_z", "disp_px",
               "disp_py", "rmax", "rmax90", "rmax99", "rmax99p9", "transmission"]
TWISS_FIELDS = ["emitt_x", "emitt_y", "emitt_z", "alpha_x", "alpha_y", "alpha_z", "beta_x", "beta_y", "beta_z",
                "sigma_t", "sigma_pt", "disp_x", "disp_px", "disp_y", "disp_py", "disp_z"]


def correlated_bunch(n=4000, seed=7):
    """A bunch whose six coordinates are correlated, with dispersion, and some lost particles."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(n, 6))
    mix = np.array([[1.0, 0, 0, 0, 0, 0], [-0.6, 0.8, 0, 0, 0, 0], [0.1, 0, 0.7, 0, 0, 0],
                    [0, 0.05, 0.4, 0.5, 0, 0], [0, 0, 0, 0, 2.0, 0], [0.2, 0, 0.1, 0, 0.5, 0.3]])
    u = z @ mix.T
    M = np.empty((n, 9))
    M[:, 0:5] = u[:, 0:5] * [1.5, 0.8, 1.0, 0.6, 3.0]
    M[:, 5] = 1000.0 * (1 + 0.002 * u[:, 5])
    M[:, 0] += 0.3 * u[:, 5]  # dispersion
    M[:, 6] = MASS
    M[:, 7] = 1.0
    M[:, 8] = rng.uniform(1.0, 3.0, size=n)
    b = hx.Bunch6d(M)
    spins = rng.normal(size=(n, 3))
    b.set_polarization(0.5, spins / np.linalg.norm(spins, axis=1)[:, None] * 0.9)
    lost = rng.uniform(size=n) < 0.05
    lost[0] = False  # keep the reference particle
    for i in np.flatnonzero(lost):
        b[int(i)].lost_at(0.25)
    return b, M, lost


def expected_info(M, spins):
    """The statistics record computed here with NumPy from the selected rows."""
    x, xp, y, yp, t, Pc, m, Q, N = M.T
    Pref, mref = Pc[0], m[0]
    bg = Pref / mref
    n = np.sqrt(xp**2 + yp**2 + 1e6)
    Px, Py, Pz = xp * Pc / n, yp * Pc / n, 1000 * Pc / n
    E = np.hypot(m, Pc)
    d = 1000 * E / Pref
    C = np.cov(np.vstack([x, xp, y, yp, t, d]), ddof=1)
    ex = math.sqrt(np.linalg.det(C[np.ix_([0, 1], [0, 1])]))
    ey = math.sqrt(np.linalg.det(C[np.ix_([2, 3], [2, 3])]))
    ez = math.sqrt(np.linalg.det(C[np.ix_([4, 5], [4, 5])]))
    exd = math.sqrt(np.linalg.det(C[np.ix_([0, 1, 5], [0, 1, 5])]) / C[5, 5])
    eyd = math.sqrt(np.linalg.det(C[np.ix_([2, 3, 5], [2, 3, 5])]) / C[5, 5])
    r = np.sort(np.hypot(x, y))
    L = len(r)
    return {
        "mean_x": x.mean(), "mean_y": y.mean(), "mean_t": t.mean(), "mean_xp": xp.mean(), "mean_yp": yp.mean(),
        "mean_Px": Px.mean(), "mean_Py": Py.mean(), "mean_Pz": Pz.mean(), "mean_P": Pc.mean(), "mean_E": E.mean(),
        "mean_K": E.mean() - m.mean(), "mean_Sx": spins[:, 0].mean(), "mean_Sy": spins[:, 1].mean(),
        "mean_Sz": spins[:, 2].mean(),
        "sigma_x": math.sqrt(C[0, 0]), "sigma_y": math.sqrt(C[2, 2]), "sigma_t": math.sqrt(C[4, 4]),
        "sigma_px": 1000 * Px.std(ddof=1) / Pref, "sigma_py": 1000 * Py.std(ddof=1) / Pref,
        "sigma_pt": 1000 * E.std(ddof=1) / Pref, "sigma_E": E.std(ddof=1), "sigma_P": Pc.std(ddof=1),
        "emitt_x": ex * bg, "emitt_y": ey * bg, "emitt_z": ez * bg,
        "emitt_4d": abs(np.linalg.det(C[:4, :4])) ** 0.25 * bg, "emitt_6d": abs(np.linalg.det(C)) ** (1 / 6) * bg,
        "alpha_x": -C[0, 1] / exd, "alpha_y": -C[2, 3] / eyd, "alpha_z": -C[4, 5] / ez,
        "beta_x": (C[0, 0] - C[0, 5] ** 2 / C[5, 5]) / exd, "beta_y": (C[2, 2] - C[2, 5] ** 2 / C[5, 5]) / eyd,
        "beta_z": C[4, 4] / ez,
        "disp_x": C[0, 5] / C[5, 5], "disp_px": C[1, 5] / C[5, 5], "disp_y": C[2, 5] / C[5, 5],
        "disp_py": C[3, 5] / C[5, 5], "disp_z": C[4, 5] / C[5, 5],
        "rmax": r[-1], "rmax90": r[int(0.9 * (L - 1))], "rmax99": r[int(0.99 * (L - 1))],
        "rmax99p9": r[int(0.999 * (L - 1))], "transmission": N.sum(),
    }


def test_info_against_numpy():
    b, M, lost = correlated_bunch()
    b.S = 12.5
    spins = b.get_phase_space("%Sx %Sy %Sz")
    info = b.get_info()
    expected = expected_info(M[~lost], spins)
    assert info.S == 12.5
    for field, value in expected.items():
        assert getattr(info, field) == pytest.approx(value, rel=1e-9, abs=1e-12), field


@pytest.mark.parametrize("n, kept", [(1, 1), (2, 2), (11, 11), (1023, 1023), (1024, 1024), (3 * 4096 + 5, 3 * 4096),
                                     (5000, 700)])
def test_percentile_radii_are_the_ranked_entries(n, kept):
    """Few radii are ranked among themselves, many through a histogram of
    their bins; both give the entries a sort gives, also when few of many
    particles are selected."""
    rng = np.random.default_rng(n)
    M = np.zeros((n, 8))
    M[:, :4] = rng.normal(size=(n, 4)) * [1.0, 0.3, 2.0, 0.3]
    M[:, 5], M[:, 6], M[:, 7] = 100.0, MASS, 1.0
    b = hx.Bunch6d(M)
    lost = np.zeros(n, bool)
    lost[rng.choice(np.arange(1, n), size=n - kept, replace=False)] = True
    for i in np.flatnonzero(lost):
        b[int(i)].lost_at(0.0)
    r = np.sort(np.hypot(M[~lost, 0], M[~lost, 2]))
    L = len(r)
    info = b.get_info()
    assert info.rmax == pytest.approx(r[-1], rel=1e-15)
    for field, p in (("rmax90", 0.9), ("rmax99", 0.99), ("rmax99p9", 0.999)):
        assert getattr(info, field) == pytest.approx(r[int(p * (L - 1))], rel=1e-15), field


def test_emittances_of_coordinates_on_very_different_scales():
    """The 4-D and 6-D determinants keep their relative accuracy when the
    coordinates' spreads differ by many orders of magnitude (a micron-sized
    focus with large angles): LU of the same covariance agrees to rounding."""
    rng = np.random.default_rng(5)
    n = 3000
    M = np.zeros((n, 8))
    z = rng.normal(size=(n, 6))
    M[:, :5] = (z[:, :5] + 0.3 * z[:, [1, 0, 3, 2, 0]]) * [1e-3, 1e2, 3e-4, 7e1, 1e3]
    M[:, 5] = 1000.0 * (1 + 1e-3 * z[:, 5])
    M[:, 6], M[:, 7] = MASS, 1.0
    info = hx.Bunch6d(M).get_info()
    d = 1000 * np.hypot(MASS, M[:, 5]) / M[0, 5]
    C = np.cov(np.vstack([M[:, :5].T, d]), ddof=1)
    bg = M[0, 5] / MASS
    assert info.emitt_4d == pytest.approx(abs(np.linalg.det(C[:4, :4])) ** 0.25 * bg, rel=1e-12)
    assert info.emitt_6d == pytest.approx(abs(np.linalg.det(C)) ** (1 / 6) * bg, rel=1e-12)


def test_twiss_of_a_bunch_with_exact_correlations():
    # Samples whitened to exactly zero mean and unit covariance, then shaped by the
    # twiss matrix emittance * [[beta, -alpha], [-alpha, gamma]]: the sample statistics are exact.
    rng = np.random.default_rng(3)
    n = 5000
    alpha, beta, emittance = -1.3, 4.0, 2.5  # geometric emittance in mm mrad
    gamma = (1 + alpha**2) / beta
    z = rng.normal(size=(n, 2))
    z -= z.mean(axis=0)
    z = z @ np.linalg.inv(np.linalg.cholesky(np.cov(z.T, ddof=1))).T
    xxp = z @ np.linalg.cholesky(emittance * np.array([[beta, -alpha], [-alpha, gamma]])).T
    M = np.zeros((n, 8))
    M[:, 0:2] = xxp
    M[:, 2:4] = xxp[:, ::-1]  # a second plane with the same beta-gamma
    M[:, 5], M[:, 6], M[:, 7] = 500.0, MASS, 1.0
    info = hx.Bunch6d(M).get_info()
    bg = 500.0 / MASS
    assert info.alpha_x == pytest.approx(alpha, rel=1e-10)
    assert info.beta_x == pytest.approx(beta, rel=1e-10)
    assert info.emitt_x == pytest.approx(emittance * bg, rel=1e-10)
    assert info.beta_y == pytest.approx(emittance * gamma / emittance, rel=1e-10)
    assert info.disp_x == 0.0 and info.sigma_E == 0.0


def test_info_follows_the_selector_in_the_population():
    M = np.zeros((3, 9))
    M[:, 5], M[:, 6], M[:, 7], M[:, 8] = 100.0, MASS, 1.0, [1000.0, 1000.0, 5.0]
    b = hx.Bunch6d(M)
    b[2].lost_at(0.0)
    assert b.get_info().transmission == 2000.0


def test_temperature_against_numpy():
    # Two species; per direction the N-weighted unbiased variance of P^2 / (2 m), summed over species.
    rng = np.random.default_rng(11)
    n = 30000
    M = np.empty((n, 9))
    M[:, 0:5] = rng.normal(size=(n, 5)) * [1.0, 20.0, 1.0, 30.0, 1.0]
    M[:, 5] = 50.0 * (1 + 0.05 * rng.normal(size=n))
    species = rng.uniform(size=n) < 0.3
    M[:, 6] = np.where(species, 0.511, MASS)
    M[:, 7] = np.where(species, -1.0, 1.0)
    M[:, 8] = rng.uniform(0.5, 4.0, size=n)
    T = hx.Bunch6d(M).get_bunch_temperature()
    assert T.shape == (3, 1)
    xp, yp, Pc, m, N = M[:, 1], M[:, 3], M[:, 5], M[:, 6], M[:, 8]
    n_dir = np.sqrt(xp**2 + yp**2 + 1e6)
    P = np.column_stack([xp, yp, np.full(n, 1000.0)]) * (Pc / n_dir)[:, None]
    expected = np.zeros(3)
    for s in (species, ~species):
        v = P[s] ** 2 / (2 * m[s][:, None])
        W, a = N[s].sum(), s.sum()
        mean = (N[s][:, None] * v).sum(axis=0) / W
        expected += (N[s][:, None] * (v - mean) ** 2).sum(axis=0) * a / ((a - 1) * W)
    np.testing.assert_allclose(T.ravel(), expected * 1e6, rtol=1e-9)


def test_get_info_messages():
    with pytest.raises(TypeError, match="^in method 'Bunch6d_get_info', argument 1 of type 'Bunch6d const \\*'\n"):
        _Halvex.Bunch6d_get_info(hx.Particle())
    with pytest.raises(TypeError) as error:
        _Halvex.Bunch6d_get_info(hx.Bunch6d(1), None)
    assert str(error.value).startswith("invalid null reference in method 'Bunch6d_get_info', argument 2 of type "
                                       "'ParticleSelector const &'")


# --- the records


@pytest.mark.parametrize("cls, fields", [(hx.Bunch6d_info, INFO_FIELDS), (hx.Bunch6d_twiss, TWISS_FIELDS)])
def test_records_start_at_zero_and_store_values_unchanged(cls, fields):
    record = cls()
    assert [getattr(record, f) for f in fields] == [0.0] * len(fields)
    for k, field in enumerate(fields):
        setattr(record, field, k + 0.5)
    assert [getattr(record, f) for f in fields] == [k + 0.5 for k in range(len(fields))]
    setattr(record, fields[1], math.inf)
    setattr(record, fields[2], math.nan)
    assert getattr(record, fields[1]) == math.inf and math.isnan(getattr(record, fields[2]))
    assert getattr(record, fields[0]) == 0.5


@pytest.mark.parametrize("cls, field", [("Bunch6d_info", "S"), ("Bunch6d_twiss", "sigma_pt"), ("Bunch6d_twiss", "beta_x")])
def test_record_setter_messages(cls, field):
    record = getattr(_Halvex, "new_" + cls)()
    setter = "%s_%s_set" % (cls, field)
    with pytest.raises(TypeError, match="^in method '%s', argument 2 of type 'double'$" % setter):
        getattr(_Halvex, setter)(record, "1.0")
    assert getattr(_Halvex, "%s_%s_get" % (cls, field))(record) == 0.0
    with pytest.raises(TypeError, match="^in method '%s', argument 1 of type '%s \\*'$" % (setter, cls)):
        getattr(_Halvex, setter)(hx.Particle(), 1.0)
    with pytest.raises(TypeError, match="^%s expected 2 arguments, got 1$" % setter):
        getattr(_Halvex, setter)(record)
    assert getattr(_Halvex, setter)(None, 1.0) is None
    assert getattr(_Halvex, "delete_" + cls)(None) is None
    with pytest.raises(TypeError, match="^in method 'delete_%s', argument 1 of type '%s \\*'$" % (cls, cls)):
        getattr(_Halvex, "delete_" + cls)(hx.Particle())
    assert getattr(_Halvex, "delete_" + cls)(record) is None


@pytest.mark.parametrize("cls, fields", [("Bunch6d_info", INFO_FIELDS), ("Bunch6d_twiss", TWISS_FIELDS)])
def test_record_accessors_stand_in_field_order_setter_first(cls, fields):
    prefix = cls + "_"
    table = [name for name in vars(_Halvex) if name.startswith(prefix) and name.endswith(("_get", "_set"))]
    assert table == [prefix + f + suffix for f in fields for suffix in ("_set", "_get")]


def test_record_getter_names_the_object_as_a_plain_pointer():
    with pytest.raises(TypeError) as error:
        _Halvex.Bunch6d_info_S_get(_Halvex.new_Bunch6d_twiss())
    assert str(error.value) == "in method 'Bunch6d_info_S_get', argument 1 of type 'Bunch6d_info *'"


@pytest.mark.parametrize("format, expected", [
    (None, [1, 2, 3, 24, 25]), ("%N %rmax99.9", [44, 43]), ("%S 7 %mean_x", [1, 7, 2]), ("%rmax99p9", []),  # "rmax99" then a letter: unknown, not "rmax"
])
def test_bunch_info_by_format(format, expected):
    info = hx.Bunch6d_info()
    for k, field in enumerate(INFO_FIELDS):
        setattr(info, field, k + 1.0)
    values = info.get_bunch_info() if format is None else info.get_bunch_info(format)
    assert values.shape == (len(expected), 1)
    np.testing.assert_array_equal(values.ravel(), expected)


def test_bunch_info_unknown_identifier(diagnostics):
    values, err = diagnostics(lambda: hx.Bunch6d_info().get_bunch_info("%S %transmission %sigma_pz"))
    assert err == "error: unknown identifier '%transmission'\n" and values.shape == (1, 1)


def test_bunch_info_overload_message():
    with pytest.raises(TypeError) as error:
        _Halvex.Bunch6d_info_get_bunch_info(hx.Bunch6d_info(), "%S", 1)
    assert str(error.value).endswith(
        "Wrong number or type of arguments for overloaded function 'Bunch6d_info_get_bunch_info'.\n"
        "  Possible C/C++ prototypes are:\n    Bunch6d_info::get_bunch_info(char const *) const\n"
        "    Bunch6d_info::get_bunch_info() const\n")
    with pytest.raises(TypeError, match="argument 2 of type 'char const \\*'"):
        _Halvex.Bunch6d_info_get_bunch_info(hx.Bunch6d_info(), 5)


RADIUS_CASES = {
    "rings": lambda rng, n: (np.repeat([1.0, 2.0, 3.0], [n - n // 10 - 5, n // 10, 5]), np.zeros(n)),
    "one far outlier": lambda rng, n: (np.append(rng.normal(size=n - 1), 1e150), rng.normal(size=n)),
    "tiny and ordinary": lambda rng, n: (rng.normal(size=n) * np.where(np.arange(n) % 3 == 0, 1e-150, 1.0),
                                         rng.normal(size=n) * 1e-160),
    "all on axis": lambda rng, n: (np.zeros(n), np.zeros(n)),
}


@pytest.mark.parametrize("case", sorted(RADIUS_CASES))
def test_radius_ranks_are_those_of_the_sorted_radii(case):
    n = 20_000  # several blocks
    x, y = RADIUS_CASES[case](np.random.default_rng(3), n)
    M = np.zeros((n, 6))
    M[:, 0], M[:, 2], M[:, 5] = x, y, 100.0
    info = hx.Bunch6d(938.272, 1.0, 1.0, M).get_info()
    r = np.sqrt(np.sort(x * x + y * y))
    expected = [r[int(p * (n - 1))] for p in (0.9, 0.99, 0.999)] + [r[-1]]
    assert [info.rmax90, info.rmax99, info.rmax99p9, info.rmax] == expected
