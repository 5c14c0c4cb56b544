"""The Quorvel table-file reader."""
import math

import numpy as np
import pytest

import halvex as hx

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
    h = 0.1
    b2 = line[2]
    assert b2.get_length() == pytest.approx(2.0 / (math.sin(h) / h), rel=1e-15)
    assert (b2.get_E1(), b2.get_E2()) == pytest.approx((0.01 + h, 0.02 + h))
    assert line[3].get_length() == pytest.approx(0.1)
    assert line[5].get_length() == 1.5
    assert "warning: thin solenoids are not yet implemented, replacing the solenoid with a drift.\n" in err
    assert "warning: element type 'drift' is not implemented - replacing it with a Drift.\n" in err
    assert ("warning: '%s' line 11: fewer fields than columns, the missing columns keep their defaults\n"
            % path) in err


def test_missing_file_and_keyword_column(tmp_path, diagnostics):
    line, err = diagnostics(lambda: hx.Lattice(str(tmp_path / "none.tfs")))
    assert line.size() == 0 and err == "error: cannot open file '%s'.\n" % (tmp_path / "none.tfs")
    path = tmp_path / "plain.tfs"
    path.write_text("1 2\n* NAME L\nA 2.5\n")
    line, err = diagnostics(lambda: hx.Lattice(str(path)))
    assert [line[i].get_length() for i in range(2)] == [0.0, 2.5] and err == ""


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
