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
