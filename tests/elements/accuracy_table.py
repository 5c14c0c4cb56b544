"""The every-particle sweep's worst errors, per element kind and integrator,
for electrons and muons, protons, ions slow (beta below 0.5) and fast, and
particles of 1 TeV/c and more: at the defaults and at the user's settings
the sweep draws. Not a test; what a note on the sweep's state quotes.

    PYTHONPATH=build/dev:. python3 tests/elements/accuracy_table.py SEEDS [JOBS]

runs seeds 0 .. SEEDS-1 over JOBS processes (default 4)."""
import collections
import multiprocessing
import os
import sys

sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]

CLASSES = ("e mu", "p d", "ions slow", "ions fast", "TeV/c")


def particle_class(beam):
    if beam.Pc >= 1e6:
        return "TeV/c"
    if beam.species.name in ("e-", "e+", "mu-"):
        return "e mu"
    if beam.species.name in ("p", "pbar", "d"):
        return "p d"
    return "ions slow" if beam.beta < 0.5 else "ions fast"


def seed_errors(seed):
    os.environ["HALVEX_SEED"] = str(seed)
    import test_accuracy_sweep as sweep
    from accuracy_support import case_error
    out = []
    for ident, (kind, where, algorithm, beam, place, step, epsabs) in sweep.particle_cases():
        try:
            default = case_error(kind, where, algorithm, None, place, None, beam)
            user = case_error(kind, where, algorithm, step, place, epsabs, beam)
        except AssertionError:  # the converged run not trusted
            continue
        out.append((kind, where, algorithm, particle_class(beam), default, user, ident))
    return out


def main(seeds, jobs):
    worst = collections.defaultdict(lambda: [0.0, 0.0])
    with multiprocessing.get_context("spawn").Pool(jobs) as pool:
        for rows in pool.imap_unordered(seed_errors, range(seeds)):
            for kind, where, algorithm, cls, default, user, _ in rows:
                w = worst[(f"{where} {kind}", algorithm, cls)]
                w[0], w[1] = max(w[0], default), max(w[1], user)
    print("%-30s %-9s" % ("kind", "scheme") + "".join("%22s" % c for c in CLASSES))
    for place, algorithm in sorted({k[:2] for k in worst}):
        cells = [worst.get((place, algorithm, c)) for c in CLASSES]
        print("%-30s %-9s" % (place, algorithm)
              + "".join("%22s" % ("%.1e / %.1e" % tuple(w) if w else "-") for w in cells))


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 4)
