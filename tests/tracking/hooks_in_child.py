"""Python code inside a call that may end the process, run in child
interpreters: a crash, a hang or a sanitizer's report fails the one item
that caused it, and a fresh child takes up the items after it.

The child side of the rows of test_python_in_pass.py lives here too (the
test module itself takes seconds to import): scenes of a lattice or a volume
whose field, effect, Python element or visitor runs the row's action, the
call that makes it run, and what the child reports of it."""
import gc
import importlib
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading

# A build that runs slower (a sanitizer's) scales the watchdog.
TIME_SCALE = float(os.environ.get("HALVEX_TIME_SCALE", "1")) * (3.0 if "LD_PRELOAD" in os.environ else 1.0)
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer")

# ---- the parent side


def run_in_children(function, items, timeout):
    """Runs `function` ("module:name", a module beside this one) on each
    JSON item in child interpreters. Gives per item a dict: "status" (ok,
    crash, hang, sanitizer), "result" (what the function returned), "log"
    (the lines it printed as "@log ..."), "detail" (the end of what the child
    wrote on standard error for it)."""
    outcomes, start = [None] * len(items), 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "items.json")
        with open(path, "w") as f:
            json.dump(items, f)
        while start < len(items):
            start = _one_child(function, path, start, outcomes, timeout * TIME_SCALE, tmp)
    return [o or {"status": "lost (no mark of its end reached the parent)", "result": None, "log": [], "detail": ""}
            for o in outcomes]


def outcomes_by_name(function, names, timeout):
    """run_in_children over the names (JSON items), as a dict by name."""
    return dict(zip(names, run_in_children(function, list(names), timeout)))


def ok_outcome(outcomes, name):
    """The outcome of `name`, asserted to have ended in its child."""
    outcome = outcomes[name]
    assert outcome["status"] == "ok", failure(outcome, str(name))
    return outcome


def _one_child(function, path, start, outcomes, timeout, tmp):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(__file__))] + sys.path)
    # The child's standard error and the parent's reader are two opens of
    # the file: sharing one, the reader's seek moved the child's writes back
    # over an item's lines while the child went on to the next item.
    err_path = os.path.join(tmp, "stderr")
    with open(err_path, "wb") as child_err:
        child = subprocess.Popen([sys.executable, "-c", "import hooks_in_child as h; h.child_loop()",
                                  function, path, str(start)], env=env, cwd=tmp, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=child_err, text=True)
    err = open(err_path, "rb")
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in child.stdout] + [lines.put(None)],
                     daemon=True).start()
    current, offset, log = None, 0, []
    last = None  # the item done last, and where standard error stood at its end

    def stderr_since(where=None, end=None):
        err.seek(offset if where is None else where)
        return err.read(-1 if end is None else end - err.tell()).decode(errors="replace")

    try:
        while True:
            try:
                line = lines.get(timeout=timeout if current is not None else 120 * TIME_SCALE)
            except queue.Empty:
                child.kill()
                child.wait()
                index = current if current is not None else start
                outcomes[index] = {"status": "hang", "result": None, "log": log, "detail": stderr_since()[-4000:]}
                return index + 1
            if line is None:  # the child ended
                status = child.wait()
                if current is None:  # between items: the next one goes on in a fresh child
                    # A report or a failing status on the way out (a destructor, the
                    # interpreter's end) belongs to what the child ran: the item done last.
                    if last is not None:
                        text = stderr_since(last[1])
                        if status != 0 or any(mark in text for mark in SANITIZER_MARKS):
                            outcomes[last[0]].update(status="crash on exit",
                                                     detail=f"exit status {status}\n" + text[-6000:])
                    return next((k for k in range(start, len(outcomes)) if outcomes[k] is None), len(outcomes))
                outcomes[current] = {"status": "crash", "result": None, "log": log,
                                     "detail": f"exit status {status}\n" + stderr_since()[-6000:]}
                return current + 1
            if line.startswith("@log "):
                log.append(line[5:].rstrip("\n"))
            elif line.startswith("@start "):  # the child tells where its standard error stands
                current, offset, log = int(line.split()[1]), int(line.split()[2]), []
            elif line.startswith("@done ") and current is not None:
                _, end, result = line.split(" ", 2)  # the item's lines end where the child says
                text = stderr_since(end=int(end))
                marked = any(mark in text for mark in SANITIZER_MARKS)
                outcomes[current] = {"status": "sanitizer" if marked else "ok", "result": json.loads(result), "log": log,
                                     "detail": text[-6000:], "errors": error_lines(text)}
                last, current = (current, int(end)), None
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        err.close()


def error_lines(text):
    """The library's error lines among what the child wrote."""
    return [line for line in text.splitlines() if line.startswith("error:")]


def child_loop():
    module, name = sys.argv[1].split(":")
    function = getattr(importlib.import_module(module), name)
    with open(sys.argv[2]) as f:
        items = json.load(f)
    for index in range(int(sys.argv[3]), len(items)):
        sys.stderr.flush()
        # each mark on a line of its own: the library may have left a line of
        # standard output open
        print(f"\n@start {index} {os.lseek(2, 0, os.SEEK_CUR)}", flush=True)
        result = function(items[index])
        sys.stderr.flush()
        print(f"\n@done {os.lseek(2, 0, os.SEEK_CUR)} " + json.dumps(result), flush=True)


WRAPPER_ERROR = re.compile(r"in method '(\w+)', argument \d+ of type")


def unclean(error, called):
    """Why an error that ended a call is not a clean Python error, or None.
    `error` is [type name, text]; `called` the functions the user called."""
    if error is None:
        return None
    kind, text = error
    if not text.strip():
        return f"{kind} with no text"
    wrapper = WRAPPER_ERROR.search(text)
    if kind == "TypeError" and wrapper and wrapper.group(1) not in called:
        return f"a wrapper's argument error of {wrapper.group(1)}, which the user never called: {text[:300]}"
    if kind in ("SystemError", "MemoryError"):
        return f"{kind}: {text[:300]}"
    return None


def failure(outcome, what):
    """The assertion text of an outcome that did not end in the child."""
    return f"{what}: the child's {outcome['status']}\n{outcome['detail']}"


# ---- the child side: scenes

PC = 100.0  # MeV/c
FIELD = ([0.0, 2e5, 1e5], [0.0, 0.05, 0.2])  # V/m, T
FORCE = [0.0, 0.02, 0.05]  # MeV/m
N = 16  # particles


def _hx():
    import halvex
    return halvex


def bunch(n=N):
    import numpy as np
    hx = _hx()
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-2.0, 2.0, n)  # mm
    M[:, 1] = np.linspace(1.0, -1.0, n)  # mrad
    M[:, 2] = np.linspace(1.0, -1.0, n)  # mm
    M[:, 5] = PC * (1.0 + 0.01 * np.linspace(-1.0, 1.0, n))
    return hx.Bunch6d(hx.cvar.protonmass, 1.0, 1.0, M)


def argument_of(kind, n=N):
    """A caller's argument of the C++ type named `kind`."""
    hx = _hx()
    b = bunch(n)
    return {"Bunch6d": lambda: b, "Beam": lambda: hx.Beam(b), "Bunch6dT": lambda: hx.Bunch6dT(b),
            "BeamT": lambda: hx.BeamT(hx.Bunch6dT(b))}[kind]()


class Hooks:
    """The hook classes, made once hx is imported. Each hook calls
    `scene.poke(source, lent)` and does its ordinary work."""

    def __init__(self):
        import numpy as np
        hx = _hx()

        class Field(hx.UserField):
            def __init__(self, scene, length):
                super().__init__(length)
                self.scene = scene

            def get_field(self, x, y, z, t):
                self.scene.poke("field", None)
                return np.array(FIELD[0]), np.array(FIELD[1])

        class Effect(hx.UserEffect):
            def __init__(self, scene):
                super().__init__()
                self.scene = scene

            def compute_force(self, bunch, *step):
                rows = bunch.size()
                self.scene.poke("effect", bunch)
                rows = self.scene.rows_returned(bunch, rows)
                return np.tile(FORCE, (rows, 1))

        class Kick(hx.UserElement):
            def __init__(self, scene, length):
                super().__init__(length)
                self.scene = scene

            def turned(self, bunch, mrad):
                self.scene.poke("element", bunch)
                for i in range(bunch.size()):
                    bunch.get_particle(i).xp += mrad

            def track(self, bunch):
                self.turned(bunch, 0.5)

            def btrack(self, bunch):
                self.turned(bunch, -0.5)

        class Visit(hx.UserVisitor):
            def __init__(self, scene):
                super().__init__()
                self.scene = scene

            def visit(self, element):
                self.scene.poke("visitor", None)

        self.Field, self.Effect, self.Kick, self.Visit = Field, Effect, Kick, Visit


_hooks = None


def hooks():
    global _hooks
    if _hooks is None:
        _hooks = Hooks()
    return _hooks


_pending = []  # the actions a SIGALRM handler is to run


def on_alarm(signum, frame):
    while _pending:
        _pending.pop()()


def fire(action, via_signal):
    """Runs `action` here, or in a SIGALRM handler raised here."""
    if via_signal:
        _pending.append(action)
        signal.raise_signal(signal.SIGALRM)  # its handler runs before this call returns
    else:
        action()


class Scene:
    """A lattice or a volume holding the hooked element. `source` is where
    the Python code runs: field, effect, element, visitor; `via_signal`, in
    a SIGALRM handler fired inside it. Every object of the scene is held in
    `live` only, so that a `del` there drops the last Python reference."""

    def __init__(self, container, source, via_signal=False):
        hx, h = _hx(), hooks()
        self.source, self.via_signal, self.action, self.ran = source, via_signal, None, False
        self.lent, self.shrink_to = None, None
        live = self.live = {}
        if source == "field":
            live["element"] = h.Field(self, 0.3)
            live["element"].set_nsteps(3)
        elif source == "effect":
            live["element"] = hx.Quadrupole(0.3, PC, 1.0)  # m, MeV/c, 1/m^2
            live["element"].set_nsteps(3)
            live["element"].set_cfx_nsteps(2)
            live["effect"] = h.Effect(self)
            live["element"].add_collective_effect(live["effect"])
        elif source == "element":
            live["element"] = h.Kick(self, 0.1)
        else:
            live["element"] = hx.Drift(0.3)
            live["visitor"] = h.Visit(self)
        if container == "volume":
            live["container"] = hx.Volume()
            live["container"].add_ref(live["element"], 0.0, 0.0, 0.0)  # m: the bunch starts inside
            live["container"].add(hx.Quadrupole(0.2, PC, -1.0), 0.0, 0.0, 0.4)
            live["container"].cfx_dt_mm = 40.0
        else:
            live["container"] = hx.Lattice()
            live["container"].append(hx.Corrector(0.0))  # for the correction's entry points
            live["container"].append(hx.Drift(0.1))
            live["container"].append_ref(live["element"])
            live["container"].append(hx.Bpm(0.0))
            live["container"].append(hx.Quadrupole(0.2, PC, -1.0))

    def poke(self, source, lent):
        if source != self.source:
            return
        self.ran = True
        if lent is not None:
            self.lent = lent
        if self.action is None:
            return
        action, self.action = self.action, None
        fire(action, self.via_signal)

    def rows_returned(self, lent, rows):
        """The rows of force an effect returns: as many as it was lent, or,
        when the row asks, as many as the lent bunch has become."""
        if self.shrink_to == "lent":
            self.shrink_to = None
            try:
                return lent.size()
            except Exception:
                return 0
        return rows


def delete(obj):
    """The flat delete_ function of an object's class (of its nearest class
    of the module's for a Python subclass); its name."""
    import _Halvex as X
    for cls in type(obj).__mro__:
        if hasattr(X, "delete_" + cls.__name__):
            getattr(X, "delete_" + cls.__name__)(obj)
            return "delete_" + cls.__name__
    raise AssertionError(f"no delete_ for {type(obj).__name__}")


def error_of(e):
    return [type(e).__name__, str(e)]


def attempt(action):
    try:
        action()
        return None
    except Exception as e:  # noqa: BLE001: every error is the row's result
        return error_of(e)


_quiet = {}  # a quiet scene's result by container, in this child


def quiet_result(container):
    """The bits of a fresh track of a scene whose Python code does nothing."""
    scene = Scene(container, "field")
    arg = argument_of("Bunch6dT" if container == "volume" else "Bunch6d")
    out = scene.live["container"].track(arg)
    return out.get_phase_space("%x %xp %y %yp %t %Pc").tobytes().hex()


def fresh_track_works(container):
    """After the row: a fresh scene tracks to the bits of the first of this child."""
    try:
        got = quiet_result(container)
    except Exception as e:  # noqa: BLE001
        return f"a fresh track failed: {error_of(e)}"
    if container not in _quiet:
        _quiet[container] = got
    return None if got == _quiet[container] else "a fresh track gave other bits than before"


# ---- the child side: one row


def mutation(obj, how, files):
    """The change `how` of a caller's argument or a lent bunch; the
    functions it calls by name."""
    hx = _hx()
    if how == "delete":
        return [delete(obj)]
    if how == "resize3":
        obj.resize(3)
        return ["resize"]
    if how == "grow":
        obj.resize(64)
        return ["resize"]
    if how == "clear":
        obj.clear()
        return ["clear"]
    if how == "load-empty":
        obj.load(files["empty " + type(obj).__name__])
        return ["load"]
    if how == "reload":
        obj.load(files["big " + type(obj).__name__])
        return ["load"]
    if how == "append":
        obj.append(hx.Bunch6dT(bunch(40)) if isinstance(obj, hx.BeamT) else bunch(40))
        return ["append"]
    raise AssertionError(how)


_files = {}


def files():
    """Beam and bunch files, empty and of 40 particles, in this child's directory."""
    if not _files:
        hx = _hx()
        for kind in ("Bunch6d", "Beam", "Bunch6dT", "BeamT"):
            empty = getattr(hx, kind)()
            _files["empty " + kind] = os.path.abspath(f"empty.{kind}")
            empty.save(_files["empty " + kind])
            _files["big " + kind] = os.path.abspath(f"big.{kind}")
            argument_of(kind, 40).save(_files["big " + kind])
    return _files


def extra_arguments(types):
    hx = _hx()
    out = []
    for t in types:
        if t == "double":
            out.append(0.3)  # small: a centroid tracked 0.3 mm/c, an excitation of 0.3 T*mm
        elif t.startswith("TrackingOptions"):
            out.append(hx.TrackingOptions())
        else:
            raise AssertionError(t)
    return out


def run_row(row):
    """Runs one row: the outer call, the action from inside its hook, the
    container tracked again, a fresh scene tracked. Gives the facts."""
    import _Halvex as X
    hx = _hx()
    X.cvar.number_of_threads = 1
    signal.signal(signal.SIGALRM, on_alarm)
    # standard error drops a line equal to the one before it: a line of this row's first
    hx.Bunch6d_info().get_bunch_info("%%row %s" % json.dumps(row))
    scene = Scene(row["container"], row["source"], row.get("signal", False))
    live, called, facts = scene.live, [], {}
    kind = row.get("argument", "Bunch6dT" if row["container"] == "volume" else "Bunch6d")
    live["argument"] = argument_of(kind)
    extra = extra_arguments(row.get("extra", []))
    function = row.get("entry") or ("Lattice_track" if row["container"] == "lattice" else "Volume_track")
    if row["source"] == "visitor":
        function = row["container"].capitalize() + "_accept"
    called.append(function)
    if function.endswith("_btrack") and row["container"] == "volume":  # from where the forward track ends
        live["argument"] = getattr(X, "Volume_track")(live["container"], live["argument"])
        scene.ran = False
    kept = {}

    def act():
        what, how = row["target"], row["how"]
        if what == "lent":
            kept["lent"] = scene.lent
            if how != "keep":
                called.extend(mutation(scene.lent, how, files()))
                scene.shrink_to = "lent"
            return
        if what == "argument" and how != "del":
            called.extend(mutation(live["argument"], how, files()))
            return
        if how == "del":
            del live[what]
            gc.collect()
            return
        called.append(delete(live[what]))

    if row["target"] == "argument" or row["how"] in ("resize3", "grow", "clear", "load-empty", "reload"):
        files()  # written before the call: a save inside it would be a row of its own
    scene.action = act
    if row["source"] == "visitor":
        facts["outer"] = attempt(lambda: getattr(X, function)(live["container"], live["visitor"]))
    else:
        facts["outer"] = attempt(lambda: getattr(X, function)(live["container"], live["argument"], *extra))
    facts["ran"] = scene.ran and scene.action is None
    scene.action = None
    if "lent" in kept:  # what the hook kept, used after the call
        lent = kept.pop("lent")
        facts["kept"] = [attempt(lambda: lent.size()), attempt(lambda: lent.get_phase_space("%x" if isinstance(lent, hx.Bunch6d) else "%X")),
                         attempt(lambda: lent.resize(2))]
        called.extend(["Bunch6d_size", "Bunch6d_get_phase_space", "Bunch6d_resize",
                       "Bunch6dT_size", "Bunch6dT_get_phase_space", "Bunch6dT_resize"])
        del lent
    if "container" in live:  # the same line again, its Python code quiet
        again = argument_of("Bunch6dT" if row["container"] == "volume" else "Bunch6d")
        facts["again"] = attempt(lambda: live["container"].track(again))
        called.append(function.split("_")[0] + "_track")
    live.clear()
    gc.collect()
    facts["fresh"] = fresh_track_works(row["container"])
    facts["called"] = called
    return facts
