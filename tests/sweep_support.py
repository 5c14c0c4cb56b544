"""The walk over the module's function table that the parameter-domain sweep
makes: every constructor and setter that takes a number, each numeric
argument in turn given a value that is often garbage, the rest as in a
baseline call that works."""
import math
import os
import re

import numpy as np

import _Halvex
import halvex as hx
from prototypes import parameter_types

NAN, INF = math.nan, math.inf
VALUES = (NAN, INF, -INF, 0.0, -1.0, 1e308)
NUMBER_TYPES = ("double", "double const", "float")


def cxx(value):
    """A double as the library's messages print it (an ostream's default)."""
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = "%g" % value
    m = re.fullmatch(r"(-?[\d.]+)e([+-])(\d+)", text)
    return text if not m else "%se%s%02d" % (m.group(1), m.group(2), int(m.group(3)))


def sweep_seeds(ci_seeds):
    """The seeds of a generated sweep: HALVEX_SEED=<s> alone, HALVEX_SWEEP=<n>
    0 .. n-1, else the fixed set CI runs."""
    if "HALVEX_SEED" in os.environ:
        return [int(os.environ["HALVEX_SEED"])]
    if "HALVEX_SWEEP" in os.environ:
        return list(range(int(os.environ["HALVEX_SWEEP"])))
    return list(ci_seeds)


def value_id(value):
    return {"nan": "nan", "inf": "inf", "-inf": "-inf", "0": "0", "-1": "-1", "1e+308": "1e308"}[cxx(value)]


class Form:
    """One overload of a function, as its help lists it: the names the
    signature line gives the arguments and the C++ types of the prototype."""

    def __init__(self, function, names, types):
        self.function, self.names, self.types = function, names, types

    @property
    def numeric(self):
        return [i for i, t in enumerate(self.types) if t in NUMBER_TYPES]

    def __repr__(self):
        return "%s(%s)" % (self.function, ", ".join(self.names))


def argument_names(signature):
    """The argument names of a help line "f(L [m], P/Q [MeV/c]) -> x": L, P/Q."""
    inside = signature[signature.find("(") + 1:]
    names, depth, item = [], 0, ""
    for c in inside:
        if c in "([":
            depth += 1
        elif c in ")]":
            if depth == 0:
                break
            depth -= 1
        if c == "," and depth == 0:
            names.append(item.strip())
            item = ""
        else:
            item += c
    names.append(item.strip())
    return [n.split(" [")[0].strip() for n in names if n.strip()]


def forms(function_name):
    """The overloads of a flat function, from its help: each signature line with
    the prototype below it. A setter's prototype may list the instance first
    ("Quadrupole_set_K1(Quadrupole *, double, double)"): it is left out."""
    doc = getattr(_Halvex, function_name).__doc__ or ""
    out, signature = [], None
    for line in doc.splitlines():
        if line and not line.startswith(" "):
            signature = line if "(" in line else None
            continue
        if not (line.startswith("    ") and "(" in line and signature):
            continue
        prototype = line.strip()
        types = parameter_types(prototype)
        head = prototype[:prototype.find("(")]
        if "::" not in head and not function_name.startswith("new_"):
            types = types[1:]  # the instance
        names = argument_names(signature) if "::" not in signature.split("(")[0] else []
        if len(names) != len(types):
            names = ["argument %d" % (i + 1) for i in range(len(types))]
        out.append(Form(function_name, names, types))
        signature = None
    return out


def swept_functions():
    """Every constructor and every X_set_* method (not a record's field) that
    takes a number, found in the module's table."""
    names = [n for n in dir(_Halvex) if callable(getattr(_Halvex, n))]
    fields = {n[:-4] for n in names if n.endswith("_get")}
    chosen = []
    for n in sorted(names):
        if n.startswith("new_") or (re.fullmatch(r"[A-Z]\w*?_set_\w+", n) and n[:-4] not in fields
                                     and not n.endswith("_set")):
            fs = [f for f in forms(n) if f.numeric]
            if fs:
                chosen.append((n, fs))
    return chosen


def class_of(function_name):
    """The proxy class a flat function belongs to (longest class name first)."""
    if function_name.startswith("new_"):
        return function_name[4:]
    classes = sorted((c for c in dir(hx) if isinstance(getattr(hx, c), type)), key=len, reverse=True)
    for c in classes:
        if function_name.startswith(c + "_"):
            return c
    raise LookupError(function_name)


# --- what an accepted object is used for -------------------------------------

PQ = 1000.0  # MeV/c
MP = 938.272088  # MeV/c^2
PHASE_SPACE = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PQ], [1.0, 0.4, -0.5, 0.2, 0.0, PQ],
                        [-0.8, -0.3, 0.6, -0.1, 0.01, PQ], [0.3, 0.2, 0.9, 0.3, -0.01, PQ]])


def small_bunch():
    return hx.Bunch6d(MP, 1e9, 1.0, PHASE_SPACE)


def small_bunchT():
    return hx.Bunch6dT(small_bunch(), 0.0)


def tracks_finite(line, losses=False):
    """What a line makes of a small bunch: None when every particle comes out
    (or, with `losses`, every particle that comes out) with finite numbers,
    else what went wrong."""
    out = line.track(small_bunch())
    if out.size() != len(PHASE_SPACE) and not losses:
        return "%d of %d particles came out" % (out.size(), len(PHASE_SPACE))
    if (out.get_nlost() or len(line.get_lost_particles())) and not losses:
        return "%d particles lost" % max(out.get_nlost(), len(line.get_lost_particles()))
    ps = out.get_phase_space("%x %xp %y %yp %t %Pc")
    if not np.all(np.isfinite(ps)):
        return "numbers not finite: %s" % ps.tolist()
    return None


def on_a_drift(effect):
    d = hx.Drift(0.2)
    d.set_cfx_nsteps(1)
    d.add_collective_effect(effect)
    return d


def use(obj, losses=False):
    """Puts an accepted object to work: None when it gives finite numbers."""
    if isinstance(obj, hx.SpaceCharge):
        saved = _Halvex.cvar.SC_engine
        try:
            _Halvex.cvar.SC_engine = obj
            d = hx.Drift(0.2)
            d.set_sc_nsteps(1)
            line = hx.Lattice()
            line.append(d)
            return tracks_finite(line, losses)
        finally:
            _Halvex.cvar.SC_engine = saved
    if isinstance(obj, hx.CollectiveEffect):
        line = hx.Lattice()
        line.append(on_a_drift(obj))
        return tracks_finite(line, losses)
    if isinstance(obj, hx.Element):
        if isinstance(obj, hx.Lattice):
            line = obj
        else:
            line = hx.Lattice()
            line.append(obj)
        return tracks_finite(line, losses)
    if isinstance(obj, (hx.Bunch6d, hx.Bunch6dT)):
        if not np.all(np.isfinite(obj.get_phase_space())):
            return "phase space not finite"
    return None
