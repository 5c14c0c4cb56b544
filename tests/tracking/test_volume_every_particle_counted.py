"""Every particle a volume is given comes back counted, and every track ends.

A particle whose integration the driver gives up on is lost where it stopped,
said once with the cause, and the others go on, forward and backward, from
space and from time coordinates; with no time limit a particle that a field
turns round goes on until it leaves, with every scheme, and one at rest where
no field moves it is lost where it stands; a track with a time limit hears
Ctrl-C within one particle's long chunk."""
import math

import numpy as np
import pytest

import _Halvex
import halvex as hx

MP = _Halvex.cvar.protonmass  # MeV/c^2
SCHEMES = ["analytic", "leapfrog", "yoshida4", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams"]


def by_field_volume(algorithm):
    """300 mm of a By of 1e5 T, in which msadams's driver takes its million
    steps within one chunk of a 1 GeV/c proton's circles and gives up."""
    v = hx.Volume()
    v.set_static_Bfield(0.0, 1e5, 0.0)
    v.set_s1(0.3)
    v.odeint_algorithm = algorithm
    return v


def charged_and_neutral(coordinates, backward):
    """A proton and a neutral one of 1 GeV/c, 1 mm off the axis, where a
    track starts: at s0, or at s1 heading back."""
    if coordinates == "space":
        M = np.array([[1.0, 0.0, 0.0, 0.0, 0.0, 1000.0, MP, 1.0], [0.0, 0.0, 1.0, 0.0, 0.0, 1000.0, MP, 0.0]])
        return hx.Bunch6d(M)
    z = 300.0 if backward else 0.0
    b = hx.Bunch6dT(MP, 1.0, 1.0, np.array([[1.0, 0.0, 0.0, 0.0, z, 1000.0], [0.0, 0.0, 1.0, 0.0, z, 1000.0]]))
    b.get_particle(1).Q = 0.0
    return b


@pytest.mark.parametrize("coordinates", ["space", "time"])
@pytest.mark.parametrize("backward", [False, True])
def test_a_particle_its_driver_gives_up_on_is_lost_where_it_stopped_and_the_others_go_on(
        coordinates, backward, diagnostics):
    v = by_field_volume("msadams")
    b = charged_and_neutral(coordinates, backward)
    if coordinates == "space":
        v.dt_mm = -math.inf if backward else math.inf
        out, err = diagnostics(lambda: v.track(b))
        left = out.get_phase_space("%x %y")
    else:
        out, err = diagnostics(lambda: v.btrack(b) if backward else v.track(b))
        left = out.get_phase_space("%X %Y %Z")
        assert out.get_ngood() == 1  # in = alive + lost
    lost = v.get_lost_particles()  # X Px Y Py Z Pz t_lost mass Q N id
    assert lost.shape[0] == 1 and lost[0, 8] == 1.0
    # Where it stopped: on its circle (radius 1000 / (0.3 1e5) m) about where it came in.
    assert abs(lost[0, 4] - (300.0 if backward else 0.0)) <= 2 * 1000.0 / (0.3 * 1e5) * 1000.0 + 1e-9
    assert err.count("lost where their integration stopped") == 1
    assert ("1 particle is lost where their integration stopped in Volume: a stretch of their track would take "
            "more than 1000000 integration steps\n") in err
    assert "consider" not in err
    # The neutral one left through the far plane as it came.
    np.testing.assert_allclose(left[:, :2], [[0.0, 1.0]], atol=1e-12)
    if coordinates == "time":
        assert (left[0, 2] < 0.0) if backward else (left[0, 2] > 300.0)


def retarding_volume(algorithm, Ez):
    """500 mm of a uniform Ez (V/m) from the entrance on."""
    c = hx.ConstantField(0.5)
    c.set_static_Efield(0.0, 0.0, Ez)
    v = hx.Volume()
    v.add(c, 0.0, 0.0, 0.0)
    v.set_s1(0.5)
    v.odeint_algorithm = algorithm
    return v


def proton_t(Z, Pz):
    return hx.Bunch6dT(MP, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, Z, Pz]]))


# (Z mm, Pz MeV/c, Ez V/m): turned round at the end of a chunk (of 500 mm/c)
# with Pz 0 exactly, where each scheme's track used to end with the proton
# alive inside; and born at rest, a hair from the edge in a weak field too,
# where a step from rest crossed the edge with the push of the inside all
# through it.
CASES = [(0.0, 5.0, -1e7), (0.0, 10.0, -2e7), (2.0, 0.0, -1e7), (1.0, 0.0, -3e7), (0.1, 0.0, -1e6)]


@pytest.mark.parametrize("algorithm, Z, Pz, Ez", [(a, *c) for a in SCHEMES for c in CASES])
def test_a_proton_the_field_turns_round_leaves_through_the_entrance(algorithm, Z, Pz, Ez):
    v = retarding_volume(algorithm, Ez)
    out = v.track(proton_t(Z, Pz))
    assert len(v.get_lost_particles()) == 0
    assert out.get_ngood() == 1 and out.get_phase_space("%Z")[0, 0] < 0.0  # not inside
    assert v.get_bunch_at_s0().size() == 1 and v.get_bunch_at_s1().size() == 0


@pytest.mark.parametrize("algorithm, Z, Pz, Ez", [(a, *c) for a in SCHEMES for c in CASES])
def test_a_proton_the_field_turns_round_leaves_with_the_energy_it_had(algorithm, Z, Pz, Ez):
    v = retarding_volume(algorithm, Ez)
    v.track(proton_t(Z, Pz))
    # The field gives back what it took: the kinetic energy at Z plus Q |Ez| Z.
    K = math.hypot(MP, Pz) - MP + abs(Ez) * Z * 1e-9  # MeV
    np.testing.assert_allclose(v.get_bunch_at_s0().get_phase_space("%Pc")[0, 0], math.sqrt(K * (K + 2 * MP)),
                               rtol=1e-5)


@pytest.mark.parametrize("algorithm", SCHEMES)
@pytest.mark.parametrize("Z, Pz, Ez", [(499.5, 0.0, 1e7), (499.9, 0.0, 3e7), (498.0, -5.0, 1e7)])
def test_a_proton_pushed_out_through_the_fields_exit_gains_what_the_field_gives(algorithm, Z, Pz, Ez):
    """At rest, or turned round, short of the field's exit, 100 mm before the volume's."""
    v = retarding_volume(algorithm, Ez)
    v.set_s1(0.6)
    v.track(proton_t(Z, Pz))
    K = math.hypot(MP, Pz) - MP + Ez * (500.0 - Z) * 1e-9  # MeV
    assert v.get_bunch_at_s1().size() == 1
    np.testing.assert_allclose(v.get_bunch_at_s1().get_phase_space("%Pc")[0, 0], math.sqrt(K * (K + 2 * MP)),
                               rtol=1e-5)


@pytest.mark.parametrize("algorithm", ["analytic", "leapfrog", "rk4", "msadams"])
def test_a_proton_at_rest_where_no_field_moves_it_is_lost_there_unless_a_time_limit_ends_the_track(
        algorithm, diagnostics):
    v = retarding_volume(algorithm, 0.0)
    out, err = diagnostics(lambda: v.track(proton_t(2.0, 0.0)))
    assert out.get_ngood() == 0
    lost = v.get_lost_particles()
    assert lost.shape[0] == 1 and lost[0, 4] == 2.0
    assert err.count("1 particle is lost at rest in Volume, where no field moves it and no time limit ends the "
                     "track\n") == 1
    v.t_max_mm = 1000.0
    out, err = diagnostics(lambda: v.track(proton_t(2.0, 0.0)))
    assert out.get_ngood() == 1 and out.t == 1000.0 and len(v.get_lost_particles()) == 0 and err == ""


def spiralling_volume(algorithm):
    """A 20 MeV/c proton 1.47 mm off the axis of a 1e6 T solenoid of 10 mm
    bore: it circles in the field for seconds of the integrators' steps."""
    v = hx.Volume()
    v.add_ref(hx.Solenoid(0.05, 1e6, 0.01), 0.0, 0.0, 0.0)
    v.set_s1(0.35)
    v.odeint_algorithm = algorithm
    return v, hx.Bunch6dT(MP, 1.0, 1.0, np.array([[1.47, 0.0, 0.0, 0.0, 0.0, 20.0]]))


@pytest.mark.parametrize("t_max_mm", [1e5, math.inf])
@pytest.mark.parametrize("algorithm", ["analytic", "leapfrog", "yoshida4"])
def test_ctrl_c_ends_a_volume_track_within_one_particles_chunk(ctrl_c_stops, capfd, algorithm, t_max_mm):
    v, b = spiralling_volume(algorithm)
    v.t_max_mm = t_max_mm
    ctrl_c_stops(lambda: v.track(b))
    assert "error: tracking is interrupted\n" in capfd.readouterr().err
