"""Python code that runs inside an element's pass (a field's get_field, an
effect's compute_force, a Python element's track, a visitor's visit, and a
signal handler that fires inside the first two) may call any mutator of the
element in hand, of its lattice or of its volume, or track them again.

The mutators are taken from the module's function table, their arguments
found by trying a few on a fresh object outside any pass. Whatever the call,
the process lives; the call works or is refused with a message; the outer
call ends with its result or with the call's error; and the next track, the
Python code gone quiet, gives the bits of a fresh line built the same way,
with the change made outside any pass where the change was taken."""
import os
import re
import signal
import tempfile

import numpy as np
import pytest

import _Halvex as X
import halvex as hx
import hooks_in_child as child
from prototypes import parameter_types

PC = 100.0  # MeV/c
COLS = "%x %xp %y %yp %t %Pc"
FIELD = (np.array([0.0, 2e5, 1e5]), np.array([0.0, 0.05, 0.2]))  # V/m, T
FORCE = [0.0, 0.02, 0.05]  # MeV/m
SEED = 4242


def bunch():
    n = 24
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-3.0, 3.0, n)  # mm
    M[:, 1] = np.linspace(2.0, -2.0, n)  # mrad
    M[:, 2] = np.linspace(1.5, -1.5, n)  # mm
    M[:, 3] = np.linspace(-1.0, 1.0, n)  # mrad
    M[:, 5] = PC * (1.0 + 0.01 * np.linspace(-1.0, 1.0, n))
    return hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, M)


# ---- the Python code that runs inside a pass: each asks its scene whether
# it is the one to act now


class Field(hx.UserField):
    def __init__(self, scene, length):
        super().__init__(length)
        self.scene = scene

    def get_field(self, x, y, z, t):
        self.scene.poke("field")
        return FIELD


class Effect(hx.UserEffect):
    def __init__(self, scene):
        super().__init__()
        self.scene = scene

    def compute_force(self, bunch, S, dS):
        self.scene.poke("effect")
        return np.tile(FORCE, (bunch.size(), 1))


class Kick(hx.UserElement):
    """Turns every particle by 0.5 mrad in x."""

    def __init__(self, scene, length):
        super().__init__(length)
        self.scene = scene

    def track(self, bunch):
        self.scene.poke("element")
        for i in range(bunch.size()):
            bunch.get_particle(i).xp += 0.5

    def btrack(self, bunch):
        for i in range(bunch.size()):
            bunch.get_particle(i).xp -= 0.5


class Visit(hx.UserVisitor):
    def __init__(self, scene):
        super().__init__()
        self.scene = scene

    def visit(self, element):
        self.scene.poke("visitor")




# ---- scenes: a line, the element whose pass runs Python code, and the call
# that makes that code run


class Scene:
    """`kind` names where the Python code runs: "field" (a field's get_field in
    a lattice), "field-volume" (in a volume that tracks), "field-volume-sum"
    (in a volume asked for its field), "effect", "element", "visitor",
    "visitor-volume", and "signal-field" / "signal-effect" (a SIGALRM handler
    fired inside get_field / compute_force)."""

    def __init__(self, kind, algorithm=None):
        self.kind, self.action = kind, None
        self.via_signal = kind.startswith("signal-")
        self.source = {"field-volume": "field", "field-volume-sum": "field",
                       "visitor-volume": "visitor"}.get(kind, kind.replace("signal-", ""))
        self.volume = None
        if self.source == "field":
            self.element = Field(self, 0.3)
            self.element.set_nsteps(3)
            if algorithm:
                self.element.set_odeint_algorithm(algorithm)
        elif self.source == "effect":
            self.element = hx.Quadrupole(0.3, PC, 2.0)  # m, MeV/c, 1/m^2
            self.element.set_nsteps(4)
            self.element.set_cfx_nsteps(2)
            for _ in range(2):  # the loop over them goes on after the first
                self.element.add_collective_effect(Effect(self))
        elif self.source == "element":
            self.element = Kick(self, 0.1)
        else:
            self.element = hx.Drift(0.3)
            self.element.set_aperture(0.0025, 0.0025, "circular")  # m
        if kind.endswith(("volume", "volume-sum")):
            self.volume = hx.Volume()
            self.volume.add_ref(self.element, 0.0, 0.0, 0.1)  # m
            self.volume.add(hx.Quadrupole(0.2, PC, -1.0), 0.0, 0.0, 0.25)  # over the element's end
            self.container = self.volume
        else:
            line = hx.Lattice()
            line.append(hx.Drift(0.2))
            line.append_ref(self.element)
            line.append(hx.Quadrupole(0.2, PC, -1.0))
            line.append(hx.Drift(0.1))
            self.container = line

    def poke(self, source):
        if source != self.source or self.action is None:
            return
        action, self.action = self.action, None
        child.fire(action, self.via_signal)

    def outer(self):
        """The call inside which the Python code runs."""
        if self.kind.startswith("visitor"):
            return self.container.accept(Visit(self))
        if self.kind == "field-volume-sum":
            return X.Element_get_field(self.volume, 0.5, 0.2, 300.0, 0.0)  # mm, mm/c
        return self.container.track(bunch())

    def results(self):
        """What the line gives after, its Python code quiet."""
        out = self.container.track(bunch())
        arrays = [out.get_phase_space(COLS), np.array([out.get_S(), out.size()])]
        if self.volume is not None:
            for z in (50.0, 300.0, 600.0):  # mm
                arrays += [np.asarray(a) for a in X.Element_get_field(self.volume, 0.5, 0.2, z, 0.0)]
        return arrays


SCENES = ["field", "field-volume", "field-volume-sum", "effect", "element", "visitor",
          "visitor-volume", "signal-field", "signal-effect"]


# ---- the mutators, from the function table


MUTATOR = re.compile(r"^(set_|unset_|reset_|add|clear|append|insert|remove|replace_with|scatter_element"
                     r"|disable_|enable_|vary_|__assign__)|_set$")
# Left out: a progress bar of the module's, not of an object.
LEFT_OUT = {"Lattice_verbosity_set"}
# Watch points write files, which a test must not.
LEFT_OUT |= {n for n in dir(X) if n.startswith("TrackingOptions_wp_")}


def _owners():
    """The class each function of the module belongs to, as the package
    builds its classes: the longest class name that prefixes it."""
    names = sorted((entry[0] for entry in X._class_table()[1]), key=len, reverse=True)
    owner = {}
    for function in dir(X):
        for name in names:
            if function.startswith(name + "_"):
                owner[function] = (name, function[len(name) + 1:])
                break
    return owner


OWNER = _owners()


def mutators(obj):
    """The module's functions that change `obj`, the most derived class's
    where two classes have one of the same name."""
    found, seen = [], set()
    for cls in type(obj).__mro__:
        for function, (name, member) in sorted(OWNER.items()):
            if name == cls.__name__ and MUTATOR.search(member) and member not in seen \
                    and function not in LEFT_OUT:
                seen.add(member)
                found.append(function)
    return found


# Arguments tried in order: strings and numbers, and markers for objects made
# fresh in each scene.
ELEMENT, EFFECT, LATTICE, VOLUME, OFFSETS, STRENGTHS, BUNCH = (
    "<element>", "<effect>", "<lattice>", "<volume>", "<offsets>", "<strengths>", "<bunch>")
CANDIDATES = [
    (), (20,), (True,), ("leapfrog",), ("rectangular",),
    (ELEMENT,), (EFFECT,), (LATTICE,), (VOLUME,), (OFFSETS,), (STRENGTHS,),
    (0.001, 0.002, 0.003), (0.001, 0.002, "rectangular"), (ELEMENT, 0.0, 0.0, 0.8),
    (0.1, 0.2, 0.3, 0.4, 0.5, 0.6), ("quadrupole", 0.1, 0.2, 0.3, 0.4, 0.5, 0.6), (PC, 1.5), (BUNCH, 0.5),
]


def made(arg, scene, target):
    if arg == ELEMENT:
        return hx.Drift(0.25)
    if arg == EFFECT:
        return Effect(scene)
    if arg == LATTICE:
        line = hx.Lattice()
        line.append(hx.Drift(0.25))
        return line
    if arg == VOLUME:
        volume = hx.Volume()
        volume.add(hx.Drift(0.25), 0.0, 0.0, 0.0)
        return volume
    if arg == OFFSETS:  # one row per element: x0 y0 z0 mm, then a quaternion
        rows = target.size() if isinstance(target, (hx.Lattice, hx.Volume)) else 1
        return np.tile([0.1, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0], (rows, 1))
    if arg == BUNCH:
        return bunch()
    if arg == STRENGTHS:
        return np.zeros((0, 2))
    return arg


def _target(scene, which):
    return scene.element if which == "element" else scene.container


def call(scene, which, function, args):
    """The action: the mutator, its arguments made for `scene`."""
    def run():
        target = _target(scene, which)
        made_args = [made(a, scene, target) for a in args]
        X.rng_set_seed(SEED)  # the scatterers' draws, alike inside and outside a pass
        getattr(X, function)(target, *made_args)
    return run


def retrack(scene, which):
    def run():
        if which == "container":
            scene.container.track(bunch())
        else:
            line = hx.Lattice()
            line.append_ref(scene.element)
            line.track(bunch())
    return run


class ErrorLines:
    """What the library writes on standard error during a block (the file
    descriptor, where it writes)."""

    def __enter__(self):
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        # the stream drops a line equal to the one before it: one of ours first
        hx.Bunch6d_info().get_bunch_info("%%mark%d" % id(self))
        self.start = self.file.tell()
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(self.start)
        self.text = self.file.read().decode(errors="replace")
        self.file.close()
        return False

    def errors(self):
        return [line for line in self.text.splitlines() if line.startswith("error:")]


def probe(scene_kind, which, function):
    """The first arguments that `function` takes on a fresh scene's object
    outside any pass, those that write no error preferred; None if none."""
    taken = None
    for args in CANDIDATES:
        scene = Scene(scene_kind)
        try:
            with ErrorLines() as err:
                call(scene, which, function, args)()
        except (TypeError, OverflowError):
            continue
        except (RuntimeError, ValueError):
            taken = taken or args
            continue
        if not err.errors():
            return args
        taken = taken or args
    return taken


def _generate():
    cases, skipped = [], set()
    for kind in SCENES:
        scene = Scene(kind)
        for which in ("element", "container"):
            for function in mutators(_target(scene, which)):
                args = probe(kind, which, function)
                if args is None:
                    skipped.add(function)
                    continue
                cases.append(pytest.param(kind, {}, which, (function, args), id=f"{kind}-{which}-{function}"))
            cases.append(pytest.param(kind, {}, which, "track", id=f"{kind}-{which}-retrack"))
    return cases, skipped


GENERATED, SKIPPED = _generate()


def clear_and_readd(scene):
    def run():
        scene.element.clear_collective_effects()
        scene.element.add_collective_effect(Effect(scene))
    return run


def _set_rk4(scene):
    return lambda: scene.element.set_odeint_algorithm("rk4")


# The cases that were found by hand first.
FOUND = [
    pytest.param("field", {}, "container", "track", id="get_field-tracks-the-lattice-of-its-field"),
    pytest.param("signal-field", {"algorithm": "leapfrog"}, "element", _set_rk4,
                 id="signal-in-get_field-switches-leapfrog-to-rk4"),
    pytest.param("effect", {}, "element", ("Element_clear_collective_effects", ()),
                 id="compute_force-clears-its-elements-effects"),
    pytest.param("signal-effect", {}, "element", clear_and_readd,
                 id="signal-in-compute_force-clears-and-readds-the-effects"),
    pytest.param("effect", {}, "element", ("Element_add_collective_effect", (EFFECT,)),
                 id="compute_force-adds-an-effect-to-its-element"),
    pytest.param("effect", {}, "container", "track", id="compute_force-tracks-the-lattice-of-its-element"),
    pytest.param("field-volume", {}, "container", "track", id="get_field-tracks-its-volume"),
    pytest.param("field-volume-sum", {}, "container", ("Volume_clear", ()),
                 id="get_field-clears-the-volume-that-sums-it"),
]


def action_of(scene, which, what):
    if what == "track":
        return retrack(scene, which)
    if callable(what):
        return what(scene)
    return call(scene, which, *what)


_plain = {}  # the results of a fresh scene, unchanged, by kind and options


def fresh(kind, options, which=None, what=None):
    """The results of a scene built anew, with the action run outside any
    pass if given; the errors the action wrote, and its exception."""
    scene, err, raised = Scene(kind, **options), [], None
    if what is not None:
        try:
            with ErrorLines() as lines:
                action_of(scene, which, what)()
        except (RuntimeError, ValueError, TypeError) as e:
            raised = e
        err = lines.errors()
    return scene.results(), err, raised


@pytest.fixture
def one_thread(threads_restored):
    """Signal handlers run on the main thread: it runs the Python code."""
    X.cvar.number_of_threads = 1
    previous = signal.signal(signal.SIGALRM, child.on_alarm)
    yield
    signal.signal(signal.SIGALRM, previous)
    child._pending.clear()


def same(a, b):
    return len(a) == len(b) and all(x.shape == y.shape and np.array_equal(x, y, equal_nan=True)
                                    for x, y in zip(a, b))


# One row alone: -k "[its id]", the brackets keeping "field-..." from matching
# "signal-field-..." too.
@pytest.mark.parametrize("kind, options, which, what", FOUND + GENERATED)
def test_python_code_inside_a_pass_changes_or_tracks_what_the_pass_uses(one_thread, kind, options, which, what):
    scene = Scene(kind, **options)
    action = action_of(scene, which, what)
    record = {}

    def act():
        record["ran"] = True
        with ErrorLines() as lines:
            try:
                action()
            except (RuntimeError, ValueError, TypeError) as e:
                record["raised"] = e
                raise
        record["errors"] = lines.errors()

    scene.action = act
    outer_error = None
    try:
        scene.outer()
    except (RuntimeError, ValueError, TypeError) as e:
        outer_error = e
    assert record.get("ran"), "the Python code did not run inside the pass"
    if "raised" in record:
        # the call's error ends the outer call, as itself
        assert type(outer_error) is type(record["raised"]) and str(outer_error) == str(record["raised"])
    else:
        assert outer_error is None, f"the outer call failed after the call worked: {outer_error!r}"
    assert scene.action is None and not child._pending
    after = scene.results()

    key = (kind, tuple(sorted(options.items())))
    if key not in _plain:
        _plain[key] = fresh(kind, options)[0]
    unchanged = _plain[key]
    changed, errors_outside, raised_outside = fresh(kind, options, which, what)
    refused = "raised" in record and raised_outside is None or \
        bool(set(record.get("errors", [])) - set(errors_outside))
    if refused:
        assert same(after, unchanged), "refused, yet the line changed"
    else:
        assert same(after, changed) or same(after, unchanged), "the line after is neither as it was nor as changed"


def test_every_mutator_finds_arguments():
    """The mutators that no candidate arguments fit stay few and known."""
    assert SKIPPED == set()


# ---- deletes, the caller's arguments and the lent bunch, from inside a call.
# These may end the process: they run in child interpreters
# (hooks_in_child.py), where a crash, a hang or a sanitizer's report fails
# the row that caused it alone.


ARGUMENT_TYPES = ("Bunch6d", "Beam", "Bunch6dT", "BeamT")
PROTOTYPE = re.compile(r"^\s+(Lattice|Volume)(?:::|_)(\w+)\((.*)\)")


def entry_points():
    """(function, argument type, the other parameters' types) of every
    function of a lattice or a volume that takes a bunch or a beam, from the
    prototypes its help lists: the shortest form per argument type."""
    found = {}
    for function in dir(X):
        if not function.startswith(("Lattice_", "Volume_")):
            continue
        for line in (getattr(X, function).__doc__ or "").splitlines():
            m = PROTOTYPE.match(line)
            if not m:
                continue
            types = [t for t in parameter_types(line) if not t.startswith(("Lattice *", "Volume *"))]
            kinds = [t.split()[0] for t in types if t.split()[0] in ARGUMENT_TYPES]
            if len(kinds) != 1 or any(t.startswith("MatrixNd") for t in types):
                continue
            extra = [t for t in types if t.split()[0] not in ARGUMENT_TYPES]
            key = (function, kinds[0])
            # the form with a step or a length (set_s0(bunch, dt) tracks; set_s0(bunch) does not), options left out
            rank = (-extra.count("double"), len(extra))
            if key not in found or rank < found[key][0]:
                found[key] = (rank, extra)
    return sorted((f, kind, extra) for (f, kind), (_, extra) in found.items())


ENTRY_POINTS = entry_points()
# How a caller's argument changes inside the call: a bunch's size cut,
# grown, cleared, loaded from an empty or a bigger file, deleted; a beam's
# loaded, appended to, deleted.
ARGUMENT_CHANGES = {"Bunch6d": ("resize3", "grow", "clear", "load-empty", "reload", "delete"),
                    "Bunch6dT": ("resize3", "grow", "clear", "load-empty", "reload", "delete"),
                    "Beam": ("load-empty", "reload", "append", "delete"),
                    "BeamT": ("load-empty", "reload", "append", "delete")}
# Where the Python code runs: a field's get_field, an effect's compute_force,
# a Python element's track (a lattice's only), a visitor's visit; the first
# two also through a SIGALRM handler.
SOURCES = {"lattice": ("field", "effect", "element"), "volume": ("field", "effect")}
DELETED = {"field": ("container", "element", "argument"), "effect": ("container", "element", "effect", "argument"),
           "element": ("container", "element", "argument"), "visitor": ("container", "element", "visitor")}
# A volume's backward track reaches its effects but not a Python field's get_field.
NOT_REACHED = {("Volume_btrack", "field")}


def _rows():
    rows = []
    for container in ("lattice", "volume"):
        for source in SOURCES[container] + ("visitor",):
            for via_signal in (False, True) if source in ("field", "effect") else (False,):
                for target in DELETED[source]:
                    for how in ("delete", "del"):
                        rows.append({"container": container, "source": source, "signal": via_signal,
                                     "target": target, "how": how})
        for function, kind, extra in ENTRY_POINTS:
            if not function.lower().startswith(container):
                continue
            for source in SOURCES[container]:
                if (function, source) in NOT_REACHED:
                    continue
                for how in ARGUMENT_CHANGES[kind]:
                    rows.append({"container": container, "source": source, "entry": function, "argument": kind,
                                 "extra": extra, "target": "argument", "how": how})
    # The bunch lent to an effect (a lattice's Bunch6d, a volume's Bunch6dT)
    # and to a Python element's track and btrack: kept past the call, or
    # changed inside it.
    for container, source, entry in (("lattice", "effect", "Lattice_track"), ("volume", "effect", "Volume_track"),
                                     ("lattice", "element", "Lattice_track"),
                                     ("lattice", "element", "Lattice_btrack")):
        for how in ("keep", "resize3", "grow", "clear", "delete"):
            rows.append({"container": container, "source": source, "entry": entry, "target": "lent", "how": how})
    return rows


ROWS = _rows()


def row_id(row):
    parts = [row["container"], ("signal-" if row.get("signal") else "") + row["source"]]
    if "entry" in row:
        parts.append(row["entry"] + ("(" + row["argument"] + ")" if "argument" in row else ""))
    return "-".join(parts + [row["target"], row["how"]])


@pytest.fixture(scope="module")
def row_outcomes():
    return child.run_in_children("hooks_in_child:run_row", ROWS, timeout=30)


# One row alone: -k "[its id]".
@pytest.mark.parametrize("index", range(len(ROWS)), ids=[row_id(r) for r in ROWS])
def test_python_code_inside_a_call_frees_or_changes_what_the_call_uses(row_outcomes, index):
    """A delete_ (or the last Python reference dropped) of the object the
    call runs on, of its element, effect, visitor or argument; the caller's
    argument resized, cleared, reloaded; the lent bunch kept or changed: the
    process lives, the call ends with its result or a clean Python error, the
    same line tracks again cleanly, and a fresh line gives its bits."""
    row, outcome = ROWS[index], row_outcomes[index]
    assert outcome["status"] == "ok", child.failure(outcome, row_id(row))
    facts = outcome["result"]
    called = set(facts["called"])
    assert facts["ran"], "the Python code did not run inside the call"
    assert child.unclean(facts["outer"], called) is None, child.unclean(facts["outer"], called)
    for use in facts.get("kept", []):  # the kept lent bunch: detached, never read
        assert child.unclean(use, called) is None, child.unclean(use, called)
        assert use is None or use[0] == "IndexError", use
    if "again" in facts:
        assert child.unclean(facts["again"], called) is None, child.unclean(facts["again"], called)
    assert facts["fresh"] is None, facts["fresh"]
    if row["target"] == "lent" and row["source"] == "effect" and row["how"] in ("resize3", "grow", "clear"):
        # forces for as many rows as the lent bunch has become: refused, the
        # message naming both counts
        said = " ".join(outcome["errors"]) + " " + (facts["outer"] or ["", ""])[1]
        new = {"resize3": 3, "grow": 64, "clear": 0}[row["how"]]
        assert str(child.N) in said and str(new) in said, said


def test_the_rows_cover_every_entry_point_of_a_lattice_and_a_volume_that_takes_a_bunch():
    found = {(f, kind) for f, kind, _ in ENTRY_POINTS}
    assert {("Lattice_track", "Bunch6d"), ("Lattice_track", "Beam"), ("Lattice_btrack", "Beam"),
            ("Lattice_autophase", "Bunch6d"), ("Volume_track", "Beam"), ("Volume_track", "BeamT"),
            ("Volume_track", "Bunch6dT"), ("Volume_btrack", "BeamT"), ("Volume_autophase", "Bunch6dT"),
            ("Volume_set_s0", "Bunch6dT")} <= found
