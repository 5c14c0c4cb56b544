"""Correctors and monitors of a lattice: response matrix against drift
distances and thick-lens matrices written here, and orbit correction against
NumPy's least squares."""
import numpy as np
import pytest

import _Halvex
import _halvex_probes
import halvex as hx
import hooks_in_child as child

MP = 938.272  # MeV/c^2
C = 299.792458  # MeV/c per T m


def probe(P, x=0.0, xp=0.0, y=0.0, yp=0.0):
    M = np.array([[x, xp, y, yp, 0.0, P]])
    return hx.Bunch6d(MP, 1.0, 1.0, M)


def line_of(items):
    """items: ("C", L) corrector, ("D", L) drift, ("M", L) monitor, ("Q", L, K1, P)."""
    line, correctors, monitors = hx.Lattice(), [], []
    for kind, *a in items:
        if kind == "C":
            e = hx.Corrector(a[0])
            correctors.append(e)
        elif kind == "M":
            e = hx.Bpm(a[0])
            monitors.append(e)
        elif kind == "Q":
            e = hx.Quadrupole(a[0], a[2], a[1])
        else:
            e = hx.Drift(a[0])
        line.append_ref(e)
    return line, correctors, monitors


# corrector at 0, monitor at 1 m, corrector at 1 m, monitor at 3 m
DRIFT_LINE = [("C", 0.0), ("D", 1.0), ("M", 0.0), ("C", 0.0), ("D", 2.0), ("M", 0.0)]
C_AT, M_AT = [0.0, 1.0], [1.0, 3.0]


# Away from the axis the exact drift adds terms of second order in the angles
# (0.3 mrad: a few 1e-8 relative).
@pytest.mark.parametrize("P, d, scale, tol", [(C, 0.001, 0.0, 1e-9), (200.0, 0.001, 0.0, 1e-9),
                                               (200.0, 0.5, 0.0, 1e-9), (200.0, 0.001, 1.0, 1e-6)])
def test_response_of_drifts_is_distance_over_rigidity(P, d, scale, tol):
    line, correctors, _ = line_of(DRIFT_LINE)
    start = scale * np.array([[0.2, -0.1], [0.05, 0.3]])
    line.set_correctors_strengths(start)
    R = line.get_response_matrix(probe(P), d)  # on axis: the drifts are linear there
    # A T mm kick is C/P mrad; a positive v steers towards -y.
    D = np.array([[max(m - c, 0.0) if m > c else 0.0 for c in C_AT] for m in M_AT]) * C / P
    expected = np.block([[D, np.zeros((2, 2))], [np.zeros((2, 2)), -D]])
    np.testing.assert_allclose(R, expected, rtol=0, atol=tol)
    np.testing.assert_allclose(line.get_correctors_strengths(), start, rtol=1e-15, atol=0)


def thick(L, K1):
    if K1 == 0:
        return np.array([[1.0, L], [0.0, 1.0]])
    k = np.sqrt(abs(K1))
    if K1 > 0:
        return np.array([[np.cos(k * L), np.sin(k * L) / k], [-k * np.sin(k * L), np.cos(k * L)]])
    return np.array([[np.cosh(k * L), np.sinh(k * L) / k], [k * np.sinh(k * L), np.cosh(k * L)]])


def test_response_through_a_fodo_cell_is_r12():
    P = 1000.0
    cell = [(1.0, 0.0), (0.5, 1.2), (1.0, 0.0), (0.5, -1.2)]
    items = [("C", 0.0)]
    for L, K1 in cell:
        items.append(("D", L) if K1 == 0 else ("Q", L, K1, P))
        items.append(("M", 0.0))
    line, _, _ = line_of(items)
    R = line.get_response_matrix(probe(P))
    for i in range(len(cell)):
        Mx = np.linalg.multi_dot([thick(L, K1) for L, K1 in cell[: i + 1]][::-1] + [np.eye(2)])
        My = np.linalg.multi_dot([thick(L, -K1) for L, K1 in cell[: i + 1]][::-1] + [np.eye(2)])
        assert R[i, 0] == pytest.approx(Mx[0, 1] * C / P, abs=1e-9)
        assert R[4 + i, 1] == pytest.approx(-My[0, 1] * C / P, abs=1e-9)
        assert R[i, 1] == pytest.approx(0.0, abs=1e-12) and R[4 + i, 0] == pytest.approx(0.0, abs=1e-12)


def test_response_stops_when_tracking_fails_and_restores_strengths(diagnostics):
    # The monitor's effect makes the step driver throw while autophasing,
    # which the tracking loop lets through.
    line, correctors, monitors = line_of([("C", 0.0), ("M", 1.0), ("C", 0.0), ("Q", 0.5, 1.2, 100.0)])
    line[3].set_K1(float("nan"), 1.2)  # its strength from the beam: the line autophases
    monitors[0].add_collective_effect(_halvex_probes.probe_failing_effect(""))
    monitors[0].set_cfx_nsteps(1)
    start = np.array([[0.25, -0.5], [1.0, 2.0]])
    line.set_correctors_strengths(start)
    R, err = diagnostics(lambda: line.get_response_matrix(probe(100.0)))
    assert err == ("error: the beam was lost during the computation of the response matrix. "
                   "Try reducing the excitation strength\n")
    np.testing.assert_array_equal(R, np.zeros((2, 4)))
    np.testing.assert_allclose(line.get_correctors_strengths(), start, rtol=1e-15)


@pytest.mark.parametrize("items", [[("C", 0.0), ("D", 1.0)], [("M", 0.0), ("D", 1.0)]])
def test_response_is_empty_without_correctors_or_monitors(items):
    line, _, _ = line_of(items)
    assert line.get_response_matrix(probe(100.0)).shape == (0, 0)


# The entrance error the correctors take out: small, so that the exact
# drift's terms of third order in the angles stay below round-off.
BENT = probe(200.0, 1e-3, 5e-4, -3e-4, 2e-4)


def test_square_correction_zeroes_the_readings():
    line, _, _ = line_of(DRIFT_LINE)
    R = line.get_response_matrix(probe(200.0))
    line.track(BENT)
    b = line.get_bpm_readings().T.ravel()  # x readings, then y
    out = line.orbit_correction(R, BENT)
    np.testing.assert_allclose(line.get_bpm_readings(), 0.0, rtol=0, atol=1e-13)
    S = line.get_correctors_strengths()
    np.testing.assert_allclose(np.r_[S[:, 0], S[:, 1]], -np.linalg.solve(R, b), rtol=1e-12)
    assert out.get_phase_space("%x")[0, 0] == pytest.approx(0.0, abs=1e-13)
    assert BENT.get_phase_space("%x")[0, 0] == 1e-3  # the caller's bunch is not changed


OVER = [("C", 0.0), ("D", 1.0), ("M", 0.0), ("C", 0.0), ("D", 1.0), ("M", 0.0), ("Q", 0.3, 2.0, 200.0),
        ("D", 1.5), ("M", 0.0)]


@pytest.mark.parametrize("cut", [0.001, 0.3, 1.0])
def test_overdetermined_correction_is_truncated_least_squares(cut):
    line, _, _ = line_of(OVER)
    R = line.get_response_matrix(probe(200.0))
    line.track(BENT)
    b = line.get_bpm_readings().T.ravel()
    U, s, Vt = np.linalg.svd(R, full_matrices=False)
    keep = s > cut * s[0]
    keep[0] = True  # the largest value is always kept
    x = Vt[keep].T @ ((U[:, keep].T @ b) / s[keep])
    if cut < 0.01:
        np.testing.assert_allclose(x, np.linalg.lstsq(R, b, rcond=None)[0], rtol=1e-10)
    line.orbit_correction(R, BENT, cut)
    S = line.get_correctors_strengths()
    np.testing.assert_allclose(np.r_[S[:, 0], S[:, 1]], -x, rtol=1e-10, atol=1e-12)


def test_singular_response_is_cut_not_divided():
    line, _, _ = line_of(DRIFT_LINE)
    R = line.get_response_matrix(probe(200.0))
    R[:, 1] = R[:, 0]  # two correctors seen as one
    line.track(BENT)
    b = line.get_bpm_readings().T.ravel()
    line.orbit_correction(R, BENT)
    S = line.get_correctors_strengths()
    np.testing.assert_allclose(np.r_[S[:, 0], S[:, 1]], -np.linalg.pinv(R, rcond=1e-3) @ b, rtol=1e-10)
    assert np.all(np.isfinite(S))


def test_target_steers_the_readings_to_it():
    line, _, _ = line_of(DRIFT_LINE)
    R = line.get_response_matrix(probe(200.0))
    target = 1e-3 * np.array([[0.5, -0.25], [1.0, 0.75]])
    line.orbit_correction(R, target, BENT)
    np.testing.assert_allclose(line.get_bpm_readings(), target, rtol=0, atol=1e-13)
    line.orbit_correction(R, np.zeros((3, 2)), BENT)  # another shape: aims at zero
    np.testing.assert_allclose(line.get_bpm_readings(), 0.0, rtol=0, atol=1e-13)


def test_correction_from_the_bunch_measures_without_noise_and_restores_resolutions():
    line, _, _ = line_of(DRIFT_LINE)
    line.set_bpm_resolution(np.array([0.0, 0.0]))
    line.orbit_correction(BENT)
    np.testing.assert_allclose(line.get_bpm_readings(), 0.0, rtol=0, atol=1e-13)
    line.reset_correctors()
    line.set_bpm_resolution(np.array([0.01, 0.02, 7.0]))  # the extra value is ignored
    line.orbit_correction(BENT, 0.001)
    np.testing.assert_array_equal(line.get_bpm_resolution(), [[0.01], [0.02]])


@pytest.mark.parametrize("R", [np.zeros((4, 3)), np.zeros((3, 4))])
def test_correction_refuses_a_response_of_the_wrong_shape(diagnostics, R):
    line, _, _ = line_of(DRIFT_LINE)
    out, err = diagnostics(lambda: line.orbit_correction(R, BENT))
    assert err.startswith("error: orbit_correction() expects a response matrix of 2 x 2 rows and 2 x 2 columns")
    np.testing.assert_array_equal(out.get_phase_space("%x %xp"), [[1e-3, 5e-4]])  # untracked
    np.testing.assert_array_equal(line.get_correctors_strengths(), np.zeros((2, 2)))


def test_correction_refuses_fewer_monitors_than_correctors(diagnostics):
    line, _, _ = line_of([("C", 0.0), ("C", 0.0), ("D", 1.0), ("M", 0.0)])
    _, err = diagnostics(lambda: line.orbit_correction(np.eye(2, 4), BENT))
    assert "at least as many monitors as correctors" in err


# Python code inside a call's tracks places or removes monitors or
# correctors: (what changes, what is counted, before, after).
CHANGES = {"every monitor removed": ("monitors", 2, 0), "one of two monitors removed": ("monitors", 2, 1),
           "monitors added": ("monitors", 2, 5), "the corrector removed": ("correctors", 1, 0)}
CALLS = ("get_response_matrix(bunch)", "orbit_correction(R, bunch)", "orbit_correction(bunch)")
CHANGED_CASES = [{"call": call, "change": change, "threads": threads}
                 for call in CALLS for change in CHANGES for threads in (1, 3)]


def changed_in_track(case):
    """Child side: a line of one corrector and two monitors (resolution
    0.05 mm) whose Python element, on its first track, makes the change."""
    _Halvex.cvar.number_of_threads = min(case["threads"], _Halvex.cvar.max_number_of_threads)
    line, correctors, monitors = line_of([("C", 0.0), ("D", 1.0), ("M", 0.0), ("D", 1.0), ("M", 0.0)])
    added = [hx.Bpm(0.0, 0.02) for _ in range(3)]  # m, mm

    class Changer(hx.UserElement):
        armed = False

        def track(self, bunch):
            if not self.armed:
                return
            self.armed = False
            if case["change"] == "every monitor removed":
                for m in line.get_bpms():
                    m.remove()
            elif case["change"] == "one of two monitors removed":
                monitors[1].remove()
            elif case["change"] == "monitors added":
                for m in added:
                    line.append_ref(m)
            else:
                correctors[0].remove()

    changer = Changer(0.1)
    line.append_ref(changer)
    R = line.get_response_matrix(probe(C))
    line.set_bpm_resolution(0.05)
    line.set_correctors_strengths(np.array([[0.1, -0.2]]))
    changer.armed = True
    bunch = probe(C, 0.5, 0.1)
    try:
        {"get_response_matrix(bunch)": lambda: line.get_response_matrix(bunch),
         "orbit_correction(R, bunch)": lambda: line.orbit_correction(R, bunch),
         "orbit_correction(bunch)": lambda: line.orbit_correction(bunch)}[case["call"]]()
        error = None
    except Exception as e:
        error = [type(e).__name__, str(e)]
    return {"error": error, "strength": list(correctors[0].get_strength()),
            "resolutions": [m.get_resolution() for m in monitors + added]}


@pytest.fixture(scope="module")
def changed_outcomes():
    return child.run_in_children("test_orbit_correction:changed_in_track", CHANGED_CASES, timeout=60)


@pytest.mark.parametrize("index", range(len(CHANGED_CASES)),
                         ids=["{call}-{change}-{threads}".format(**c) for c in CHANGED_CASES])
def test_monitors_or_correctors_changed_while_the_call_tracks_are_refused(changed_outcomes, index):
    """The call reads no row its tracks did not measure: it refuses, naming
    what changed and both counts; the corrector keeps its strengths and every
    monitor it set to 0 gets its resolution back, also one taken out; a
    monitor placed meanwhile keeps its own."""
    case, outcome = CHANGED_CASES[index], changed_outcomes[index]
    assert outcome["status"] == "ok", child.failure(outcome, str(case))
    facts = outcome["result"]
    what, before, after = CHANGES[case["change"]]
    assert facts["error"] is not None and facts["error"][0] == "RuntimeError", facts["error"]
    assert f"number of {what} in the lattice changed from {before} to {after}" in facts["error"][1]
    np.testing.assert_allclose(facts["strength"], [0.1, -0.2], rtol=1e-15)
    assert facts["resolutions"] == [0.05, 0.05, 0.02, 0.02, 0.02]


MESSAGE = "error: expected a 2-column matrix with as many rows as correctors in the lattice.\n"


def test_strength_matrices(diagnostics):
    line, _, _ = line_of(DRIFT_LINE)
    S = np.array([[1.5, -2.0], [0.25, 4.0]])
    line.set_correctors_strengths(S)
    np.testing.assert_allclose(line.get_correctors_strengths(), S, rtol=1e-15)
    line.vary_correctors_strengths(S)
    np.testing.assert_allclose(line.get_correctors_strengths(), 2 * S, rtol=1e-15)
    for bad in (np.ones((3, 2)), np.ones((2, 3))):
        for f in (line.set_correctors_strengths, line.vary_correctors_strengths):
            _, err = diagnostics(lambda: f(bad))
            assert err == MESSAGE
    np.testing.assert_allclose(line.get_correctors_strengths(), 2 * S, rtol=1e-15)
    line.reset_correctors()
    np.testing.assert_array_equal(line.get_correctors_strengths(), np.zeros((2, 2)))
    empty = hx.Lattice()
    assert empty.get_correctors_strengths().shape == (0, 0)
    assert empty.get_bpm_resolution().shape == (0, 1)
    _, err = diagnostics(lambda: empty.set_correctors_strengths(np.zeros((0, 2))))
    assert err == MESSAGE


def test_resolutions_and_readings(diagnostics):
    line, _, monitors = line_of(DRIFT_LINE)
    line.track(BENT)
    line.set_bpm_resolution(0.0)
    np.testing.assert_array_equal(line.get_bpm_readings(), line.get_bpm_readings())
    line.set_bpm_resolution(0.5)
    assert monitors[1].get_resolution() == 0.5
    assert not np.array_equal(line.get_bpm_readings(), line.get_bpm_readings())
    _, err = diagnostics(lambda: line.set_bpm_resolution(np.array([0.1])))
    assert err.startswith("error: expected a resolution for each of the 2 monitors")
    np.testing.assert_array_equal(line.get_bpm_resolution(), [[0.5], [0.5]])


def test_reference_time_reaches_nested_lattices():
    outer, inner = hx.Lattice(), hx.Lattice()
    a, b, c = hx.TimeDependent_Field(), hx.TimeDependent_Field(), hx.Corrector(0.0, 1.0, 2.0)
    outer.append_ref(a)
    outer.append_ref(c)
    inner.append_ref(b)
    outer.append_ref(inner)
    outer.set_t0(5.0)
    assert [f.get_t0() for f in (a, b)] == [5.0, 5.0] and b.t0_is_set()
    outer.unset_t0()
    assert a.t0_is_unset() and b.t0_is_unset()
    assert c.get_strength() == pytest.approx([1.0, 2.0])


def text(name, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n" % name + "".join(f"    {p}\n" for p in prototypes))


ORBIT = text("Lattice_orbit_correction",
             "Lattice::orbit_correction(MatrixNd const &,MatrixNd const &,Bunch6d const &,double)",
             "Lattice::orbit_correction(MatrixNd const &,MatrixNd const &,Bunch6d const &)",
             "Lattice::orbit_correction(MatrixNd const &,Bunch6d const &,double)",
             "Lattice::orbit_correction(MatrixNd const &,Bunch6d const &)",
             "Lattice::orbit_correction(Bunch6d const &,double)",
             "Lattice::orbit_correction(Bunch6d const &)")


@pytest.mark.parametrize("call, message", [
    (lambda l: _Halvex.Lattice_orbit_correction(l), ORBIT),
    (lambda l: _Halvex.Lattice_orbit_correction(l, 1, 2, 3, 4, 5),
     "Lattice_orbit_correction expected at most 5 arguments, got 6\nAdditional information:\n" + ORBIT),
    (lambda l: _Halvex.Lattice_orbit_correction(l, np.eye(4), None),
     "invalid null reference in method 'Lattice_orbit_correction', argument 3 of type 'Bunch6d const &'\n"
     "Additional information:\n" + ORBIT),
    (lambda l: _Halvex.Lattice_get_response_matrix(l),
     text("Lattice_get_response_matrix", "Lattice::get_response_matrix(Bunch6d const &,double)",
          "Lattice::get_response_matrix(Bunch6d const &)")),
    (lambda l: _Halvex.Lattice_get_response_matrix(l, None),
     "invalid null reference in method 'Lattice_get_response_matrix', argument 2 of type 'Bunch6d const &'\n"
     "Additional information:\n" + text("Lattice_get_response_matrix",
                                         "Lattice::get_response_matrix(Bunch6d const &,double)",
                                         "Lattice::get_response_matrix(Bunch6d const &)")),
    (lambda l: _Halvex.Lattice_set_bpm_resolution(l),
     text("Lattice_set_bpm_resolution", "Lattice::set_bpm_resolution(double)",
          "Lattice::set_bpm_resolution(VectorNd const &)")),
    (lambda l: _Halvex.Lattice_set_t0(l, "a"), "in method 'Lattice_set_t0', argument 2 of type 'double'"),
    (lambda l: _Halvex.Lattice_get_bpm_readings(None),
     "in method 'Lattice_get_bpm_readings', argument 1 of type 'Lattice const *'"),
])
def test_python_argument_messages(call, message):
    with pytest.raises(TypeError) as e:
        call(hx.Lattice())
    assert str(e.value) == message.rstrip("\n") or str(e.value) == message
