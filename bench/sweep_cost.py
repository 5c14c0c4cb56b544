#!/usr/bin/env python3
"""The cost of a build against another: the accuracy sweep's cases at their
defaults, and lines of transfer maps, timed on both.

    python3 bench/sweep_cost.py BEFORE [AFTER] [--seeds 1-6] [--repeat 5] [--jobs 3] [--only REGEX]

BEFORE and AFTER are worktrees whose build/dev holds the module (tracked
with the proxy beside it), or PYTHONPATHs (a list with ":"); AFTER is this
tree by default. The cases are this tree's sweep (tests/elements): every
kind with every integrator for its 5 MeV/c electrons, and the placements,
the drawn particles and the uniform Ez of each seed (default 1-6: CI's
three and three more), each at its defaults. Each build runs in child
processes of its own, at one thread (the sweep's bunches hold 3 or 4
particles); a case's tracks are set up once in each, untimed, and then
replayed, enough times per measure for some 20 ms. Every repetition
measures each case on both builds in turn, which goes first alternating;
each side's best is kept, and the ratio is AFTER's best over BEFORE's. A
case over 1.25, and each line, is measured again, up to six times as
many times (at load, 5 measures flagged 1.3 to 1.8 that 15 put below). A
case that stays over 1.25 is named, with its error on each build against
its own converged run (or, for a uniform Ez, whether its closed-form test
passes): the bound holds only for a case that BEFORE has right.

The lines of transfer maps (quadrupoles, sector bends, drifts and thin
correctors, 20,000 protons over 50 cells; also the elements held by
reference, the cells nested, monitors and rows inside the quadrupoles, and
walls that take some 3 % of the bunch) must give the same bits on both
builds: a line that does not is named. They are timed at one thread and at
all the CPUs the process may run on, the latter by the first pair of
children alone, the others waiting.

Not one of `make bench`'s benchmarks (bench_*.py): it needs a second build."""
import argparse
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)
TESTS = [os.path.join(TREE, "tests", "elements"), os.path.join(TREE, "tests")]
LIMIT = 1.25  # the largest ratio a case right on BEFORE may take
MEASURE = 0.02  # s: the least time of one measure
AGAIN = 3  # the rounds of measures again of a case over LIMIT, each of twice the repetitions
BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
                  "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")


# ---------------------------------------------------------------- the cases (in a child)

class Case:
    def __init__(self, name, where, kind, algorithm, column, run, check=None, digest=False, threads=1):
        self.name, self.where, self.kind, self.algorithm, self.column = name, where, kind, algorithm, column
        self.run = run  # sets up and tracks once
        self.check = check  # -> (the case's error on this build, within its bound)
        self.digest = digest  # its output compared bit for bit between the builds
        self.threads = threads  # the library's number_of_threads while it is set up and timed


def sweep_cases(seeds):
    import test_accuracy_sweep as sweep
    from accuracy_support import DEFAULT_PLACE, ELECTRONS, case_error, run, tolerance
    from accuracy_table import particle_class

    def measured(kind, where, algorithm, place, beam):
        def check():
            try:
                err = case_error(kind, where, algorithm, None, place, None, beam)
            except AssertionError:
                return "converged run not trusted", False
            bound = tolerance(kind, algorithm, place)
            return "%.2g of its effect (bound %.0e)" % (err, bound), err <= bound
        return lambda: run(kind, where, algorithm, None, None, place, beam), check

    out, uniform = [], set()
    for p in sweep.default_cases():
        kind, where, algorithm = p.values
        out.append(Case(f"defaults {p.id}", where, kind, algorithm, "e- 5 MeV/c",
                        *measured(kind, where, algorithm, DEFAULT_PLACE, ELECTRONS)))
    for seed in seeds:
        os.environ["HALVEX_SEED"] = str(seed)
        for p in sweep.placement_cases():
            kind, where, algorithm, place = p.values
            out.append(Case(f"placed {p.id}", where, kind, algorithm, "e- 5 MeV/c",
                            *measured(kind, where, algorithm, place, ELECTRONS)))
        for ident, (kind, where, algorithm, beam, place, _, _) in sweep.particle_cases():
            out.append(Case(f"particle {ident}", where, kind, algorithm, particle_class(beam),
                            *measured(kind, where, algorithm, place, beam)))
        for p in sweep.uniform_cases():
            if p.id not in uniform:  # the first cases come with every seed
                uniform.add(p.id)
                out.append(uniform_case(sweep, p))
    return out


def uniform_case(sweep, p):
    species, pc, gain, where, algorithm = p.values

    def passes():
        try:
            sweep.test_a_uniform_electric_field_gives_what_it_gives_and_stops_whom_it_stops(*p.values)
        except AssertionError as e:
            return "fails: " + str(e).splitlines()[0][:100], False
        return "passes", True
    return Case(f"uniform Ez {p.id}", where, "uniform Ez", algorithm, "stopped" if gain < -kinetic(species, pc)
                else "uniform Ez", passes, passes)


def kinetic(species, pc):
    return math.hypot(pc, species.mass) - species.mass


def map_lines():
    """Lines of transfer maps through which both builds must give the same bits."""
    import numpy as np
    import halvex as hx
    from ratios import usable_cpus
    PQ = 1000.0  # MeV/c

    def bunch():
        rng = np.random.default_rng(7)
        n = 20000
        P = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 0.1, n), rng.normal(0, 1, n), rng.normal(0, 0.1, n),
                             rng.normal(0, 1, n), PQ * (1 + 1e-3 * rng.normal(size=n))])  # mm, mrad, mm/c, MeV/c
        return hx.Bunch6d(938.272088, 1.0, 1.0, P)

    def cell(parts):
        line = hx.Lattice()
        for k in range(50):
            for make in parts:
                line.append(make(k))
        return line

    def by_reference(parts):
        """One object of each part, placed 50 times."""
        shared = [make(0) for make in parts]
        line = hx.Lattice()
        for _ in range(50):
            for e in shared:
                line.append_ref(e)
        return line

    def nested(parts):
        inner = hx.Lattice()
        for make in parts:
            inner.append(make(0))
        line = hx.Lattice()
        for _ in range(50):
            line.append(inner)
        return line

    def rows_inside(k):
        q = quad(1)(k)
        q.set_tt_nsteps(10)
        return q

    def wall(k):
        """Round walls of 5 mm at the drifts of every fifth cell: some 3 % of the bunch is lost at a dozen."""
        d = drift(k)
        if k % 5 == 4:
            d.set_aperture(5e-3, 5e-3, "circular")
        return d

    quad = lambda sign: lambda k: hx.Quadrupole(0.3, PQ, sign * 1.2)
    drift = lambda k: hx.Drift(1.0)
    bend = lambda k: hx.SBend(1.5, 0.02, PQ)
    corrector = lambda k: hx.Corrector(0.0, PQ, 0.1 * math.sin(k), 0.1 * math.cos(k))
    monitor = lambda k: hx.Bpm(0.0)
    fodo_bends = [quad(1), drift, bend, quad(-1), drift, bend]
    lines = {"quadrupoles and drifts": (cell, [quad(1), drift, quad(-1), drift]),
             "quadrupoles, bends, drifts": (cell, fodo_bends),
             "with thin correctors": (cell, [quad(1), corrector, drift, bend, quad(-1), corrector, drift, bend]),
             "held by reference": (by_reference, fodo_bends),
             "nested cells": (nested, fodo_bends),
             "monitors, rows inside": (cell, [rows_inside, drift, monitor, bend, quad(-1), drift, bend]),
             "losses at walls": (cell, [quad(1), wall, bend, quad(-1), wall, bend])}
    out = []
    for threads in sorted({1, usable_cpus()}):
        for name, (build, parts) in lines.items():
            def run(build=build, parts=parts):
                build(parts).track(bunch())
            out.append(Case(f"line {name}, {threads} thread{'s' if threads > 1 else ''}", "S", name, "map", "line",
                            run, digest=True, threads=threads))
    return out


def all_cases(seeds):
    return sweep_cases(seeds) + map_lines()


class Replay:
    """A case's track calls, captured as its setup makes them, to be made again."""

    def __init__(self, case):
        import halvex as hx
        self.calls, self.outputs = [], []
        originals = {cls: cls.track for cls in (hx.Lattice, hx.Volume)}

        def capturing(original):
            def track(obj, *args):
                self.calls.append((original, obj, args))
                out = original(obj, *args)
                self.outputs.append(out)
                return out
            return track
        try:
            for cls, original in originals.items():
                cls.track = capturing(original)
            case.run()
        finally:
            for cls, original in originals.items():
                cls.track = original

    def __call__(self):
        return [original(obj, *args) for original, obj, args in self.calls]

    def digest(self):
        h = hashlib.sha256()
        for out in self():
            ps = out.get_phase_space("%x %xp %y %yp %t %Pc")
            h.update(ps.tobytes())
        return h.hexdigest()[:16]


def best_time(replay):
    """The time (s) of one replay, from a measure of some MEASURE s."""
    t = time.perf_counter()
    replay()
    once = time.perf_counter() - t
    n = max(1, min(1000, int(math.ceil(MEASURE / max(once, 1e-7)))))
    t = time.perf_counter()
    for _ in range(n):
        replay()
    return (time.perf_counter() - t) / n


def serve(seeds):
    """A child: answers the parent's requests, a JSON line each, on the stdout it started with; what the
    library prints goes to stderr."""
    reply = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.path[:0] = TESTS
    os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
    os.environ.setdefault("HALVEX_NOSPLASH", "1")
    import _Halvex
    _Halvex.cvar.number_of_threads = 1
    cases = all_cases(seeds)
    replays = {}

    def answer(value):
        reply.write(json.dumps(value) + "\n")
        reply.flush()

    answer([[c.name, c.where, c.kind, c.algorithm, c.column, c.digest, c.threads] for c in cases])
    for line in sys.stdin:
        op, i = line.split()
        i = int(i)
        _Halvex.cvar.number_of_threads = cases[i].threads
        try:
            if op == "prepare":
                replays[i] = Replay(cases[i])
                answer({"calls": len(replays[i].calls),
                        "digest": replays[i].digest() if cases[i].digest else None})
            elif op == "time":
                answer({"time": best_time(replays[i])})
            elif op == "check":
                answer(dict(zip(("check", "right"), cases[i].check())))
        except Exception as e:  # the case cannot run on this build: said, the others go on
            answer({"error": f"{type(e).__name__}: {e}".splitlines()[0][:200]})


# ---------------------------------------------------------------- the parent

class Child:
    def __init__(self, pythonpath, seeds, log):
        self.log = log.name
        env = dict(os.environ, PYTHONPATH=pythonpath, HALVEX_NO_UPDATE_CHECK="1", HALVEX_NOSPLASH="1")
        env.update({v: "1" for v in BLAS_VARIABLES})
        command = [sys.executable, os.path.abspath(__file__), "--serve", "".join(f"{s}," for s in seeds)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, env=env,
                                        text=True, cwd=tempfile.gettempdir())
        self.cases = self.read()

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"a child ended: its log is {self.log}")
        return json.loads(line)

    def ask(self, op, i):
        self.process.stdin.write(f"{op} {i}\n")
        self.process.stdin.flush()
        return self.read()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def pythonpath(build):
    if os.pathsep in build:
        return build
    tree = os.path.abspath(build)
    return os.pathsep.join([os.path.join(tree, "build", "dev"), tree])


def prepare(pair, share, results):
    for i in share:
        results[i] = dict(before=pair[0].ask("prepare", i), after=pair[1].ask("prepare", i), times=([], []))


def measure(pair, share, repeat, results):
    """`repeat` rounds over the share: each case on both builds in turn, which goes first alternating."""
    for k in range(repeat):
        for i in share:
            r = results[i]
            if "error" in r["before"] or "error" in r["after"]:
                continue
            sides = [(pair[0], 0), (pair[1], 1)]
            for child, side in sides if (i + k + len(r["times"][0])) % 2 == 0 else sides[::-1]:
                got = child.ask("time", i)
                if "error" in got:
                    r["error"] = got["error"]
                else:
                    r["times"][side].append(got["time"])


def in_parallel(target, pairs, shares, *args):
    """target(pair, share, *args) for each pair and its share of the cases, the pairs at once."""
    workers = [threading.Thread(target=target, args=(pair, share) + args) for pair, share in zip(pairs, shares)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def best_ratio(r):
    return min(r["times"][1]) / min(r["times"][0]) if all(r["times"]) else 0.0


def markdown(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    return "\n".join(lines + ["| " + " | ".join(r) + " |" for r in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after", nargs="?", default=TREE)
    parser.add_argument("--seeds", default="1-6", help='"1-6", "1,2,3" or "40" (0 .. 39)')
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=3, help="pairs of children measuring at once")
    parser.add_argument("--only", help="the cases whose names this regular expression finds")
    args = parser.parse_args()
    seeds = seeds_of(args.seeds)
    start = time.time()
    logs = tempfile.mkdtemp(prefix="sweep_cost_")
    pairs = []
    for j in range(args.jobs):
        pairs.append(tuple(Child(pythonpath(build), seeds, open(os.path.join(logs, f"{side}{j}.log"), "w"))
                           for side, build in (("before", args.before), ("after", args.after))))
    cases = pairs[0][1].cases
    if [c[0] for c in pairs[0][0].cases] != [c[0] for c in cases]:
        raise SystemExit("the two builds draw different cases from this tree's sweep")
    chosen = [i for i, c in enumerate(cases) if not args.only or re.search(args.only, c[0])]
    results = {}
    # a case at more than one thread has the machine to itself: the first pair measures it, the others wait
    alone = [i for i in chosen if cases[i][6] > 1]
    shares = [[i for i in chosen if cases[i][6] == 1][j::args.jobs] for j in range(args.jobs)]
    in_parallel(prepare, pairs, shares, results)
    prepare(pairs[0], alone, results)
    print(f"{len(chosen)} cases set up on both builds; {time.time() - start:.0f} s", file=sys.stderr, flush=True)

    def rounds(pairs, shares):
        in_parallel(measure, pairs, shares, args.repeat, results)
        # The host's speed shifts for minutes: a case over the bound is measured again, its best kept, so
        # that what stays over it is the build's, not the moment's.
        for k in range(AGAIN):
            again = [[i for i in share if best_ratio(results[i]) > LIMIT or cases[i][4] == "line"]
                     for share in shares]
            print(f"measured again ({k + 1} of {AGAIN}): {sum(map(len, again))} cases; {time.time() - start:.0f} s",
                  file=sys.stderr, flush=True)
            in_parallel(measure, pairs, again, 2 * args.repeat, results)
    rounds(pairs, shares)
    rounds(pairs[:1], [alone])

    rows, failed, unequal = [], [], []
    for i in chosen:
        name, where, kind, algorithm, column, digest, threads = cases[i]
        r = results[i]
        errors = [f"{side}: {r[side]['error']}" for side in ("before", "after") if "error" in r[side]]
        errors += [r["error"]] if "error" in r else []
        if errors:
            failed.append(f"{name}: " + "; ".join(errors))
            continue
        t_before, t_after = (min(t) for t in r["times"])
        rows.append(dict(i=i, name=name, where=where, kind=kind, algorithm=algorithm, column=column,
                         threads=threads, before=t_before, after=t_after, ratio=best_ratio(r)))
        if digest and r["before"]["digest"] != r["after"]["digest"]:
            unequal.append(name)

    print(f"# Cost: {args.after} against {args.before}\n")
    print(f"{len(rows)} cases at their defaults, seeds {args.seeds}, best of {args.repeat} interleaved measures "
          f"at one thread, the lines also at all threads (up to {args.repeat * (1 + 2 * AGAIN)} for a case over "
          f"{LIMIT} and the lines); "
          f"{time.time() - start:.0f} s. A cell: the worst ratio after / before of its cases (! over {LIMIT}).\n")
    sweep_rows = [r for r in rows if r["column"] != "line"]
    integrators = sorted({r["algorithm"] for r in sweep_rows}, key=lambda a: [
        "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "leapfrog", "analytic", "yoshida4"].index(a))
    for where in ("S", "volume"):
        worst = {}
        for r in sweep_rows:
            if r["where"] == where:
                key = (r["kind"], r["algorithm"])
                worst[key] = max(worst.get(key, 0.0), r["ratio"])
        kinds = list(dict.fromkeys(r["kind"] for r in sweep_rows if r["where"] == where))
        if not kinds:
            continue
        print(f"## {'along S' if where == 'S' else 'in a volume'}\n")
        print(markdown(["kind"] + integrators, [[k] + ["%.2f%s" % (worst[(k, a)], "!" if worst[(k, a)] > LIMIT else "")
                                                       if (k, a) in worst else "" for a in integrators]
                                                for k in kinds]) + "\n")
    total = [sum(r[side] for r in sweep_rows) for side in ("before", "after")]
    if sweep_rows:  # --only may choose the lines alone
        print("All the sweep's cases: %.3g s before, %.3g s after, ratio of the sums %.3f; median ratio %.3f.\n"
              % (total[0], total[1], total[1] / total[0],
                 sorted(r["ratio"] for r in sweep_rows)[len(sweep_rows) // 2]))
    print("## Lines of transfer maps\n")
    print(markdown(["line", "threads", "before ms", "after ms", "ratio", "bits"],
                   [[r["kind"], str(r["threads"]), "%.1f" % (1e3 * r["before"]), "%.1f" % (1e3 * r["after"]), "%.3f" % r["ratio"],
                     "DIFFER" if r["name"] in unequal else "identical"] for r in rows if r["column"] == "line"]) + "\n")
    over = sorted((r for r in sweep_rows if r["ratio"] > LIMIT), key=lambda r: -r["ratio"])
    checks = {}

    def check(pair, share):
        for r in share:
            checks[r["i"]] = [pair[side].ask("check", r["i"]) for side in (0, 1)]
    in_parallel(check, pairs, [over[j::args.jobs] for j in range(args.jobs)])
    right = [r for r in over if checks[r["i"]][0].get("right")]
    wrong = [r for r in over if r not in right]
    for title, listed in (("right on BEFORE: over the bound", right),
                          ("not right on BEFORE (or not measured there): not bound", wrong)):
        print(f"## Cases over {LIMIT}, {title} ({len(listed)}), the worst first\n")
        for r in listed:
            said = ["%s" % (c.get("check") or c.get("error")) for c in checks[r["i"]]]
            print(f"- {r['name']}: {r['ratio']:.2f} ({1e3 * r['before']:.3g} -> {1e3 * r['after']:.3g} ms); "
                  f"before {said[0]}; after {said[1]}")
        print()
    if sweep_rows:
        w = max(sweep_rows, key=lambda r: r["ratio"])
        print(f"The worst case: {w['name']}, {w['ratio']:.2f}" + (f"; the worst right on BEFORE: {right[0]['name']}, "
                                                                   f"{right[0]['ratio']:.2f}" if right else ""))
    for f in failed:
        print(f"FAILED: {f}")
    for name in unequal:
        print(f"DIFFERENT BITS: {name}")
    for pair in pairs:
        for child in pair:
            child.close()
    print(f"\n(children's logs in {logs})")
    return 1 if failed or unequal else 0


if __name__ == "__main__":
    sys.path[:0] = TESTS
    from accuracy_table import seeds_of
    sys.exit(serve(seeds_of(sys.argv[2])) if sys.argv[1:2] == ["--serve"] else main())
