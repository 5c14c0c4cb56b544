"""A seeded fuzz of Python code inside a call: from a field's get_field (in a
lattice, in a volume), an effect's compute_force, a Python element's track,
a visitor's visit and a SIGALRM handler firing inside them, random calls of
the module's function table on random live objects of a small pool, deletes
(delete_ and the last Python reference dropped), edits of where the
monitors and correctors of a line stand (in the line, in a nested lattice,
in a volume the line holds), tracks again, thread-count changes and
exceptions. The outer calls include those that track more than once: the
line's response matrix and orbit corrections. Every scenario ends with its result or a clean
Python error, within a watchdog, and a SIGINT variant ends with
KeyboardInterrupt or cleanly.

Scenarios run in child interpreters (hooks_in_child.py): a crash, a hang or
a sanitizer's report fails the scenario that caused it, with its seed, its
number and the calls it made; a fresh child goes on after it.

CI runs a few fixed seeds. HALVEX_FUZZ=<n> runs n scenarios per seed instead
(a long sweep); HALVEX_FUZZ_SEED=<s> runs seed s alone;
HALVEX_FUZZ_SEED=<s> HALVEX_FUZZ_SCENARIO=<k> replays one scenario alone."""
import gc
import os
import random
import re
import signal
import time

import pytest

import hooks_in_child as child

CI_SEEDS = [1, 2, 3]
CI_SCENARIOS = 60  # per seed
SCENARIO_WATCHDOG = 20  # s, scaled for a sanitizer's build

# Left out of the random calls, on purpose:
LEFT_OUT = {
    # they write files (the child's cwd is a temporary directory, yet a fuzz
    # has no use for them and they are slow)
    "save": "writes a file",
    "save_as_dst_file": "writes a file", "save_as_sdds_file": "writes a file",
    "wp_basename_set": "watch points write files", "wp_dt_mm_set": "watch points write files",
    # a progress bar on the terminal
    "verbosity_set": "draws a progress bar",
    # long work by design, not a fault: an orbit correction or a response
    # matrix tracks once per corrector, an autophase searches
    "orbit_correction": "tracks many times", "get_response_matrix": "tracks many times",
    # the interpreter's own
    "_method": "the runtime's", "_class_table": "the runtime's", "_director_classes": "the runtime's",
    "_argument_name_problems": "the runtime's",
}
# Number-valued setters whose value sizes work or memory: only small numbers
# are drawn, and these only from the small ones.
SMALL = re.compile(r"nsteps|_n$|^n|size|resize|number|emission|count", re.I)
# Functions that take a size among their arguments make that many rows.
SIZED = {"qrand", "qrandn", "randu"}
# Placement edits of the line's monitors and correctors, and which of them.
EDITS = ("remove", "replace_with", "insert_ref", "add to the volume", "move to the volume", "move to the line")
MEASURED = ("lcorrector", "lbpm", "ncorrector", "nbpm", "vcorrector", "vbpm")
# The wrappers each edit calls: on a container the scenario deleted, their
# argument errors are the user's own.
EDIT_CALLS = {"remove": ["Element_remove"], "replace_with": ["Element_replace_with"],
              "insert_ref": ["Element_insert_ref"], "add to the volume": ["Volume_add_ref"],
              "move to the volume": ["Element_remove", "Volume_add_ref"],
              "move to the line": ["Element_remove", "Lattice_append_ref"]}


def seeds():
    if "HALVEX_FUZZ_SEED" in os.environ:
        return [int(os.environ["HALVEX_FUZZ_SEED"])]
    return CI_SEEDS


def scenario_numbers():
    if "HALVEX_FUZZ_SCENARIO" in os.environ:
        return [int(os.environ["HALVEX_FUZZ_SCENARIO"])]
    return range(int(os.environ.get("HALVEX_FUZZ", CI_SCENARIOS)))


# ---- the child side


def _table():
    """The module's functions by the class that owns them ("" for the
    module's own), as the package builds its classes."""
    import _Halvex as X
    names = sorted((entry[0] for entry in X._class_table()[1]), key=len, reverse=True)
    table = {}
    for function in dir(X):
        if function.startswith("__") or function.endswith(("_swigregister", "_swiginit")) \
                or not callable(getattr(X, function)):
            continue
        owner = next((n for n in names if function.startswith(n + "_")), "")
        member = function[len(owner) + 1:] if owner else function
        if member in LEFT_OUT or function in LEFT_OUT or function.startswith("new_"):
            continue
        table.setdefault(owner, []).append(function)
    return table


_TABLE = None
NUMBERS = (0, 1, 2, 3, -1, 0.0, 0.5, 1.0, -0.25, 2.5, 1e-3)
STRINGS = ("", "rk4", "leapfrog", "circular", "rectangular", "%x %xp", "center", "nonexistent.file")


class Fuzz:
    """One scenario: a pool of live objects, hooks that take their actions
    from a plan drawn from the scenario's generator, and the log of the
    calls made (the replay's description)."""

    def __init__(self, seed, number):
        global _TABLE
        import numpy as np
        import _Halvex as X
        hx = child._hx()
        if _TABLE is None:
            _TABLE = _table()
        self.X, self.hx, self.np = X, hx, np
        self.rng = random.Random(seed * 1000003 + number)
        self.log, self.depth, self.fired, self.ended = [], 0, 0, False
        self.sigint = self.rng.random() < 0.1
        self.budget = self.rng.randint(1, 6)  # actions this scenario takes
        h = child.hooks()
        scene = self  # the hooks call poke(source, lent)
        pool = self.pool = {}
        pool["field"] = h.Field(scene, 0.3)
        pool["field"].set_nsteps(3)
        pool["vfield"] = h.Field(scene, 0.3)
        pool["quad"] = hx.Quadrupole(0.3, child.PC, 1.0)
        pool["quad"].set_nsteps(2)
        pool["quad"].set_cfx_nsteps(2)
        pool["effect"] = h.Effect(scene)
        pool["quad"].add_collective_effect(pool["effect"])
        pool["kick"] = h.Kick(scene, 0.1)
        pool["drift"] = hx.Drift(0.2)
        pool["lattice"] = hx.Lattice()
        for name in ("drift", "field", "quad", "kick"):
            pool["lattice"].append_ref(pool[name])
        pool["volume"] = hx.Volume()
        pool["volume"].add_ref(pool["vfield"], 0.0, 0.0, 0.0)
        pool["volume"].add_ref(pool["quad"], 0.0, 0.0, 0.35)
        pool["volume"].cfx_dt_mm = 50.0
        # A line of monitors and correctors in the line itself, in a nested
        # lattice and in a volume the line holds, with Python code of its own.
        pool["lkick"] = h.Kick(scene, 0.1)
        for where, kind, made in (("l", "corrector", hx.Corrector(0.0)), ("l", "bpm", hx.Bpm(0.0)),
                                  ("n", "corrector", hx.Corrector(0.0)), ("n", "bpm", hx.Bpm(0.0)),
                                  ("v", "corrector", hx.Corrector(0.1)), ("v", "bpm", hx.Bpm(0.0))):
            pool[where + kind] = made
        pool["nested"] = hx.Lattice()
        for name in ("ncorrector", "nbpm"):
            pool["nested"].append_ref(pool[name])
        pool["lvolume"] = hx.Volume()
        pool["lvolume"].add_ref(pool["vcorrector"], 0.0, 0.0, 0.0)
        pool["lvolume"].add_ref(pool["vbpm"], 0.0, 0.0, 0.3)
        # A third of the scenarios stop the line's beam before its volume: a
        # collimator before it and a cavity of unset t0 after it, which every
        # track phases first; their lattice-autophase phases the line. Drawn
        # apart from the scenario's generator, which draws as it did.
        self.collimated = number % 3 == 2
        names = ["lcorrector", "lkick", "lbpm", "nested", "lvolume"]
        if self.collimated:
            pool["collimator"] = hx.Drift(0.05)
            pool["collimator"].set_aperture(1e-6, 1e-6, "circular")  # m
            pool["cavity"] = hx.Pillbox_Cavity(np.array([[1e6]]), 1.3e9, 0.1, 1.0)  # V/m, Hz, m, cells
            names[4:] = ["collimator", "lvolume", "cavity"]
        pool["line"] = hx.Lattice()
        for name in names:
            pool["line"].append_ref(pool[name])
        pool["visitor"] = h.Visit(scene)
        pool["bunch"] = child.bunch(8)
        pool["bunchT"] = hx.Bunch6dT(child.bunch(8))
        pool["beam"] = hx.Beam(child.bunch(4))
        pool["options"] = hx.TrackingOptions()
        self.outer = self.rng.choice(["lattice-track", "lattice-btrack", "volume-track", "volume-field",
                                      "lattice-accept", "volume-accept", "lattice-autophase",
                                      "line-response", "line-correction-R", "line-correction"])

    # -- drawing

    def live(self):
        return [k for k, v in self.pool.items() if v is not None]

    def value(self, kind=None):
        r = self.rng.random()
        if kind == "small" or r < 0.3:
            return self.rng.choice(NUMBERS[:5])
        if r < 0.5:
            return self.rng.choice(NUMBERS)
        if r < 0.6:
            return self.rng.choice(STRINGS)
        if r < 0.65:
            return None
        if r < 0.7:
            return self.np.zeros((self.rng.randint(0, 2), self.rng.choice([1, 2, 3, 6, 7])))
        return ("pool", self.rng.choice(self.live()))

    def made(self, arg):
        if isinstance(arg, tuple) and arg and arg[0] == "pool":
            return self.pool.get(arg[1])
        return arg

    def described(self, arg):
        if isinstance(arg, tuple) and arg and arg[0] == "pool":
            return arg[1]
        if isinstance(arg, self.np.ndarray):
            return f"zeros{arg.shape}"
        return repr(arg)

    def functions_of(self, obj):
        found = []
        for cls in type(obj).__mro__:
            found += _TABLE.get(cls.__name__, [])
        return found

    def plan(self):
        """One action, drawn: what it is and its arguments, as a log line."""
        if self.outer.startswith("line-") and self.rng.random() < 0.4:  # the line's own edits, often
            return ("edit", self.rng.choice(EDITS), self.rng.choice(MEASURED), None)
        r = self.rng.random()
        if r < 0.45:
            name = self.rng.choice(self.live())
            functions = self.functions_of(self.pool[name])
            if not functions:
                return None
            function = self.rng.choice(functions)
            small = bool(SMALL.search(function))
            args = [self.value("small" if small else None) for _ in range(self.rng.choice([0, 1, 1, 2, 3, 4]))]
            return ("call", function, name, args)
        if r < 0.5:
            function = self.rng.choice(_TABLE[""])
            args = [self.value("small") for _ in range(self.rng.choice([0, 1, 2, 3]))]
            return ("module", function, None, args)
        if r < 0.65:
            return ("delete", None, self.rng.choice(self.live()), None)
        if r < 0.72:
            return ("del", None, self.rng.choice(self.live()), None)
        if r < 0.76:
            return ("edit", self.rng.choice(EDITS), self.rng.choice(MEASURED), None)
        if r < 0.8:
            return ("retrack", None, self.rng.choice(["lattice", "volume"]), None)
        if r < 0.87:
            return ("threads", None, None, [self.rng.randint(1, self.X.cvar.max_number_of_threads)])
        if r < 0.93:
            return ("raise", None, None, None)
        return ("alarm", None, None, [self.rng.choice([1e-4, 1e-3, 5e-3])])

    # -- acting

    def act(self, step):
        kind, function, name, args = step
        self.note(" ".join(str(p) for p in (kind, function, name) if p is not None)
                  + ("(" + ", ".join(self.described(a) for a in args) + ")" if args is not None else ""))
        X = self.X
        if kind == "call":
            target = self.pool.get(name)
            if target is None:
                return
            getattr(X, function)(target, *[self.made(a) for a in args])
        elif kind == "module":
            getattr(X, function)(*[self.made(a) for a in args])
        elif kind == "delete":
            if self.pool.get(name) is not None:
                child.delete(self.pool[name])
        elif kind == "del":
            self.pool[name] = None
            gc.collect()
        elif kind == "edit":
            self.edit(function, name)
        elif kind == "retrack":
            self.depth += 1
            try:
                if self.depth < 3 and self.pool.get(name) is not None:
                    self.pool[name].track(self.pool["bunch"] if name == "lattice" else self.pool["bunchT"])
            finally:
                self.depth -= 1
        elif kind == "threads":
            X.cvar.number_of_threads = args[0]
        elif kind == "raise":
            raise ValueError("raised by the scenario's Python code")
        elif kind == "alarm":  # a handler that acts, fired inside a later hook
            signal.setitimer(signal.ITIMER_REAL, args[0])

    def edit(self, how, name):
        """A placement edit of a monitor or corrector of the line."""
        hx, p = self.hx, self.pool
        target = p.get(name)
        if target is None:
            return
        made = hx.Bpm(0.0) if name.endswith("bpm") else hx.Corrector(0.1)
        if how == "remove":
            target.remove()
        elif how == "replace_with":
            target.replace_with(made)
        elif how == "insert_ref":
            target.insert_ref(made)
        elif how == "add to the volume" and p.get("lvolume") is not None:
            p["lvolume"].add_ref(made, 0.0, 0.0, 0.15)
        elif how == "move to the volume" and p.get("lvolume") is not None:
            target.remove()
            p["lvolume"].add_ref(target, 0.0, 0.0, 0.2)
        elif how == "move to the line" and p.get("line") is not None:
            target.remove()
            p["line"].append_ref(target)

    def measured(self):
        """How many monitors and correctors the line holds."""
        try:
            line = self.pool["line"]
            return [line.get_nbpms(), line.get_ncorrectors()]
        except Exception:  # noqa: BLE001: the line was deleted
            return None

    def note(self, line):
        """A line of the log, also sent to the parent at once: a crash keeps it."""
        self.log.append(line)
        print("@log " + line, flush=True)

    def poke(self, source, lent):
        self.fired += 1
        if self.budget <= 0 or self.ended or self.rng.random() < 0.5:
            return
        self.budget -= 1
        step = self.plan()
        if step is not None:
            self.act(step)

    def rows_returned(self, lent, rows):
        return rows

    def on_alarm(self, signum, frame):
        if self.budget > 0 and not self.ended and inside_outer(frame):
            self.budget -= 1
            step = self.plan()
            if step is not None:
                self.note("in a SIGALRM handler:")
                self.act(step)

    def run_outer(self):
        X, p = self.X, self.pool
        what = self.outer
        self.note("outer " + what)
        if what == "lattice-track":
            return X.Lattice_track(p["lattice"], p["bunch"])
        if what == "lattice-btrack":
            return X.Lattice_btrack(p["lattice"], p["bunch"])
        if what == "lattice-autophase":
            return X.Lattice_autophase(p["line" if self.collimated else "lattice"], p["bunch"])
        if what == "volume-track":
            return X.Volume_track(p["volume"], p["bunchT"])
        if what == "volume-field":
            return X.Element_get_field(p["volume"], 0.5, 0.2, 100.0, 0.0)  # mm, mm/c
        if what == "lattice-accept":
            return X.Lattice_accept(p["lattice"], p["visitor"])
        if what == "line-response":
            return X.Lattice_get_response_matrix(p["line"], p["bunch"])
        if what == "line-correction-R":
            self.ended = True  # the hooks stay quiet while the response is measured
            R = X.Lattice_get_response_matrix(p["line"], child.bunch(1))
            self.ended = False
            return X.Lattice_orbit_correction(p["line"], R, p["bunch"])
        if what == "line-correction":
            return X.Lattice_orbit_correction(p["line"], p["bunch"])
        return X.Volume_accept(p["volume"], p["visitor"])


def inside_outer(frame):
    """Whether a signal is handled inside the scenario's outer call: one
    handled after it returned, in the harness's own lines, is no part of it."""
    while frame is not None:
        if frame.f_code is Fuzz.run_outer.__code__:
            return True
        frame = frame.f_back
    return False


def on_sigint(signum, frame):
    if inside_outer(frame):
        raise KeyboardInterrupt


def run_scenario(item):
    """One scenario in this child: its outcome and its log."""
    import _Halvex as X
    seed, number = item
    X.cvar.number_of_threads = 1
    # standard error drops a line equal to the one before it: a line of this scenario's first
    child._hx().Bunch6d_info().get_bunch_info(f"%%scenario {seed} {number}")
    fuzz = Fuzz(seed, number)
    signal.signal(signal.SIGALRM, fuzz.on_alarm)
    signal.signal(signal.SIGINT, on_sigint)
    sender = None
    if fuzz.sigint:  # SIGINT part-way, from another process: the library holds the interpreter lock
        delay = fuzz.rng.choice([1e-3, 5e-3, 2e-2])
        fuzz.note(f"SIGINT after {delay} s")
        sender = os.fork()
        if sender == 0:
            time.sleep(delay)
            os.kill(os.getppid(), signal.SIGINT)
            os._exit(0)
    facts = {"seed": seed, "number": number, "sigint": fuzz.sigint}
    measured = fuzz.measured()
    try:
        fuzz.run_outer()
        facts["outer"] = None
    except KeyboardInterrupt:
        facts["outer"] = ["KeyboardInterrupt", "-"]
    except Exception as e:  # noqa: BLE001: every error is the scenario's result
        facts["outer"] = child.error_of(e)
    finally:
        fuzz.ended = True
        signal.setitimer(signal.ITIMER_REAL, 0)
    while sender:  # a SIGINT that comes after the call is let pass (on_sigint)
        try:
            os.waitpid(sender, 0)
            sender = None
            time.sleep(0.001)
        except ChildProcessError:  # reaped before the interrupt
            sender = None
    facts["log"] = fuzz.log
    # A response matrix compares the line with what it took after every
    # track: one that returns measured as many monitors and correctors as it
    # took, each reading its own.
    after = fuzz.measured()
    facts["unmeasured"] = fuzz.outer == "line-response" and facts["outer"] is None and None not in (measured, after) \
        and after != measured
    facts["called"] = [line.split()[1].split("(")[0] for line in fuzz.log if line.startswith(("call ", "module "))] + \
        [f for line in fuzz.log if line.startswith("edit ") for f in EDIT_CALLS[line[5:].rsplit(" ", 1)[0]]] + \
        ["Lattice_track", "Lattice_btrack", "Lattice_autophase", "Volume_track", "Element_get_field",
         "Lattice_accept", "Volume_accept", "Lattice_get_response_matrix", "Lattice_orbit_correction"]
    fuzz.pool.clear()
    X.cvar.number_of_threads = 1
    gc.collect()
    facts["fresh"] = child.fresh_track_works("lattice")
    return facts


# ---- the parent side


@pytest.mark.parametrize("seed", seeds())
def test_random_python_code_inside_hooks_ends_every_scenario_cleanly(seed):
    items = [[seed, k] for k in scenario_numbers()]
    outcomes = child.run_in_children("test_hook_fuzz:run_scenario", items, timeout=SCENARIO_WATCHDOG)
    found = []
    for (_, number), outcome in zip(items, outcomes):
        replay = f"HALVEX_FUZZ_SEED={seed} HALVEX_FUZZ_SCENARIO={number}"
        if outcome["status"] != "ok":
            found.append(f"scenario {number} ({replay}): {outcome['status']}\n  " + "\n  ".join(outcome["log"])
                         + "\n" + outcome["detail"][-3000:])
            continue
        facts = outcome["result"]
        why = child.unclean(facts["outer"], set(facts["called"]))
        if facts["outer"] and facts["outer"][0] == "KeyboardInterrupt" and not facts["sigint"]:
            why = "KeyboardInterrupt without a SIGINT"
        lost = any("the beam was lost" in line for line in outcome["errors"])
        if facts["unmeasured"] and not lost:
            why = "the response matrix returned from a line whose count of monitors or correctors changed while it tracked"
        if why or facts["fresh"]:
            found.append(f"scenario {number} ({replay}): {why or facts['fresh']}\n  " + "\n  ".join(facts["log"]))
    assert not found, f"{len(found)} of {len(items)} scenarios of seed {seed} failed:\n" + "\n".join(found)


def test_the_scenarios_reach_every_hook_and_action():
    """The CI seeds draw each outer call and each kind of action."""
    child._hx()
    outers, kinds = set(), set()
    for seed in CI_SEEDS:
        for number in range(CI_SCENARIOS):
            fuzz = Fuzz(seed, number)
            outers.add(fuzz.outer)
            for _ in range(fuzz.budget):
                step = fuzz.plan()
                if step:
                    kinds.add(step[0])
    assert outers == {"lattice-track", "lattice-btrack", "volume-track", "volume-field", "lattice-accept",
                      "volume-accept", "lattice-autophase", "line-response", "line-correction-R", "line-correction"}
    assert kinds == {"call", "module", "delete", "del", "retrack", "threads", "raise", "alarm", "edit"}
