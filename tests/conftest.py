import itertools
import os
import subprocess
import sys

import pytest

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
