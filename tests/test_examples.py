"""Every example runs on a few particles and writes its figure, and the
README's quick start runs exactly as the README prints it."""

import glob
import os
import re
import runpy
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _Halvex

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))

pytest.importorskip("matplotlib", reason="the examples and the README draw their figures with matplotlib")


def run_example(script, folder, temporary=None):
    """Runs script in folder; `temporary`, when given, is where its temporary
    files go (TMPDIR)."""
    module_dir = os.path.dirname(os.path.abspath(_Halvex.__file__))
    env = dict(os.environ, HALVEX_EXAMPLE_SMOKE="1", MPLBACKEND="Agg",
               PYTHONPATH=os.pathsep.join([module_dir, ROOT, os.environ.get("PYTHONPATH", "")]))
    if temporary is not None:
        env["TMPDIR"] = str(temporary)
    done = subprocess.run([sys.executable, script], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


@pytest.mark.parametrize("script", SCRIPTS, ids=[os.path.basename(s) for s in SCRIPTS])
def test_example_runs_and_writes_its_figure_and_nothing_else(script, tmp_path):
    """Its figure is all that an example leaves, where it runs and among the
    temporary files."""
    (tmp_path / "run").mkdir()
    (tmp_path / "tmp").mkdir()
    run_example(script, tmp_path / "run", tmp_path / "tmp")
    figure = tmp_path / "run" / (os.path.splitext(os.path.basename(script))[0] + ".png")
    assert figure.stat().st_size > 10000
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (os.listdir(tmp_path / "run"), os.listdir(tmp_path / "tmp")) == ([figure.name], [])


def quick_start():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("## Quick start", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_quick_start_runs_as_printed(tmp_path, monkeypatch):
    code = quick_start()
    assert len(code.splitlines()) <= 20
    shutil.copytree(os.path.join(ROOT, "examples"), tmp_path / "examples")  # the table file it reads
    (tmp_path / "quick_start.py").write_text(code)
    monkeypatch.chdir(tmp_path)
    names = runpy.run_path(str(tmp_path / "quick_start.py"), run_name="__main__")
    assert (tmp_path / "fodo_sizes.png").stat().st_size > 10000

    # the line read from the table file is the line built in Python: the same
    # sizes wherever both record a row (the element ends)
    line, same, bunch = names["line"], names["same"], names["bunch"]
    line.track(bunch)
    S, sx, sy = line.get_transport_table("%S %sigma_x %sigma_y").T
    Sf, sxf, syf = same.get_transport_table("%S %sigma_x %sigma_y").T
    assert same.size() == line.size() and Sf[-1] == pytest.approx(12.0)
    for s, x, y in zip(Sf, sxf, syf):
        k = np.flatnonzero(np.isclose(S, s, atol=1e-12))[-1]
        assert (x, y) == (pytest.approx(sx[k], rel=1e-12), pytest.approx(sy[k], rel=1e-12))


def test_drift_example_ends_where_its_text_says(tmp_path):
    """The bunch is saved where the docstring's drift ends, which is the
    last S of its table and of the closed form it is checked against."""
    script = os.path.join(ROOT, "examples", "drift_bunch.py")
    with open(script, encoding="utf-8") as f:
        length = float(re.search(r"drifted\s+over (\S+) m", f.read()).group(1))
    out = run_example(script, tmp_path)
    table = [float(line.split()[0]) for line in out.splitlines() if re.match(r"\s*\d+\.\d+\s", line)]
    saved = float(re.search(r"at S = (\S+) m", out).group(1))
    assert table[0] == 0.0 and table[-1] == saved == length
