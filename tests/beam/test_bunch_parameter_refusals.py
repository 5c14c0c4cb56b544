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
          ("population-inf", dict(population=np.inf), r"population \(inf\) must be finite and not below 0"),
          ("population-nan", dict(population=np.nan), r"population \(nan\) must be finite and not below 0"),
          # space charge would focus and a wake accelerate
          ("population-negative", dict(population=-1e10), r"population \(-1e\+10\) must be finite and not below 0"),
          ("charge-nan", dict(Q=np.nan), r"charge \(nan e\) must be finite"),
          ("charge-inf", dict(Q=-np.inf), r"charge \(-inf e\) must be finite"),
      ]),
    # twiss bunches: the species, the reference momentum, the cut and the record
    *refused("twiss", from_twiss, [
          ("mass-inf", dict(mass=np.inf), r"mass \(inf MeV/c\^2\) must be finite and not below 0"),
          ("mass-negative", dict(mass=-1.0), r"mass \(-1 MeV/c\^2\) must be finite and not below 0"),
          ("population-nan", dict(population=np.nan), r"population \(nan\) must be finite and not below 0"),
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
          ("c_sig_x-nan", dict(c_sig_x=np.nan), r"c_sig_x \(nan sigmas\) must be finite and above 0"),
          ("x_off-nan", dict(x_off=np.nan), r"x_off \(nan mm\) must be finite"),
          ("ref_clock-inf", dict(ref_clock=np.inf), r"ref_clock \(inf ns\) must be finite"),
          ("sig_ekin-inf", dict(sig_ekin=np.inf), r"sig_ekin \(inf keV\) must be finite"),
          # a cut of 0 drew every particle at the centre, a shape not above 0 nothing
          ("c_sig_x-0", dict(c_sig_x=0.0), r"c_sig_x \(0 sigmas\) must be finite and above 0"),
          ("c_sig_t-negative", dict(c_sig_t=-1.0), r"c_sig_t \(-1 sigmas\) must be finite and above 0"),
          ("c_sig_px-0", dict(c_sig_px=0.0), r"c_sig_px \(0 sigmas\) must be finite and above 0"),
          ("shape_x-negative", dict(shape_x=-1.0), r"shape_x \(-1\) must be finite and above 0"),
          ("shape_t-0", dict(shape_t=0.0), r"shape_t \(0\) must be finite and above 0"),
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
                 "finite, not below 0]", "Q [e; finite]", "P_ref [MeV/c; finite, above 0]", "cut [sigmas; a number;",
                 "cut [sigmas; finite;", "generator [Bunch6dT_Generator; its numbers finite, ref_ekin not below 0, "
                 "cuts and shapes above 0]"]:
        assert said in constructors
    for cls, record in RECORD.items():
        for name in ["emitt_x", "emitt_z", "beta_x", "beta_z"]:
            assert "finite, not below 0" in getattr(record, name).__doc__
        for name in ["alpha_x", "disp_x", "disp_z", *SPREADS[cls]]:
            assert "; finite" in getattr(record, name).__doc__
    assert "ref_ekin [MeV; finite, not below 0]" in hx.Bunch6dT_Generator.ref_ekin.__doc__


# ------------------------------------------------ rows of a matrix

def rows(columns, n=N):
    """n particles, rows of `columns` columns: coordinates, then the species (mass, Q, N) and t0 or S_lost."""
    M = np.zeros((n, columns))
    M[:, :6] = phase_space()[:n]
    extra = [MASS, -1.0, 1e8, -5.0][:columns - 6]
    M[:, 6:6 + len(extra)] = extra
    return M


def with_row(M, i, column, value):
    M[i, column] = value
    return M


LOST_WHERE_MADE = [
    # (id, build the bunch, rows that are lost, where: S [m] of a Bunch6d, t [mm/c] of a Bunch6dT)
    ("Bunch6d-8-nan-x", lambda: hx.Bunch6d(with_row(rows(8), 3, 0, np.nan), 2.5), [3], 2.5),
    ("Bunch6d-9-inf-Pc", lambda: hx.Bunch6d(with_row(rows(9), 0, 5, np.inf)), [0], 0.0),
    ("Bunch6d-10-minus-inf-t", lambda: hx.Bunch6d(with_row(rows(10)[:, :10], 7, 4, -np.inf)), [7], 0.0),
    # a lost particle saved as a row all NaN: its species are not read
    ("Bunch6d-8-all-nan", lambda: hx.Bunch6d(with_row(rows(8), 5, slice(None), np.nan), 1.0), [5], 1.0),
    ("Bunch6d-species-nan-xp", lambda: hx.Bunch6d(MASS, 1e10, -1.0, with_row(rows(6), 9, 1, np.nan)), [9], 0.0),
    ("Bunch6d-species-7-nan-y", lambda: hx.Bunch6d(MASS, 1e10, -1.0, with_row(np.column_stack(
        [rows(6), np.arange(N)]), 4, 2, np.nan)), [4], 0.0),
    ("Bunch6dT-8-inf-Pz", lambda: hx.Bunch6dT(with_row(rows(8), 2, 5, np.inf)), [2], 0.0),
    # a creation time that is not a number: never created, and never out of a volume
    ("Bunch6dT-10-nan-t0", lambda: hx.Bunch6dT(with_row(rows(10), 6, 9, np.nan)), [6], -5.0),
    ("Bunch6dT-10-all-nan", lambda: hx.Bunch6dT(with_row(rows(10), 1, slice(None), np.nan)), [1], -5.0),
    ("Bunch6dT-species-nan-X", lambda: hx.Bunch6dT(MASS, 1e10, -1.0, with_row(rows(6), 8, 0, np.nan)), [8], 0.0),
]


def where_lost(bunch, i):
    p = bunch[i]
    return p.t_lost if isinstance(bunch, hx.Bunch6dT) else p.S_lost


@pytest.mark.parametrize("build, lost, where", [c[1:] for c in LOST_WHERE_MADE], ids=[c[0] for c in LOST_WHERE_MADE])
def test_a_row_whose_coordinates_are_not_all_finite_is_a_particle_lost_where_the_bunch_is_made(build, lost, where):
    bunch = build()
    assert [i for i in range(len(bunch)) if not bunch[i].is_valid()] == lost
    assert all(where_lost(bunch, i) == where for i in lost)
    assert bunch.get_ngood() == N - len(lost)
    info = bunch.get_info()
    names = ["mean_X", "sigma_X", "mean_Pz", "emitt_x"] if isinstance(bunch, hx.Bunch6dT) else \
        ["mean_x", "sigma_x", "mean_P", "emitt_x", "mean_t"]
    assert all(np.isfinite(getattr(info, name)) for name in names)


def test_rows_given_to_a_bunch_lose_their_particles_there_and_keep_a_loss_marker_given():
    b = hx.Bunch6d(rows(8), 0.0)
    b.set_S(4.0)
    M = rows(10)
    M[:, 9] = np.nan
    M[3, 0], M[4, 1], M[4, 9] = np.nan, np.inf, 1.5  # lost here; lost at 1.5 already
    b.set_phase_space(M)
    assert [b[i].S_lost for i in (3, 4)] == [4.0, 1.5] and b.get_ngood() == N - 2
    b.set_phase_space(with_row(rows(6), 0, 3, np.nan))  # the six coordinates alone
    assert b[0].S_lost == 4.0
    b.append(with_row(rows(8, 2), 1, 2, np.nan))
    assert len(b) == N + 2 and not b[N + 1].is_valid() and b[N].is_valid()
    T = hx.Bunch6dT(MASS, 1e10, -1.0, rows(6))
    T.t = 7.0
    T.set_phase_space(with_row(rows(6), 5, 4, -np.inf))
    assert T[5].t_lost == 7.0 and T.get_ngood() == N - 1


SPECIES_ROWS = [
    # (column, value, words): the species of an alive particle's row
    (6, np.nan, r"mass of row 3 \(nan MeV/c\^2\) must be finite and not below 0"),
    (6, -MASS, r"mass of row 3 \(-0.510999 MeV/c\^2\) must be finite and not below 0"),
    (6, np.inf, r"mass of row 3 \(inf MeV/c\^2\) must be finite and not below 0"),
    (7, np.nan, r"charge of row 3 \(nan e\) must be finite"),
    (7, -np.inf, r"charge of row 3 \(-inf e\) must be finite"),
    (8, np.nan, r"N of row 3 \(nan\) must be finite and not below 0"),
    (8, -1.0, r"N of row 3 \(-1\) must be finite and not below 0"),
]
MATRIX_FORMS = [
    ("Bunch6d", lambda M: hx.Bunch6d(M[:, :10], 1.0)),
    ("Bunch6d", lambda M: hx.Bunch6d(M[:, :9])),
    ("Bunch6dT", lambda M: hx.Bunch6dT(M[:, :10])),
    ("Bunch6dT", lambda M: hx.Bunch6dT(M)),
]


@pytest.mark.parametrize("column, value, words", SPECIES_ROWS, ids=[f"{c}-{v}" for c, v, _ in SPECIES_ROWS])
@pytest.mark.parametrize("name, build", MATRIX_FORMS, ids=["Bunch6d-10", "Bunch6d-9", "Bunch6dT-10", "Bunch6dT-11"])
def test_species_of_a_row_that_can_only_give_garbage_are_refused_by_row(name, build, column, value, words):
    M = np.column_stack([rows(10), np.arange(N)])
    M[:, 9] = 0.0
    M[3, column] = value
    with pytest.raises(ValueError, match=fr"^{name}: the {words}$"):
        build(M)


def test_species_rows_refused_by_set_phase_space_leave_the_bunch_as_it_was():
    b = hx.Bunch6d(rows(9), 1.0)
    before = b.get_phase_space("%x %xp %y %yp %t %Pc %m %Q %N %lost %id", "all")
    M = rows(10)
    M[:, 9] = np.nan
    M[:10] *= 2.0
    M[11, 8] = -3.0
    with pytest.raises(ValueError, match=r"^Bunch6d: the N of row 11 \(-3\) must be finite and not below 0$"):
        b.set_phase_space(M)
    np.testing.assert_array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc %m %Q %N %lost %id", "all"), before)


# ------------------------------------------------ the numbers of the operations

def space_bunch():
    b = hx.Bunch6d(MASS, 1e10, -1.0, phase_space())
    b.set_S(1.0)
    return b


def time_bunch():
    return hx.Bunch6dT(MASS, 1e10, -1.0, phase_space())


def state(b):
    """Everything an operation could change: the particles, the position or time, the coasting length."""
    time = isinstance(b, hx.Bunch6dT)
    table = b.get_phase_space(("%X %Px %Y %Py %Z %Pz %t0 " if time else "%x %xp %y %yp %t %Pc ")
                              + "%m %Q %N %lost %lifetime %Sx %Sy %Sz %a %id", "all")
    return table, (b.t if time else b.S), b.coasting()


FORCE = np.zeros((N, 3))
OPERATIONS = [
    # (id, object, call, message)
    ("Bunch6d-drift-nan", space_bunch, lambda b: b.drift(np.nan), r"^Bunch6d: the length \(nan m\) must be finite$"),
    ("Bunch6d-drift-inf", space_bunch, lambda b: b.drift(np.inf), r"^Bunch6d: the length \(inf m\) must be finite$"),
    ("Bunch6d-kick-nan", space_bunch, lambda b: b.kick(FORCE, np.nan), r"^Bunch6d: the step \(nan m\) must be finite$"),
    ("Bunch6d-apply_force-inf", space_bunch, lambda b: b.apply_force(FORCE, -np.inf),
     r"^Bunch6d: the step \(-inf mm\) must be finite$"),
    ("Bunch6d-set_S-nan", space_bunch, lambda b: b.set_S(np.nan), r"^Bunch6d: the S \(nan m\) must be finite$"),
    ("Bunch6d-S-inf", space_bunch, lambda b: setattr(b, "S", np.inf), r"^Bunch6d: the S \(inf m\) must be finite$"),
    ("Bunch6d-matrix-S-nan", lambda: None, lambda _: hx.Bunch6d(rows(8), np.nan),
     r"^Bunch6d: the S \(nan m\) must be finite$"),
    ("Bunch6d-set_lifetime-nan", space_bunch, lambda b: b.set_lifetime(np.nan),
     r"^Bunch6d: the mean lifetime \(nan mm/c\) must be a number above 0$"),
    ("Bunch6d-set_lifetime-0", space_bunch, lambda b: b.set_lifetime(0.0),
     r"^Bunch6d: the mean lifetime \(0 mm/c\) must be a number above 0$"),
    ("Bunch6dT-set_lifetime-negative", time_bunch, lambda b: b.set_lifetime(-1.0),
     r"^Bunch6dT: the mean lifetime \(-1 mm/c\) must be a number above 0$"),
    ("Bunch6d-set_coasting-negative", space_bunch, lambda b: b.set_coasting(-1.0),
     r"^Bunch6d: the coasting length \(-1 mm\) must be finite and not below 0$"),
    ("Bunch6dT-set_coasting-nan", time_bunch, lambda b: b.set_coasting(np.nan),
     r"^Bunch6dT: the coasting length \(nan mm\) must be finite and not below 0$"),
    ("Bunch6d-displaced-dy-nan", space_bunch, lambda b: b.displaced(0.0, np.nan, 0.0),
     r"^Bunch6d: the offset dy \(nan mm\) must be finite$"),
    ("Bunch6dT-displaced-a_y-inf", time_bunch, lambda b: b.displaced(0.0, 0.0, 0.0, 0.0, 0.0, np.inf),
     r"^Bunch6dT: the angle a_y \(inf mrad\) must be finite$"),
    ("Bunch6d-polarization-amm-inf", space_bunch, lambda b: b.set_polarization(np.inf, 1),
     r"^Bunch6d: the anomalous magnetic moment \(inf\) must be finite, or NaN: none$"),
    ("Bunch6dT-polarization-P-nan", time_bunch, lambda b: b.set_polarization(0.00116, np.nan, 0.0, 0.0, 1.0),
     r"^Bunch6dT: the degree of polarization \(nan\) must be a number$"),
    ("Bunch6dT-polarization-matrix-amm-inf", time_bunch, lambda b: b.set_polarization(-np.inf, np.ones((N, 3))),
     r"^Bunch6dT: the anomalous magnetic moment \(-inf\) must be finite, or NaN: none$"),
    ("Bunch6dT-drift-nan", time_bunch, lambda b: b.drift(np.nan), r"^Bunch6dT: the time step \(nan mm/c\) must be finite$"),
    ("Bunch6dT-kick-inf", time_bunch, lambda b: b.kick(FORCE, np.inf),
     r"^Bunch6dT: the time step \(inf mm/c\) must be finite$"),
    ("Bunch6dT-apply_force-nan", time_bunch, lambda b: b.apply_force(FORCE, np.nan),
     r"^Bunch6dT: the time step \(nan mm/c\) must be finite$"),
    ("Bunch6dT-t-nan", time_bunch, lambda b: setattr(b, "t", np.nan), r"^Bunch6dT: the t \(nan mm/c\) must be finite$"),
    ("Bunch6dT-from-Bunch6d-S-inf", space_bunch, lambda b: hx.Bunch6dT(b, np.inf),
     r"^Bunch6dT: the S \(inf m\) must be finite, or NaN: the bunch's own S$"),
    ("Bunch6dT-get_S_mean-nan", time_bunch, lambda b: b.get_S_mean(np.nan), r"^Bunch6dT: the x \(nan mm\) must be finite$"),
    ("Bunch6d-dst-frequency-nan", space_bunch, lambda b: b.save_as_dst_file("/nonexistent/never.dst", np.nan),
     r"^Bunch6d: the frequency \(nan MHz\) must be finite$"),
    ("Bunch6dT-dst-frequency-inf", time_bunch, lambda b: b.save_as_dst_file("/nonexistent/never.dst", np.inf),
     r"^Bunch6dT: the frequency \(inf MHz\) must be finite$"),
    ("Beam-train-dt-nan", space_bunch, lambda b: hx.Beam(3, b, np.nan), r"^Beam: the dt \(nan mm/c\) must be finite$"),
    ("Beam-append-dt-inf", space_bunch, lambda b: hx.Beam(b).append(b, np.inf),
     r"^Beam: the dt \(inf mm/c\) must be finite$"),
    ("BeamT-train-dZ-nan", time_bunch, lambda b: hx.BeamT(2, b, np.nan), r"^BeamT: the dZ \(nan mm\) must be finite$"),
    # a particle's own numbers, in a bunch
    ("Particle-x-nan", space_bunch, lambda b: setattr(b[4], "x", np.nan), r"^Particle: the x \(nan mm\) must be finite$"),
    ("Particle-Pc-inf", space_bunch, lambda b: setattr(b[4], "Pc", np.inf),
     r"^Particle: the Pc \(inf MeV/c\) must be finite$"),
    ("Particle-mass-negative", space_bunch, lambda b: setattr(b[4], "mass", -1.0),
     r"^Particle: the mass \(-1 MeV/c\^2\) must be finite and not below 0$"),
    ("Particle-N-nan", space_bunch, lambda b: setattr(b[4], "N", np.nan),
     r"^Particle: the N \(nan\) must be finite and not below 0$"),
    ("Particle-Q-inf", space_bunch, lambda b: setattr(b[4], "Q", np.inf), r"^Particle: the charge \(inf e\) must be finite$"),
    ("Particle-lifetime-nan", space_bunch, lambda b: setattr(b[4], "lifetime", np.nan),
     r"^Particle: the lifetime \(nan mm/c\) must be a number$"),
    ("Particle-Sz-nan", space_bunch, lambda b: setattr(b[4], "Sz", np.nan), r"^Particle: the Sz \(nan\) must be finite$"),
    ("Particle-get_delta-0", space_bunch, lambda b: b[4].get_delta(0.0),
     r"^Particle: the reference momentum P0 \(0 MeV/c\) must be finite and other than 0$"),
    ("Particle-new-yp-inf", lambda: None, lambda _: hx.Particle(0.0, 0.0, 0.0, np.inf, 0.0, P_REF),
     r"^Particle: the yp \(inf mrad\) must be finite$"),
    ("ParticleT-new-P-nan", lambda: None, lambda _: hx.ParticleT(0.0, 0.0, 0.0, 0.0, 0.0, np.nan),
     r"^ParticleT: the P \(nan MeV/c\) must be finite$"),
    ("ParticleT-Pz-nan", time_bunch, lambda b: setattr(b[4], "Pz", np.nan), r"^ParticleT: the Pz \(nan MeV/c\) must be finite$"),
    ("ParticleT-t0-nan", time_bunch, lambda b: setattr(b[4], "t0", np.nan), r"^ParticleT: the t0 \(nan mm/c\) must be a number$"),
    ("ParticleT-amm-inf", time_bunch, lambda b: setattr(b[4], "anomalous_magnetic_moment", np.inf),
     r"^ParticleT: the anomalous magnetic moment \(inf\) must be finite, or NaN: none$"),
    ("ParticleT-get_pt-nan", time_bunch, lambda b: b[4].get_pt(np.nan),
     r"^ParticleT: the reference momentum P0 \(nan MeV/c\) must be finite and other than 0$"),
]


@pytest.mark.parametrize("make, call, message", [c[1:] for c in OPERATIONS], ids=[c[0] for c in OPERATIONS])
def test_an_operation_given_a_number_that_can_only_give_garbage_is_refused_and_changes_nothing(make, call, message):
    bunch = make()
    before = state(bunch) if bunch is not None else None
    H.rng_set_seed(99)
    expected = H.randu(1)[0, 0]
    H.rng_set_seed(99)
    with pytest.raises(ValueError, match=message):
        call(bunch)
    assert H.randu(1)[0, 0] == expected  # nothing drawn
    if bunch is not None:
        after = state(bunch)
        np.testing.assert_array_equal(after[0], before[0])
        assert after[1:] == before[1:]


KEPT_OPERATIONS = [
    # (id, object, call, what it means, checked on the bunch)
    ("Bunch6d-drift-backwards", space_bunch, lambda b: b.drift(-1.0), lambda b: b.S == 0.0),
    ("Bunch6d-drift-0", space_bunch, lambda b: b.drift(0.0), lambda b: b.S == 1.0),
    ("Bunch6d-kick-0", space_bunch, lambda b: b.kick(FORCE + 1.0, 0.0), lambda b: b.S == 1.0),
    ("Bunch6d-lifetime-inf", space_bunch, lambda b: b.set_lifetime(np.inf),  # stable
     lambda b: np.isinf(b.get_phase_space("%lifetime")).all()),
    ("Bunch6dT-lifetime-huge", time_bunch, lambda b: b.set_lifetime(1e308), lambda b: b.get_ngood() == N),
    ("Bunch6d-coasting-0", space_bunch, lambda b: b.set_coasting(0.0), lambda b: b.coasting() == 0.0),
    ("Bunch6d-polarization-amm-nan", space_bunch, lambda b: b.set_polarization(np.nan, 1),  # no spin tracking
     lambda b: np.isnan(b.get_phase_space("%a")).all()),
    ("Bunch6dT-polarization-P-clamped", time_bunch, lambda b: b.set_polarization(0.00116, 1e308, 0.0, 0.0, 1.0),
     lambda b: np.allclose(b.get_phase_space("%Sz"), 1.0)),
    ("Bunch6dT-polarization-P-negative", time_bunch, lambda b: b.set_polarization(0.00116, -1.0, 0.0, 0.0, 1.0),
     lambda b: np.allclose(np.linalg.norm(b.get_phase_space("%Sx %Sy %Sz"), axis=1), 1.0)),
    ("Bunch6d-displaced-large-angle", space_bunch, lambda b: b.displaced(0.0, 0.0, 0.0, 1e308),
     lambda b: True),
    ("Bunch6dT-from-Bunch6d-own-S", space_bunch, lambda b: hx.Bunch6dT(b, np.nan),  # the bunch's own S
     lambda b: True),
    ("Beam-train-on-top", space_bunch, lambda b: hx.Beam(3, b, 0.0), lambda b: True),
    ("Beam-train-ahead", space_bunch, lambda b: hx.Beam(3, b, -10.0), lambda b: True),
    ("Particle-lost-at-any-S", space_bunch, lambda b: setattr(b[4], "S_lost", np.inf), lambda b: b.get_ngood() == N - 1),
    ("Particle-decayed", space_bunch, lambda b: setattr(b[4], "lifetime", -1.0), lambda b: b.get_ngood() == N - 1),
    ("Particle-photon", space_bunch, lambda b: setattr(b[4], "mass", 0.0), lambda b: b.get_ngood() == N),
    ("Particle-backward-reference", space_bunch, lambda b: b[4].get_delta(-P_REF), lambda b: True),
    ("ParticleT-present-from-the-start", time_bunch, lambda b: setattr(b[4], "t0", -np.inf), lambda b: True),
    ("ParticleT-t0-never-forwards", time_bunch, lambda b: setattr(b[4], "t0", np.inf), lambda b: True),
    ("ParticleT-amm-nan", time_bunch, lambda b: setattr(b[4], "anomalous_magnetic_moment", np.nan), lambda b: True),
]


@pytest.mark.parametrize("make, call, check", [c[1:] for c in KEPT_OPERATIONS], ids=[c[0] for c in KEPT_OPERATIONS])
def test_an_operation_given_a_number_with_a_meaning_keeps_it(make, call, check):
    bunch = make()
    result = call(bunch)
    assert check(bunch)
    for made in (result if isinstance(result, (hx.Beam, hx.BeamT)) else [result]):
        if isinstance(made, (hx.Bunch6d, hx.Bunch6dT)):
            assert made.get_ngood() == N and np.isfinite(made.get_phase_space()).all()
        elif made is not None:
            assert np.isfinite(made).all()


def test_help_says_what_the_operations_take():
    for doc, said in [(hx.Bunch6d.drift.__doc__, "L [m; finite"), (hx.Bunch6d.set_lifetime.__doc__, "above 0; inf: stable"),
                      (hx.Bunch6dT.kick.__doc__, "dt [mm/c; finite]"), (hx.Beam.__doc__, "finite]"),
                      (hx.Bunch6d.__doc__, "lost where the bunch is made"),
                      (hx.Bunch6dT.__doc__, "A NaN t0 (never created) is a lost particle too"),
                      (hx.Particle.x.__doc__, "x [mm; finite]"), (hx.ParticleT.t0.__doc__, "t0 [mm/c; a number"),
                      (hx.Bunch6dT_Generator.c_sig_x.__doc__, "c_sig_x [sigmas; finite, above 0]"),
                      (hx.Bunch6d.get_phase_space.__doc__, "followed by a letter\nor '_' it is an unknown name")]:
        assert said in doc


VOLUME_TRACK = """
import numpy as np, halvex as hx
M = np.zeros((4, 10))
M[:, 5], M[:, 6], M[:, 7], M[:, 8] = 100.0, 0.51099895, -1.0, 1.0
M[:, 9] = [0.0, np.nan, 0.0, 0.0]
v = hx.Volume()
v.add_ref(hx.Drift(0.1), 0, 0, 0)
out = v.track(hx.Bunch6dT(M))
print(out.get_ngood())
"""


def test_a_time_bunch_whose_creation_time_is_not_a_number_leaves_a_volume():
    # the particle never created is lost where the bunch is made, instead of
    # holding the volume's clock for ever
    import os
    import subprocess
    import sys
    env = dict(os.environ, HALVEX_NOSPLASH="1", HALVEX_NO_UPDATE_CHECK="1")
    done = subprocess.run([sys.executable, "-c", VOLUME_TRACK], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "3"
