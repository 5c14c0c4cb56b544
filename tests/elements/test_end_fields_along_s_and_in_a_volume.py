"""Along S an RF structure starts with its end-field kicks on; a volume sums
the same field with none. Switched off, the exit along S is the volume's;
and the help says so, as it says what the integrators' default tolerance
gives."""
import numpy as np
import pytest

import halvex as hx

ME = hx.cvar.electronmass  # MeV/c^2
F = 1.3e9  # Hz
LAM = 299792458.0 / F  # m

STRUCTURES = {
    "1.5-cell gun": lambda: hx.SW_Structure(4e7, F, LAM / 2, 1.5),  # V/m, Hz, m, cells
    "pillbox": lambda: hx.Pillbox_Cavity(np.array([[3e7]]), F, LAM / 2, 1.0),
    "travelling wave": lambda: hx.TW_Structure(2e7, 0, F, 2 * np.pi / 3, 3.0),
}
# 1 MeV/c electrons 1 mm off axis: slow enough that the kicks show
ELECTRON = np.array([[1.0, 0.0, 0.0, 0.0, 0.0, 1.0, ME, -1.0]])


def crest(kind):
    """t0 (mm/c) of the crest for the electron, as a volume finds it."""
    v = hx.Volume()
    s = STRUCTURES[kind]()
    v.add_ref(s, 0, 0, 0)
    v.autophase(hx.Bunch6dT(hx.Bunch6d(ELECTRON)))
    return s.get_t0()


def structure(kind, t0):
    s = STRUCTURES[kind]()
    s.set_t0(t0)  # the same phase in both
    s.set_odeint_epsabs(1e-10)
    s.set_nsteps(200)
    return s


def exit_along_s(kind, t0, end_fields):
    s = structure(kind, t0)
    if not end_fields:
        s.disable_end_fields()
    line = hx.Lattice()
    line.append(s)
    return line.track(hx.Bunch6d(ELECTRON)).get_phase_space("%x %xp %Pc %t")[0]


def exit_in_a_volume(kind, t0):
    v = hx.Volume()
    v.add_ref(structure(kind, t0), 0, 0, 0)
    v.odeint_epsabs = 1e-10
    v.track(hx.Bunch6dT(hx.Bunch6d(ELECTRON)))
    return v.get_bunch_at_s1().get_phase_space("%x %xp %Pc %t")[0]


@pytest.mark.parametrize("kind", list(STRUCTURES))
def test_without_its_end_fields_a_structure_along_s_leaves_as_in_a_volume(kind):
    t0 = crest(kind)
    in_volume = exit_in_a_volume(kind, t0)
    np.testing.assert_allclose(exit_along_s(kind, t0, False), in_volume, rtol=1e-6, atol=1e-6)  # mm, mrad, MeV/c, mm/c
    kicked = exit_along_s(kind, t0, True)
    assert abs(kicked[1] - in_volume[1]) > 0.1  # mrad: the kicks, which the volume has none of
    assert kicked[2] == pytest.approx(in_volume[2], rel=1e-3)  # radial kicks: the gain stays


# function: (what its help says, what it no longer says)
HELP = {
    "TrackingOptions_odeint_epsabs_set": (["default 1, which a Volume takes as 1e-4", "converged physics"],
                                          ["default 1: coarse"]),
    "Parallel_ODE_Solver_set_odeint_epsabs": (["default 1"], ["default 1: coarse"]),
    "new_SW_Structure": (["starts with its end fields on", "A Volume sums the fields as they are, with no such kick",
                          "disable_end_fields()"], []),
    "new_Pillbox_Cavity": (["starts with its end fields on", "disable_end_fields()"], []),
    "new_TW_Structure": (["starts with its end fields on", "disable_end_fields()"], []),
    "GenericField_disable_end_fields": (["the RF structures start with them on", "A\nVolume applies none"], []),
    "GenericField_enable_end_fields": (["the RF structures", "a\nVolume sums the fields as they are"],
                                       ["(off at first)"]),
}


@pytest.mark.parametrize("function", list(HELP))
def test_the_help_says_what_the_defaults_do(function):
    text = getattr(hx._Halvex, function).__doc__
    says, not_any_more = HELP[function]
    for phrase in says:
        assert phrase in text
    for phrase in not_any_more:
        assert phrase not in text
