import numpy as np
import pytest
from scipy import integrate

import _Halvex
import halvex as hx
from refusal_texts import beyond_memory, g

F_RF = 3e9  # Hz
C_MM = 2.99792458e11  # mm/s
OMEGA = 2 * np.pi * F_RF / C_MM  # rad per mm/c
PC = 6241509.0744607635  # e per pC
E_C = 1.602176634e-19  # C
CLIGHT = 299792458.0
R_Q = 5e7  # Ohm/m
Q0 = 1e4
VG = 0.02
PHI_C = 2 * np.pi / 3


def structure(ncells=10, vg=VG, Q=Q0, r_Q=R_Q, phase=PHI_C, nbins=None):
    args = [ncells, F_RF, phase, np.array([Q]), np.array([r_Q]), np.array([vg])]
    return hx.BeamLoading(*args) if nbins is None else hx.BeamLoading(*args, nbins)


def steady_structure(I, ncells=10):
    """Steady form for the current I (A): charge x y = I C / f_b."""
    return hx.BeamLoading(ncells, F_RF, PHI_C, np.array([Q0]), np.array([R_Q]), np.array([VG]), I / E_C / F_RF, 1.0,
                          F_RF)


BETA = 1e4 / np.hypot(1e4, 938.272)


def bunch(t, Q=1.0, N=1e9):
    M = np.zeros((len(t), 9))
    M[:, 4] = t
    M[:, 5] = 1e4
    M[:, 6] = 938.272
    M[:, 7] = Q
    M[:, 8] = N
    return hx.Bunch6d(M)


def bunch_force(effect, b, z):
    F, sec = _Halvex.CollectiveEffect_compute_force(effect, b, z, 0.0)
    assert sec.size() == 0
    return np.asarray(F)


def z_mesh(bl):
    return np.arange(np.asarray(bl.get_vg()).size) * bl.get_dt()


# ---- structure and gradients

@pytest.mark.parametrize("ncells", [10, 11])  # plain Simpson and its end correction
def test_constant_impedance_fills_in_length_over_vg(ncells):
    bl = structure(ncells)
    L = ncells * bl.get_Lcell() * 1000
    assert bl.get_tfill() == pytest.approx(L / VG, rel=1e-12)
    assert np.asarray(bl.get_vg()).shape == (5 * ncells + 1, 1)
    assert np.allclose(bl.get_dr_Q(), 0.0)
    assert bl.get_dt() == pytest.approx(bl.get_Lcell() * 1000 / 5)
    assert bl.get_Lcell() == pytest.approx(PHI_C / OMEGA / 1000)


def test_steady_gradient_of_constant_impedance():
    I = 0.5  # A
    bl = steady_structure(I)
    G = np.asarray(bl.get_G_steady()).ravel()
    z = z_mesh(bl)
    closed = -I * R_Q * Q0 * (1 - np.exp(-OMEGA * z / (2 * VG * Q0)))
    dz = bl.get_dt()
    # forward Euler: O(dz) relative error
    assert np.allclose(G, closed, rtol=OMEGA * dz / (2 * VG * Q0) * 2, atol=1e-9)
    bl.solve_pde_steady(2 * I, 1.0)
    assert np.allclose(np.asarray(bl.get_G_steady()).ravel(), 2 * G)


def test_wake_function_carries_the_energy_the_charge_loses():
    """G^2 / (omega r_Q) behind one charge (an independent march) = q W(0)."""
    bl = structure()
    dz = bl.get_dt()
    q_e = PC  # one pC
    I = q_e / (dz * 20819433.270935602)  # one charge over one step, A
    G_left = dz * (OMEGA / 2) * R_Q * I  # V/m, first upwind step behind the charge
    omega_si = 2 * np.pi * F_RF
    field_energy = G_left ** 2 / (omega_si * R_Q)  # J/m
    loss = (q_e * E_C) * np.asarray(bl.get_wake_function()).ravel()[0] * 1.0  # J/m for 1 pC
    assert loss == pytest.approx(field_energy, rel=1e-6)


def test_marched_wake_tends_to_the_resonator_wake_as_vg_vanishes():
    Q = 500.0
    marched = np.asarray(structure(ncells=50, vg=0.01, Q=Q).get_wake_function()).ravel()
    analytic = np.asarray(structure(ncells=50, vg=0.0, Q=Q).get_wake_function()).ravel()
    A = R_Q * OMEGA * 6241509.1 / (2 * 20819433.270935602)
    assert analytic[0] == pytest.approx(A / 2) and marched[0] == pytest.approx(A / 2)
    k = np.arange(1, 45)
    dz = structure(ncells=50, vg=0.0, Q=Q).get_dt()
    assert np.allclose(analytic[k], A * np.exp(-k * dz * OMEGA / (2 * Q)) * np.cos(k * dz * OMEGA))
    # the bicubic read smooths the step at the charge itself; from two samples
    # behind it the two agree up to the structure's ends and vg
    assert np.max(np.abs(marched[k[1:]] - analytic[k[1:]])) < 0.08 * A


def test_long_train_reaches_the_steady_gradient():
    q = 1e9  # e per bunch, one bunch per RF period
    bl = structure()
    bl.solve_pde_transient(q, F_RF, 2000)
    G = np.asarray(bl.get_G())
    steady = steady_structure(q * E_C * F_RF)
    Gs = np.asarray(steady.get_G_steady()).ravel()
    assert G.shape[0] == Gs.size and G[0].max() == 0 and np.all(G[:, 0] == 0)
    assert np.allclose(G[:, -1], Gs, rtol=0.05, atol=0.02 * abs(Gs).max())
    # bunches that start beyond the filling time add nothing: a train of 10^11 is this one
    bl.solve_pde_transient(q, F_RF, 10 ** 11)
    np.testing.assert_array_equal(bl.get_G(), G)


def test_ctrl_c_stops_setting_up_a_long_structure_and_a_later_one_is_whole(ctrl_c_stops):
    wake = np.asarray(structure().get_wake_function())
    # 100 cells at vg = c/200: a second of zeros, march and smoothing of the response to one charge
    ctrl_c_stops(lambda: structure(ncells=100, vg=0.005))
    np.testing.assert_array_equal(structure().get_wake_function(), wake)


def test_ctrl_c_stops_the_march_of_a_long_train_and_keeps_the_last_solution(ctrl_c_stops):
    q = 1e9
    bl = structure()
    bl.solve_pde_transient(q, F_RF, 2000)
    G = np.asarray(bl.get_G())
    # 10^8 bunches stacked in one step (f_b far above 1 / dz): a minute of laying slices
    ctrl_c_stops(lambda: bl.solve_pde_transient(q, 1e13, 10 ** 8))
    np.testing.assert_array_equal(bl.get_G(), G)
    bl.solve_pde_transient(q, F_RF, 1)
    one = np.asarray(bl.get_G())
    assert one.shape[1] < G.shape[1] and one.min() < 0  # a bunch decelerates behind itself


def field():
    lam = C_MM / F_RF
    s = hx.SW_Structure(1e7, F_RF, lam / 2000, 8)
    return s


def test_unloaded_gradient_of_a_long_pulse_decays_along_the_structure():
    bl = structure(ncells=4, phase=np.pi)
    P = 2e7  # W
    f = field()
    assert f.t0_is_unset()
    bl.set_unloaded_gradient(np.full(3000, P), 10.0, 0.0, f)
    assert f.t0_is_unset()
    G = np.asarray(bl.get_G_unloaded())
    z = z_mesh(bl)
    closed = np.sqrt(1000 * OMEGA * R_Q * P / VG) * np.exp(-OMEGA * z / (2 * VG * Q0))
    assert np.allclose(G[:, -1], closed, rtol=2e-3)
    # one sample: held at its value in every column of the input row
    bl.set_unloaded_gradient(P, 10.0, 0.0, f)
    assert np.allclose(np.asarray(bl.get_G_unloaded())[0], closed[0])


def test_cells_found_in_a_standing_wave_field():
    bl = structure(ncells=4, phase=np.pi)
    f = field()
    f.set_t0(0.0)
    dz = bl.get_dt()
    zs = np.arange(0, 1000 * f.get_length(), dz)
    E = np.array([abs(f.get_field(0, 0, z, 0)[0][2]) for z in zs])
    peaks = [zs[k] for k in range(1, len(zs) - 1) if zs[k] < 1000 * f.get_length() - dz and E[k] > E[k - 1] and E[k] > E[k + 1]]
    f.unset_t0()
    bl.set_early_injection(0.0, f)
    assert f.t0_is_unset()
    assert bl.get_z0() * 1000 == pytest.approx(peaks[0])
    G = np.asarray(bl.get_G_unloaded())
    tau = 2 * Q0 / OMEGA
    k = G.shape[1] - 1
    G_fieldmap = G[:, k] / (1 - np.exp(-k * dz / tau))
    Lc = bl.get_Lcell() * 1000
    f.set_t0(0.0)
    for i in (0, 7, 20):
        c = int(np.floor(i * dz / Lc))
        mean = integrate.quad(lambda z: abs(f.get_field(0, 0, z, 0)[0][2]), peaks[c], peaks[c] + Lc,
                              epsrel=1e-9, limit=200)[0] / Lc
        assert G_fieldmap[i] == pytest.approx(mean, rel=1e-6)
    f.unset_t0()


def test_too_few_cells_fail_and_restore_t0(capfd):
    bl = structure(ncells=10, phase=np.pi)
    f = field()
    with pytest.raises(RuntimeError):
        bl.set_early_injection(0.0, f)
    assert f.t0_is_unset()
    assert "error: unable to detect cells in fieldmap.\n" in capfd.readouterr().err


def test_standing_wave_structure_has_no_compensation(capfd):
    bl = structure(ncells=4, vg=0.0, phase=np.pi)
    bl.set_unloaded_gradient(np.array([1e6, 1e6]), 10.0, 0.0, field())
    assert "warning: Compensation technique not available for SW structures. Try set_early_injection.\n" in \
        capfd.readouterr().err
    assert not np.any(np.asarray(bl.get_G_unloaded()))


# ---- forces

def test_one_particle_feels_half_its_own_wake():
    bl = structure()
    W0 = np.asarray(bl.get_wake_function()).ravel()[0]
    b = bunch([0.0], Q=1.0, N=1e9)
    F = bunch_force(bl, b, 100.0)
    assert F.shape == (1, 3)
    assert F[0, 2] == pytest.approx(-1.0 * (1e9 / PC) * W0 / 1e6)


def track(effect, bunches, L):
    """Pc gain (MeV/c) of the first particle of every bunch through a drift of
    length L (m) with one collective step (kicks at both ends, half each)."""
    beam = hx.Beam(bunches[0])
    for b in bunches[1:]:
        beam.append(b)
    drift = hx.Drift(L)
    drift.set_cfx_nsteps(1)
    drift.add_collective_effect(effect)
    line = hx.Lattice()
    line.append(drift)
    out = line.track(beam)
    # a force F (MeV/m) over a path ds gives F ds / beta
    return np.array([out[j].get_phase_space("%Pc")[0, 0] - 1e4 for j in range(len(bunches))]) * BETA


def test_steady_train_of_two_bunches_decelerates_like_one():
    bl = steady_structure(1e-4)
    bl.disable_short_range()
    L = bl.get_z1()  # the kicks at the entrance (S = 0) and at the exit
    S = np.asarray(bl.get_G_steady()).ravel()[-1]
    one = track(bl, [bunch([0.0])], L)
    two = track(bl, [bunch([0.0]), bunch([C_MM / F_RF])], L)
    assert S < 0 and one[0] == pytest.approx(0.5 * L * S / 1e6, rel=1e-6)
    assert two == pytest.approx([one[0], one[0]], rel=1e-6)


@pytest.mark.parametrize("delta_in_window", [True, False])
def test_train_term_acts_only_within_the_wake(delta_in_window):
    bl = structure()
    bl.disable_short_range()
    W = np.asarray(bl.get_wake_function()).ravel()
    dz = bl.get_dt()
    tau_max = dz * (W.size - 1)
    delta = 7.3 * dz if delta_in_window else tau_max + 1.0
    L = 0.5
    gain = track(bl, [bunch([0.0]), bunch([delta])], L)
    assert gain[0] == 0.0
    expected = -(1e9 / PC) * np.interp(delta / dz, np.arange(W.size), W) / 1e6 * L if delta_in_window else 0.0
    assert gain[1] == pytest.approx(expected, rel=1e-4, abs=1e-15)  # beta changes between the kicks


def test_bunch_at_the_start_of_the_pulse_gets_no_net_field():
    """Empty structure: the effect removes exactly the filled field the element applies."""
    bl = structure(ncells=4, phase=np.pi)
    bl.disable_short_range()
    f = field()
    bl.set_early_injection(0.0, f)
    G = np.asarray(bl.get_G_unloaded())
    z = bl.get_z0() * 1000 + 3 * bl.get_dt()
    F = bunch_force(bl, bunch([0.0]), z)
    assert F[0, 2] == pytest.approx(-G[3, -1] / 1e6)


# ---- Python faces

def test_defaults_and_units():
    bl = structure(ncells=6)
    assert np.asarray(bl.get_G()).shape == (4, 4) and not np.any(bl.get_G())
    assert np.asarray(bl.get_G_steady()).shape == (4, 1)
    bl.set_z0(0.25)
    assert bl.get_z0() == pytest.approx(0.25)
    assert bl.get_z1() == pytest.approx(0.25 + 6 * bl.get_Lcell())
    assert np.asarray(steady_structure(0.1).get_wake_function()).shape == (4, 1)


def test_overload_texts():
    with pytest.raises(TypeError, match="BeamLoading::solve_pde_steady\\(double,double,double\\)"):
        structure().solve_pde_steady(1.0)
    with pytest.raises(OverflowError):
        structure().solve_pde_transient(1.0, 1e9, -1)
    with pytest.raises(TypeError, match="new_BeamLoading"):
        hx.BeamLoading(1, 2)


def test_early_injection_at_the_matching_time_gives_a_flat_train():
    """Resonator (vg = 0): the filling deficit G e^{-t/tau} cancels the beam's
    growing field q A sum e^{-m T/tau} when G e^{-2 t_early/tau} = V_inf (the
    early-injection table starts at t_early and the train's time index adds
    t_early again)."""
    bl = structure(ncells=4, vg=0.0)
    W = np.asarray(bl.get_wake_function()).ravel()
    A = 2 * W[0]
    dz = bl.get_dt()
    tau = 2 * Q0 / OMEGA
    T = 100 * C_MM / F_RF  # bunch spacing, mm/c: a whole number of RF periods and of steps
    q = 0.2  # pC
    V_inf = q * A * np.exp(-T / tau) / (1 - np.exp(-T / tau))
    f = field()
    bl.set_early_injection(0.0, f)
    G = np.asarray(bl.get_G_unloaded())
    G_fm = G[0, 1] / (1 - np.exp(-dz / tau))
    t_early = tau / 2 * np.log(G_fm / V_inf)
    bl.set_early_injection(t_early, f)
    bl.disable_short_range()
    n = 25
    gain = track(bl, [bunch([j * T], N=q * PC) for j in range(n)], 0.01)
    effect = gain / 0.01 * 1e6  # V/m for Q = 1: T_j - train term
    total = G_fm + effect  # with the filled field the element applies
    assert total[0] == pytest.approx(G_fm - V_inf, rel=0.02)
    assert np.ptp(total) < 0.02 * V_inf
    # injected at t = 0 instead, the train's energy droops
    bl.set_early_injection(0.0, f)
    droop = G_fm + track(bl, [bunch([j * T], N=q * PC) for j in range(n)], 0.01) / 0.01 * 1e6
    assert np.ptp(droop) > 0.2 * V_inf


def test_a_structure_that_never_fills_in_places_is_refused(capfd):
    vg = np.array([0.02, 0.0, 0.02])
    with pytest.raises(RuntimeError):
        hx.BeamLoading(4, F_RF, PHI_C, np.array([Q0]), np.array([R_Q]), vg)
    assert "error: something went wrong initializing the beam loading field.\n" in capfd.readouterr().err


def test_time_form_one_particle_feels_half_its_own_wake():
    bl = structure()
    W0 = np.asarray(bl.get_wake_function()).ravel()[0]
    M = np.array([[0.0, 0.0, 0.0, 0.0, 100.0, 1e4, 938.272, 1.0, 1e9]])
    F, sec = _Halvex.CollectiveEffect_compute_force(bl, hx.Bunch6dT(M), 1.0)
    assert np.asarray(F)[0, 2] == pytest.approx(-(1e9 / PC) * W0 / 1e6)


# ---- tables refused by their size

DZ = PHI_C / OMEGA / 5  # mm, the mesh step of `structure`

HUGE_MESH = ("ncells: 1000000000000000000 cells of 5 mesh steps" + beyond_memory(8 * 6 * 5e18), dict(ncells=10 ** 18))
# rounded to 2^41 - 1 bins: a transform of 2^42 points
HUGE_PROFILE = ("nbins: a bunch profile of 2199023255551 bins" + beyond_memory(8 * 18 * 2.0 ** 42), dict(nbins=2 ** 40))


@pytest.mark.parametrize("expected, kwargs, steady", [
    HUGE_MESH + (False,), HUGE_MESH + (True,), HUGE_PROFILE + (False,), HUGE_PROFILE + (True,),
    # vg as a fraction of c slipped by 1e12: the response to a charge spans the filling time, 50 dz / vg
    ("vg: the response to one charge of 51 x 5e+13 nodes (the filling time %s mm/c in steps of %s mm/c)"
     % (g(50 * DZ / 1e-12), g(DZ)) + beyond_memory(8 * 154 * 5e13), dict(vg=1e-12), False),
    # a resonator's wake lasts five decay times, 10 Q / omega
    ("Q: the resonator wake of %s samples (five decay times of the lowest Q, 1e+15: %s mm/c in steps of %s mm/c)"
     % (g(1e16 / OMEGA / DZ), g(1e16 / OMEGA), g(DZ)) + beyond_memory(8e16 / OMEGA / DZ), dict(vg=0.0, Q=1e15),
     False),
])
def test_a_structure_whose_tables_exceed_memory_is_refused_naming_the_argument(expected, kwargs, steady):
    a = dict(ncells=10, vg=VG, Q=Q0, nbins=16) | kwargs
    current = [1e9, 1.0, F_RF] if steady else []
    with pytest.raises(ValueError) as caught:
        hx.BeamLoading(a["ncells"], F_RF, PHI_C, np.array([a["Q"]]), np.array([R_Q]), np.array([a["vg"]]), *current,
                       a["nbins"])
    assert str(caught.value) == expected
    assert structure(nbins=16).get_dt() == pytest.approx(DZ)


@pytest.mark.parametrize("bound", ["memory", "work"])
def test_a_transient_solution_beyond_its_bounds_is_refused_and_keeps_the_last_one(bound):
    q = 1e9
    if bound == "memory":
        # the steady form marches no response, so nothing bounds a filling time at vg = 1e-12
        bl = hx.BeamLoading(10, F_RF, PHI_C, np.array([Q0]), np.array([R_Q]), np.array([1e-12]), 1e9, 1.0, F_RF)
        n_b, f_b = 10 ** 12, F_RF
        Tb = C_MM / f_b
        columns = np.floor(((n_b - 1) * Tb + 51 * DZ) / DZ) + 1
        expected = ("n_b: the transient solution and its current of 51 x %s nodes (a train of %d bunches every %s mm/c "
                    "within the filling time %s mm/c, in steps of %s mm/c)"
                    % (g(columns), n_b, g(Tb), g(bl.get_tfill()), g(DZ)) + beyond_memory(16 * 51 * columns))
    else:
        bl = structure()
        n_b, f_b = 10 ** 9, 1e13  # stacked in one step: every bunch lays its 15 slices
        bl.solve_pde_transient(q, F_RF, 2000)  # a window of the filling time, as the refused train's
        nt = np.asarray(bl.get_G()).shape[1]
        expected = ("n_b: laying 1e+09 bunches of 15 slices along 51 nodes and marching 51 x %d nodes would take %s "
                    "node updates, more than the 1e+11 one solution may take" % (nt, g(n_b * 15 * 51 + (nt - 1) * 51)))
    bl.solve_pde_transient(q, F_RF, 3)
    G = np.asarray(bl.get_G())
    with pytest.raises(ValueError) as caught:
        bl.solve_pde_transient(q, f_b, n_b)
    assert str(caught.value) == expected
    np.testing.assert_array_equal(bl.get_G(), G)


@pytest.mark.parametrize("operation", ["set_unloaded_gradient", "set_early_injection"])
def test_an_unloaded_gradient_beyond_memory_is_refused_and_changes_nothing(operation, capfd):
    bl = structure(ncells=4, phase=np.pi)
    bl.disable_short_range()
    f = field()
    bl.set_early_injection(200.0, f)  # a train reads the table 200 mm/c after the RF starts
    train = [bunch([0.0]), bunch([C_MM / F_RF])]
    before = bl.get_z0(), np.asarray(bl.get_G_unloaded()), track(bl, train, 0.01)
    dz, tfill = bl.get_dt(), bl.get_tfill()
    if operation == "set_unloaded_gradient":
        dt_P = 1e15  # s taken for mm/c
        columns = np.floor(2 * dt_P / dz + tfill / dz) + 1
        expected = ("dt_P: the unloaded gradient of 21 x %s nodes (a pulse of 3 samples every %s mm/c and the filling "
                    "time %s mm/c, in steps of %s mm/c)" % (g(columns), g(dt_P), g(tfill), g(dz)))
        call = lambda: bl.set_unloaded_gradient(np.full(3, 1e6), dt_P, 5.0, f)
    else:
        t_early, tdecay = -1e18, 5 * (2 * Q0 / OMEGA)
        columns = np.floor((tdecay - t_early) / dz)
        expected = ("t_early: the unloaded gradient of 21 x %s nodes (from t_early = %s mm/c to five decay times at "
                    "the lowest Q, %s mm/c, in steps of %s mm/c)" % (g(columns), g(t_early), g(tdecay), g(dz)))
        call = lambda: bl.set_early_injection(t_early, f)
    expected += beyond_memory(8 * 21 * columns)
    capfd.readouterr()
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == expected
    assert capfd.readouterr().err == "error: in BeamLoading::%s(), %s.\n" % (operation, expected)
    assert f.t0_is_unset()
    # the same cells, table and injection offset: the train feels what it felt
    after = bl.get_z0(), np.asarray(bl.get_G_unloaded()), track(bl, train, 0.01)
    assert after[0] == before[0]
    np.testing.assert_array_equal(after[1], before[1])
    np.testing.assert_array_equal(after[2], before[2])
