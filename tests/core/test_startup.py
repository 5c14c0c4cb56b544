import os
import re

import pytest

QUIET = {"HALVEX_NO_UPDATE_CHECK": "1"}


@pytest.mark.parametrize("env, shown", [
    ({}, True),
    ({"HALVEX_NOSPLASH": ""}, False),
    ({"HALVEX_NOSPLASH": "1"}, False),
    ({"HALVEX_NO_SPLASH": ""}, False),
    ({"HALVEX_NO_SPLASH": "yes"}, False),
])
def test_banner(run_import, env, shown):
    r = run_import({**QUIET, **env})
    assert r.returncode == 0, r.stderr
    if not shown:
        assert r.stdout == ""
        return
    lines = r.stdout.split("\n")
    assert lines[:3] == ["", "Halvex, version 2.5.2", ""]
    # Ends with the build line, then the newline that puts() adds.
    assert r.stdout.endswith("\n\n")
    assert re.fullmatch(r"Halvex was compiled with GSL-\d+\.\d+(\.\d+)? and fftw-3\.\S+", lines[-3])
    assert len(lines) == 22


def test_banner_comes_before_import_returns(run_import):
    r = run_import(QUIET, "import _Halvex; print('after import')")
    assert r.stdout.index("Halvex, version") < r.stdout.index("after import")


def test_module_attributes(run_import):
    r = run_import({**QUIET, "HALVEX_NOSPLASH": "1"},
                   "import _Halvex as h; print(h.HALVEX_VERSION, h.SHARED_PTR_DISOWN, "
                   "h.Aperture_NONE, h.Aperture_RECTANGULAR, h.Aperture_CIRCULAR)")
    assert r.stdout.split() == ["2.5.2", "0", "0", "1", "2"]


@pytest.mark.parametrize("value", ["abc", "", "-", " x3", "99999999999999999999"])
def test_junk_thread_count_is_ignored_with_one_warning(run_import, value):
    r = run_import({**QUIET, "HALVEX_NOSPLASH": "1", "HALVEX_NUMBER_OF_THREADS": value},
                   "import _Halvex; print('imported')")
    assert r.returncode == 0
    assert r.stdout == "imported\n"
    warnings = [l for l in r.stderr.splitlines() if l.startswith("warning: ")]
    assert len(warnings) == 1 and "HALVEX_NUMBER_OF_THREADS" in warnings[0]


def _threads(run_import, value, cpus=None):
    """(number_of_threads, max_number_of_threads) of a fresh import, run on
    the CPUs `cpus` (None: those of this process)."""
    pin = "import os; os.sched_setaffinity(0, %r); " % (sorted(cpus),) if cpus else ""
    r = run_import({**QUIET, "HALVEX_NOSPLASH": "1", "HALVEX_NUMBER_OF_THREADS": value},
                   pin + "import _Halvex as h; print(h.cvar.number_of_threads, h.cvar.max_number_of_threads)")
    assert r.returncode == 0, r.stderr
    return tuple(int(v) for v in r.stdout.split())


def test_thread_count_from_environment(run_import):
    usable, hw = _threads(run_import, None)
    assert 1 <= usable <= hw
    # Only a value strictly between 0 and the default count lowers it.
    for value in [str(usable), str(usable + 8), "0", "-2"]:
        assert _threads(run_import, value) == (usable, hw), value
    if usable >= 2:
        lower = usable - 1
        for value in [str(lower), " %d" % lower, "%dabc" % lower, "+%d" % lower]:
            assert _threads(run_import, value) == (lower, hw), value


@pytest.mark.parametrize("count", [1, 2])
def test_thread_count_starts_at_the_cpus_the_process_may_use(run_import, count):
    """A process pinned to some CPUs (taskset, a batch system's CPU set) runs
    that many threads; the most it may set stays the hardware's."""
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < count:
        pytest.skip("this process may run on fewer CPUs")
    usable, hw = _threads(run_import, None)
    pinned = mine[-count:]
    # a CPU quota of the control group may allow fewer still
    assert _threads(run_import, None, pinned) == (min(count, usable), hw)
    # the variable still lowers it, and never raises it
    assert _threads(run_import, "1", pinned) == (1, hw)
    assert _threads(run_import, str(hw), pinned) == (min(count, usable), hw)
