"""Autophasing that cannot phase, or that Python code ends: a line of two
pillbox cavities, as a lattice, as a volume and as a volume in a lattice.
A phasing without a particle at a cavity is refused naming it, one ended by
an exception puts every reference time back, and a successful one after
either is the one a line never touched gives, on crest. Python code inside
the phasing sees the volume's own placements and the reasons of refusals."""
import math
import re

import numpy as np
import pytest

import _Halvex
import halvex as hx
import hooks_in_child as child

ME = 0.51099895  # MeV/c^2
PC = 100.0  # MeV/c
E0, GAP, F = 1e7, 0.1, 1.3e9  # V/m, m, Hz
PHASES = (30.0, -20.0)  # degrees, the user's
CONTAINERS = ["lattice", "volume", "volume in a lattice"]


def bunch(n=1, x=0.0):
    M = np.zeros((n, 6))
    M[:, 0], M[:, 5] = x, PC  # mm, MeV/c
    return hx.Bunch6d(ME, 1.0, -1.0, M)


def all_lost():
    """Two particles lost where the bunch is made: x is not a number."""
    M = np.zeros((2, 8))
    M[:, 0], M[:, 5], M[:, 6], M[:, 7] = np.nan, PC, ME, -1.0  # mm, MeV/c, MeV/c^2, e
    b = hx.Bunch6d(M)
    assert b.size() == 2 and b.get_ngood() == 0
    return b


class Line:
    """Two pillboxes of a 100 mm gap, 250 mm apart, the user's phases set and
    their t0 unset; before them, optionally, a collimator that stops a beam
    5 mm off axis; between them, optionally, a Python field, and in the
    lattice, a quadrupole of unset strength that the probe on axis crosses
    straight."""

    def __init__(self, container, between=None, collimator=False):
        self.cavities = []
        for name, phid in zip(("first", "second"), PHASES):
            c = hx.Pillbox_Cavity(np.array([[E0]]), F, GAP, 1.0)  # V/m, Hz, m, cells
            c.set_name(name)
            c.set_phid(phid)
            self.cavities.append(c)
        first, second = self.cavities
        wall = hx.Drift(0.05)
        wall.set_name("collimator")
        wall.set_aperture(1e-3, 1e-3, "circular")  # m
        gap = between or hx.Drift(0.05)
        self.magnet = None
        if container == "lattice":
            self.magnet = hx.Quadrupole(0.05, math.nan, 2.0)  # m, T, 1/m^2: K1 kept
            self.container = self.line = hx.Lattice()
            for e in ([wall] if collimator else []) + [first, self.magnet, gap, hx.Drift(0.15), second]:
                self.line.append_ref(e)
            return
        v = self.volume = hx.Volume()
        if collimator:
            v.add_ref(wall, 0.0, 0.0, 0.0)  # m
        v.add_ref(first, 0.0, 0.0, 0.1)
        v.add_ref(gap, 0.0, 0.0, 0.3)
        v.add_ref(second, 0.0, 0.0, 0.45)
        v.set_s0(0.0)
        v.dt_mm = 5.0
        v.odeint_algorithm = "rk4"
        v.odeint_epsabs = 1e-9  # mm, MeV/c: the crest to 1e-4 of a degree
        self.container = v
        if container == "volume in a lattice":
            self.container = self.line = hx.Lattice()
            self.line.append_ref(v)

    def autophase(self, b):
        if isinstance(self.container, hx.Volume):
            return self.container.autophase(hx.Bunch6dT(b))
        return self.container.autophase(b)

    def state(self):
        return [[c.t0_is_unset(), c.get_t0(), c.get_phid()] for c in self.cavities]

    def strength(self):
        """The quadrupole's, T; NaN unset, and where there is none."""
        return self.magnet.get_strength() if self.magnet else math.nan


UNSET = [[True, 0.0, pytest.approx(phid, abs=1e-12)] for phid in PHASES]


def phased_momentum():
    """Pc (MeV/c) after the two gaps at the user's phases from crest: each
    gives E0 L T cos phi, with the transit time factor T = sin x / x,
    x = pi f L / (beta c), beta ~ 1 throughout."""
    beta = PC / math.hypot(ME, PC)
    x = math.pi * F * GAP / (beta * 299792458.0)
    crest = E0 * GAP * math.sin(x) / x * 1e-6  # MeV
    E = math.hypot(ME, PC) + sum(crest * math.cos(math.radians(phid)) for phid in PHASES)
    return math.sqrt(E ** 2 - ME ** 2)


def phase_after(line, container, between=None):
    """What a phasing with one particle on axis gives `line` and a new line
    (with the field `between` between its cavities): a line of the same
    fields, whose steps, and so whose bits, are those of `line`."""
    fresh = Line(container, between=between)
    return {"P": line.autophase(bunch()), "phased": line.state(), "strength": line.strength(),
            "new P": fresh.autophase(bunch()), "new phased": fresh.state(), "new strength": fresh.strength()}


def assert_phased_as_a_new_line(facts):
    """A phasing after a refused or ended one gives the very bits of a line
    never phased, on crest, the user's phases kept."""
    assert facts["P"] == facts["new P"]
    assert facts["phased"] == facts["new phased"]
    assert facts["strength"] == facts["new strength"] or math.isnan(facts["new strength"])
    assert [s[0] for s in facts["phased"]] == [False, False]
    assert [s[2] for s in facts["phased"]] == [pytest.approx(p, abs=1e-12) for p in PHASES]
    # 2e-4 of the gain: the integrators' error, and a crest off by 1e-2 degrees.
    assert facts["P"] == pytest.approx(phased_momentum(), abs=2e-4 * (phased_momentum() - PC))


BUNCHES = {"empty bunch": hx.Bunch6d, "every particle lost": all_lost,
           "lost before the cavities": lambda: bunch(2, x=5.0)}
REFUSALS = [{"container": c, "bunch": b} for b in BUNCHES for c in CONTAINERS]


def refused_then_phased(case):
    """Child side: the phasing of the case's bunch, then one with a particle."""
    line = Line(case["container"], collimator=case["bunch"] == "lost before the cavities")
    try:
        line.autophase(BUNCHES[case["bunch"]]())
        error = None
    except Exception as e:
        error = [type(e).__name__, str(e)]
    facts = {"error": error, "refused": line.state(), "refused strength": line.strength()}
    if case["bunch"] == "lost before the cavities":
        line = Line(case["container"])  # the same line without the collimator
    return dict(facts, **phase_after(line, case["container"]))


@pytest.fixture(scope="module")
def refusals():
    # In children: before, the probe made of no particle read past its bunch.
    return child.run_in_children("test_autophase_failures:refused_then_phased", REFUSALS, timeout=120)


@pytest.mark.parametrize("index", range(len(REFUSALS)), ids=["{bunch}-{container}".format(**c) for c in REFUSALS])
def test_a_phasing_without_a_particle_at_a_cavity_is_refused_naming_it(refusals, index):
    outcome = refusals[index]
    assert outcome["status"] == "ok", child.failure(outcome, str(REFUSALS[index]))
    facts = outcome["result"]
    assert facts["error"] is not None, facts
    kind, text = facts["error"]
    assert kind == "RuntimeError" and re.match(r"(Lattice|Volume)::autophase\(\): .*Pillbox_Cavity 'first'", text)
    assert text.endswith("; every working point is left as it was")
    assert facts["refused"] == UNSET and math.isnan(facts["refused strength"])
    assert_phased_as_a_new_line(facts)


@pytest.mark.parametrize("container", CONTAINERS)
def test_a_track_that_phases_first_leaves_the_cavities_it_did_not_reach_unset(container):
    line = Line(container, collimator=True)
    if isinstance(line.container, hx.Volume):
        line.container.track(hx.Bunch6dT(bunch(2, x=5.0)))
    else:
        assert line.container.track(bunch(2, x=5.0)).get_ngood() == 0
    assert line.state() == UNSET


class Raiser(hx.UserField):
    """A field of nothing whose Python code raises at its call `at`, or at
    its first call once the first cavity is phased (`at` None)."""

    def __init__(self, at):
        super().__init__(0.05)  # m
        self.at, self.calls, self.raised_at, self.first = at, 0, None, None

    def get_field(self, x, y, z, t):
        self.calls += 1
        if self.raised_at is None and (self.calls == self.at or (self.at is None and self.first_phased())):
            self.raised_at = self.calls
            raise ZeroDivisionError(f"raised at call {self.calls}")
        return np.zeros(3), np.zeros(3)

    def first_phased(self):
        """t0 set and the user's phase back: the crest search over."""
        return self.first.t0_is_set() and self.first.get_phid() == pytest.approx(PHASES[0], abs=1e-12)


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("when", ["once the first cavity is phased", "at the last call"])
def test_an_exception_from_python_code_in_the_line_puts_every_t0_back(container, when):
    """The field between the cavities raises once the first is phased (in
    the volume, while the second is) or at its last call, after both are
    (in the volume, in the final run)."""
    quiet = Raiser(math.inf)
    Line(container, between=quiet).autophase(bunch())
    raiser = Raiser(quiet.calls if when == "at the last call" else None)
    line = Line(container, between=raiser)
    raiser.first = line.cavities[0]
    with pytest.raises(ZeroDivisionError, match=r"raised at call \d+$"):
        line.autophase(bunch())
    assert raiser.raised_at == raiser.calls  # no Python code ran after the raise
    assert line.state() == UNSET and math.isnan(line.strength())
    raiser.at, raiser.raised_at = math.inf, math.inf  # raises no more
    assert_phased_as_a_new_line(phase_after(line, container, Raiser(math.inf)))


def labels(volume):
    """The names of a volume's placements in order; a Python field's own
    lookup gives no proxy, and stands as "python"."""
    return [e.get_name() if e is not None else "python" for e in volume.get_elements_by_name("*")]


COPIES = {
    "Volume(V)": lambda line: hx.Volume(line.volume),
    "Element_clone(V)": lambda line: _Halvex.Element_clone(line.volume),
    "a copy of the lattice holding V": lambda line: hx.Lattice(line.line).get_volumes()[0],
    "V placed in another volume": lambda line: placed_in_another(line.volume),
}


def placed_in_another(volume):
    other = hx.Volume()
    other.add(volume, 0.0, 0.0, 0.0)
    return other


@pytest.mark.parametrize("copy", COPIES)
def test_a_copy_made_inside_a_phasing_holds_the_users_placements_in_order(copy):
    """The copy is made while the first cavity is phased, when the volume
    holds the elements phased so far and no other to phase."""
    copies = []

    class Copier(hx.UserField):
        def get_field(self, x, y, z, t):
            if not copies:
                copies.append(COPIES[copy](line))
            return np.zeros(3), np.zeros(3)

    copier = Copier(0.05)  # m
    line = Line("volume in a lattice" if "lattice" in copy else "volume", between=copier)
    line.autophase(bunch())
    assert labels(copies[0]) == ["first", "python", "second"]
    assert labels(line.volume) == ["first", "python", "second"]


def tracked_again(container, inner):
    """The line with a field whose Python code tracks or phases the line
    again: the inner call reaches an element (the field, or the volume)
    whose pass is under way."""
    class Again(hx.UserField):
        def get_field(self, x, y, z, t):
            getattr(line.line, inner)(bunch())
            return np.zeros(3), np.zeros(3)

    line = Line(container, between=Again(0.05))
    return line


@pytest.mark.parametrize("container, inner, refused", [
    ("lattice", "track", "UserField"),
    ("lattice", "autophase", "UserField"),
    ("volume in a lattice", "autophase", "Volume"),  # an inner track would report the refusal and return
])
def test_a_track_refused_inside_a_phasing_raises_its_reason(container, inner, refused, diagnostics):
    line = tracked_again(container, inner)

    def attempt():
        with pytest.raises(RuntimeError) as e:
            line.line.track(bunch())
        return str(e.value)

    text, err = diagnostics(attempt)
    assert text == f"tracking error 1 (failure inside an element): {refused} is being tracked"
    assert f"{refused} is being tracked\n" in err
    assert line.state() == UNSET


def test_a_phasing_refused_inside_a_volumes_phasing_raises_and_restores(diagnostics):
    """Python code inside a volume's phasing phases the volume again: the
    inner call cannot phase, says why, and the outer one ends with it."""
    class Again(hx.UserField):
        def get_field(self, x, y, z, t):
            line.volume.autophase(hx.Bunch6dT(bunch()))
            return np.zeros(3), np.zeros(3)

    line = Line("volume", between=Again(0.05))

    def attempt():
        with pytest.raises(RuntimeError) as e:
            line.autophase(bunch())
        return str(e.value)

    text, err = diagnostics(attempt)
    assert text == "Volume::autophase(): Volume is being tracked; every working point is left as it was"
    assert "Volume is being tracked\n" in err
    assert line.state() == UNSET
