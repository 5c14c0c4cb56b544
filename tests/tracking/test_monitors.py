"""Beam position monitors and screens in a beam line."""
import numpy as np
import pytest

import _Halvex
import _halvex_probes
import halvex as hx

MP = 938.272


def bunch(x, y=None, t=None, xp=0.0):
    x = np.atleast_1d(np.asarray(x, float))
    M = np.zeros((x.size, 6))
    M[:, 0], M[:, 1], M[:, 5] = x, xp, 100.0
    M[:, 2] = 0.0 if y is None else y
    M[:, 4] = 0.0 if t is None else t
    return hx.Bunch6d(MP, 1.0, 1.0, M)


@pytest.mark.parametrize("tt, rows", [(0, 0), (1, 2), (2, 2), (3, 3), (4, 4)])
def test_monitor_reads_the_row_at_half_its_steps(tt, rows):
    L, xp = 2.0, 3.0  # m, mrad: x grows by 3 mm per metre
    bpm = hx.Bpm(L)
    bpm.set_tt_nsteps(tt)
    line = hx.Lattice()
    line.append_ref(bpm)
    line.track(bunch([1.0, 3.0], xp=xp))
    n = max(tt, 2)
    assert line.get_transport_table("%S").shape[0] == 2 + rows
    assert bpm.get_tt_nsteps() == tt
    _Halvex.rng_set_seed(1)
    x, y, t = bpm.get_reading()
    assert x == pytest.approx(2.0 + xp * L * (n // 2) / n, rel=1e-14)  # the row at step n // 2 of n
    assert y == 0.0
    assert bpm.get_total_charge() == pytest.approx(1.0)  # population 1


def test_reading_at_zero_resolution_is_the_scaled_centroid():
    bpm = hx.Bpm(0.0)
    line = hx.Lattice()
    line.append_ref(bpm)
    two = hx.Beam(bunch([1.0, 2.0], [0.5, 1.5], [10.0, 20.0]))
    two.append(bunch([100.0]))
    line.track(two)
    bpm.set_scaling_factor(2.0, -1)
    np.testing.assert_allclose(bpm.get_reading(), [3.0, 2.0, 15.0], rtol=1e-14)
    bpm.set_scaling_factor(2.0, 0.0)
    np.testing.assert_allclose(bpm.get_reading(), [3.0, 0.0, 15.0], rtol=1e-14)
    assert bpm.get_total_charge() == pytest.approx(1.0)  # the first bunch alone
    assert hx.Bpm(1.0, 0.2, 0.3).get_resolution_t() == 0.3


@pytest.mark.parametrize("args, message", [
    ((np.nan,), "Bpm: the scaling factor s (nan) must be finite"),
    ((-np.inf,), "Bpm: the scaling factor s (-inf) must be finite"),
    ((np.nan, 1.0), "Bpm: the scaling factor sx (nan) must be finite"),
    ((np.inf, -1.0), "Bpm: the scaling factor sx (inf) must be finite"),
    ((1.0, np.nan), "Bpm: the scaling factor sy (nan) must be finite, or below 0: sx"),
    ((1.0, np.inf), "Bpm: the scaling factor sy (inf) must be finite, or below 0: sx"),
])
def test_scaling_factor_that_is_not_finite_is_refused_and_the_readings_stay(args, message):
    bpm = hx.Bpm(0.0)
    line = hx.Lattice()
    line.append_ref(bpm)
    line.track(bunch([1.0, 2.0], [0.5, 1.5], [10.0, 20.0]))
    bpm.set_scaling_factor(-2.0, 3.0)  # a monitor wired the other way round reads with its sign turned
    with pytest.raises(ValueError) as refusal:
        bpm.set_scaling_factor(*args)
    assert str(refusal.value) == message
    np.testing.assert_allclose(bpm.get_reading(), [-3.0, 3.0, 15.0], rtol=1e-14)
    bpm.set_scaling_factor(0.5, -np.inf)  # below 0: sy takes sx
    np.testing.assert_allclose(bpm.get_reading(), [0.75, 0.5, 15.0], rtol=1e-14)


def test_monitor_restores_its_steps_when_tracking_fails(diagnostics):
    bpm = hx.Bpm(1.0)
    bpm.add_collective_effect(_halvex_probes.probe_failing_effect(""))  # the monitor throws a bare code
    bpm.set_cfx_nsteps(1)
    line = hx.Lattice()
    line.append_ref(bpm)
    _, err = diagnostics(lambda: line.track(bunch([0.0])))
    assert err == "error: tracking is interrupted\n"
    assert bpm.get_tt_nsteps() == 0


def test_new_bpm_overload_text():
    with pytest.raises(TypeError) as caught:
        _Halvex.new_Bpm(1, 2, 3, 4)
    assert str(caught.value).endswith(
        "    Bpm::Bpm(double,double const,double const)\n    Bpm::Bpm(double,double const)\n"
        "    Bpm::Bpm(double)\n    Bpm::Bpm()\n")


def test_screen_records_within_width_and_time_window():
    screen = hx.Screen()
    screen.set_width(2.0)
    screen.set_time_window(4.0)
    screen.set_t0(10.0)
    line = hx.Lattice()
    line.append_ref(screen)
    x = [1.0, 1.001, -1.0, 0.0, 0.0]
    t = [10.0, 10.0, 12.0, 12.001, 7.9]
    line.track(bunch(x, t=t))
    np.testing.assert_array_equal(screen.get_bunch().get_phase_space("%x %t"), [[1.0, 10.0], [-1.0, 12.0]])


def test_screen_without_limits_takes_the_beam_and_its_t0():
    screen = hx.Screen()
    view = screen.get_beam()
    assert view.size() == 0
    line = hx.Lattice()
    line.append_ref(screen)
    line.track(hx.Beam(bunch([1.0, 2.0], t=[3.0, 5.0])))
    assert screen.get_t0() == pytest.approx(4.0)
    assert view.size() == 1 and view[0].size() == 2  # the live record
    del screen, line
    assert view[0].size() == 2  # the view keeps the screen alive


def field_free(kind, L):
    """A monitor, a constant field set to zero and an absorber: none has a field."""
    if kind == "monitor":
        return hx.Bpm(L)
    if kind == "absorber":
        import _halvex_probes
        return _halvex_probes.probe_Absorber(L)
    e = hx.ConstantField(L)
    e.set_static_Efield(0.0, 0.0, 0.0)
    e.set_static_Bfield(0.0, 0.0, 0.0)
    return e


@pytest.mark.parametrize("kind", ["monitor", "constant field", "absorber"])
@pytest.mark.parametrize("algorithm, nsteps, aperture", [("rk4", 1, None), ("rk4", 6, 0.005), ("leapfrog", 5, 0.005),
                                                         ("analytic", 4, 0.005), ("rkf45", 3, None)])
def test_field_free_stretches_move_particles_as_a_drift(kind, algorithm, nsteps, aperture):
    """x = x0 + x' L on a straight line, and the very bits of a drift with the
    same steps, rows and aperture: the particles the drift loses at the
    aperture, at the same S."""
    L, xp = 2.5, 2.0  # m, mrad
    x0 = np.linspace(-3.0, 3.0, 25)  # mm: from 0 mm on, some reach 5 mm inside
    results = []
    for e in (field_free(kind, L), hx.Drift(L)):
        e.set_odeint_algorithm(algorithm)
        e.set_nsteps(nsteps)
        e.set_tt_nsteps(2)  # the rows a monitor reads
        if aperture:
            e.set_aperture(aperture, aperture, "circular")
        line = hx.Lattice()
        line.append(e)
        out = line.track(bunch(x0, xp=xp))
        results.append((out.get_phase_space("%id %x %xp %y %yp %t %Pc %lifetime"),
                        np.asarray(line.get_lost_particles()), line.get_transport_table("%S %mean_x %sigma_x")))
    for got, want in zip(*results):
        assert got.tobytes() == want.tobytes()
    kept = results[0][0]
    np.testing.assert_allclose(kept[:, 1], x0[kept[:, 0].astype(int)] + xp * L, rtol=1e-14, atol=1e-14)
    assert len(kept) == (25 if aperture is None else np.count_nonzero(x0 + xp * L < 5.0))


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("n, backward", [(1, False), (5000, False), (9000, True)])
def test_monitors_among_other_elements_read_as_alone(n, backward, threads):
    """Monitors in a line of magnets (one object read twice, one of length
    0, one with an aperture that loses particles): the bunch, the readings and
    the charges are those of the same monitors taking two rows of their own,
    which they read by themselves."""
    rng = np.random.default_rng(n)
    M = np.zeros((n, 6))
    M[:, :4] = rng.normal(size=(n, 4))  # mm, mrad
    M[:, 4] = rng.normal(size=n)  # mm/c
    M[:, 5] = 1000.0 * (1 + 1e-3 * rng.normal(size=n))

    def track(own_rows):
        twice, thin, walled = hx.Bpm(0.3), hx.Bpm(0.0), hx.Bpm(0.2)
        twice.set_nsteps(3)
        walled.set_aperture(2.5e-3, 2.5e-3, "circular")
        line = hx.Lattice()
        for e in (hx.Quadrupole(0.4, 1000.0, 1.1), twice, hx.Drift(0.5), thin, hx.SBend(1.0, 0.05, 1000.0),
                  walled, hx.Quadrupole(0.4, 1000.0, -1.1), twice, hx.Drift(0.2)):
            line.append_ref(e)
        monitors = (twice, thin, walled)
        if own_rows:
            for m in monitors:
                m.set_tt_nsteps(2)
        b = hx.Bunch6d(MP, 1.0, 1.0, M)
        saved = _Halvex.cvar.number_of_threads
        _Halvex.cvar.number_of_threads = min(threads, _Halvex.cvar.max_number_of_threads)
        try:
            if backward:
                b.set_S(line.get_length())
            out = line.btrack(b) if backward else line.track(b)
        finally:
            _Halvex.cvar.number_of_threads = saved
        readings = []
        for m in monitors:
            _Halvex.rng_set_seed(1)
            readings.append(list(m.get_reading()) + [m.get_total_charge()])
        return out.get_phase_space("%id %x %xp %y %yp %t %Pc"), np.array(readings), line.get_lost_particles()

    got, want = track(False), track(True)
    if n > 1:
        assert 0 < want[2].shape[0] < n  # the walled monitor loses some
    for a, b in zip(got, want):
        assert a.shape == b.shape and a.tobytes() == b.tobytes()
