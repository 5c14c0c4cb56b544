"""Every path through a volume sees its elements as they are, and every walk
and track ends.

An element made longer after its placing is tracked, forward and backward,
alone and in a lattice, as the same element placed that long, and the exit
that placing set follows it; an exit plane facing back level with the
entrance is refused as one behind it; walks and tracks through fields that
are not finite (or so strong that no step moves the clock) lose the probe
and end, and along S one so strong that crossing it would take more steps
than an integrator may take for a particle loses it where it enters, saying
so; a volume too short to track in says so; a phasing whose probe
is lost changes nothing and says so; a transfer line that loses every
particle names the row. Each case runs in a child interpreter
(hooks_in_child): these runs used to go on for ever, or to change what they
touched."""
import math

import numpy as np
import pytest

from hooks_in_child import failure, ok_outcome, outcomes_by_name, run_in_children

ME = 0.51099895  # MeV/c^2
MP = 938.272  # MeV/c^2


def _hx():
    import halvex
    return halvex


def proton(x=1.0, xp=0.5, y=0.3, yp=-0.2, Pc=100.0):
    """One proton as a Bunch6d (mm, mrad, MeV/c)."""
    return _hx().Bunch6d(np.array([[x, xp, y, yp, 0.0, Pc, MP, 1.0]]))


def electron(x=0.0, Pc=10.0):
    return _hx().Bunch6d(np.array([[x, 0.0, 0.0, 0.0, 0.0, Pc, ME, -1.0]]))


# ---- the child side: elements made longer after their placing


def lengthened_volume(order, with_drift):
    """A quadrupole of 0.3 m made 0.6 m before or after its placing; with a
    drift from 0.3 to 0.5 m placed after it, whose exit set the plane."""
    hx = _hx()
    q = hx.Quadrupole(0.3, 100.0, 3.0)  # m, MeV/c, 1/m^2
    v = hx.Volume()
    if order == "before":
        q.set_length(0.6)
    v.add_ref(q, 0.0, 0.0, 0.0)
    if with_drift:
        v.add(hx.Drift(0.2), 0.0, 0.0, 0.3)
    if order == "after":
        q.set_length(0.6)
    return v


def lengthened(item):
    """The path `way` through the volume, its element lengthened `order`."""
    way, order, with_drift = item
    hx = _hx()
    v = lengthened_volume(order, with_drift)
    out = {}
    if way in ("Lattice.track", "Lattice.btrack"):
        line = hx.Lattice()
        line.append_ref(v)
        b = getattr(line, way.split(".")[1])(proton())
        out["bits"] = b.get_phase_space("%x %xp %y %yp %t").tolist()
        out["S"] = b.S
    elif way == "Volume.track(Bunch6d) backward":
        v.dt_mm = -1.0
        out["bits"] = v.track(proton()).get_phase_space("%x %xp %y %yp %t").tolist()
    elif way == "Volume.get_path_length":
        out["bits"] = v.get_path_length(proton())
    elif way == "Volume.set_s1(0.5) first":
        v.set_s1(0.5)  # the user's plane, set before the change
    out["s1"] = v.get_s1().tolist()
    return out


# ---- the child side: planes, walks and tracks that used to go on for ever


def beyond_100_mm(value):
    """A UserField of 1 m whose magnetic field is `value` (T) beyond z = 100 mm."""
    hx = _hx()

    class Field(hx.UserField):
        def get_field(self, x, y, z, t):
            return np.zeros(3), np.full(3, value if z > 100.0 else 0.0)

    return Field(1.0)


def ends(case):
    """The case's call; what it left."""
    hx = _hx()
    kind, *args = case.split(", ")
    out = {}
    if kind == "planes level":  # an empty volume whose entrance faces back at its exit's z
        v = hx.Volume()
        v.set_s0(np.array([[0.0, 0.0, float(args[0]), 0.0, 0.0, 1.0, 0.0]]))  # turned by pi about y
        b = v.track(electron())
        out["tracked"] = b.size()
    elif kind == "walk":  # a plane set by a walk through the field
        algorithm, value, which = args
        v = hx.Volume()
        v.odeint_algorithm = algorithm
        v.add_ref(beyond_100_mm(float(value)), 0.0, 0.0, 0.0)
        before = v.get_s0().tolist(), v.get_s1().tolist()
        getattr(v, which)(electron(), 0.5)
        out["kept"] = before == (v.get_s0().tolist(), v.get_s1().tolist())
    elif kind == "track":
        algorithm, value = args
        v = hx.Volume()
        v.odeint_algorithm = algorithm
        v.add_ref(beyond_100_mm(float(value)), 0.0, 0.0, 0.0)
        b = v.track(hx.Bunch6dT(electron()))
        lost = v.get_lost_particles()
        out["arrived"] = v.get_bunch_at_s1().size()
        out["lost_Z"] = lost[:, 4].tolist() if lost.size else []
        out["alive"] = b.get_ngood()
    elif kind == "along S":  # a 0.1 m element of a uniform field along the path, after a drift of 0.2 m
        element, algorithm, value = args
        e = hx.Bpm(0.1) if element == "Bpm" else hx.ConstantField(0.1)
        import _Halvex
        _Halvex.ConstantField_set_static_Bfield(e, 0.0, 0.0, float(value))
        assert e.set_odeint_algorithm(algorithm)
        line = hx.Lattice()
        line.append(hx.Drift(0.2))
        line.append(e)
        b = line.track(proton(x=0.0, xp=1.0, y=0.0, yp=0.0, Pc=1000.0))
        lost = line.get_lost_particles()
        out["alive"] = b.get_ngood()
        out["lost_S"] = lost[:, 6].tolist() if lost.size else []
    elif kind == "step of 1e-300 mm/c":  # refused, by the track and not again by its probe's runs
        v = hx.Volume()
        v.add(hx.Drift(0.5), 0.0, 0.0, 0.0)
        v.dt_mm = 1e-300
        out["tracked"] = v.track(electron()).size()
    elif kind == "short volume":  # a bunch arriving over 10 mm/c at planes 1e-9 mm apart
        M = np.zeros((8, 6))
        M[:, 0], M[:, 4], M[:, 5] = np.linspace(-1.0, 1.0, 8), np.linspace(0.0, 10.0, 8), 100.0
        v = hx.Volume()
        v.add(hx.Drift(0.5), 0.0, 0.0, 0.0)
        v.set_s1(1e-12)
        b = v.track(hx.Bunch6dT(hx.Bunch6d(MP, 1.0, 1.0, M)))
        out["alive"] = b.get_ngood()
    return out


# ---- the child side: phasings whose probe is lost


def cavity(phid=30.0, t0=None):
    hx = _hx()
    c = hx.Pillbox_Cavity(np.array([[1e7]]), 1.3e9, 0.1, 1.0)  # V/m, Hz, m, cells
    c.set_name("gun")
    c.set_phid(phid)
    if t0 is not None:
        c.set_t0(t0)
    return c


def phased(case):
    """An autophase whose probe at x = 1e9 mm is lost in the cavity; the
    cavity's reference time after it."""
    hx = _hx()
    if case == "lattice, t0 unset":
        c = cavity()
        line = hx.Lattice()
        line.append_ref(c)
        P = line.autophase(electron(1e9, 100.0))
    else:  # volume, t0 set
        c = cavity(t0=5.0)
        v = hx.Volume()
        v.add_ref(c, 0.0, 0.0, 0.0)
        P = v.autophase(hx.Bunch6dT(electron(1e9, 100.0)))
    return {"nan": math.isnan(P), "t0": [c.t0_is_unset(), c.get_t0()]}


# ---- the child side: transfer lines that lose every particle

TABLES = {
    # one row of L > 0: the line maps each beam from the beam's own optics,
    # which a single particle does not have
    "one row of L 1 m": ["1.0 10 0 0.1 10 0 0.1"],
    "a row of BETX 1e-300": ["0.0 10 0 0 10 0 0", "1.0 1e-300 -0.5 0.1 8 0.5 0.1"],
}


def transfer_line(case):
    hx = _hx()
    with open("line.tfs", "w") as f:
        f.write("@ PC %le 0.1\n* L BETX ALFX MUX BETY ALFY MUY\n$ %le %le %le %le %le %le %le\n")
        f.write("\n".join(TABLES[case]) + "\n")
    line = hx.Lattice()
    line.append(hx.TransferLine("line.tfs"))
    return {"alive": line.track(proton(Pc=100.0)).get_ngood()}


# ---- the parent side

WAYS = ["Lattice.track", "Lattice.btrack", "Volume.track(Bunch6d) backward", "Volume.get_path_length"]
LENGTHENED = [[w, o, d] for w in WAYS for d in (False, True) for o in ("before", "after")] + \
             [["Volume.set_s1(0.5) first", "after", True]]


@pytest.fixture(scope="module")
def lengthened_outcomes():
    return {tuple(i): o for i, o in zip(LENGTHENED, run_in_children("test_paths_that_end:lengthened", LENGTHENED,
                                                                    timeout=60))}


@pytest.mark.parametrize("with_drift", [False, True], ids=["alone", "with a drift setting the exit"])
@pytest.mark.parametrize("way", WAYS)
def test_a_lengthened_element_is_seen_as_it_is_on_every_path(lengthened_outcomes, way, with_drift):
    runs = {}
    for order in ("before", "after"):
        outcome = lengthened_outcomes[(way, order, with_drift)]
        assert outcome["status"] == "ok", failure(outcome, f"{way}, set {order} placing")
        assert outcome["errors"] == []
        runs[order] = outcome["result"]
    assert runs["after"]["s1"][0][2] == 600.0  # mm: the new exit, beyond the drift's
    assert runs["after"] == runs["before"]


def test_an_exit_the_user_set_stays_where_it_was_set(lengthened_outcomes):
    outcome = ok_outcome(lengthened_outcomes, ("Volume.set_s1(0.5) first", "after", True))
    assert outcome["result"]["s1"][0][2] == 500.0


LEVEL = ("error: the exit plane s1 (origin 0, 0, 0 mm, facing 0, 0, 1) lies {where} the entrance plane s0 (origin "
         "0, 0, {z} mm, facing 0, 0, -1), facing back: no particle could leave the volume by it. Tracking isn't "
         "performed.")
SHORT = ("error: the volume is {:g} mm long, too short to track in: its steps would be as short. Set its planes "
         "(or its length) at least 1e-06 mm apart. Tracking isn't performed.")
WALK_ERRORS = {
    "set_s1_from_s0": "error: Volume::set_s1_from_s0(): the probe was lost, or stopped, before it covered 0.5 m; "
                      "s1 is left as it was",
    "set_s0_from_s1": "error: Volume::set_s0_from_s1(): the probe was lost, or stopped, before it covered 0.5 m "
                      "back; s0 is left as it was",
}
# case: (the error lines, what the call left)
END_CASES = {
    # Facing back at the entrance's z the span is open ahead, as behind it.
    "planes level, 0": ([LEVEL.format(where="level with", z=0)], {"tracked": 0}),
    "planes level, -1e-12": ([LEVEL.format(where="behind", z=-1e-12)], {"tracked": 0}),
    # A hair ahead, the span is too short to track in.
    "planes level, 1e-12": ([SHORT.format(1e-12)], {"tracked": 0}),
    "short volume": ([SHORT.format(1e-9)], {"alive": 8}),
    "step of 1e-300 mm/c": (["error: a step of 1e-300 mm/c is too short to move a particle in a volume of 500 mm. "
                             "Tracking isn't performed."], {"tracked": 0}),
}
for _algorithm, _values in (("msadams", ("nan", "inf", "1e300")), ("analytic", ("1e300",))):
    for _value in _values:
        for _which in WALK_ERRORS:
            END_CASES[f"walk, {_algorithm}, {_value}, {_which}"] = ([WALK_ERRORS[_which]], {"kept": True})
        # The particle is lost where the field stops it, with no error of the integrator.
        END_CASES[f"track, {_algorithm}, {_value}"] = ([], "lost at 100 mm")


# Along S the steps in a uniform field follow the particle's turn: 2^31 T
# asked 5e8 of them through 0.1 m, minutes that Ctrl-C did not stop.
TURNS = "warning: {}: lost 1 particle that its field turns so fast that crossing it would take more than 1000000 " \
        "integration steps"
for _element, _algorithm, _value in (("Bpm", "rk4", "2147483648"), ("ConstantField", "analytic", "2147483648"),
                                     ("ConstantField", "yoshida4", "1e7"), ("ConstantField", "rk8pd", "1e9")):
    END_CASES[f"along S, {_element}, {_algorithm}, {_value}"] = ([], TURNS.format(_element))


@pytest.fixture(scope="module")
def end_outcomes():
    return outcomes_by_name("test_paths_that_end:ends", END_CASES, timeout=60)


@pytest.mark.parametrize("case", list(END_CASES))
def test_every_walk_and_track_ends_and_says_why_once(end_outcomes, case):
    outcome = ok_outcome(end_outcomes, case)
    errors, left = END_CASES[case]
    assert outcome["errors"] == errors
    r = outcome["result"]
    if case.startswith("along S"):
        assert warnings_of(outcome).count(left) == 1  # a Bpm also warns as it reads a beam whose first is lost
        assert r == {"alive": 0, "lost_S": [pytest.approx(200.0, rel=1e-12)]}  # mm: where it enters
    elif left == "lost at 100 mm":
        assert r["arrived"] == 0 and r["alive"] == 0
        # where a step first meets the field: the pusher's steps are long
        assert r["lost_Z"] == [pytest.approx(100.0, abs=2.0)]
    else:
        assert r == left


PHASED = {
    "lattice, t0 unset": ("warning: Lattice::autophase(): every particle of the probe was lost in Pillbox_Cavity "
                          "'gun', so it has no final momentum (NaN); every working point is left as it was. A beam "
                          "that starts nearly at rest, as from a cathode, is tracked in time: place the elements "
                          "in a Volume.", [True, 0.0]),
    "volume, t0 set": ("warning: Volume::autophase(): the probe was lost before it reached s1, so it has no final "
                       "momentum (NaN); every working point is left as it was", [False, 5.0]),
}


@pytest.fixture(scope="module")
def phased_outcomes():
    return outcomes_by_name("test_paths_that_end:phased", PHASED, timeout=120)


def warnings_of(outcome):
    return [line for line in outcome["detail"].splitlines() if line.startswith("warning:")]


@pytest.mark.parametrize("case", list(PHASED))
def test_a_phasing_whose_probe_is_lost_changes_no_cavity_and_says_so(phased_outcomes, case):
    outcome = ok_outcome(phased_outcomes, case)
    warning, t0 = PHASED[case]
    assert warnings_of(outcome) == [warning]
    assert outcome["result"] == {"nan": True, "t0": t0}


LINE_WARNINGS = {
    "one row of L 1 m": "warning: TransferLine lost every particle that entered it: a table of one row, "
                        "'line.tfs' line 4 (S = 1 m), maps each beam from the beam's own optics at the entrance, and "
                        "this beam has beta_x 0 m (a bunch without spread in a plane has none there). Give the table "
                        "a first row of L = 0 with the optics at the entrance",
    "a row of BETX 1e-300": "warning: TransferLine lost every particle that entered it: at S = 1 m from its start, "
                            "next to 'line.tfs' line 5 (S = 1 m), its optics give BETX 0 m, which no map can use",
}


@pytest.fixture(scope="module")
def line_outcomes():
    return outcomes_by_name("test_paths_that_end:transfer_line", LINE_WARNINGS, timeout=60)


@pytest.mark.parametrize("case", list(LINE_WARNINGS))
def test_a_transfer_line_that_loses_every_particle_names_the_row(line_outcomes, case):
    outcome = ok_outcome(line_outcomes, case)
    assert outcome["result"] == {"alive": 0}
    assert LINE_WARNINGS[case] in warnings_of(outcome)
