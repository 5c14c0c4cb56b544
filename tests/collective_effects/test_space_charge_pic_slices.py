"""Velocity slices of the particle-in-cell engines: a count no double can
count exactly is refused, a huge one costs only the slices that hold
particles, and Ctrl-C stops a long slicing."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import halvex as hx

ENGINES = ["SpaceCharge_PIC_FreeSpace", "SpaceCharge_PIC_LongCylinder", "SpaceCharge_PIC_HorizontalPlates",
           "SpaceCharge_PIC_LongCylinder_T", "SpaceCharge_PIC_HorizontalPlates_T"]


@pytest.mark.parametrize("name", ENGINES)
@pytest.mark.parametrize("n, shown", [(2**53 + 1, "9.0072e+15"), (2**64 - 1, "1.84467e+19")])
def test_more_slices_than_a_double_counts_are_refused_by_name(name, n, shown):
    e = getattr(hx, name)(8, 8, 8)
    e.set_velocity_slices(5)
    with pytest.raises(ValueError) as error:
        e.set_velocity_slices(n)
    assert str(error.value) == "%s: the velocity slice count (%s) must be at most 2^53 (9007199254740992)" % (name, shown)
    assert e.get_velocity_slices() == 5
    e.set_velocity_slices(2**53)
    assert e.get_velocity_slices() == 2**53


# The child's bunch: n electrons of about 10 MeV/c, each with its own vz,
# and an engine of 10^9 slices.
SLICED = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import halvex as hx
    # Ctrl-C raises here however the tests were started: a shell starts a job
    # in the background with SIGINT ignored, and Python then leaves it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    n = int(sys.argv[1])
    rng = np.random.default_rng(1)
    M = np.zeros((n, 9))
    M[:, [0, 2, 4]] = rng.normal(0.0, 1.0, (n, 3))  # mm
    M[:, 5] = 10.0 + rng.normal(0.0, 1.0, n)  # MeV/c
    M[:, 6], M[:, 7], M[:, 8] = 0.51099895, -1.0, 1e3
    bunch = hx.Bunch6dT(M)
    e = hx.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    e.set_velocity_slices(10**9)
    print("ready", flush=True)
    try:
        F = e.compute_force(bunch)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    assert F.shape == (n, 3) and np.all(np.isfinite(F)) and np.abs(F).max() > 0.0
    print("finished", flush=True)
""")


@pytest.fixture
def sliced():
    """Starts the child on n particles; kills it if the test leaves it running."""
    children = []

    def start(n):
        env = dict(os.environ, HALVEX_NUMBER_OF_THREADS="2")
        child = subprocess.Popen([sys.executable, "-c", SLICED, str(n)], stdout=subprocess.PIPE, text=True, env=env)
        children.append(child)
        assert child.stdout.readline().strip() == "ready"
        return child
    yield start
    for child in children:
        if child.poll() is None:
            child.kill()
        child.wait()


# 10^9 slices of 200 particles: at most 200 hold one, and only those cost a
# solve (about 0.5 s; some 1000 s when every slice was visited).
def test_a_billion_slices_cost_only_the_slices_that_hold_particles(sliced):
    child = sliced(200)
    out, _ = child.communicate(timeout=60)
    assert out.strip() == "finished" and child.returncode == 0


# 50000 particles in their own slices: minutes of solves, stopped by Ctrl-C
# within a slice or two.
def test_ctrl_c_stops_a_long_slicing(sliced):
    child = sliced(50000)
    time.sleep(1.0)  # well inside the slicing
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, _ = child.communicate(timeout=60)
    assert out.strip() == "interrupted" and child.returncode == 0
    assert time.monotonic() - sent < 20.0
