"""Bunch parameters that can only give garbage (every particle lost at the
first element, NaN coordinates drawn for alive particles, a NaN total charge)
are refused where they are given, naming the class, the parameter, its value
and what it must be; what has a meaning is kept and gives a sound bunch."""

import functools

import numpy as np
import pytest

import _Halvex as H
import halvex as hx
from test_generators import cathode_generator

MASS, P_REF, N = 0.51099895, 100.0, 200  # MeV/c^2, MeV/c, macro-particles


def phase_space():
    rng = np.random.default_rng(7)
    M = rng.normal(size=(N, 6))
    M[:, 5] += P_REF  # Pc or Pz, MeV/c
    return M


def from_matrix(cls, mass=MASS, population=1e10, Q=-1.0):
    return cls(mass, population, Q, phase_space())


# The longitudinal spreads of each twiss record, and its bunch.
SPREADS = {hx.Bunch6d: ("sigma_t", "sigma_pt"), hx.Bunch6dT: ("sigma_z", "sigma_pz")}
RECORD = {hx.Bunch6d: hx.Bunch6d_twiss, hx.Bunch6dT: hx.Bunch6dT_twiss}


def twiss(cls, **fields):
    """A record of every plane drawn, then the fields given."""
    w = RECORD[cls]()
    l, dl = SPREADS[cls]
    values = dict(emitt_x=1.0, beta_x=5.0, alpha_x=1.0, emitt_y=2.0, beta_y=10.0, alpha_y=-0.5,
                  emitt_z=1.0, beta_z=3.0, alpha_z=0.5, disp_x=0.1, disp_px=0.01)
    values.update(fields)
    for name, value in values.items():
        setattr(w, {"sigma_l": l, "sigma_dl": dl}.get(name, name), value)
    return w


def from_twiss(cls, mass=MASS, population=1e10, Q=-1.0, P_ref=P_REF, cut=3.0, **fields):
    return cls(mass, population, Q, P_ref, twiss(cls, **fields), N, cut)


def quasi_random(mass=MASS, population=1e10, Q=-1.0, P_ref=P_REF, cut=0.0, **fields):
    return hx.Bunch6d_QR(mass, population, Q, P_ref, twiss(hx.Bunch6d, **fields), N, cut)


def generated(cls, **settings):
    """From a cathode: 1 keV electrons leaving it over 2 ps, then the settings given."""
    return cls(cathode_generator(**settings), N)


BOTH = [(hx.Bunch6d, "Bunch6d"), (hx.Bunch6dT, "Bunch6dT")]


def refused(kind, build, cases):
    """(id, call, message) for both bunch classes and every case (what, keywords, text)."""
    return [(f"{name}-{kind}-{what}", functools.partial(build, cls, **kw), fr"^{name}: the {text}$")
            for cls, name in BOTH for what, kw, text in cases]


def kept(kind, build, cases):
    """(id, call) for both bunch classes and every case (what, keywords)."""
    return [(f"{name}-{kind}-{what}", functools.partial(build, cls, **kw)) for cls, name in BOTH for what, kw in cases]

REFUSED = [
    # species given to every particle: a matrix with common species data
    *refused("matrix", from_matrix, [
          ("mass-nan", dict(mass=np.nan), r"mass \(nan MeV/c\^2\) must be finite and not below 0"),
          ("mass-negative", dict(mass=-MASS), r"mass \(-0.510999 MeV/c\^2\) must be finite and not below 0"),
          ("population-inf", dict(population=np.inf), r"population \(inf\) must be finite"),
          ("population-nan", dict(population=np.nan), r"population \(nan\) must be finite"),
          ("charge-nan", dict(Q=np.nan), r"charge \(nan e\) must be finite"),
          ("charge-inf", dict(Q=-np.inf), r"charge \(-inf e\) must be finite"),
      ]),
    # twiss bunches: the species, the reference momentum, the cut and the record
    *refused("twiss", from_twiss, [
          ("mass-inf", dict(mass=np.inf), r"mass \(inf MeV/c\^2\) must be finite and not below 0"),
          ("mass-negative", dict(mass=-1.0), r"mass \(-1 MeV/c\^2\) must be finite and not below 0"),
          ("population-nan", dict(population=np.nan), r"population \(nan\) must be finite"),
          ("charge-inf", dict(Q=np.inf), r"charge \(inf e\) must be finite"),
          ("P_ref-0", dict(P_ref=0.0), r"reference momentum \(0 MeV/c\) must be finite and above 0"),
          ("P_ref-negative", dict(P_ref=-P_REF), r"reference momentum \(-100 MeV/c\) must be finite and above 0"),
          ("P_ref-nan", dict(P_ref=np.nan), r"reference momentum \(nan MeV/c\) must be finite and above 0"),
          ("cut-nan", dict(cut=np.nan), r"cut \(nan sigmas\) must be a number"),
          ("emitt_x-negative", dict(emitt_x=-1.0), r"twiss emitt_x \(-1 mm mrad\) must be finite and not below 0"),
          ("emitt_y-inf", dict(emitt_y=np.inf), r"twiss emitt_y \(inf mm mrad\) must be finite and not below 0"),
          ("beta_x-negative", dict(beta_x=-5.0), r"twiss beta_x \(-5 m\) must be finite and not below 0"),
          ("beta_y-nan", dict(beta_y=np.nan), r"twiss beta_y \(nan m\) must be finite and not below 0"),
          ("alpha_x-nan", dict(alpha_x=np.nan), r"twiss alpha_x \(nan\) must be finite"),
          ("alpha_z-inf", dict(alpha_z=np.inf), r"twiss alpha_z \(inf\) must be finite"),
          ("spread-nan", dict(sigma_l=np.nan), r"twiss sigma_[tz] \(nan mm(/c)?\) must be finite"),
          ("spread-inf", dict(sigma_dl=-np.inf), r"twiss sigma_p[tz] \(-inf ‰\) must be finite"),
          ("disp_px-nan", dict(disp_px=np.nan), r"twiss disp_px \(nan mrad/‰\) must be finite"),
      ]),
    ("Bunch6d-twiss-emitt_z-negative", lambda: from_twiss(hx.Bunch6d, emitt_z=-1.0),
     r"^Bunch6d: the twiss emitt_z \(-1 mm/c ‰\) must be finite and not below 0$"),
    ("Bunch6dT-twiss-emitt_z-negative", lambda: from_twiss(hx.Bunch6dT, emitt_z=-1.0),
     r"^Bunch6dT: the twiss emitt_z \(-1 mm ‰\) must be finite and not below 0$"),
    ("Bunch6d-twiss-beta_z-negative", lambda: from_twiss(hx.Bunch6d, beta_z=-3.0),
     r"^Bunch6d: the twiss beta_z \(-3 mm/c/‰\) must be finite and not below 0$"),
    ("Bunch6dT-twiss-beta_z-negative", lambda: from_twiss(hx.Bunch6dT, beta_z=-3.0),
     r"^Bunch6dT: the twiss beta_z \(-3 mm/‰\) must be finite and not below 0$"),
    ("Bunch6dT-twiss-disp_z-inf", lambda: from_twiss(hx.Bunch6dT, disp_z=np.inf),
     r"^Bunch6dT: the twiss disp_z \(inf mm/‰\) must be finite$"),
    ("Bunch6d_QR-mass-nan", lambda: quasi_random(mass=np.nan),
     r"^Bunch6d_QR: the mass \(nan MeV/c\^2\) must be finite and not below 0$"),
    ("Bunch6d_QR-P_ref-0", lambda: quasi_random(P_ref=0.0),
     r"^Bunch6d_QR: the reference momentum \(0 MeV/c\) must be finite and above 0$"),
    ("Bunch6d_QR-beta_x-negative", lambda: quasi_random(beta_x=-1.0),
     r"^Bunch6d_QR: the twiss beta_x \(-1 m\) must be finite and not below 0$"),
    # the generator's settings, as the bunch that draws from them reads them
    *refused("generator", generated, [(what, kw, "generator " + text) for what, kw, text in [
          ("q_total-inf", dict(q_total=np.inf), r"q_total \(inf nC\) must be finite"),
          ("ref_ekin-inf", dict(ref_ekin=np.inf), r"ref_ekin \(inf MeV\) must be finite and not below 0"),
          ("ref_ekin-negative", dict(ref_ekin=-0.1), r"ref_ekin \(-0.1 MeV\) must be finite and not below 0"),
          ("c_sig_x-nan", dict(c_sig_x=np.nan), r"c_sig_x \(nan sigmas\) must be finite"),
          ("x_off-nan", dict(x_off=np.nan), r"x_off \(nan mm\) must be finite"),
          ("ref_clock-inf", dict(ref_clock=np.inf), r"ref_clock \(inf ns\) must be finite"),
          ("sig_ekin-inf", dict(sig_ekin=np.inf), r"sig_ekin \(inf keV\) must be finite"),
      ]]),
]


@pytest.mark.parametrize("call, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_parameter_that_can_only_give_garbage_is_refused_by_name(call, message):
    H.rng_set_seed(99)
    expected = H.randu(1)[0, 0]
    H.rng_set_seed(99)
    with pytest.raises(ValueError, match=message):
        call()
    # refused before anything is drawn: the global generator is where it was
    assert H.randu(1)[0, 0] == expected


def sound(bunch, n=N):
    """Every particle alive, every coordinate and the statistics finite."""
    time = isinstance(bunch, hx.Bunch6dT)
    assert len(bunch) == n and bunch.get_ngood() == n
    columns = "%X %Px %Y %Py %Z %Pz" if time else "%x %xp %y %yp %t %Pc"
    assert np.isfinite(bunch.get_phase_space(columns, "all")).all()
    info = bunch.get_info()
    names = (["mean_X", "mean_Y", "mean_Z", "mean_Pz", "sigma_X", "sigma_Y", "sigma_Z"] if time else
             ["mean_x", "mean_y", "mean_t", "mean_P", "sigma_x", "sigma_y", "sigma_t"])
    assert all(np.isfinite(getattr(info, name)) for name in names + ["mean_E", "sigma_E"])
    assert np.isfinite(bunch.get_total_charge())
    if not time:  # and it goes through a beam line whole
        line = hx.Lattice()
        line.append(hx.Drift(1.0))
        assert line.track(bunch).get_ngood() == n
    return bunch


KEPT = [
    *kept("matrix", from_matrix, [
          ("neutral", dict(Q=0.0)),           # neutral particles
          ("photons", dict(mass=0.0)),        # massless, at the speed of light
          ("test-particles", dict(population=0.0)),
          ("positive", dict(Q=1.0)),
      ]),
    *kept("twiss", from_twiss, [
          ("neutral", dict(Q=0.0)),
          ("photons", dict(mass=0.0)),
          ("plane-not-drawn", dict(beta_x=0.0)),  # x from the dispersion alone
          ("cold-plane", dict(emitt_y=0.0)),
          ("two-spreads", dict(emitt_z=0.0, beta_z=0.0, sigma_l=2.0, sigma_dl=1.0)),
          ("longitudinal-beta-0", dict(beta_z=0.0)),
          ("uniform-spreads", dict(sigma_l=-2.0, sigma_dl=-1.0)),  # uniform, of that full width
          ("negative-alpha-dispersion", dict(alpha_x=-2.0, disp_x=-0.5, disp_py=-0.02)),
          ("no-cut", dict(cut=0.0)),
          ("negative-cut", dict(cut=-1.0)),
          ("infinite-cut", dict(cut=np.inf)),  # no cut, as 0
      ]),
    ("Bunch6d_QR-cut-0", lambda: quasi_random(cut=0.0)),  # 6 sigma
    ("Bunch6d_QR-plane-not-drawn", lambda: quasi_random(beta_y=0.0, emitt_y=0.0)),
    *kept("generator", generated, [
          ("at-rest", dict(ref_ekin=0.0, dist_pz="fd_300", e_photon=4.8, phi_eff=4.5)),  # photoemission
          ("offsets", dict(x_off=-1.0, y_off=2.0, ref_zpos=-5.0, ref_clock=-0.01)),
          # the generator's own working fields, whatever the caller left in them
          ("working-fields", dict(charge=np.nan, mass=np.inf, p_ref=np.nan, nmacro=-np.inf)),
      ]),
]


@pytest.mark.parametrize("call", [r[1] for r in KEPT], ids=[r[0] for r in KEPT])
def test_a_parameter_with_a_meaning_is_kept_and_gives_a_sound_bunch(call):
    sound(call())


def test_help_says_what_each_refused_parameter_must_be():
    constructors = hx.Bunch6d.__doc__ + hx.Bunch6dT.__doc__ + hx.Bunch6d_QR.__doc__
    for said in ["mass [MeV/c^2; finite, not below 0", "population [real particles, shared by the macro-particles; "
                 "finite]", "Q [e; finite]", "P_ref [MeV/c; finite, above 0]", "cut [sigmas; a number;",
                 "cut [sigmas; finite;", "generator [Bunch6dT_Generator; its numbers finite, ref_ekin not below 0]"]:
        assert said in constructors
    for cls, record in RECORD.items():
        for name in ["emitt_x", "emitt_z", "beta_x", "beta_z"]:
            assert "finite, not below 0" in getattr(record, name).__doc__
        for name in ["alpha_x", "disp_x", "disp_z", *SPREADS[cls]]:
            assert "; finite" in getattr(record, name).__doc__
    assert "ref_ekin [MeV; finite, not below 0]" in hx.Bunch6dT_Generator.ref_ekin.__doc__
