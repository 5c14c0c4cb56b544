"""The one harness of the benchmarks, and the test bunch the bunch benchmarks share.

A benchmark script lists its cases and ends with

    if __name__ == "__main__":
        sys.exit(ratios.main(cases))

where cases() builds the list of Case. main runs the script again twice, in
fresh interpreters: once with the library's number_of_threads and NumPy's BLAS
threads at 1 (the BLAS variables are set before NumPy is imported), once with
every thread the process may run on (its affinity mask). In each run every case is

- called once for ours and once for its reference, both results consumed and
  checked equal (`same`) before anything is timed;
- timed `repeat` times, ours and the reference alternating within every
  repetition (which goes first alternates too), each after its untimed
  `setup`; the ratio is the median of the repetitions' ratios, ours over the
  reference, with an optional `baseline` (the empty loop of a cheap call)
  timed in the same repetition taken off both; the times printed are the
  medians. Long calls take fewer repetitions (see REPEAT_SECONDS).

Each ratio is printed with its target at that thread count; a speed-up target
compares ours at all threads with ours at one, both timed in the run at all
threads, in alternation (see speedup). A case that misses a target is
measured again, AGAIN times, each in a fresh interpreter at that thread
count, and judged by the median of its measures: the host's speed can shift
for minutes, and the two sides' work does not shift alike (vector loops
against scalar ones), so one measure alone misses now and then on an
unchanged build, where a slower build misses in most. main returns non-zero
and names every missed target, so `make bench` fails on it; the tests never
run this.
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Optional

# Import this module before halvex: the banner and the update check stay off.
os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVEX_NOSPLASH", "1")

# HALVEX_BENCH_SMOKE=1 (the tests set it): every case runs once, on one
# thread and a few particles, and no target is judged; it only shows that each
# benchmark still runs and that ours and the reference still agree.
SMOKE = bool(os.environ.get("HALVEX_BENCH_SMOKE"))
# HALVEX_BENCH_ONLY=regex: only the cases whose names it finds run, to judge
# one ratio again without the whole script.
ONLY = os.environ.get("HALVEX_BENCH_ONLY")


def scaled(full, smoke):
    """A benchmark's size: `full` when measuring, `smoke` in the smoke run."""
    return smoke if SMOKE else full


N = scaled(1_000_000, 2_000)
MASS = 938.272
BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
                  "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")


@dataclass
class Case:
    name: str
    ours: Callable
    reference: Callable
    # largest acceptable ratio ours / reference at one thread and at all; None: for information
    target_one: Optional[float]
    target_all: Optional[float]
    same: Optional[Callable] = None  # same(ours result, reference result) -> bool; None: no result to compare
    setup: Optional[Callable] = None  # untimed, before each call of ours
    setup_reference: Optional[Callable] = None  # untimed, before each call of the reference
    baseline: Optional[Callable] = None  # the part of both timings that is neither (a loop)
    # the same work less the part compared (a drift with space charge off), timed in
    # the same repetitions: its median comes off ours, resp. the reference's
    ours_off: Optional[Callable] = None
    reference_off: Optional[Callable] = None
    speedup: Optional[float] = None  # least time at one thread over time at all threads
    repeat: int = 7  # at most (see REPEAT_SECONDS)
    # the reference's work is this many of its calls, each the same work: one
    # is timed and counted this many times
    reference_times: int = 1
    items: Optional[float] = None  # items one call processes: the rates are printed too
    note: Optional[Callable] = None  # note(ratio) -> text printed after the ratio (what it stands for)


def _timed(f, setup):
    if setup:
        setup()
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


# A best-of is for short calls, which a moment of the host's moves; a call of
# seconds averages those moments itself. So repetitions stop once the timed
# calls have taken REPEAT_SECONDS (at least one), and the checking calls count
# as the first repetition when each took LONG_CALL or more (what a first call
# sets up, pages, threads and caches, is then lost in its own time) or the two
# together REPEAT_SECONDS: a side that is then short is far from its target.
REPEAT_SECONDS, LONG_CALL = 20.0, 2.0


def measure(case):
    """(median of ours, median of the reference, their ratio), baseline taken
    off, after checking both agree."""
    if case.setup:
        case.setup()
    t_set = time.perf_counter()
    mine = case.ours()
    t_mine = time.perf_counter() - t_set
    if case.setup_reference:
        case.setup_reference()
    t_set = time.perf_counter()
    theirs = case.reference()
    t_theirs = time.perf_counter() - t_set
    if case.same is not None and not case.same(mine, theirs):
        raise AssertionError(f"{case.name}: ours and the reference give different results")
    del mine, theirs
    t_ours, t_ref, t_base, t_ours_off, t_ref_off = [], [], [], [], []

    def others():
        """The parts timed besides ours and the reference, in a repetition."""
        if case.baseline:
            t_base.append(_timed(case.baseline, None))
        if case.ours_off:
            t_ours_off.append(_timed(case.ours_off, case.setup))
        if case.reference_off:
            t_ref_off.append(_timed(case.reference_off, case.setup_reference))

    if not SMOKE and (min(t_mine, t_theirs) >= LONG_CALL or t_mine + t_theirs >= REPEAT_SECONDS):
        t_ours.append(t_mine)
        t_ref.append(t_theirs)
        others()
    # the timed calls' own time: a slow setup takes no repetition from a short call
    spent = sum(t_ours) + sum(t_ref)
    k = len(t_ours)
    while k < (1 if SMOKE else case.repeat) and not (k and spent >= REPEAT_SECONDS):
        pair = [(case.ours, case.setup, t_ours), (case.reference, case.setup_reference, t_ref)]
        for f, setup, times in pair if k % 2 == 0 else pair[::-1]:
            times.append(_timed(f, setup))
        others()
        spent += t_ours[-1] + t_ref[-1]
        k += 1

    def net(times, off, scale=1):
        """Each repetition's time less its baseline and its `off` part."""
        return [scale * (t - (t_base[k] if t_base else 0.0) - (off[k] if off else 0.0)) for k, t in enumerate(times)]

    mine, theirs = net(t_ours, t_ours_off), net(t_ref, t_ref_off, case.reference_times)
    return statistics.median(mine), statistics.median(theirs), paired_ratio(mine, theirs)


def paired_ratio(a, b):
    """The median of a[k] / b[k]. Each pair's calls ran a moment apart: the
    median of their ratios follows the host's speed, which can change
    between repetitions by more than a target's margin, more closely than a
    ratio of two medians."""
    return statistics.median(x / y for x, y in zip(a, b))


def allclose(rtol=1e-12, atol=0.0):
    """A `same` for arrays (or sequences of them) that agree to rounding."""
    import numpy as np

    def same(a, b):
        return np.allclose(np.asarray(a, float), np.asarray(b, float), rtol=rtol, atol=atol, equal_nan=True)

    return same


def equal(a, b):
    import numpy as np

    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


# A speed-up's alternations: at least the case's repetitions, more for a
# short call, up to about this many seconds of calls or this many pairs.
SPEEDUP_SECONDS, SPEEDUP_MOST = 1.0, 101


def speedup(case, threads, t_ours):
    """Ours at one thread over ours at `threads`, timed in alternation in
    this process: two runs minutes apart would also measure how the host's
    speed changed between them, which at a millisecond's work can exceed
    what the threads change. t_ours: a call's time (s)."""
    import _Halvex

    times = {1: [], threads: []}
    repeat = max(case.repeat, min(SPEEDUP_MOST, int(SPEEDUP_SECONDS / max(t_ours, 1e-9) / 2)))
    t0 = time.perf_counter()
    try:
        for k in range(1 if SMOKE else repeat):
            if k and time.perf_counter() - t0 >= REPEAT_SECONDS:
                break
            for t in (1, threads) if k % 2 == 0 else (threads, 1):
                _Halvex.cvar.number_of_threads = t
                times[t].append(_timed(case.ours, case.setup))
    finally:
        _Halvex.cvar.number_of_threads = threads
    return paired_ratio(times[1], times[threads])


def _run(cases, threads, report):
    import _Halvex

    _Halvex.cvar.number_of_threads = threads
    label = f"{threads} thread{'s' if threads > 1 else ''}"
    results = {}
    for case in cases():
        if ONLY and not re.search(ONLY, case.name):
            continue
        t_ours, t_ref, ratio = measure(case)
        target = case.target_one if threads == 1 else case.target_all
        verdict = "" if target is None else ("ok" if ratio <= target else "MISSED")
        print(f"[{label:>10s}] {case.name:34s} ours {1e3 * t_ours:9.3f} ms  reference {1e3 * t_ref:9.3f} ms  "
              f"ratio {ratio:6.2f}  (target {'-' if target is None else '<= %g' % target}) {verdict}", flush=True)
        if case.note:
            print(f"[{label:>10s}] {case.name:34s} {case.note(ratio)}", flush=True)
        if case.items:
            print(f"[{label:>10s}] {case.name:34s} ours {case.items / t_ours:.3g} /s  reference "
                  f"{case.items / t_ref:.3g} /s", flush=True)
        gain = speedup(case, threads, t_ours) if threads > 1 and case.speedup is not None else None
        results[case.name] = dict(ours=t_ours, ratio=ratio, target=target, speedup=case.speedup, gain=gain)
    with open(report, "w") as f:
        json.dump(results, f)


def usable_cpus():
    """"All threads": the CPUs this process may run on (a container or
    taskset narrows them), never more than the library allows."""
    import _Halvex

    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity call on this system
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, _Halvex.cvar.max_number_of_threads))


# The measures of a missed target taken besides the first (see the top).
AGAIN = 2


def _measured(script, threads, report, only=None):
    """The results of `script`'s cases (only those named in `only`) at
    `threads` threads, from a fresh interpreter; None when it failed."""
    env = dict(os.environ, HALVEX_NO_UPDATE_CHECK="1", HALVEX_NOSPLASH="1")
    for v in BLAS_VARIABLES:
        env[v] = str(threads)
    if only:
        env["HALVEX_BENCH_ONLY"] = "^(?:" + "|".join(re.escape(name) for name in only) + ")$"
    if subprocess.run([sys.executable, script, "--threads", str(threads), report], env=env).returncode != 0:
        return None
    with open(report) as f:
        return json.load(f)


def _misses(result, all_threads):
    """(which, text) of each target a case's result misses: its "ratio",
    and at all threads its speed-up ("gain")."""
    out = []
    if result["target"] is not None and result["ratio"] > result["target"]:
        out.append(("ratio", f"ratio {result['ratio']:.2f} > {result['target']:g}"))
    gain = result.get("gain")
    if gain is not None and result["speedup"] is not None and gain < result["speedup"]:
        out.append(("gain", f"{all_threads} threads only {gain:.2f}x faster than 1 (< {result['speedup']:g})"))
    return out


def _measure_again(script, threads, results, all_threads, folder):
    """Measures each case of `results` (one run at `threads`) that misses a
    target AGAIN more times, and sets its ratio and speed-up to the medians
    of its measures; the failures of those runs."""
    again = [name for name, r in results.items() if _misses(r, all_threads)]
    measures = {name: [dict(results[name])] for name in again}
    label = f"{threads} thread{'s' if threads > 1 else ''}"
    for k in range(AGAIN if again else 0):
        print(f"== measured again ({k + 1} of {AGAIN}) at {label}: " + ", ".join(again), flush=True)
        more = _measured(script, threads, os.path.join(folder, f"{threads}-{k}.json"), again)
        if more is None:
            return [f"{os.path.basename(script)} failed at {threads} threads, measuring again"]
        for name in again:
            if name in more:
                measures[name].append(more[name])
    for name, taken in measures.items():
        r = results[name]
        for key in ("ratio", "gain"):
            values = [m[key] for m in taken if m.get(key) is not None]
            if values:
                r[key] = statistics.median(values)
        gains = ", speed-ups " + ", ".join(f"{m['gain']:.2f}x" for m in taken) if r.get("gain") else ""
        print(f"[{'again':>10s}] {name:34s} at {label}: ratios " + ", ".join(f"{m['ratio']:.2f}" for m in taken)
              + gains + ": the medians judged", flush=True)
    return []


def main(cases):
    """Runs the calling script at one thread and at all; 0 when every target is met."""
    if len(sys.argv) == 4 and sys.argv[1] == "--threads":
        _run(cases, int(sys.argv[2]), sys.argv[3])
        return 0
    all_threads = usable_cpus()
    script = os.path.abspath(sys.argv[0])
    runs, missed, failed = {}, [], []
    with tempfile.TemporaryDirectory() as d:
        for threads in [1] if SMOKE else sorted({1, all_threads}):
            results = _measured(script, threads, os.path.join(d, f"{threads}.json"))
            if results is None:
                failed.append(f"{os.path.basename(script)} failed at {threads} threads")
                continue
            runs[threads] = results
        if not SMOKE:
            for threads, results in runs.items():
                failed += _measure_again(script, threads, results, all_threads, d)
    for threads, results in runs.items():
        for name, r in results.items():
            if threads == all_threads and all_threads > 1 and r["speedup"] is not None and r.get("gain"):
                gain = r["gain"]
                print(f"[speed-up  ] {name:34s} {all_threads} threads against 1: {gain:.2f}x, time all/one "
                      f"{1.0 / gain:.2f} (target >= {r['speedup']:g}x) {'ok' if gain >= r['speedup'] else 'MISSED'}")
            for key, text in _misses(r, all_threads):
                missed.append(f"{name}: {text}" if key == "gain" else f"{name} at {threads} threads: {text}")
    for m in missed:
        print(f"MISSED: {m}")
    for f in failed:
        print(f"FAILED: {f}")
    if SMOKE:  # no target is judged on a smoke run
        return 1 if failed else 0
    return 1 if missed or failed else 0


# ------------------------------------------------------------------ the test bunch


def bunch_matrix(scales):
    """N rows of five normal coordinates times scales, Pc about 100 MeV/c, then
    mass, charge and N: the same numbers in every run."""
    import numpy as np

    rng = np.random.default_rng(5)
    M = np.empty((N, 9))
    M[:, :5] = rng.normal(size=(N, 5)) * scales
    M[:, 5] = 100.0 * (1 + 0.01 * rng.normal(size=N))
    M[:, 6], M[:, 7], M[:, 8] = MASS, 1.0, 1.0
    return M


def radii(x, y):
    """The 90, 99 and 99.9 % radii and the largest of the points (x, y), by
    partition at the positions get_info reads."""
    import numpy as np

    r2 = x * x
    r2 += y * y
    L = len(r2)
    k = [int(p * (L - 1)) for p in (0.9, 0.99, 0.999)] + [L - 1]
    return np.sqrt(np.partition(r2, k)[k])


def twiss_of(C, bg):
    """Emittances, betas and alphas of the three planes of the 6 x 6 covariance
    C of (u, u') pairs, emittances times bg, and the 4-D and 6-D ones."""
    import numpy as np

    out = []
    for a in (0, 2, 4):
        e = np.sqrt(C[a, a] * C[a + 1, a + 1] - C[a, a + 1] ** 2)
        out += [e * bg, C[a, a] / e, -C[a, a + 1] / e]
    out += [abs(np.linalg.det(C[:4, :4])) ** 0.25 * bg, abs(np.linalg.det(C)) ** (1 / 6) * bg]
    return out


def centred_covariance(X):
    """Mean and unbiased covariance of the rows of X (n, 6) without a stacked copy."""
    mean = X.mean(axis=0)
    D = X - mean
    C = D.T @ D
    C /= len(X) - 1
    return mean, C


def bunch_cases(b, nb, M6, force, info_same, kick_one=1.0):
    """The operations both bunches share, on the library's bunch b and the NumPy
    one nb (restore(), drift, kick, apply_force, state(), phase_space(),
    set_phase_space, info()), from the (N, 6) phase space M6, with the force
    rows `force` on every particle; info_same(ours, theirs) compares get_info
    with nb.info(). kick_one: the kick's target at one thread."""
    import numpy as np

    def restore_b():
        b.set_phase_space(M6)

    def moved(step, theirs, one=1.0):
        return Case(step, lambda: getattr(b, step)(*theirs), lambda: getattr(nb, step)(*theirs), one, 0.5,
                    same=lambda _a, _b: np.allclose(b.get_phase_space(), nb.state(), rtol=1e-12, atol=1e-12),
                    setup=restore_b, setup_reference=nb.restore)

    out = np.empty_like(M6)
    return [
        moved("drift", (0.1,)),
        moved("kick", (force, 0.01), kick_one),
        moved("apply_force", (force, 10.0)),
        # At one thread the exchange is bound by memory: a particle is a record
        # of 128 bytes over two cache lines, both of which the six coordinates
        # and the id touch, where NumPy copies rows of 48. Setting reads and
        # rewrites both lines (about 3.2 times NumPy's bytes), getting reads
        # them (about 1.8 times): measured 2.6 to 3.5 and 1.9 to 2.5.
        Case("set_phase_space", lambda: b.set_phase_space(M6), lambda: np.copyto(out, M6), 3.5, 1.0,
             same=lambda _a, _b: equal(b.get_phase_space(), out)),
        Case("get_phase_space", lambda: b.get_phase_space(), lambda: M6.copy(), 2.6, 1.0, same=equal,
             setup=restore_b),
        Case("get_info", lambda: b.get_info(), nb.info, 1.0, 1.0, same=info_same, setup=restore_b,
             speedup=3.0),
    ]


# ------------------------------------------------------------------ peers


def impactx_simulation(threads):
    """An ImpactX simulation of particles without space charge or diagnostics
    on `threads` OpenMP threads, its grids made; the caller sets the reference
    particle and the lattice. ImportError when ImpactX is not installed."""
    from impactx import ImpactX

    sim = ImpactX()
    sim.omp_threads = str(threads)
    sim.particle_shape = 2
    sim.space_charge = False
    sim.slice_step_diagnostics = False
    sim.diagnostics = False
    sim.verbose = 0
    sim.tiny_profiler = False
    sim.init_grids()
    return sim
