import itertools
import os
import signal
import subprocess
import sys
import time

import pytest

from cpu_time import cpu_seconds

os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVEX_NOSPLASH", "1")
os.environ["HALVEX_TEST_PROBES"] = "1"


@pytest.fixture
def run_import():
    """Import the module in a fresh interpreter with the given environment changes."""
    import _Halvex

    module_dir = os.path.dirname(os.path.abspath(_Halvex.__file__))

    def run(env_changes, code="import _Halvex", timeout=60):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HALVEX_")}
        env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
        for key, value in env_changes.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=timeout)

    return run


@pytest.fixture
def threads_restored():
    """The library's thread count as it was, whatever the test sets."""
    import _Halvex

    saved = _Halvex.cvar.number_of_threads
    yield
    _Halvex.cvar.number_of_threads = saved


_serial = itertools.count()


@pytest.fixture
def diagnostics(capfd):
    """Reads what the library writes on standard error during a test.

    Standard error drops a line equal to the one before it, so each read first
    writes a line of its own that no test expects, then discards it.
    """
    import halvex as hx

    def read(action):
        hx.Bunch6d_info().get_bunch_info("%%reset%d" % next(_serial))
        capfd.readouterr()
        result = action()
        return result, capfd.readouterr().err

    return read


# A build that runs slower (a sanitizer's, a debug one) scales the bounds.
_TIME_SCALE = float(os.environ.get("HALVEX_TIME_SCALE", "1"))
CTRL_C_LATENCY = 0.5 * _TIME_SCALE  # s of work from the signal to the KeyboardInterrupt
CTRL_C_ELEMENT_LATENCY = 0.25 * _TIME_SCALE  # the same inside one element's pass, on one thread


@pytest.fixture
def ctrl_c():
    """Sends SIGINT to this process after a delay, from another process: the
    library holds the interpreter lock while it works, so no thread of this
    one could run. Returns a function that waits for the sender and gives the
    CPU seconds (cpu_time.cpu_seconds) that this process had run when it was
    sent: a loaded machine stretches the wall-clock time to the answer, not the
    work done before it."""
    armed = True

    def handler(signum, frame):
        if armed:  # one arriving after the test is over must not stop the session
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    senders = []

    def send(delay=0.3):
        code = ("import os, signal, sys, time; sys.path.insert(0, %r); from cpu_time import cpu_seconds; "
                "time.sleep(%r); print(cpu_seconds(%d), flush=True); os.kill(%d, signal.SIGINT)"
                % (os.path.dirname(os.path.abspath(__file__)), delay, os.getpid(), os.getpid()))
        p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        senders.append(p)
        return lambda: float(p.communicate(timeout=60)[0])

    yield send
    armed = False
    for p in senders:
        p.communicate(timeout=60)
    time.sleep(0.05)  # a signal still on its way meets the disarmed handler
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def ctrl_c_stops(ctrl_c):
    """Runs `run` until Ctrl-C stops it, which must end it in a KeyboardInterrupt
    within `latency` of work of each of the library's threads after the signal."""
    import _Halvex

    def stops(run, delay=0.3, latency=CTRL_C_LATENCY):
        sent = ctrl_c(delay)
        with pytest.raises(KeyboardInterrupt):
            run()
        assert cpu_seconds() - sent() < latency * _Halvex.cvar.number_of_threads

    return stops


@pytest.fixture
def pic_engine():
    """A small free-space PIC engine as the global space-charge engine, for the test only."""
    import halvex as H

    saved = H.cvar.SC_engine
    H.cvar.SC_engine = H.SpaceCharge_PIC_FreeSpace(16, 16, 16)
    yield
    H.cvar.SC_engine = saved
