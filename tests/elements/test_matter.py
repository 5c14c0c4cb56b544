"""Absorbers, electron coolers and laser beams: their place among the element
classes, the lookups and misalignment by kind, and tracking without their
physics."""
import ctypes
import ctypes.util

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import _Halvex
import _halvex_probes as P
import halvex as hx

MP = 938.272  # MeV/c^2

MAKERS = [(lambda: P.probe_Absorber(0.5), hx.Absorber), (lambda: P.probe_ElectronCooler(), hx.ElectronCooler),
          (lambda: P.probe_LaserBeam(0.2), hx.LaserBeam)]


def bunch(x, y=0.0, xp=0.0, Pc=100.0):
    x = np.atleast_1d(np.asarray(x, float))
    M = np.zeros((x.size, 6))
    M[:, 0], M[:, 1], M[:, 2], M[:, 5] = x, xp, y, Pc
    return hx.Bunch6d(MP, 1.0, 1.0, M)


def phase_space(b):
    return np.asarray(b.get_phase_space("%x %xp %y %yp %t %Pc"))


def offsets(e):
    return np.asarray(e.get_offsets()).ravel()


# ---- element objects


@pytest.mark.parametrize("make, cls", MAKERS)
def test_placed_elements_come_back_as_their_own_class(make, cls):
    e = make()
    e.set_name("M1")
    line = hx.Lattice()
    line.append(hx.Drift(1.0))
    line.append(e)
    vol = hx.Volume()
    vol.add(e, 0, 0, 0)
    vol.add_ref(e, 0, 0, 1)
    for container, index in ((line, 1), (vol, 0), (vol, 1)):
        assert type(container[index]) is cls
        assert type(container[index].clone()) is cls
    for container in (line, vol):
        found = container.get_elements_by_name("M*")
        found = found if isinstance(found, list) else [found]
        assert found and all(type(f) is cls for f in found)
    assert type(line["M1"]) is cls


def test_no_constructor_in_the_module():
    for name in ("Absorber", "ElectronCooler", "LaserBeam"):
        assert not hasattr(_Halvex, "new_" + name)
        assert hasattr(_Halvex, "delete_" + name) and hasattr(_Halvex, name + "_swigregister")
    with pytest.raises(AttributeError, match="No constructor defined for Absorber"):
        hx.Absorber()


def test_defaults_lengths_and_step_count():
    a, c, l = P.probe_Absorber(), P.probe_ElectronCooler(), P.probe_LaserBeam()
    assert a.get_length() == c.get_length() == l.get_length() == 0.0
    assert np.all(np.asarray(a.get_static_Efield()) == 0) and np.all(np.asarray(a.get_static_Bfield()) == 0)
    assert P.probe_Absorber(0.5).get_length() == 0.5
    c.set_nsteps(7)
    assert c.get_nsteps() == 7 and c.clone().get_nsteps() == 7


# ---- lookups


def test_absorbers_are_not_drifts():
    line = hx.Lattice()
    for e in (hx.Drift(1.0), P.probe_Absorber(0.5), hx.Bpm(0.1), P.probe_Absorber(0.2)):
        line.append(e)
    drifts = line.get_drifts()
    drifts = drifts if isinstance(drifts, list) else [drifts]
    assert len(drifts) == 1 and drifts[0].get_length() == 1.0


def test_laser_beam_unset_t0_leaves_it_unset():
    laser = P.probe_LaserBeam(0.2)
    assert laser.t0_is_unset()
    laser.set_t0(12.5)
    assert laser.t0_is_set() and laser.get_t0() == 12.5
    laser.unset_t0()
    assert laser.t0_is_unset() and not laser.t0_is_set() and laser.get_t0() == 0.0


def test_time_dependent_lookup_of_a_volume_reaches_laser_beams():
    laser = P.probe_LaserBeam(0.2)
    vol = hx.Volume()
    vol.add_ref(laser, 0, 0, 0)
    vol.set_t0(3.0)
    assert laser.t0_is_set() and laser.get_t0() == 3.0
    vol.unset_t0()
    assert laser.t0_is_unset() and laser.get_t0() == 0.0


# ---- misalignment by kind


@pytest.fixture
def gsl_gaussians():
    """Gaussian deviates drawn as the library's generator draws them after
    rng_set("mt19937") and rng_set_seed(seed)."""
    ctypes.CDLL(ctypes.util.find_library("gslcblas"), mode=ctypes.RTLD_GLOBAL)
    gsl = ctypes.CDLL(ctypes.util.find_library("gsl"))
    gsl.gsl_rng_alloc.restype = ctypes.c_void_p
    gsl.gsl_rng_alloc.argtypes = [ctypes.c_void_p]
    gsl.gsl_rng_set.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    gsl.gsl_ran_gaussian.restype = ctypes.c_double
    gsl.gsl_ran_gaussian.argtypes = [ctypes.c_void_p, ctypes.c_double]
    gsl.gsl_rng_free.argtypes = [ctypes.c_void_p]
    r = gsl.gsl_rng_alloc(ctypes.c_void_p.in_dll(gsl, "gsl_rng_mt19937").value)
    name = _Halvex.rng_get()
    _Halvex.rng_set("mt19937")

    def start(seed):
        _Halvex.rng_set_seed(seed)
        gsl.gsl_rng_set(r, seed)
        return lambda sigma: gsl.gsl_ran_gaussian(r, sigma)

    yield start
    gsl.gsl_rng_free(r)
    _Halvex.rng_set(name)


SIGMAS = (1.0, 2.0, 3.0, 4.0, 5.0, 6.0)  # sx, sy, sz mm, sroll, spitch, syaw mrad


def expected_offset(draw):
    """The offset at the entrance from six draws in the order yaw, pitch,
    roll, z, y, x, of the deviations SIGMAS in m and rad."""
    sx, sy, sz, sroll, spitch, syaw = (s / 1000.0 for s in SIGMAS)
    yaw, pitch, roll, z, y, x = draw(syaw), draw(spitch), draw(sroll), draw(sz), draw(sy), draw(sx)
    qx, qy, qz, qw = Rotation.from_euler("xyz", [pitch, yaw, roll]).as_quat()  # pitch first, roll last
    return np.array([1000 * x, 1000 * y, 1000 * z, qw, qx, qy, qz])


def same_offset(got, want):
    got = np.array(got, float)
    if got[3] < 0:  # q and -q are one rotation
        got[3:] = -got[3:]
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_lattice_scatter_by_kind_absorber(gsl_gaussians, diagnostics):
    a1, a2 = P.probe_Absorber(0.5), P.probe_Absorber(0.3)
    inner = hx.Lattice()
    inner.append(hx.Drift(0.1))
    inner.append_ref(a2)
    line = hx.Lattice()
    for e in (hx.Quadrupole(0.2, 1.0), a1, inner, hx.Drift(0.4), hx.Bpm(0.1)):
        line.append_ref(e)
    draw = gsl_gaussians(2024)
    _, err = diagnostics(lambda: line.scatter_elements("absorber", *SIGMAS))
    assert err == ""
    rows = np.asarray(line.get_elements_offsets())  # quad, a1, inner, drift, a2, drift, bpm
    same_offset(rows[1], expected_offset(draw))
    same_offset(rows[4], expected_offset(draw))
    aligned = [0, 0, 0, 1, 0, 0, 0]
    for i in (0, 2, 3, 5, 6):
        np.testing.assert_array_equal(rows[i], aligned)
    line.align_elements("absorber")
    np.testing.assert_array_equal(line.get_elements_offsets(), np.tile(aligned, (7, 1)))


def test_volume_scatter_by_kind_absorber(gsl_gaussians, diagnostics):
    a1, a2 = P.probe_Absorber(0.5), P.probe_Absorber(0.3)
    others = [hx.Quadrupole(0.2, 1.0), P.probe_ElectronCooler(), P.probe_LaserBeam(0.1), hx.Bpm(0.1)]
    vol = hx.Volume()
    for z, e in enumerate([others[0], a1, others[1], others[2], a2, others[3]]):
        vol.add_ref(e, 0, 0, z)
    draw = gsl_gaussians(77)
    _, err = diagnostics(lambda: vol.scatter_elements("absorber", *SIGMAS))
    assert err == ""
    same_offset(offsets(a1), expected_offset(draw))
    same_offset(offsets(a2), expected_offset(draw))
    for e in others:
        np.testing.assert_array_equal(offsets(e), [0, 0, 0, 1, 0, 0, 0])
    vol.align_elements("absorber")
    for e in (a1, a2):
        np.testing.assert_array_equal(offsets(e), [0, 0, 0, 1, 0, 0, 0])


# ---- tracking


def test_default_absorber_and_cooler_leave_the_bunch_as_it_was():
    rng = np.random.default_rng(5)
    M = np.column_stack([rng.normal(0, 2, 50), rng.normal(0, 1, 50), rng.normal(0, 2, 50), rng.normal(0, 1, 50),
                         rng.normal(0, 0.1, 50), 100 + rng.normal(0, 1, 50)])
    b = hx.Bunch6d(MP, 1.0, 1.0, M)
    plain, with_matter = hx.Lattice(), hx.Lattice()
    for line, extra in ((plain, []), (with_matter, [P.probe_Absorber(), P.probe_ElectronCooler()])):
        line.append(hx.Drift(1.0))
        for e in extra:
            line.append(e)
        line.append(hx.Drift(0.5))
    np.testing.assert_array_equal(phase_space(with_matter.track(b)), phase_space(plain.track(b)))


@pytest.mark.parametrize("shape", ["circular", "rectangular"])
def test_field_free_absorber_moves_particles_as_a_drift(shape):
    L, xp = 0.8, 4.0  # m, mrad
    a = P.probe_Absorber(L)
    a.set_aperture(0.005, 0.005, shape)  # 5 mm
    line = hx.Lattice()
    line.append(a)
    x0 = np.array([0.0, 1.0, 1.5, 2.5, 6.0])  # mm; from 1.8 mm on it reaches 5 mm inside
    out = line.track(bunch(x0, xp=xp))
    ps = phase_space(out)
    kept = x0 + xp * L < 5.0
    assert len(ps) == kept.sum()
    np.testing.assert_allclose(ps[:, 0], x0[kept] + xp * L, rtol=1e-14)  # x = x0 + xp L, mm with mrad and m
    assert len(np.asarray(line.get_lost_particles())) == (~kept).sum()


def test_absorber_with_a_field_tracks_as_that_field():
    B = (0.0, 0.2, 0.0)  # T
    a, c = P.probe_Absorber(0.5), hx.ConstantField(0.5)
    for e in (a, c):
        e.set_static_Bfield(*B)
        e.set_nsteps(20)
    results = []
    for e in (a, c):
        line = hx.Lattice()
        line.append(e)
        results.append(phase_space(line.track(bunch([0.0, 1.0], xp=[1.0, -2.0]))))
    np.testing.assert_array_equal(results[0], results[1])
    assert np.all(results[0][:, 1] != [1.0, -2.0])  # the field bent them


class Seen(hx.UserEffect):
    """Records the x (mm) of the particles handed over; no force."""
    def __init__(self, log):
        super().__init__()
        self.log = log

    def compute_force(self, bunch, S, dS):
        self.log.append(sorted(np.asarray(bunch.get_phase_space("%x"))[:, 0]))
        return np.zeros((bunch.size(), 3))


@pytest.mark.parametrize("aperture, seen", [
    (None, [-6.0, 0.0, 3.0, 8.0]),                        # no shape: every alive particle
    ((0.005, 0.005, "circular"), [0.0, 3.0]),
    ((0.006, 0.004, "rectangular"), [0.0, 3.0]),          # the edge itself is outside
])
def test_absorber_effects_act_on_particles_inside_it(aperture, seen):
    log = []
    a = P.probe_Absorber(0.0)  # no length: the entrance event sees the bunch as it comes
    if aperture:
        a.set_aperture(*aperture)
    a.set_cfx_nsteps(1)
    a.add_collective_effect(Seen(log))
    line = hx.Lattice()
    line.append(a)
    line.track(bunch([-6.0, 0.0, 3.0, 8.0], y=[0.0, 0.0, 0.0, 0.0]))
    assert log[0] == seen


def test_plain_field_effects_see_every_alive_particle():
    log = []
    c = hx.ConstantField(0.0)
    c.set_aperture(0.005, 0.005, "circular")
    c.set_cfx_nsteps(1)
    c.add_collective_effect(Seen(log))
    line = hx.Lattice()
    line.append(c)
    line.track(bunch([-6.0, 0.0, 3.0, 8.0]))
    assert log[0] == [-6.0, 0.0, 3.0, 8.0]
