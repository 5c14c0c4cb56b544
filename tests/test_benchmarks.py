"""Every benchmark still runs, with its results checked against its reference:
one pass of each case on a few particles, no timing judged (the ratios are
measured by `make bench`)."""

import glob
import os
import subprocess
import sys

import pytest

import _Halvex

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
SCRIPTS = sorted(glob.glob(os.path.join(BENCH, "bench_*.py")))


@pytest.mark.parametrize("script", SCRIPTS, ids=[os.path.basename(s) for s in SCRIPTS])
def test_benchmark_runs(script):
    module_dir = os.path.dirname(os.path.abspath(_Halvex.__file__))
    env = dict(os.environ, HALVEX_BENCH_SMOKE="1",
               PYTHONPATH=os.pathsep.join([module_dir, os.path.dirname(BENCH), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, script], cwd=BENCH, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
