import numpy as np
import pytest

import _Halvex
import halvex as hx
from refusal_texts import beyond_memory, g

CLIGHT = 299792458.0  # m/s
ME = 0.51099895  # MeV/c^2
PC_ULTRA = 1e6  # MeV/c
F = 3e9  # Hz
PHI_C = 2 * np.pi / 3  # rad per cell
K = 2 * np.pi * F / 2.99792458e11  # rad/mm
LC = CLIGHT / F * PHI_C / (2 * np.pi) * 1000  # mm
P0, RQ, VG = 2e7, 5e3, 0.02  # W, Ohm/m, c


def phasor(w, x, y, z, t=0.0):
    E, B = _Halvex.RF_Field_get_field_complex(w, x, y, z, t)
    return np.asarray(E), np.asarray(B)


def steady(Q=1e4, ncells=3, vg=None):
    w = hx.TW_Field(P0, np.array([Q]), np.array([RQ]), np.array([VG]) if vg is None else vg, F, PHI_C, ncells)
    w.set_t0(0.0)
    return w


def test_constant_impedance_amplitude_decay_and_phase():
    Q = 1e4
    w = steady(Q)
    E0 = np.sqrt(2 * np.pi * F * RQ * P0 / (VG * CLIGHT))  # V/m
    alpha = 2 * np.pi * F / (2 * Q * VG * CLIGHT) / 1000  # 1/mm
    for z in (0.0, 31.7, 77.2, 3 * LC * (1 - 1e-12)):
        Ez = phasor(w, 0.0, 0.0, z)[0][2]
        assert abs(Ez) == pytest.approx(E0 * np.exp(-alpha * z), rel=2e-4)
        assert np.angle(Ez * np.exp(1j * K * z)) == pytest.approx(0.0, abs=1e-4)
    assert w.get_length() == pytest.approx(3 * LC / 1000, rel=1e-12)


def test_on_crest_gain_of_an_ultrarelativistic_electron():
    Q = 1e4
    w = steady(Q)
    w.set_phid(180.0)  # electron: the crest of -Ez
    line = hx.Lattice()
    line.append(w)
    out = line.track(hx.Bunch6d(ME, 1.0, -1.0, np.array([[0, 0, 0, 0, 0, PC_ULTRA]], float)))
    gain = out.get_phase_space("%Pc")[0, 0] - PC_ULTRA  # MeV
    E0 = np.sqrt(2 * np.pi * F * RQ * P0 / (VG * CLIGHT))
    alpha = 2 * np.pi * F / (2 * Q * VG * CLIGHT)  # 1/m
    L = 3 * LC / 1000
    assert gain == pytest.approx(E0 * (1 - np.exp(-alpha * L)) / alpha / 1e6, rel=2e-4)


def test_constant_gradient_profile_gives_a_flat_field():
    Q, ncells = 1e4, 6
    L = ncells * LC / 1000  # m
    g = 2 * np.pi * F / (Q * VG * CLIGHT)  # 1/m: vg(z) = vg0 (1 - g z) keeps P / vg constant
    vg = VG * (1 - g * np.linspace(0, L, 7))
    w = steady(Q, ncells, vg)
    amps = [abs(phasor(w, 0, 0, z)[0][2]) for z in np.linspace(0, ncells * LC * (1 - 1e-12), 9)]
    np.testing.assert_allclose(amps, amps[0], rtol=1e-3)


def test_speed_of_light_wave_has_no_transverse_force():
    w = steady(Q=1e12)
    E, B = phasor(w, 6.0, 0.0, 47.3)
    assert abs(E[0] - CLIGHT * B[1]) < 1e-5 * abs(E[0])
    assert abs(E[0]) > 0


def test_ramps_and_the_seven_argument_form():
    w8 = hx.TW_Field(P0, np.array([1e4]), np.array([RQ]), np.array([VG]), F, PHI_C, 3, 0.0)
    w7 = steady()
    assert w7.get_length() == w8.get_length()
    r = hx.TW_Field(P0, np.array([1e4]), np.array([RQ]), np.array([VG]), F, PHI_C, 3, 0.5)
    Ez = r.get_Ez()[:, 0]
    v = (Ez.size - 300) // 2  # floor(0.5 Lc / dz) - 1 ramp nodes, dz = 3 Lc / 299
    assert v == 48 and Ez[0] == 0 and Ez[-1] == 0
    np.testing.assert_allclose(Ez[1:v], Ez[v] * np.arange(1, v) / v)


def test_steady_with_zero_power_is_refused():
    # The filled map keeps P0 as its P_map: a field of sqrt(0/0) would lose every particle.
    with pytest.raises(ValueError, match=r"^TW_Field: the P0 \(0 W\) must be finite and above 0$"):
        hx.TW_Field(0.0, np.array([1e4]), np.array([RQ]), np.array([VG]), F, PHI_C, 3)


# ---------------------------------------------------------------- transient

DT = 100.0  # c*t mm


def transient(power, Q=1e4, offset=0.0, dt=DT, ncells=3):
    w = hx.TW_Field(power, dt, offset, np.array([Q]), np.array([RQ]), np.array([VG]), F, PHI_C, ncells)
    w.set_t0(0.0)
    return w


def test_filling_front_travels_at_the_group_velocity():
    Q = 1e9
    w = transient(np.full(200, P0), Q)
    E0 = np.sqrt(2 * np.pi * F * RQ * P0 / (VG * CLIGHT))
    L = 3 * LC
    t = 0.5 * L / VG  # front at mid-structure
    amp = lambda z: abs(phasor(w, 0, 0, z, t)[0][2])
    assert amp(0.5 * L) == pytest.approx(0.5 * E0, rel=0.1)
    assert amp(0.3 * L) > 0.95 * E0
    assert amp(0.7 * L) < 0.05 * E0


@pytest.mark.parametrize("r", [0.0, 10.0])
def test_filled_transient_equals_the_steady_field(r):
    # After the filling time the transient field is the steady mode, off the axis too.
    w = transient(np.full(200, P0))
    s = steady()
    t = 190 * DT + 3.7
    for z in (12.3, 55.5, 90.1):
        Et, Bt = phasor(w, r, 0.0, z, t)
        Es, Bs = phasor(s, r, 0.0, z, t)
        scale = abs(Es[2])
        np.testing.assert_allclose(Et, Es, atol=1e-3 * scale)
        np.testing.assert_allclose(Bt, Bs, atol=1e-3 * scale / CLIGHT)


def test_time_offsets_share_a_mesh_and_shift_the_pulse():
    power = np.concatenate([np.zeros(5), np.full(60, P0)])
    a = transient(power, Q=2e3)
    b = transient(power, Q=2e3, offset=700.0)
    for z, t in [(20.0, 3000.0), (80.0, 5100.0)]:
        Ea = phasor(a, 0, 0, z, t + 700.0)[0][2]
        Eb = phasor(b, 0, 0, z, t)[0][2]
        # same amplitude, the RF phase follows t - t0 itself
        assert abs(Eb) == pytest.approx(abs(Ea), rel=1e-12)
    assert a.get_length() == pytest.approx(3 * LC / 1000)
    assert np.all(np.asarray(a.get_field(0, 0, 10.0, -1e5)[0]) == 0)  # before the pulse: column 0


def test_a_power_table_holding_a_nan_has_a_mesh_of_its_own():
    # A NaN must not make two tables compare equal, and so share a mesh.
    power = np.full(200, P0)
    finite = transient(power)
    power[150] = np.nan
    holed = transient(power)
    early, late = 100 * DT, 190 * DT
    assert phasor(holed, 0, 0, 50.0, early)[0][2] == phasor(finite, 0, 0, 50.0, early)[0][2]
    assert np.isnan(phasor(holed, 0, 0, 50.0, late)[0][2])
    assert np.isfinite(phasor(finite, 0, 0, 50.0, late)[0][2])


def test_a_time_step_beyond_the_upwind_limit_stays_bounded():
    dt = 5000.0  # vg dt / 100 = 1 mm > dz = 0.33 mm
    w = transient(np.full(10, P0), Q=1e9, dt=dt)
    E0 = np.sqrt(2 * np.pi * F * RQ * P0 / (VG * CLIGHT))
    amps = [abs(phasor(w, 0, 0, z, t)[0][2]) for z in np.linspace(0, 3 * LC, 7) for t in (2e3, 8e3, 4e4)]
    assert np.all(np.isfinite(amps)) and max(amps) < 1.01 * E0


# ---------------------------------------------------------------- Python face


def test_tw_field_constructor_forms_and_refusals():
    with pytest.raises(TypeError) as e:
        hx.TW_Field(1.0, 2.0)
    assert str(e.value) == (
        "Wrong number or type of arguments for overloaded function 'new_TW_Field'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double,double)\n"
        "    TW_Field::TW_Field(double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)\n"
        "    TW_Field::TW_Field(Mesh1d const &,double,double,Mesh1d const &,Mesh1d const &,Mesh1d const &,double,double,double)\n"
        "    TW_Field::TW_Field()\n")
    one = np.array([1.0])
    for args, name in [((P0, one, one, one, F, PHI_C, 0.01), "ncells"), ((P0, one, one, one, 0.0, PHI_C, 3), "TW_Field: the RF frequency"),
                       ((P0, one, one, one, F, 0.0, 3), "TW_Field: the phase_advance"), ((P0, one, np.array([]), one, F, PHI_C, 3), "R_over_Q"),
                       ((np.array([]), DT, 0.0, one, one, one, F, PHI_C, 3), "power")]:
        with pytest.raises(ValueError, match="^" + name):
            hx.TW_Field(*args)
    w = hx.TW_Field(P0, np.array([10000]), np.array([5000]), np.array([VG]), F, PHI_C, 3)  # integer profiles
    assert w.get_length() > 0
    d = hx.TW_Field()
    assert d.get_length() == 0.0 and d.get_frequency() == 0.0
    assert np.all(np.asarray(d.get_field(0, 0, 0, 0)) == 0)
    assert isinstance(d, hx.RF_FieldMap_1d_CINT)
    line = hx.Lattice()
    line.append(steady())
    assert type(line[0]).__name__ == "TW_Field"


# Sizes no machine can hold, from arguments of the right kind in the wrong
# unit: refused at once, naming the argument that sets the size.
ONE = np.array([1.0])


@pytest.mark.parametrize("args, name", [
    ((np.full(3, P0), DT, 0.0, ONE * 1e4, ONE * RQ, ONE * VG, 3.0, PHI_C, 3), "dt"),  # the frequency in GHz
    ((np.full(3, P0), 1e-9, 0.0, ONE * 1e4, ONE * RQ, ONE * VG, F, PHI_C, 3), "dt"),  # dt in s, not c*t mm
    ((np.full(3, P0), DT, 0.0, ONE * 1e4, ONE * RQ, np.array([0.0, VG]), F, PHI_C, 3), "vg_over_c"),
    ((np.full(3, P0), DT, 0.0, ONE * 1e4, ONE * RQ, ONE * VG, F, PHI_C, 1e15), "ncells"),
    ((P0, ONE * 1e4, ONE * RQ, ONE * VG, F, PHI_C, 1e15), "ncells"),
    ((P0, ONE * 1e4, ONE * RQ, ONE * VG, F, PHI_C, 3, 1e15), "ramp_cells"),
])
def test_impossible_table_sizes_are_refused_by_the_argument_that_sets_them(args, name):
    with pytest.raises(ValueError, match="^" + name + ": ") as caught:
        hx.TW_Field(*args)
    assert str(caught.value).endswith(" bytes of physical memory") or name == "vg_over_c"
    assert hx.TW_Field(P0, ONE * 1e4, ONE * RQ, ONE * VG, F, PHI_C, 3).get_length() == pytest.approx(3 * LC / 1000)


def test_group_velocity_of_no_positive_value_gives_the_static_field_alone():
    w = hx.TW_Field(np.full(3, P0), DT, 0.0, ONE * 1e4, ONE * RQ, np.array([-VG]), F, PHI_C, 3)
    w.set_t0(0.0)
    for z, t in [(0.0, 0.0), (LC, 500.0), (3 * LC, 1e6)]:
        E, B = phasor(w, 0.3, 0.0, z, t)
        assert not np.any(E) and not np.any(B)


@pytest.mark.parametrize("dt, bound", [(1e12, "work"), (1e-9, "memory")])  # c*t mm, both a unit slip
def test_a_transient_table_beyond_memory_or_time_is_refused_at_once_naming_its_bound(dt, bound):
    import _halvex_probes
    before = _halvex_probes.probe_tw_field_mesh_count()
    Lc = ((0.5 * PHI_C) / np.pi) * ((1000.0 * CLIGHT) / F)  # mm
    dz, Nz = Lc / 100.0, 301
    T_fill = dz * (Nz - 1) / VG  # mm/c
    n_t = max(1.0, np.ceil((T_fill + dt * 2) / dt))  # a pulse of 3 samples
    if bound == "work":
        n_sub = max(100.0, np.ceil(VG * dt / dz))  # the stable sub-step
        expected = ("dt: the transient march over 301 x %s nodes in %s sub-steps per dt = %s mm/c (vg dt / dz for a "
                    "stable upwind step, 100 at least) would take %s node updates, more than the 1e+11 one "
                    "construction may take" % (g(n_t), g(n_sub), g(dt), g(n_t * n_sub * Nz)))
    else:
        expected = ("dt: the transient table of 301 x %s nodes (the filling time %s mm/c and a pulse of 3 samples, in "
                    "steps of dt = %s mm/c)" % (g(n_t), g(T_fill), g(dt)) + beyond_memory(8.0 * Nz * n_t))
    with pytest.raises(ValueError) as caught:
        transient(np.full(3, P0), dt=dt)
    assert str(caught.value) == expected
    assert _halvex_probes.probe_tw_field_mesh_count() == before


def test_ctrl_c_stops_a_long_transient_table_and_leaves_none_of_it(ctrl_c_stops):
    import _halvex_probes
    before = _halvex_probes.probe_tw_field_mesh_count()
    # 10^4 z nodes over 1700 time nodes of 100 sub-steps: seconds of work
    ctrl_c_stops(lambda: transient(np.full(3, P0), ncells=100))
    assert _halvex_probes.probe_tw_field_mesh_count() == before
    # A later table is whole: after the filling time it is the steady mode.
    w, s = transient(np.full(201, P0)), steady()
    t = 190 * DT + 3.7
    for z in (12.3, 55.5, 90.1):
        Es = phasor(s, 0.0, 0.0, z, t)[0]
        np.testing.assert_allclose(phasor(w, 0.0, 0.0, z, t)[0], Es, atol=1e-3 * abs(Es[2]))
    assert _halvex_probes.probe_tw_field_mesh_count() == before + 1


@pytest.mark.parametrize("setter, value, text", [
    ("set_frequency", np.nan, r"the RF frequency \(nan Hz\) must be finite and above 0"),
    ("set_frequency", 0.0, r"the RF frequency \(0 Hz\) must be finite and above 0"),  # its constructors refuse it
    ("set_phi", -np.inf, r"the RF phase \(-inf rad\) must be finite"),
    ("set_phid", np.nan, r"the RF phase \(nan degrees\) must be finite"),
])
def test_shared_rf_setters_refuse_a_value_that_is_not_finite_naming_the_field_class(setter, value, text):
    """The setters that every RF element shares start their refusal with the
    element's own class, a field map's as a structure's, and change nothing."""
    w = steady()
    before = (w.get_frequency(), w.get_phi(), phasor(w, 0.0, 0.0, 31.7)[0][2])
    with pytest.raises(ValueError, match="^TW_Field: %s$" % text):
        getattr(w, setter)(value)
    assert (w.get_frequency(), w.get_phi(), phasor(w, 0.0, 0.0, 31.7)[0][2]) == before
