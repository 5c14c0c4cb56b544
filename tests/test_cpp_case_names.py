"""Each parameterized C++ case is named by what it holds, the same in every
build, so that `ctest -R` and `--gtest_filter` can run a failing case again."""
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def built_binaries():
    return [p for p in (ROOT / "build" / d / "halvex_cpp_tests" for d in ("py", "dev")) if p.is_file()]


@pytest.mark.skipif(not built_binaries(), reason="the C++ tests are not built (make test builds them)")
def test_every_parameterized_case_is_named_by_what_it_holds():
    listing = subprocess.run([str(built_binaries()[0]), "--gtest_list_tests"], capture_output=True, text=True,
                             timeout=60, check=True, env=dict(os.environ, GTEST_COLOR="no")).stdout
    cases = [line.split()[0] for line in listing.splitlines() if line.startswith("  ") and "# GetParam()" in line]
    assert cases, listing[:400]
    # a case named by its index is shown by ctest as a dump of its bytes
    by_index = [c for c in cases if re.fullmatch(r".*/\d+", c)]
    assert by_index == []
