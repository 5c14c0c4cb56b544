"""The accuracy sweep's worst errors per element kind and integrator, along S
and in a volume, for each class of particle: at the defaults and as the
user refines (nsteps along S, dt_mm in a volume, odeint_epsabs: the
settings the sweep draws), each relative to the element's effect. Not a
test; the markdown tables a note on the sweep's state quotes.

The classes, from the every-particle sweep's draws:
  electrons  e-, e+ and mu- below 1 TeV/c
  protons    p, pbar and d below 1 TeV/c
  slow ions  alpha, C6+ and U28+ below beta 0.5
  fast ions  the same from beta 0.5 up to 1 TeV/c
  TeV        any species at 1 TeV/c or more
and "e- 5 MeV/c", the electrons' own sweep: every kind with every
integrator at the defaults, and its drawn steps and placements.

    PYTHONPATH=build/dev:. python3 tests/elements/accuracy_table.py [SEEDS] [JOBS] [ELECTRON_SEEDS]

SEEDS of the particles' draws as HALVEX_SWEEP takes them, 40 for seeds 0 ..
39, or a list "1,2,3" or a range "10-25" (default: the seeds CI runs); JOBS
processes (default 4); ELECTRON_SEEDS the same for the electrons' steps and
placements (default: CI's), a minute or more each where a particle's seed
takes seconds.
A cell reads "default / refined" (the worst of its cases) and is marked !
where a case of it is over its bound: at the defaults the scheme's, refined
the one its test allows. The cases over a bound are listed below the tables."""
import collections
import multiprocessing
import os
import sys
import time

sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]

CLASSES = ("electrons", "protons", "slow ions", "fast ions", "TeV")
ELECTRON_SWEEP = "e- 5 MeV/c"
COLUMNS = CLASSES + (ELECTRON_SWEEP,)
WHERE = {"S": "along S", "volume": "in a volume"}


def particle_class(beam):
    if beam.Pc >= 1e6:
        return "TeV"
    if beam.species.name in ("e-", "e+", "mu-"):
        return "electrons"
    if beam.species.name in ("p", "pbar", "d"):
        return "protons"
    return "slow ions" if beam.beta < 0.5 else "fast ions"


def seeds_of(text):
    """"40": 0 .. 39; "10-25": 10 .. 25; "1,2,3" or "7,": those."""
    if "," in text:
        return [int(s) for s in text.split(",") if s]
    if "-" in text:
        first, last = text.split("-")
        return list(range(int(first), int(last) + 1))
    return list(range(int(text)))


# A row: (where, kind, algorithm, column, default error, default bound, refined error, refined bound, case).

def row(where, kind, algorithm, column, ident, measure):
    """measure() -> (default error, its bound, refined error, its bound); all None where the converged run
    is not trusted, or the case does not run on this build (an older one, say), which its ident then tells."""
    try:
        return (where, kind, algorithm, column) + tuple(measure()) + (ident,)
    except AssertionError:
        return (where, kind, algorithm, column, None, None, None, None, ident)
    except Exception as e:
        return (where, kind, algorithm, column, None, None, None, None, f"{ident} ({type(e).__name__}: {e})")


def particle_rows(seed):
    """The every-particle sweep's draws of the seed."""
    os.environ["HALVEX_SEED"] = str(seed)
    import test_accuracy_sweep as sweep
    from accuracy_support import case_error, particle_refinement_allowed, tolerance

    def measure(kind, where, algorithm, beam, place, step, epsabs):
        default = case_error(kind, where, algorithm, None, place, None, beam)
        return (default, tolerance(kind, algorithm, place),
                case_error(kind, where, algorithm, step, place, epsabs, beam),
                particle_refinement_allowed(kind, algorithm, default, place))
    return [row(p[1], p[0], p[2], particle_class(p[3]), ident, lambda p=p: measure(*p))
            for ident, p in sweep.particle_cases()]


def electron_rows(seed):
    """The electrons' sweep: its steps and placements drawn by the seed."""
    os.environ["HALVEX_SEED"] = str(seed)
    import test_accuracy_sweep as sweep
    from accuracy_support import case_error, refinement_allowed, tolerance

    def refined(kind, where, algorithm, steps):
        return (case_error(kind, where, algorithm), tolerance(kind, algorithm),
                max(case_error(kind, where, algorithm, step) for step in steps),
                refinement_allowed(kind, where, algorithm))

    def placed(kind, where, algorithm, place):
        return case_error(kind, where, algorithm, None, place), tolerance(kind, algorithm, place), None, None
    return ([row(p.values[1], p.values[0], p.values[2], ELECTRON_SWEEP, f"{p.id} (refined)",
                 lambda p=p: refined(*p.values)) for p in sweep.refined_cases()]
            + [row(p.values[1], p.values[0], p.values[2], ELECTRON_SWEEP, f"{p.id} (placed)",
                   lambda p=p: placed(*p.values)) for p in sweep.placement_cases()])


def electron_defaults(kind):
    """Every integrator for the electrons' sweep at the defaults, the kind along S and in a volume."""
    import test_accuracy_sweep as sweep
    from accuracy_support import case_error, tolerance

    def default(kind, where, algorithm):
        return case_error(kind, where, algorithm), tolerance(kind, algorithm), None, None
    return [row(p.values[1], kind, p.values[2], ELECTRON_SWEEP, f"{p.id} (defaults)", lambda p=p: default(*p.values))
            for p in sweep.default_cases() if p.values[0] == kind]


def task(job):
    start = time.time()
    rows = globals()[job[0]](job[1])
    return job, time.time() - start, rows


class Cell:
    def __init__(self):
        self.default = self.refined = None
        self.over_default = self.over_refined = False
        self.cases = 0

    def add(self, default, bound, refined, allowed):
        self.cases += 1
        if default is not None:
            self.default = max(self.default or 0.0, default)
            self.over_default |= default > bound
        if refined is not None:
            self.refined = max(self.refined or 0.0, refined)
            self.over_refined |= refined > allowed

    def __str__(self):
        def text(value, over):
            return "-" if value is None else "%.1e%s" % (value, "!" if over else "")
        return f"{text(self.default, self.over_default)} / {text(self.refined, self.over_refined)}"


def markdown(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    return "\n".join(lines + ["| " + " | ".join(r) + " |" for r in rows])


def main(seeds, jobs, electron_seeds):
    import test_accuracy_sweep as sweep
    from accuracy_support import EVERY_KIND, INTEGRATORS, KINDS
    # the longest first
    jobs_list = ([("electron_rows", s) for s in electron_seeds] + [("particle_rows", s) for s in seeds]
                 + [("electron_defaults", k) for k in KINDS])
    start = time.time()
    with multiprocessing.get_context("spawn").Pool(jobs) as pool:
        rows = []
        for done, (job, seconds, part) in enumerate(pool.imap_unordered(task, jobs_list)):
            print(f"{done + 1}/{len(jobs_list)} {job[0]} {job[1]}: {seconds:.0f} s", file=sys.stderr, flush=True)
            rows += part
    cells = collections.defaultdict(Cell)
    summary = collections.defaultdict(Cell)
    untrusted, over = [], []
    for where, kind, algorithm, column, default, bound, refined, allowed, ident in rows:
        if default is None and refined is None:
            untrusted.append(ident)
            continue
        cells[(where, kind, algorithm, column)].add(default, bound, refined, allowed)
        summary[(where, algorithm, column)].add(default, bound, refined, allowed)
        if default is not None and default > bound:
            over.append(("default", default, bound, ident))
        if refined is not None and refined > allowed:
            over.append(("refined", refined, allowed, ident))
    particle_cases = sum(1 for r in rows if r[3] != ELECTRON_SWEEP)
    print(f"# The accuracy sweep's worst errors: {particle_cases} drawn particle cases of {len(seeds)} seeds "
          f"({span(seeds)}), {len(rows) - particle_cases} of the electrons' sweep with its draws of "
          f"{len(electron_seeds)} ({span(electron_seeds)}); {time.time() - start:.0f} s\n")
    print("Each cell: worst at the defaults / worst as the user refines, relative to the element's effect; "
          "! a case over its bound; - none drawn.\n")
    print("## Per integrator, every kind\n")
    for where in WHERE:
        print(f"### {WHERE[where]}\n")
        print(markdown(("scheme",) + COLUMNS, [[a] + [str(summary[(where, a, c)]) if (where, a, c) in summary
                                                      else "" for c in COLUMNS] for a in INTEGRATORS]) + "\n")
    print("## Per element kind and integrator\n")
    for where in WHERE:
        print(f"### {WHERE[where]}\n")
        keys = sorted({k[1:3] for k in cells if k[0] == where},
                      key=lambda k: (list(EVERY_KIND).index(k[0]), INTEGRATORS.index(k[1])))
        print(markdown(("kind", "scheme") + COLUMNS,
                       [[kind, a] + [str(cells[(where, kind, a, c)]) if (where, kind, a, c) in cells else ""
                                     for c in COLUMNS] for kind, a in keys]) + "\n")
    print(f"## Cases over their bound ({len(over)})\n")
    for check, err, allowed, ident in sorted(over, key=lambda o: -o[1] / o[2]):
        print(f"- {check} {ident}: {err:.3g}, allowed {allowed:.3g}"
              + (" (listed as failing)" if f"{check}s {ident}".replace("refineds", "refined") in sweep.PARTICLE_FAILING
               else ""))
    if untrusted:
        print(f"\nNot measured, the converged run not trusted or the case not run ({len(untrusted)}): "
              + "; ".join(untrusted))


def span(seeds):
    return ",".join(map(str, seeds)) if len(seeds) < 5 else f"{seeds[0]}..{seeds[-1]}"


if __name__ == "__main__":
    import test_accuracy_sweep
    main(seeds_of(sys.argv[1]) if len(sys.argv) > 1 else test_accuracy_sweep.PARTICLE_SEEDS,
         int(sys.argv[2]) if len(sys.argv) > 2 else 4,
         seeds_of(sys.argv[3]) if len(sys.argv) > 3 else test_accuracy_sweep.CI_SEEDS)
