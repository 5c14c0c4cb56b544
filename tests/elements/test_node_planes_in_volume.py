"""In a volume a map's field has a kink at each node plane (a 1-D map's field
off the axis, from the profile's slope, jumps there): steps land on the
planes. The triple jump's stages reach past its step and back before it, so
its steps from a plane and onto the next are taken as the five-fold
composition, whose stages stay within the step; and the multistep scheme
lands on the planes where the field jumps and starts afresh beyond each."""
import numpy as np
import pytest

import _Halvex as X
import halvex as hx
from accuracy_support import COLUMNS, PARTICLES, drift_exit, error, track_in

Z0, LENGTH = 0.05, 0.35  # m: the map's entrance, the volume's exit


def coarse_map(dimensions, hz=5.0):
    """A 0.05 T solenoid of 20 mm bore sampled on nodes hz mm apart along z, 1 mm across, z from -50 mm."""
    Z, R = np.meshgrid(np.arange(-50.0, 151.0, hz), np.arange(0.0, 11.0), indexing="ij")
    B = np.asarray(hx.Solenoid(0.1, 0.05, 0.02).get_field(R.ravel(), 0 * R.ravel(), Z.ravel(), 0 * Z.ravel())[1])
    Br, Bz = B[:, 0].reshape(Z.shape), B[:, 2].reshape(Z.shape)
    if dimensions == 1:
        return hx.Static_Magnetic_FieldMap_1d(Bz[:, 0].copy(), hz * 1e-3)
    return hx.Static_Magnetic_FieldMap_2d(Br, Bz, 1e-3, hz * 1e-3)


def track(dimensions, algorithm, dt_mm=None, epsabs=None, particles=PARTICLES):
    v = hx.Volume()
    v.add(coarse_map(dimensions), 0.0, 0.0, Z0)
    return track_in(v, LENGTH, algorithm, dt_mm, epsabs, particles).get_phase_space(COLUMNS)


_converged = {}


def converged(dimensions):
    if dimensions not in _converged:
        coarse, fine = (track(dimensions, "rk8pd", dt, 1e-12) for dt in (0.05, 0.025))
        assert error(coarse, fine, drift_exit(LENGTH)) < 1e-7
        _converged[dimensions] = fine
    return _converged[dimensions]


# 1-D: the field jumps across the planes; 2-D: its slope does.
@pytest.mark.parametrize("dimensions", [1, 2])
def test_the_triple_jump_through_a_map_is_right_at_every_step(dimensions):
    """Before, its stages sampled the next cell and the last: 1e-3 of the
    effect at the defaults, 2e-2 at a dt_mm of 1.25 (worse as the user
    refined); now within 1e-6 at each."""
    want = converged(dimensions)
    errors = {dt: error(track(dimensions, "yoshida4", dt), want, drift_exit(LENGTH))
              for dt in (None, 2.5, 1.25, 5.0 / 6.0, 0.625, 0.3)}
    assert max(errors.values()) < 1e-6, errors


def test_the_multistep_scheme_through_a_map_whose_field_jumps_is_right():
    """msadams stepped over the planes where the 1-D map's field jumps:
    1e-2 of the effect at the defaults; started afresh beyond each, 1e-4."""
    want = converged(1)
    errors = {dt: error(track(1, "msadams", dt), want, drift_exit(LENGTH)) for dt in (None, 1.0, 0.3)}
    assert max(errors.values()) < 1e-3, errors


@pytest.mark.parametrize("algorithm", ["yoshida4", "msadams"])
def test_the_same_bits_from_run_to_run_and_at_any_thread_count(algorithm):
    rng = np.random.default_rng(3)
    particles = np.column_stack([rng.uniform(-1, 1, (40, 4)), np.zeros(40), np.full(40, 5.0)])
    saved = X.cvar.number_of_threads
    try:
        outs = []
        for threads in (1, 3, 1):
            X.cvar.number_of_threads = min(threads, X.cvar.max_number_of_threads)
            outs.append(track(1, algorithm, particles=particles))
    finally:
        X.cvar.number_of_threads = saved
    assert all(np.array_equal(outs[0], o) for o in outs[1:])
