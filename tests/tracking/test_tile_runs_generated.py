"""Generated short lines tracked by runs of tiles and record by record: the
same bits (a NaN's sign aside) in the bunch, every column of the table (the
nested lattices' too), the lost list and the monitors' readings, forward and
backward, at 1 and 3 threads, each line tracked again with the signs of its
zeros flipped. And the cases, each line ending in a pillbox cavity, give the
same bits run in reverse order in one process as in forward order in another.

CI runs a fixed set of seeds. HALVEX_SWEEP=<n> runs seeds 0 .. n-1 instead;
HALVEX_SEED=<s> runs seed s alone (a failure names its seed and its line)."""
import hashlib
import json
import math
import os
import random
import subprocess
import sys
from contextlib import contextmanager

import numpy as np
import pytest

import _Halvex as X
import halvex as hx
from sweep_support import sweep_seeds
from test_lattice_threads import PC, PHASE_SPACE, ROW, by_records, run, same_bits, wild_bunch

ALGORITHMS = ("analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "yoshida4")
# The elements whose integrator the user picks: it decides where a wall takes a particle.
INTEGRATED = ("drift", "monitor", "thick multipole", "thick corrector")
THICK = INTEGRATED + ("quadrupole", "sbend", "rbend")
KINDS = {"drift": 3.0, "quadrupole": 2.0, "thin quadrupole": 0.5, "sbend": 2.0, "rbend": 1.0, "thin bend": 0.7,
         "thin multipole": 1.0, "thick multipole": 1.0, "thin corrector": 0.7, "thick corrector": 0.7,
         "monitor": 1.2, "cell": 0.8, "again": 1.0}
LOST = "x xp y yp t Pc S_lost m Q N id"  # the lost list's columns
READING = "x y t charge"


def element_recipe(rng, depth, earlier):
    """One element: its kind, constructor arguments and options."""
    shared = [k for k, item in enumerate(earlier) if item["placed"] == "reference"]
    kinds = [k for k in KINDS if (k != "cell" or depth < 2) and (k != "again" or shared)]
    kind = rng.choices(kinds, [KINDS[k] for k in kinds])[0]
    if kind == "again":  # the object of an earlier place, placed again
        return {"kind": "again", "of": rng.choice(shared), "placed": "reference"}
    if kind == "cell":
        parts = lattice_recipe(rng, depth + 1, rng.randint(2, 4))
        return {"kind": "cell", "parts": parts, "placed": rng.choice(["reference", "copy"])}
    L = round(rng.uniform(0.1, 1.0), 2)
    item = {"kind": kind}
    if kind == "drift":
        item["args"] = (L,)
    elif kind == "quadrupole":
        item["args"] = (L, PC, round(rng.choice([-1, 1]) * rng.uniform(0.3, 1.2), 2))
    elif kind == "thin quadrupole":
        item["args"] = (0.0, round(PC * rng.uniform(-0.4, 0.4), 1))
    elif kind in ("sbend", "rbend", "thin bend"):
        thin = kind == "thin bend"
        item["args"] = (0.0 if thin else round(L + 0.2, 2), round(rng.uniform(-0.1, 0.1) / (5 if thin else 1), 3), PC)
        if rng.random() < 0.6:
            item["args"] += (round(rng.uniform(-0.05, 0.05), 3), round(rng.uniform(-0.05, 0.05), 3))
        if rng.random() < 0.3:
            item["fringe"] = (round(rng.uniform(0.01, 0.03), 3), round(rng.uniform(0.3, 0.6), 2))
        if rng.random() < 0.3:
            item["K1"] = round(rng.uniform(-0.8, 0.8), 2)
    elif kind == "thin multipole":
        # rad: a dipole of a few 10 urad, which keeps the reference orbit inside the walls
        item["args"] = (0.0, PC, [complex(round(rng.uniform(-5e-5, 5e-5), 6), round(rng.uniform(-5e-5, 5e-5), 6)),
                                  complex(round(rng.uniform(-0.5, 0.5), 2), 0.0),
                                  complex(round(rng.uniform(-6, 6), 1), round(rng.uniform(-2, 2), 1))])
    elif kind == "thick multipole":
        # Field-free, which runs take as a drift; with a field it is integrated,
        # for minutes with wild particles, and ends runs as monitors with rows do.
        item["args"] = (L, PC, [0.0] * rng.randint(1, 3))
    elif kind == "thin corrector":
        item["args"] = (0.0, PC, round(rng.uniform(-0.05, 0.05), 3), round(rng.uniform(-0.05, 0.05), 3))
    elif kind == "thick corrector":  # field-free, as the thick multipole
        item["args"] = (L, PC, 0.0, 0.0) if rng.random() < 0.5 else (L,)
    elif kind == "monitor":
        item["args"] = (rng.choice([0.0, 0.1, L]),)
    if rng.random() < 0.35:  # mm: a bunch of 1 mm has particles beyond
        item["wall"] = (round(rng.uniform(2.5, 5.0), 2), round(rng.uniform(2.5, 5.0), 2),
                        rng.choice(["circular", "rectangular"]))
    if kind in THICK and rng.random() < 0.4:
        item["nsteps"] = rng.randint(2, 5)
    if rng.random() < 0.3:
        item["rows"] = rng.randint(1, 4)
    if kind in INTEGRATED and rng.random() < 0.5:
        item["algorithm"] = rng.choice(ALGORITHMS)
    item["placed"] = rng.choice(["reference", "copy"])
    return item


def lattice_recipe(rng, depth, count):
    parts = []
    for _ in range(count):
        parts.append(element_recipe(rng, depth, parts))
    return parts


def recipe(seed):
    """A line of 3 to 10 elements, its rows over the whole line or not, and the bunch."""
    rng = random.Random(seed)
    parts = lattice_recipe(rng, 0, rng.randint(3, 10))
    rows = rng.randint(5, 40) if rng.random() < 0.15 else None
    n = rng.randint(4200, 9000) if rng.random() < 0.85 else rng.randint(20, 600)
    # One momentum for the ordinary particles: neighbours then share passes.
    return {"parts": parts, "line rows": rows, "n": n, "one momentum": rng.random() < 0.25}


def element(item, made):
    """The object of an item: a new element, a new cell or one made before."""
    kind = item["kind"]
    if kind == "again":
        return made[item["of"]]
    if kind == "cell":
        return lattice_of(item["parts"])
    make = {"drift": hx.Drift, "quadrupole": hx.Quadrupole, "thin quadrupole": hx.Quadrupole, "sbend": hx.SBend,
            "rbend": hx.RBend, "thin bend": hx.SBend, "monitor": hx.Bpm, "thick corrector": hx.Corrector,
            "thin corrector": hx.Corrector}.get(kind)
    if make is None:
        L, P, coefficients = item["args"]
        e = hx.Multipole(L, P, np.array(coefficients, dtype=complex))
    else:
        e = make(*item["args"])
    if "fringe" in item:
        e.set_hgap(item["fringe"][0]), e.set_fint(item["fringe"][1])
    if "K1" in item:
        e.set_K1(item["K1"])
    if "wall" in item:
        rx, ry, shape = item["wall"]
        e.set_aperture(rx * 1e-3, ry * 1e-3, shape)
    if "nsteps" in item:
        e.set_nsteps(item["nsteps"])
    if "rows" in item:
        e.set_tt_nsteps(item["rows"])
    if "algorithm" in item:
        assert e.set_odeint_algorithm(item["algorithm"])
    return e


def lattice_of(parts):
    line, made = hx.Lattice(), []
    for item in parts:
        e = element(item, made)
        made.append(e)
        line.append_ref(e) if item["placed"] == "reference" else line.append(e)
    return line


def line_of(r):
    line = lattice_of(r["parts"])
    if r["line rows"]:
        line.set_tt_nsteps(r["line rows"])
    return line


def describe(parts, indent="  "):
    out = []
    for k, item in enumerate(parts):
        rest = {key: v for key, v in item.items() if key not in ("kind", "parts")}
        out.append(f"{indent}{k}: {item['kind']} {rest}")
        if item["kind"] == "cell":
            out += describe(item["parts"], indent + "    ")
    return out


def zeros_at(seed, n):
    """Neutral particles, each with a charge of zero of either sign, and half
    of them on the axis, coordinates and slopes zeros of either sign: where
    the sign of a zero charge decides the sign of a zero after the element."""
    rng = np.random.default_rng(seed + 7919)
    at = rng.choice(np.arange(1, n), size=max(1, n // 25), replace=False) if n > 1 else np.array([], int)
    return at, rng.choice([-1.0, 1.0], size=len(at)), rng.choice([-1.0, 1.0], size=(len(at), 4))


def generated_bunch(r, seed, flipped):
    """The wild bunch of the seed with neutral particles; `flipped`, the same
    with the zero charges and zero momenta of the other sign."""
    n = r["n"]
    b = wild_bunch(n, seed)
    at, charges, axis = zeros_at(seed, len(b))  # the wild bunch leaves its rows not finite out
    for i, s, signs in zip(at, charges, axis):
        p = b.get_particle(int(i))
        p.Q = math.copysign(0.0, -s if flipped else s)
        if i % 2 == 0:
            p.x, p.xp, p.y, p.yp = (math.copysign(0.0, sign) for sign in signs)
    momenta = b.get_phase_space("%Pc")[:, 0]
    for i in np.flatnonzero(momenta == 0.0):
        b.get_particle(int(i)).Pc = -0.0 if flipped else 0.0
    if r.get("one momentum"):
        for i in np.flatnonzero(np.abs(momenta / PC - 1.0) < 0.01):
            b.get_particle(int(i)).Pc = PC
    return b


@contextmanager
def threads(count):
    saved = X.cvar.number_of_threads
    X.cvar.number_of_threads = count
    try:
        yield
    finally:
        X.cvar.number_of_threads = saved


def first_bunch(table):
    table = np.asarray(table)
    return table[0] if table.ndim == 3 else table


def readings(line):
    # A reading adds noise of the resolution (0 here), drawn from the generator:
    # the same draws on both sides, so that the sign of a zero reading is too.
    hx.rng_set_seed(12345)
    return np.array([list(m.get_reading()) + [m.get_total_charge()] for m in line.get_bpms()]).reshape(-1, 4)


def outcome(result, line):
    """The bunch, table and lost list of a track, the readings of its
    monitors, the tables of its nested lattices."""
    parts = dict(zip(("bunch", "table", "lost"), result))
    parts["readings"] = readings(line)
    for k, cell in enumerate(line.get_lattices()):
        parts[f"table of nested lattice {k}"] = first_bunch(cell.get_transport_table(ROW))
    return parts


def bits(v):
    """A value as it prints, and its bits where the print hides them."""
    v = float(v)
    return repr(v) + (f" ({np.float64(v).view(np.uint64):#x})" if v == 0.0 or math.isnan(v) else "")


def compared_bits(values):
    """The bits of the values, each NaN's sign bit cleared."""
    bits = np.ascontiguousarray(values, dtype=np.float64).view(np.uint64).copy()
    # Which sign a NaN takes is the compiler's choice, so it tells the build, not the tracking, apart.
    bits[np.isnan(values)] &= ~np.uint64(1 << 63)
    return bits


def difference(name, got, want):
    """Where `got` and `want` first differ in their bits, or None."""
    if got.shape != want.shape:
        return f"{name}: shape {got.shape}, the record path's {want.shape}"
    differ = compared_bits(got) != compared_bits(want)
    if not differ.any():
        return None
    i, j = np.argwhere(differ)[0]
    columns = {"bunch": PHASE_SPACE, "lost": LOST, "readings": READING}.get(name, ROW).split()
    where = {"bunch": f"particle {i} (id {got[i, 0]:g})", "lost": f"row {i}", "readings": f"monitor {i}"}.get(
        name, f"row {i} (S {float(got[i, 0])!r} m)")
    return f"{name}, {where}, {columns[j]}: {bits(got[i, j])}, the record path's {bits(want[i, j])} " \
           f"({differ.sum()} values differ)"


# The tracks of a case: each direction, the bunch and then again the same
# with its zeros flipped (a line tracked again keeps what its last track
# learnt, and so do the elements).
TRACKS = [(backward, flipped) for backward in (False, True) for flipped in (False, True)]


def differences(r, seed, tracks=TRACKS):
    """What differs between runs and records on the line and bunch of `r`."""
    records = line_of(r)
    want = {}
    with threads(1):
        for backward, flipped in tracks:
            result = by_records(records, generated_bunch(r, seed, flipped), backward)
            want[backward, flipped] = outcome(result, records)
    found = []
    for count in [t for t in (1, 3) if t <= X.cvar.max_number_of_threads]:
        runs = line_of(r)
        for k, (backward, flipped) in enumerate(tracks):
            got = outcome(run(runs, generated_bunch(r, seed, flipped), count, backward), runs)
            for name in want[backward, flipped]:
                where = difference(name, got[name], want[backward, flipped][name])
                if where:
                    found.append(f"{'backward' if backward else 'forward'}, {count} threads, track {k + 1}"
                                 f"{' (zeros flipped)' if flipped else ''}: {where}")
    return found


def seeds():
    return sweep_seeds(CI_SEEDS)


# Chosen among the first 300 so that together they hold every kind and
# option (the test below checks) and, among them, lines that found each fault
# the sweep found: the own rows of bends with faces read after the faces and
# the wall (12, 17, 38 ...), a bend's pass of a neutral particle kept from a
# track with the other sign of zero charge (64, 144, 192, 244, 293), a NaN
# of the other sign out of a bend carried in columns (17, 38, 64 ...), and
# neighbours of one momentum whose zero charges differ in sign sharing a pass
# by records (95).
CI_SEEDS = [3, 12, 17, 38, 48, 58, 60, 61, 64, 70, 76, 81, 88, 95, 104, 105, 124, 130, 131, 144, 151, 158, 171, 173,
            189, 190, 192, 195, 204, 226, 237, 244, 250, 264, 265, 272, 285, 290, 293, 297]


@pytest.mark.parametrize("seed", seeds())
def test_a_generated_line_by_runs_gives_the_bits_of_the_record_path(seed):
    r = recipe(seed)
    found = differences(r, seed)
    assert not found, "\n".join([f"seed {seed} (HALVEX_SEED={seed}), {r['n']} particles, line rows "
                                  f"{r['line rows']}:"] + describe(r["parts"]) + found)


def flat(parts):
    for item in parts:
        yield item
        if item["kind"] == "cell":
            yield from flat(item["parts"])


def test_the_ci_seeds_hold_every_kind_and_option():
    items = [item for seed in CI_SEEDS for item in flat(recipe(seed)["parts"])]
    held = {item["kind"] for item in items}
    assert held == set(KINDS)
    assert {i["placed"] for i in items if i["kind"] == "cell"} == {"reference", "copy"}
    assert {i["wall"][2] for i in items if "wall" in i} == {"circular", "rectangular"}
    assert {i["algorithm"] for i in items if "algorithm" in i} == set(ALGORITHMS)
    bends = [i for i in items if i["kind"] in ("sbend", "rbend")]
    # A bend with faces and rows of its own, one with K1, one with a fringe and a wall.
    assert any(len(i["args"]) == 5 and "rows" in i for i in bends)
    assert any("K1" in i for i in bends) and any("fringe" in i and "wall" in i for i in bends)
    assert any(recipe(seed)["line rows"] for seed in CI_SEEDS)
    assert any(recipe(seed)["one momentum"] for seed in CI_SEEDS)


def test_bits_tell_the_signs_of_zero():
    assert not same_bits(np.array([0.0]), np.array([-0.0]))


def test_the_bits_compared_tell_signed_zeros_and_nan_payloads_apart_but_not_the_signs_of_nan():
    nan, quiet_with_payload = np.array([0x7FF8000000000000, 0x7FF8000000000001], dtype=np.uint64).view(np.float64)
    table = np.array([[0.0, nan, quiet_with_payload, 1.5]])
    assert difference("table", table, np.array([[0.0, -nan, -quiet_with_payload, 1.5]])) is None
    for k, other in enumerate((-0.0, quiet_with_payload, nan, np.nextafter(1.5, 2.0))):
        changed = table.copy()
        changed[0, k] = other
        assert difference("table", changed, table) is not None, k


def pillbox_line(seed):
    """The line of the seed ending in a pillbox cavity of an amplitude the
    seed picks among proportional ones, which share one field table."""
    r = recipe(seed)
    line = line_of(r)
    rng = random.Random(seed)
    cavity = hx.Pillbox_Cavity(np.array([[rng.choice((1.88e6, 2.35e6, 2.876e6))]]), 1.3e9, 0.1, 0.05)
    cavity.set_t0(0.0)
    cavity.set_phid(round(rng.uniform(-90.0, 90.0), 1))
    line.append(cavity)
    return r, line


def case_bits(seed):
    """A digest of the bits `differences` compares, forward and backward at 1 and 3 threads."""
    r, line = pillbox_line(seed)
    digest = hashlib.sha1()
    for count in [t for t in (1, 3) if t <= X.cvar.max_number_of_threads]:
        for backward in (False, True):
            parts = outcome(run(line, generated_bunch(r, seed, False), count, backward), line)
            for name in sorted(parts):
                digest.update(name.encode() + compared_bits(np.asarray(parts[name], dtype=float)).tobytes())
    return digest.hexdigest()


def bits_in_one_process(cases):
    child = "import json, sys, test_tile_runs_generated as g\n" \
            "print(json.dumps({seed: g.case_bits(seed) for seed in json.loads(sys.argv[1])}))"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", child, json.dumps(cases)], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.splitlines()[-1])


def test_generated_cases_in_reverse_order_give_the_bits_of_forward_order():
    """What a case gives does not depend on the cases run before it in the
    process: the cases forward in one fresh process, in reverse order in
    another."""
    cases = seeds()
    forward, reverse = bits_in_one_process(cases), bits_in_one_process(cases[::-1])
    differ = [seed for seed in cases if forward[str(seed)] != reverse[str(seed)]]
    assert not differ, f"seeds whose bits depend on the order of the cases: {differ}"
