"""The Quorvel table-file reader."""
import cmath
import gzip
import math
import re

import numpy as np
import pytest
from scipy import special

import halvex as hx

MP = 938.272088  # MeV/c^2, proton

TABLE = (
    '@ NAME %08s "LINE"\n'
    "@ CHARGE %le -1\n"
    "* NAME KEYWORD L K1L ANGLE E1 E2 HKICK VKICK TILT HGAP FINT\n"
    "$ %s %s %le %le %le %le %le %le %le %le %le %le\n"
    '"QF" QUADRUPOLE 0.5 0.6 0 0 0 0 0 0.01 0 0\n'
    "B1 SBEND 2.0 0.1 0.2 0.01 0.02 0 0 0 0.03 0.5\r\n"
    "B2 RBEND 2.0 0 0.2 0.01 0.02 0 0 0 0 0\n"
    "M1 MONITOR 0.1 0 0 0 0 0 0 0 0 0\n"
    "   \n"
    "S0 SOLENOID 0 0 0 0 0 0 0 0 0 0\n"
    "D1 drift 1.5\n"
    "@ PC %le 0.1\n"
)


def test_table_builds_the_elements_scaled_to_the_header(tmp_path, diagnostics):
    path = tmp_path / "line.tfs"
    path.write_text(TABLE)
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    PQ = -100.0  # 1000 PC / CHARGE, from the last header line
    names = [line[i].get_name() for i in range(line.size())]
    assert names == ["QF", "B1", "B2", "M1", "S0", "D1"]
    assert [type(line[i]).__name__ for i in range(line.size())] == [
        "Quadrupole", "SBend", "SBend", "Bpm", "Drift", "Drift"]
    assert line[0].get_strength() == pytest.approx(0.6 * PQ, rel=1e-15)
    assert line.get_elements_offsets()[0, 3:] == pytest.approx(
        [math.cos(0.005), 0, 0, math.sin(0.005)], rel=1e-12)  # TILT is the roll
    b1 = line[1]
    assert (b1.get_length(), b1.get_angle(), b1.get_E1(), b1.get_E2(), b1.get_P_over_Q()) == \
        pytest.approx((2.0, 0.2, 0.01, 0.02, PQ))
    assert b1.get_K1L() == pytest.approx(0.1)
    b2 = line[2]  # a rectangular bend's row is in sector form already: read as written
    assert (b2.get_length(), b2.get_angle(), b2.get_E1(), b2.get_E2()) == (2.0, 0.2, 0.01, 0.02)
    assert line[3].get_length() == pytest.approx(0.1)
    assert line[5].get_length() == 1.5
    assert ("warning: '%s' line 10: SOLENOID 'S0': thin solenoids are not yet implemented, replacing the solenoid "
            "with a drift.\n" % path) in err
    assert ("warning: '%s' line 11: drift 'D1': element type not implemented - replacing it with a Drift.\n"
            % path) in err
    assert ("warning: '%s' line 11: fewer fields than columns, the missing columns keep their defaults\n"
            % path) in err


def test_missing_file_and_keyword_column(tmp_path, diagnostics):
    line, err = diagnostics(lambda: hx.Lattice(str(tmp_path / "none.tfs")))
    assert line.size() == 0 and err == "error: cannot open file '%s'.\n" % (tmp_path / "none.tfs")
    # Without the column that names each row's kind every row is a drift (a
    # ring's bends straight): said once, for the whole file.
    path = tmp_path / "plain.tfs"
    path.write_text("1 2\n* NAME L ANGLE\nA 2.5 0\nB 1.5 0.1\n")
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert [line[i].get_length() for i in range(3)] == [0.0, 2.5, 1.5]
    assert {type(line[i]).__name__ for i in range(3)} == {"Drift"}
    assert err == ("warning: '%s': the table has no KEYWORD column, so every row is built as a Drift of its L\n"
                   % path)


@pytest.mark.parametrize("make", [hx.Lattice, hx.TransferLine])
def test_directory_is_a_file_that_cannot_be_read(tmp_path, diagnostics, make):
    (tmp_path / "x.tfs").mkdir()
    for name in (str(tmp_path / "x.tfs"), str(tmp_path) + "/"):
        made, err = diagnostics(lambda: make(name))
        assert err == "error: cannot open file '%s'.\n" % name
        assert made.get_length() == 0.0


def test_each_row_of_an_unknown_type_is_named_in_a_warning_of_its_own(tmp_path, capfd):
    path = tmp_path / "w.tfs"
    path.write_text("* NAME KEYWORD L\nA DIPEDGE 0\nB DIPEDGE 0\nQ DRIFT 1.0\nC DIPEDGE 0\nD DIPEDGE 0\n")
    capfd.readouterr()
    for _ in range(2):
        assert hx.Lattice(str(path)).size() == 5
    edges = "".join("warning: '%s' line %d: DIPEDGE '%s': element type not implemented - replacing it with a Drift.\n"
                    % (path, n, name) for n, name in [(2, "A"), (3, "B"), (5, "C"), (6, "D")])
    assert capfd.readouterr().err == 2 * edges


@pytest.mark.parametrize("make, args", [(hx.Lattice, ()), (hx.TransferLine, ()), (hx.TransferLine, (1.0,))])
def test_file_name_with_a_nul_is_refused_as_open_refuses_it(tmp_path, make, args):
    (tmp_path / "a").write_text("* NAME KEYWORD L\nD DRIFT 1.0\n")  # what the name would be cut to
    with pytest.raises(ValueError, match="^embedded null character in method 'new_%s', argument 1 of type "
                       "'std::string const &'$" % make.__name__):
        make(str(tmp_path / "a\0.tfs"), *args)


def test_solenoid_row_gets_its_field_from_the_integrated_strength(tmp_path):
    path = tmp_path / "sol.tfs"
    path.write_text("@ CHARGE %le 1\n@ PC %le 0.299792458\n* NAME KEYWORD L KSI\nS1 SOLENOID 0.5 0.25\n")
    line = hx.Lattice(str(path))
    sol = line[0]
    assert type(sol).__name__ == "Solenoid" and sol.get_length() == 0.5
    assert sol.get_KS(299.792458) == pytest.approx(0.5, rel=1e-15)  # KSI / L
    assert [type(s).__name__ for s in line.get_solenoids()] == ["Solenoid"]
    # no aperture and a uniform 0.5 T: k = 0.25 1/m rotates by k L = 0.125 (Larmor)
    M = np.array([[1.0, 0, 0, 0, 0, 299.792458]])
    out = line.track(hx.Bunch6d(938.272088, 1.0, 1.0, M)).get_phase_space("%x %y")
    th = 0.125
    assert out[0] == pytest.approx([math.cos(th) ** 2, -math.sin(th) * math.cos(th)], rel=1e-12)


# Every row kind the reader builds, and two it does not know. Reference: a
# proton of 1 GeV/c, so P/Q = 1000 MeV/c.
COLUMNS = ["L", "K0L", "K1L", "K2L", "K3L", "K4L", "K5L", "K0SL", "K1SL", "K2SL", "K3SL", "K4SL", "K5SL",
           "KSI", "ANGLE", "E1", "E2", "HGAP", "FINT", "HKICK", "VKICK", "TILT", "VOLT", "LAG", "FREQ"]
ROWS = [
    ("D", "DRIFT", dict(L=0.5)), ("I", "INSTRUMENT", dict(L=0.1)), ("COL", "COLLIMATOR", dict(L=0.2)),
    ("MK", "MARKER", {}), ("BPM", "MONITOR", dict(L=0.1)), ("HM", "HMONITOR", {}), ("VM", "VMONITOR", {}),
    ("QF", "QUADRUPOLE", dict(L=0.3, K1L=0.6, TILT=0.01)),
    ("K", "KICKER", dict(HKICK=0.001, VKICK=-0.0005)), ("HK", "HKICKER", dict(L=0.1, HKICK=-0.0008)),
    ("VK", "VKICKER", dict(VKICK=0.0003)),
    ("SB", "SBEND", dict(L=1.0, ANGLE=0.05, E1=0.01, E2=0.02, HGAP=0.02, FINT=0.5, K1L=0.01)),
    ("RB", "RBEND", dict(L=1.0, ANGLE=0.04, E1=0.005, HGAP=0.01, FINT=0.4)),
    ("SX", "SEXTUPOLE", dict(L=0.2, K2L=1.5, K2SL=0.2)),
    ("OC", "OCTUPOLE", dict(L=0.1, K3L=20.0, K3SL=-5.0)),
    ("MP", "MULTIPOLE", dict(K0L=1e-4, K1L=0.05, K2L=0.4, K3L=3.0, K4L=-20.0, K5L=100.0,
                             K0SL=-2e-4, K1SL=0.02, K2SL=-0.3, K3SL=1.0, K4SL=10.0, K5SL=-50.0)),
    ("SOL", "SOLENOID", dict(L=0.4, KSI=0.1)),
    ("RF", "RFCAVITY", dict(L=0.1, VOLT=0.2, LAG=0.3, FREQ=1300.0)),
    ("W", "WIGGLER", dict(L=0.3)), ("d", "drift", dict(L=0.2)),
]
PQ_REF = 1000.0
E_REF = math.hypot(1000.0, MP)  # MeV


def _table(rows, newline, extra_header=""):
    head = ["@ CHARGE %le 1", "@ PC %le 1.0", "@ ENERGY %%le %r" % (E_REF / 1000.0), extra_header,
            "* NAME KEYWORD " + " ".join(COLUMNS), "$ %s %s" + " %le" * len(COLUMNS)]
    body = ["%s %s %s" % (name, key, " ".join(repr(v.get(c, 0.0)) for c in COLUMNS)) for name, key, v in rows]
    return newline.join([h for h in head if h] + body) + newline


def _multipole_list(v, orders):
    """The set_KnL list of a row: KnL - i KnSL, since set_KnL takes the
    conjugate of the field coefficients."""
    K = [0j] * (max(orders) + 1)
    for n in orders:
        K[n] = complex(v.get("K%dL" % n, 0.0), -v.get("K%dSL" % n, 0.0))
    return K


def _sinc(x):
    return math.sin(x) / x if x else 1.0


def _pillbox(v, beta):
    """The cavity of an RFCAVITY row of the reference particle's velocity, with
    the transit-time factor divided out of its amplitude."""
    f = 1e6 * v["FREQ"]
    T = _sinc(math.pi * v["L"] / (299792458.0 / f * beta))
    c = hx.Pillbox_Cavity(np.array([[1e6 * v["VOLT"] / 1.0 / T / v["L"]]]), f, v["L"], 1.0)
    c.set_phid(360.0 * v["LAG"] - 90.0)
    return c


def _thin_bend(X, v, mass):
    """The turn of a thin bend's path (K0L, K0SL, no LRAD) on the phase space
    X (x, xp, y, yp, t, Pc): a particle keeps what its own deflection differs
    from the turn by, and its path grows by the angle times its offset."""
    X = X.copy()
    x, y, Pc = X[:, 0], X[:, 2], X[:, 5]
    r = PQ_REF / Pc
    X[:, 1] += 1000.0 * v["K0L"] * (1 - r)
    X[:, 3] -= 1000.0 * v["K0SL"] * (1 - r)
    X[:, 4] += (v["K0L"] * x - v["K0SL"] * y) * np.hypot(mass, Pc) / Pc
    return X


def _by_hand(name, key, v):
    """The element that the row stands for, built through its own class."""
    L, PQ = v.get("L", 0.0), PQ_REF
    if key in ("DRIFT", "INSTRUMENT", "COLLIMATOR", "MARKER", "WIGGLER", "drift"):
        return hx.Drift(L)
    if key.endswith("MONITOR"):
        return hx.Bpm(L, 0, 0)
    if key == "QUADRUPOLE":
        return hx.Quadrupole(L, PQ, v["K1L"] / L)
    if key.endswith("KICKER"):
        c = hx.Corrector(L)
        c.set_kick(PQ, 1000.0 * v.get("HKICK", 0.0), -1000.0 * v.get("VKICK", 0.0))  # mrad, deflects by -vk in y
        return c
    if key.endswith("BEND"):  # a rectangular bend's row holds its sector form
        b = hx.SBend(L, v["ANGLE"], PQ, v.get("E1", 0.0), v.get("E2", 0.0))
        b.set_hgap(v["HGAP"])
        b.set_fint(v["FINT"])
        b.set_K1L(v.get("K1L", 0.0))
        return b
    if key in ("SEXTUPOLE", "OCTUPOLE", "MULTIPOLE"):  # a thin multipole's order 0 turns its path (_thin_bend)
        m = hx.Multipole(L)
        K = _multipole_list(v, {"SEXTUPOLE": [2], "OCTUPOLE": [3], "MULTIPOLE": range(6)}[key])
        K[0] = 0 if key == "MULTIPOLE" and L == 0 else K[0]
        m.set_KnL(PQ, np.array(K))
        return m
    if key == "SOLENOID":
        s = hx.Solenoid(L, 0, 0)
        s.set_KS(v["KSI"] / L, PQ)
        return s
    return _pillbox(v, PQ_REF / E_REF)


@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_every_row_kind_builds_its_element_and_tracks_as_built_by_hand(tmp_path, diagnostics, newline):
    path = tmp_path / "kinds.tfs"
    path.write_bytes(_table(ROWS, newline).encode())
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    n = len(ROWS) + 5  # the row's line: after the five header lines
    assert err == ("warning: '%s' line %d: WIGGLER 'W': element type not implemented - replacing it with a Drift.\n"
                   "warning: '%s' line %d: drift 'd': element type not implemented - replacing it with a Drift.\n"
                   % (path, n - 1, path, n))
    kinds = [type(line[i]).__name__ for i in range(line.size())]
    assert kinds == ["Drift"] * 4 + ["Bpm"] * 3 + ["Quadrupole"] + ["Corrector"] * 3 + ["SBend"] * 2 \
        + ["Multipole"] * 3 + ["Solenoid", "Pillbox_Cavity", "Drift", "Drift"]
    assert [line[i].get_name() for i in range(line.size())] == [name for name, _, _ in ROWS]
    found = {name: line[name] for name, _, _ in ROWS}
    # the corrector's vk deflects towards -y, the table's VKICK towards +y
    assert [c.get_kick(PQ_REF) for c in (found["K"], found["HK"], found["VK"])] == \
        [pytest.approx(k, rel=1e-14, abs=1e-15) for k in ([1.0, 0.5], [-0.8, 0.0], [0.0, -0.3])]  # mrad
    np.testing.assert_allclose(found["K"].get_KnL(PQ_REF).ravel(), [-0.001 + 0.0005j], rtol=1e-14)
    for name, K in (("SX", [0, 0, 1.5 - 0.2j]), ("OC", [0, 0, 0, 20 + 5j]),
                    ("MP", _multipole_list(ROWS[15][2], range(6)))):
        np.testing.assert_allclose(found[name].get_KnL(PQ_REF).ravel(), K, rtol=1e-14)
    assert found["RF"].get_phid() == pytest.approx(360 * 0.3 - 90, rel=1e-14)
    assert [e.get_name() for e in line.get_multipoles()] == ["K", "HK", "VK", "SX", "OC", "MP"]
    assert [e.get_name() for e in line.get_rf_elements()] == ["RF"]

    # By hand up to the thin MULTIPOLE, whose order 0 turns the path there
    # (the slice of a bend), and from it on.
    at = [name for name, _, _ in ROWS].index("MP")
    before, after = hx.Lattice(), hx.Lattice()
    for i, (name, key, v) in enumerate(ROWS):
        (before if i < at else after).append(_by_hand(name, key, v), 0, 0, 0, v.get("TILT", 0.0), 0, 0)
    M = np.array([[x, xp, y, yp, 0.0, P] for x, xp, y, yp, P in
                  [(0, 0, 0, 0, 1000), (1.0, 0.5, -0.5, 0.2, 1000), (-0.8, -0.3, 1.2, -0.4, 1010),
                   (0.3, 0.1, 0.4, 0.3, 990)]])
    from_file = line.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc")
    turned = _thin_bend(before.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp %t %Pc"),
                        ROWS[at][2], MP)
    built = after.track(hx.Bunch6d(MP, 1.0, 1.0, turned)).get_phase_space("%x %xp %y %yp %t %Pc")
    assert np.all(np.isfinite(from_file)) and from_file.shape == (4, 6)
    np.testing.assert_allclose(from_file, built, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("charge, mass, volts", [(-1, 0.51099895, 0.5), (1, MP, 0.001)])  # e, MeV/c^2, MV
def test_rf_cavities_of_a_table_share_one_mesh_and_gain_their_voltage(tmp_path, charge, mass, volts):
    import _halvex_probes
    rows = [("C%d" % i, "RFCAVITY", dict(L=0.1, FREQ=1300.0, VOLT=volts * (1 + i),
                                         LAG=0.25 if i % 2 == 0 else 0.05 * i)) for i in range(20)]
    path = tmp_path / "cavities.tfs"
    # 1 GeV/c, of little velocity change for the voltages: the transit time stays the header's
    text = _table(rows, "\n").replace("CHARGE %le 1", "CHARGE %%le %d" % charge)
    path.write_text(text.replace(repr(E_REF / 1000.0), repr(math.hypot(1000.0, mass) / 1000.0)))
    before = _halvex_probes.probe_pillbox_mesh_count()
    line = hx.Lattice(str(path))
    assert _halvex_probes.probe_pillbox_mesh_count() - before <= 1  # the voltage only scales the field
    cavities = line.get_rf_elements()
    assert len(cavities) == 20
    E0 = math.hypot(1000.0, mass)
    # The cubic mesh reads the axis as the B-spline of the nodes around it, J0
    # one node step away (kr h = 2.40483 / 101 for the TM010 radius): 1e-4 low.
    a = 2.40483 / 101
    on_axis = (16 + 16 * special.j0(a) + 4 * special.j0(a * math.sqrt(2))) / 36
    for (_, _, v), cavity in zip(rows, cavities):
        assert cavity.get_phid() == pytest.approx(360.0 * v["LAG"] - 90.0, rel=1e-14, abs=1e-12)
        one = hx.Lattice()
        one.append_ref(cavity)  # tracking puts it on crest, then the phase applies
        out = one.track(hx.Bunch6d(mass, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, 1000.0]])))
        gain = math.hypot(out.get_phase_space("%Pc")[0, 0], mass) - E0  # MeV
        assert gain == pytest.approx(on_axis * v["VOLT"] * math.sin(2 * math.pi * v["LAG"]), abs=1e-4 * v["VOLT"])


@pytest.mark.parametrize("charge", [1, -1])
def test_rf_cavity_without_frequency_runs_at_the_harmonic_of_the_revolution(tmp_path, diagnostics, charge):
    # A proton ring of 100 m at 1 GeV/c: f = HARMON beta c / LENGTH; the
    # amplitude divides the transit-time factor and the charge out of VOLT.
    E, C, h, L, volts, lag = math.hypot(1000.0, MP), 100.0, 400.0, 0.2, 1.5, 0.1  # MeV, m, -, m, MV, turns
    path = tmp_path / "ring.tfs"
    path.write_bytes(("@ CHARGE %%le %d\r\n@ PC %%le 1.0\r\n@ ENERGY %%le %r\r\n@ LENGTH %%le %r\r\n"
                      "* NAME KEYWORD L VOLT LAG FREQ HARMON\r\n$ %%s %%s %%le %%le %%le %%le %%le\r\n"
                      "CAV RFCAVITY %r %r %r 0 %r\r\n" % (charge, E / 1000.0, C, L, volts, lag, h)).encode())
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert err == ""
    cavity = line[0]
    beta = 1000.0 / E
    f = h * beta * 299792458.0 / C  # Hz
    x = math.pi * L * f / (299792458.0 * beta)  # half the phase advance across the cell
    assert type(cavity).__name__ == "Pillbox_Cavity" and cavity.get_length() == pytest.approx(L, rel=1e-15)
    assert cavity.get_frequency() == pytest.approx(f, rel=1e-14)
    np.testing.assert_allclose(cavity.get_coefficients(), [[1e6 * volts / charge / (math.sin(x) / x) / L]], rtol=1e-14)
    assert cavity.get_phid() == pytest.approx(360.0 * lag - 90.0, rel=1e-14)


@pytest.mark.parametrize("text", ["@ CHARGE %le 1\n@ PC %le 1.0\n",
                                  "@ PC %le 1.0\r\n* NAME KEYWORD L\r\n$ %s %s %le\r\n\r\n"])
def test_table_without_rows_gives_an_empty_line_and_no_message(tmp_path, diagnostics, text):
    path = tmp_path / "empty.tfs"
    path.write_bytes(text.encode())
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert line.size() == 0 and err == ""


GOOD = "@ CHARGE %le 1\n@ PC %le 1.0\n* NAME KEYWORD L K1L\n$ %s %s %le %le\nQF QUADRUPOLE 0.5 0.1\nD DRIFT 1.0 0\n"


# (the file's bytes, or a path to read, and why no row could be read)
@pytest.mark.parametrize("content, why", [
    (b"", "the file is empty"),
    ("/dev/null", "the file is empty"),
    (b" \n\t\r\n\n", "the file is empty"),
    (GOOD.replace("\n", "\r").encode(), "line 1 ends with a carriage return alone, where a line feed must end each "
                                          "line"),
    (GOOD.encode("utf-16"), "line 1 holds NUL bytes, as UTF-16 or UTF-32 text does, where a table file is ASCII or "
                           "UTF-8 text"),
    (GOOD.encode("utf-16-be"), "line 1 holds NUL bytes, as UTF-16 or UTF-32 text does, where a table file is ASCII "
                               "or UTF-8 text"),
    (GOOD.replace("\nD DRIFT", "\rD DRIFT").encode(), "line 5 ends with a carriage return alone, where a line feed "
                                                      "must end each line"),
    (GOOD.replace("* NAME", "# NAME").encode(), "no column-name line (one beginning with '*') names the columns"),
    # tables of selected columns that leave out one their rows are built of
    (b"@ PC %le 1.0\n* NAME KEYWORD L K1L\nQ QUADRUPOLE 0.5 0.1\nB SBEND 1.0 0\n",
     "the table has no ANGLE column, which line 4 (SBEND 'B') needs"),
    (b"@ PC %le 1.0\n* NAME KEYWORD L E1 E2\nR RBEND 1.5 0.01 -0.02\n",
     "the table has no ANGLE column, which line 3 (RBEND 'R') needs"),
    (b"@ PC %le 1.0\n* NAME KEYWORD K1L ANGLE\nM MARKER 0 0\nB SBEND 0 0.1\nQ QUADRUPOLE 0.1 0\n",
     "the table has no L column, which line 3 (MARKER 'M') needs"),
    (b"@ PC %le 1.0\n* NAME KEYWORD ANGLE\nB SBEND 0.1\nQ QUADRUPOLE 0\n",
     "the table has no L column, which line 3 (SBEND 'B') needs, nor a K1L column, which line 4 (QUADRUPOLE 'Q') "
     "needs"),
    # the missing column is named before any S is held to the rows' L
    (b"@ PC %le 1.0\n* NAME KEYWORD S\nM MARKER 0\nD DRIFT 0.5\nQ DRIFT 1.5\n",
     "the table has no L column, which line 3 (MARKER 'M') needs"),
], ids=["empty", "dev-null", "blank", "cr-only", "utf-16", "utf-16-be", "one-cr", "no-column-line", "no-ANGLE",
        "rectangular-no-ANGLE", "no-L", "no-L-nor-K1L", "no-L-with-S"])
def test_table_file_from_which_no_row_could_be_read_says_so_and_builds_nothing(tmp_path, diagnostics, content, why):
    path = content if isinstance(content, str) else tmp_path / "unread.tfs"
    if not isinstance(content, str):
        path.write_bytes(content)
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert err == "error: '%s': %s: no row could be read\n" % (path, why)
    assert line.size() == 0


@pytest.mark.parametrize("make", [hx.Lattice, hx.TransferLine])
def test_gzip_compressed_table_is_said_to_be_one(tmp_path, diagnostics, make):
    path = tmp_path / "line.tfs.gz"
    path.write_bytes(gzip.compress(GOOD.encode()))
    made, err = diagnostics(lambda: make(str(path)))
    assert err == ("error: '%s': the file is gzip-compressed, where a table file is text: decompress it first "
                   "(gunzip, or Python's gzip module): no row could be read\n" % path)
    assert made.get_length() == 0.0


def test_quoted_name_with_a_blank_is_one_field(tmp_path, diagnostics):
    path = tmp_path / "quoted.tfs"
    path.write_text('@ CHARGE %le 1\n@ PC %le 1.0\n* NAME KEYWORD L K1L\n"Q F" "QUADRUPOLE" 0.5 0.1\n'
                    '"D 1" DRIFT 1.0 0\n')
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert err == "" and [line[i].get_name() for i in range(line.size())] == ["Q F", "D 1"]
    assert line["Q F"].get_strength() == pytest.approx(0.1 * 1000.0, rel=1e-15) and line.get_length() == 1.5
    path.write_text('@ PC %le 0.1\n* NAME L BETX ALFX MUX BETY ALFY MUY\n"S 0" 1 4 0 0 3 0 0\n"Q F" 1 4 0 0.5 3 0 0.5\n')
    tl, err = diagnostics(lambda: hx.TransferLine(str(path)))
    assert err == "" and tl.get_length() == 1.0


def test_utf8_copy_with_a_byte_order_mark_reads_as_the_plain_file(tmp_path, diagnostics):
    path = tmp_path / "bom.tfs"
    path.write_bytes(GOOD.encode("utf-8-sig"))
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert err == "" and [line[i].get_name() for i in range(line.size())] == ["QF", "D"]
    assert line["QF"].get_strength() == pytest.approx(0.1 * 1000.0, rel=1e-15)  # K1L P/Q, from the first header line


# The design program's thin elements, from its manual: HKICK and VKICK add to
# px and py, and a multipole kicks dpx - i dpy = -sum (KnL + i KnSL) w^n / n!
# with w = x + i y in m; px, py are relative to the reference momentum. Its
# order 0 is a slice of a bend, whose reference path turns with it: on
# momentum and without LRAD it kicks no particle.
AT = (1.0, 0.5)  # mm
THIN_ROWS = [
    ("HKICKER", dict(HKICK=2e-5)),
    ("VKICKER", dict(VKICK=3e-5)),
    ("KICKER", dict(HKICK=-1e-5, VKICK=-2e-5)),
    ("MULTIPOLE", dict(K0SL=2e-5)),
    ("MULTIPOLE", dict(K1SL=0.02)),
    ("MULTIPOLE", dict(K2SL=30.0)),
    ("MULTIPOLE", dict(K1L=-0.015)),
    ("MULTIPOLE", dict(K0L=1e-5, K1L=0.01, K2L=-20.0, K3L=1e4, K0SL=-1e-5, K1SL=-0.01, K2SL=15.0, K3SL=-2e4)),
    ("SEXTUPOLE", dict(K2L=10.0, K2SL=-25.0)),
    ("OCTUPOLE", dict(K3SL=3e4)),
]


def _design_kick(key, v, at=AT):
    """(dpx, dpy) that the design program's thin element gives at `at` (mm)."""
    if key.endswith("KICKER"):
        return v.get("HKICK", 0.0), v.get("VKICK", 0.0)
    w = complex(*at) / 1000.0
    z = -sum(complex(v.get("K%dL" % n, 0.0), v.get("K%dSL" % n, 0.0)) * w ** n / math.factorial(n)
             for n in range(1 if key == "MULTIPOLE" else 0, 6))
    return z.real, -z.imag


@pytest.mark.parametrize("charge, mass", [(1, MP), (-1, 0.51099895)])  # e, MeV/c^2
@pytest.mark.parametrize("key, v", THIN_ROWS, ids=[" ".join([key] + list(v)) for key, v in THIN_ROWS])
def test_thin_row_kicks_as_the_design_program_does(tmp_path, key, v, charge, mass):
    path = tmp_path / "thin.tfs"
    path.write_text("@ CHARGE %%le %d\n@ PC %%le 2.0\n* NAME KEYWORD L %s\nE %s 0 %s\n"
                    % (charge, " ".join(v), key, " ".join(repr(x) for x in v.values())))
    P0 = 2000.0  # MeV/c, the header's reference particle: P/Q = 2000 / CHARGE
    out = hx.Lattice(str(path)).track(hx.Bunch6d(mass, 1.0, charge, np.array([[AT[0], 0, AT[1], 0, 0, P0]])))
    dpx, dpy = _design_kick(key, v)
    pz = math.sqrt(1.0 - dpx ** 2 - dpy ** 2)  # on momentum
    x, xp, y, yp = out.get_phase_space("%x %xp %y %yp")[0]
    assert (x, y) == AT
    # slopes of the design program's momenta; the kicks are small enough that
    # only the first order in them is compared
    assert (xp, yp) == (pytest.approx(1000.0 * dpx / pz, rel=1e-8, abs=1e-13),
                        pytest.approx(1000.0 * dpy / pz, rel=1e-8, abs=1e-13))


def _tilted_design_kick(key, v, tilt):
    """(dpx, dpy) at AT of the thin element rolled by `tilt` about the beam
    axis: its own kick at the position turned back, turned forward."""
    turn = cmath.exp(1j * tilt)
    at = complex(*AT) / turn
    d = complex(*_design_kick(key, v, (at.real, at.imag))) * turn
    return d.real, d.imag


def _kick_at_AT(path, text):
    path.write_text("@ CHARGE %le 1\n@ PC %le 2.0\n" + text)
    out = hx.Lattice(str(path)).track(hx.Bunch6d(MP, 1.0, 1.0, np.array([[AT[0], 0, AT[1], 0, 0, 2000.0]])))
    return out.get_phase_space("%x %y %xp %yp")[0]


TILTED_ROWS = [("KICKER", dict(HKICK=2e-5, VKICK=-1e-5)), ("MULTIPOLE", dict(K1L=0.01)),
               ("SEXTUPOLE", dict(K2L=10.0, K2SL=-25.0)),
               ("MULTIPOLE", dict(K0L=1e-5, K1SL=-0.01, K2L=-20.0, K3L=1e4, K3SL=-2e4))]


@pytest.mark.parametrize("tilt", [0.3, -1.1, math.pi / 4])
@pytest.mark.parametrize("key, v", TILTED_ROWS, ids=[" ".join([key] + list(v)) for key, v in TILTED_ROWS])
def test_tilt_rolls_a_thin_row_about_the_beam_axis(tmp_path, key, v, tilt):
    x, y, xp, yp = _kick_at_AT(tmp_path / "tilt.tfs", "* NAME KEYWORD L TILT %s\nE %s 0 %r %s\n"
                               % (" ".join(v), key, tilt, " ".join(repr(x) for x in v.values())))
    dpx, dpy = _tilted_design_kick(key, v, tilt)
    assert (x, y) == pytest.approx(AT, rel=1e-14)
    assert (xp, yp) == (pytest.approx(1000.0 * dpx, rel=1e-8, abs=1e-13),
                        pytest.approx(1000.0 * dpy, rel=1e-8, abs=1e-13))


# A quadrupole row of 1 um kicks as the thin one to within K1L L / 6 of the kick.
@pytest.mark.parametrize("K1L, K1SL, tilt", [(0.0, 0.02, 0.0), (0.01, -0.01, 0.0), (-0.015, 0.005, 0.0),
                                             (0.01, 0.0, math.pi / 4), (0.01, 0.02, 0.3), (-0.02, -0.01, -1.0)])
def test_short_quadrupole_row_with_skew_strength_and_tilt_kicks_as_the_thin_one(tmp_path, K1L, K1SL, tilt):
    v = dict(K1L=K1L, K1SL=K1SL)
    dpx, dpy = _tilted_design_kick("MULTIPOLE", v, tilt)
    row = "* NAME KEYWORD L K1L K1SL TILT\nQ %s %r %r %r %r\n"
    quad = _kick_at_AT(tmp_path / "quad.tfs", row % ("QUADRUPOLE", 1e-6, K1L, K1SL, tilt))
    thin = _kick_at_AT(tmp_path / "thin.tfs", row % ("MULTIPOLE", 0.0, K1L, K1SL, tilt))
    assert (thin[2], thin[3]) == (pytest.approx(1000.0 * dpx, rel=1e-8), pytest.approx(1000.0 * dpy, rel=1e-8))
    np.testing.assert_allclose(quad[2:], thin[2:], rtol=1e-6, atol=0)
    np.testing.assert_allclose(quad[:2], AT, rtol=0, atol=1e-7)  # mm: K1L L / 2 of the position


@pytest.mark.parametrize("K1L, K1SL, tilt", [(0.3, -0.4, 0.1), (-0.2, 0.2, 0.0), (0.0, 0.25, -0.7)])
def test_thick_skew_quadrupole_row_has_the_rolled_quadrupole_map(tmp_path, K1L, K1SL, tilt):
    L = 0.5  # m
    path = tmp_path / "skew.tfs"
    path.write_text("@ CHARGE %%le 1\n@ PC %%le 1.0\n* NAME KEYWORD L K1L K1SL TILT\nQ QUADRUPOLE %r %r %r %r\n"
                    % (L, K1L, K1SL, tilt))
    line = hx.Lattice(str(path))
    # the linear map in (x, xp, y, yp), mm and mrad, by central differences
    h = 1e-3
    M = np.zeros((8, 6))
    M[:, 5] = 1000.0
    for i in range(4):
        M[2 * i, i], M[2 * i + 1, i] = h, -h
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp")
    measured = ((out[0::2] - out[1::2]) / (2 * h)).T
    # a normal quadrupole of |K1L + i K1SL| / L rolled by TILT - arg(K1L + i K1SL) / 2
    k = math.sqrt(math.hypot(K1L, K1SL) / L)  # 1/m
    c, s, ch, sh = math.cos(k * L), math.sin(k * L), math.cosh(k * L), math.sinh(k * L)
    quad = np.zeros((4, 4))
    quad[:2, :2] = [[c, s / k], [-k * s, c]]
    quad[2:, 2:] = [[ch, sh / k], [k * sh, ch]]
    th = tilt - math.atan2(K1SL, K1L) / 2
    R = np.zeros((4, 4))
    R[np.ix_([0, 2], [0, 2])] = R[np.ix_([1, 3], [1, 3])] = [[math.cos(th), -math.sin(th)],
                                                             [math.sin(th), math.cos(th)]]
    np.testing.assert_allclose(measured, R @ quad @ R.T, rtol=0, atol=1e-7)


@pytest.mark.parametrize("key, v, left_out", [
    ("SBEND", dict(L=1.0, ANGLE=0.1, K0L=0.1, K1L=0.01, K1SL=0.01, K2L=0.5), "K2L and K1SL are"),
    ("QUADRUPOLE", dict(L=0.5, K1L=0.1, K1SL=0.1, K0L=1e-4), "K0L is"),
    ("SEXTUPOLE", dict(L=0.2, K2L=1.0, K1L=0.1, K3SL=2.0, K5L=float("nan")), "K1L, K5L and K3SL are"),
    ("DRIFT", dict(L=1.0, K1L=0.1), "K1L is"),
    ("HKICKER", dict(L=0.0, HKICK=1e-3, K0L=-1e-3), None),  # the kick repeated in K0L
    ("WIGGLER", dict(L=1.0, K1L=0.1), None),  # replaced with a drift, which is its warning
])
def test_strength_a_row_cannot_build_is_named_in_a_warning(tmp_path, diagnostics, key, v, left_out):
    path = tmp_path / "left.tfs"
    path.write_text("@ PC %%le 1.0\n* NAME KEYWORD %s\nD DRIFT%s\nE %s %s\n"
                    % (" ".join(v), " 0" * len(v), key, " ".join(repr(x) for x in v.values())))
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert line.size() == 2
    if key == "WIGGLER":
        assert err == ("warning: '%s' line 4: WIGGLER 'E': element type not implemented - replacing it with a "
                       "Drift.\n" % path)
    else:
        assert err == ("" if left_out is None else "warning: '%s' line 4: %s 'E': %s left out: the element built for "
                       "the row has no such strength\n" % (path, key, left_out))


@pytest.mark.parametrize("header, says", [
    ("", "P/Q is 0 and the magnets have no strength"),
    ("@ CHARGE %le -2\n", "the magnets are scaled to a momentum of 1 MeV/c (P/Q = -0.5 MeV/c)")])
def test_table_without_PC_warns_once_that_its_magnets_are_scaled_to_nothing(tmp_path, diagnostics, header, says):
    path = tmp_path / "nopc.tfs"
    path.write_text(header + "* NAME KEYWORD L K1L K2L HKICK\nQF QUADRUPOLE 0.5 0.1 0 0\nQD QUADRUPOLE 0.5 -0.1 0 0\n"
                    "S SEXTUPOLE 0.2 0 1.0 0\nK HKICKER 0 0 0 1e-3\n")
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert err == "warning: '%s': no PC header line, so %s\n" % (path, says)
    PQ = 0.0 if header == "" else -0.5
    assert [line["QF"].get_strength(), line["QD"].get_strength()] == [0.1 * PQ, -0.1 * PQ]  # kept: the Part's rule


def test_thick_sextupole_row_is_the_multipole_with_its_skew_strength_negated(tmp_path):
    path = tmp_path / "sext.tfs"
    K2L, K2SL = 10.0, -25.0  # 1/m^2
    text = "@ CHARGE %%le 1\n@ PC %%le 1.0\n* NAME KEYWORD L K2L K2SL\nS SEXTUPOLE %r %r %r\n"
    M = np.array([[1.0, 0.2, 0.5, -0.1, 0, 1000.0], [-2.0, 0.0, 1.5, 0.3, 0, 1010.0], [3.0, -0.5, -1.0, 0, 0, 990.0]])
    for L in (0.2, 0.002):
        path.write_text(text % (L, K2L, K2SL))
        hand = hx.Multipole(L)
        hand.set_KnL(1000.0, np.array([0, 0, K2L - 1j * K2SL]))
        by_hand = hx.Lattice()
        by_hand.append(hand)
        from_file, built = (lh.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp %t")
                            for lh in (hx.Lattice(str(path)), by_hand))
        np.testing.assert_allclose(from_file, built, rtol=1e-12, atol=1e-12)
    # the short one kicks as the design program's thin sextupole, to first order in L
    M1 = np.array([[AT[0], 0, AT[1], 0, 0, 1000.0]])
    xp, yp = hx.Lattice(str(path)).track(hx.Bunch6d(MP, 1.0, 1.0, M1)).get_phase_space("%xp %yp")[0]
    dpx, dpy = _design_kick("SEXTUPOLE", dict(K2L=K2L, K2SL=K2SL))
    assert (xp, yp) == (pytest.approx(1000.0 * dpx, rel=1e-3), pytest.approx(1000.0 * dpy, rel=1e-3))


RF_HEAD = "@ CHARGE %le 1\n@ PC %le 1.0\n@ ENERGY %le 1.3720\n"


RF_COLUMNS = "L VOLT LAG FREQ HARMON"


# Rows whose cavity loses every particle: a header that leaves the frequency
# not finite, a frequency that comes out 0 (an infinite radius and no field:
# the reader closes it), or a length so short that the amplitude overflows with
# the energy. A column that is not finite is refused (test_table_and_correction_refusals.py).
@pytest.mark.parametrize("header, columns, row, why", [
    ("", RF_COLUMNS, "0.1 1.5 0.1 0 400",
     "FREQ is 0 and the header has no LENGTH, so its frequency and amplitude are not finite"),
    ("@ LENGTH %le 100\n", "L VOLT LAG HARMON", "0.1 1.5 0.1 0",
     "FREQ is missing and HARMON is 0, so its frequency is 0"),
    ("@ LENGTH %le 100\n", RF_COLUMNS, "0.1 1.5 0.1 0 0", "FREQ is 0 and HARMON is 0, so its frequency is 0"),
    ("@ LENGTH %le 100\n", RF_COLUMNS, "0.1 1.5 0.1 1e-320 0", "FREQ is %g, so its frequency is 0" % 1e-320),
    ("@ LENGTH %le 100\n", RF_COLUMNS, "1e-300 1.5 0.1 1300 0",
     "L is 1e-300, so its amplitude (1.5e+306 V/m) is too large to track"),
])
def test_rf_cavity_row_that_loses_every_particle_is_named_in_a_warning(tmp_path, diagnostics, header, columns, row,
                                                                        why):
    path = tmp_path / "cavity.tfs"
    text = RF_HEAD + header + "* NAME KEYWORD %s\n$ %%s %%s%s\n" % (columns, " %le" * len(columns.split())) \
        + "D DRIFT 1.0%s\nCAV RFCAVITY %s\n" % (" 0" * (len(columns.split()) - 1), row)
    path.write_text(text)
    # a finite cavity of that shape leaves its field in the shared mesh cache
    hx.Pillbox_Cavity(np.array([[1e6]]), 1.3e9, 0.1, 1.0)
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    number = text.splitlines().index("CAV RFCAVITY " + row) + 1
    assert err == "warning: '%s' line %d: RFCAVITY 'CAV': %s; the cavity loses every particle\n" \
        % (path, number, why)
    assert [type(line[i]).__name__ for i in range(line.size())] == ["Drift", "Pillbox_Cavity"]
    # what the warning says
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, 1000.0], [1.0, 0, 0, 0, 0, 1000.0]])))
    assert out.size() == 0
    np.testing.assert_array_equal(line.get_lost_particles()[:, 6], [1000.0, 1000.0])  # mm, the cavity's entrance


@pytest.mark.parametrize("row", ["0 1.5 0.1 1300 0", "0 1.5 0.1 0 400", "-0 0 0.25 1300 0"])
def test_thin_rf_cavity_row_is_a_drift_of_length_zero_with_a_warning(tmp_path, diagnostics, row):
    # a thin-lens ring table's cavity: its amplitude VOLT / (T L) would be infinite
    path = tmp_path / "cavity.tfs"
    path.write_text(RF_HEAD + "* NAME KEYWORD %s\nD DRIFT 1.0 0 0 0 0\nCAV RFCAVITY %s\n" % (RF_COLUMNS, row))
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert err == ("warning: '%s' line 6: RFCAVITY 'CAV': thin RF cavities are not yet implemented, replacing the "
                   "cavity with a drift of length 0: it gives no energy\n" % path)
    assert [type(line[i]).__name__ for i in range(line.size())] == ["Drift", "Drift"]
    assert line["CAV"].get_length() == 0.0 and line.get_length() == 1.0 and line.get_rf_elements() == []
    M = np.array([[0, 0, 0, 0, 0, 1000.0], [1.0, 0.5, -0.5, 0.2, 0.1, 1010.0]])
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp %Pc")
    np.testing.assert_array_equal(out[:, 4], M[:, 5])  # no energy gained
    np.testing.assert_allclose(out[:, :4], M[:, :4] + [[0, 0, 0, 0], [0.5, 0, 0.2, 0]], rtol=1e-12, atol=1e-12)


# A 0.5 m cavity of 1 MV at 200 MHz and protons of 2 GeV/c: the amplitude
# divides VOLT by the transit-time factor sinc(pi L / (beta lambda)) of the
# header's particle, so that one on crest gains VOLT. Without the beta that
# ENERGY gives, the factor is taken as 1 and the gain is VOLT times the factor.
P_CAV, L_CAV, F_CAV, V_CAV = 2000.0, 0.5, 200e6, 1.0  # MeV/c, m, Hz, MV
E_CAV = math.hypot(P_CAV, MP)  # MeV
T_CAV = _sinc(math.pi * L_CAV * F_CAV / (299792458.0 * P_CAV / E_CAV))  # 0.791


@pytest.mark.parametrize("header, says, gain", [
    ("@ ENERGY %%le %r\n" % (E_CAV / 1000.0), None, V_CAV),
    ("", "no ENERGY header line", V_CAV * T_CAV),
    ("@ ENERGY %le 0\n", "ENERGY is 0", V_CAV * T_CAV)])
def test_rf_cavity_gains_volt_for_the_header_energy_and_warns_once_without_it(tmp_path, diagnostics, header, says,
                                                                               gain):
    path = tmp_path / "energy.tfs"
    # the unknown row between the cavities: a warning of each cavity's would show twice
    path.write_text("@ CHARGE %%le 1\n@ PC %%le %r\n%s* NAME KEYWORD L VOLT LAG FREQ\n"
                    "C1 RFCAVITY %r %r 0.25 %r\nW WIGGLER 1.0 0 0 0\nC2 RFCAVITY %r %r 0.25 %r\n"
                    % (P_CAV / 1000.0, header, *(L_CAV, V_CAV, F_CAV / 1e6) * 2))
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    wiggler = "warning: '%s' line %d: WIGGLER 'W': element type not implemented - replacing it with a Drift.\n" % (
        path, 6 if header else 5)
    assert err == wiggler if says is None else err == (
        "warning: '%s': %s, so the RF cavities take beta as infinite and their transit-time factor as 1\n"
        % (path, says) + wiggler)
    one = hx.Lattice()
    one.append_ref(line["C1"])  # on crest: tracking phases it, LAG 0.25 adds nothing
    out = one.track(hx.Bunch6d(MP, 1.0, 1.0, np.array([[0, 0, 0, 0, 0, P_CAV]])))
    # the closed form holds for a constant velocity; the cubic mesh reads the axis 1e-4 low
    assert math.hypot(out.get_phase_space("%Pc")[0, 0], MP) - E_CAV == pytest.approx(gain, abs=1.5e-4 * V_CAV)


def test_rf_cavity_of_a_table_without_PC_warns_of_the_beta_it_takes(tmp_path, diagnostics):
    path = tmp_path / "nopc.tfs"
    path.write_text("@ ENERGY %le 2.0\n* NAME KEYWORD L VOLT LAG FREQ\nC1 RFCAVITY 0.1 1.0 0.25 1300\n"
                    "C2 RFCAVITY 0.1 1.0 0.25 1300\nTHIN RFCAVITY 0 1.0 0.25 1300\n")
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert err.startswith("warning: '%s': no PC header line, so the RF cavities take beta = 1 MeV/c / ENERGY = "
                          "0.0005\nwarning: '%s' line 5: RFCAVITY 'THIN': thin" % (path, path))


@pytest.mark.parametrize("key, column, value", [
    ("KICKER", "HKICK", "1e400"), ("VKICKER", "VKICK", "nan"), ("MULTIPOLE", "K1L", "1e400"),
    ("MULTIPOLE", "K2SL", "nan"), ("SEXTUPOLE", "K2L", "-1e400"), ("QUADRUPOLE", "K1L", "1e400")])
def test_thin_row_without_a_finite_strength_is_refused_at_its_line(tmp_path, key, column, value):
    """It could only lose every particle where it stands."""
    path = tmp_path / "bad.tfs"
    path.write_text("@ CHARGE %%le 1\n@ PC %%le 1.0\n* NAME KEYWORD L %s\nD1 DRIFT 0.5 0\nBAD %s 0 %s\nD2 DRIFT 0.5 0\n"
                    % (column, key, value))
    with pytest.raises(ValueError, match=r"^'%s' line 5: %s 'BAD': the %s \(\S+ [^)]+\) must be finite$"
                       % (re.escape(str(path)), key, column)):
        hx.Lattice(str(path))
