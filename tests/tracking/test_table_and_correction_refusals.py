"""Orbit correction, table files and transfer lines refuse what can only give
garbage by the name the caller gave it: the argument of the call, the table's
column or header line. A refused correction leaves the correctors as they
were; what has a meaning (a negative excitation, a negative CHARGE) is kept."""
import math

import numpy as np
import pytest

import halvex as hx

NAN, INF = math.nan, math.inf
MP = 938.272  # MeV/c^2
P = 200.0  # MeV/c


def probe(x=0.0):
    return hx.Bunch6d(MP, 1.0, 1.0, np.array([[x, 0.0, 0.0, 0.0, 0.0, P]]))


def corrected_line():
    """Two correctors and two monitors on drifts, the correctors already set."""
    line = hx.Lattice()
    for e in [hx.Corrector(0.0), hx.Drift(1.0), hx.Bpm(0.0), hx.Corrector(0.0), hx.Drift(2.0), hx.Bpm(0.0)]:
        line.append(e)
    line.set_correctors_strengths(np.array([[0.2, -0.1], [0.05, 0.3]]))
    return line


R_GOOD = corrected_line().get_response_matrix(probe(), 0.001)


def with_nan(M, i, j):
    M = np.array(M, dtype=float)
    M[i, j] = NAN
    return M


@pytest.mark.parametrize("call, message", [
    (lambda l: l.get_response_matrix(probe(), 0.0), "Lattice: the excitation (0 T mm) must be finite and other than 0"),
    (lambda l: l.get_response_matrix(probe(), NAN), "Lattice: the excitation (nan T mm) must be finite and other than 0"),
    (lambda l: l.get_response_matrix(probe(), -INF), "Lattice: the excitation (-inf T mm) must be finite and other than 0"),
    (lambda l: l.orbit_correction(with_nan(R_GOOD, 1, 2), probe(0.5)), "Lattice: the R[1][2] (nan mm/(T mm)) must be finite"),
    (lambda l: l.orbit_correction(R_GOOD, with_nan(np.zeros((2, 2)), 0, 1), probe(0.5)),
     "Lattice: the target[0][1] (nan mm) must be finite"),
    (lambda l: l.orbit_correction(R_GOOD, probe(0.5), NAN), "Lattice: the cut (nan) must be a number"),
    (lambda l: l.orbit_correction(probe(0.5), NAN), "Lattice: the cut (nan) must be a number"),
    (lambda l: l.set_correctors_strengths(np.array([[0.0, 0.0], [INF, 0.0]])),
     "Lattice: the strengths[1][0] (inf T mm) must be finite"),
    (lambda l: l.vary_correctors_strengths(np.array([[0.0, 0.0], [0.0, NAN]])),
     "Lattice: the dstrengths[1][1] (nan T mm) must be finite"),
])
def test_refused_correction_names_the_argument_and_keeps_the_correctors(call, message):
    line = corrected_line()
    before = line.get_correctors_strengths()
    with pytest.raises(ValueError) as refusal:
        call(line)
    assert str(refusal.value) == message
    np.testing.assert_array_equal(line.get_correctors_strengths(), before)


def test_negative_excitation_measures_the_same_response():
    line = corrected_line()
    np.testing.assert_array_equal(line.get_response_matrix(probe(), -0.001), R_GOOD)
    assert np.isfinite(R_GOOD).all() and np.abs(R_GOOD).max() > 0


HEAD = "@ CHARGE %le 1\n@ PC %le 1.0\n"


def table(tmp_path, text):
    path = tmp_path / "line.tfs"
    path.write_text(text)
    return str(path)


# (the file's text, the line refused, what it says after the line)
@pytest.mark.parametrize("text, line, says", [
    ("@ PC %le 0\n* NAME KEYWORD L K1L\nQ QUADRUPOLE 0.5 0.1\n", 1, "the PC (0 GeV/c) must be finite and above 0"),
    ("@ CHARGE %le 1\n@ PC %le nan\n* NAME KEYWORD L\nD DRIFT 1\n", 2,
     "the PC (nan GeV/c) must be finite and above 0"),
    ("@ CHARGE %le -1\n@ PC %le -1\n* NAME KEYWORD L K1L\nQ QUADRUPOLE 0.5 0.1\n", 2,
     "the PC (-1 GeV/c) must be finite and above 0"),
    ("@ PC %le abc\n* NAME KEYWORD L\nD DRIFT 1\n", 1, "the PC ('abc', not a number) must be finite and above 0"),
    ("@ CHARGE %le 1e\n@ PC %le 1.0\n* NAME KEYWORD L\nD DRIFT 1\n", 1,
     "the CHARGE ('1e', not a number) must be finite and other than 0"),
    ("@ CHARGE %le 0\n@ PC %le 1.0\n* NAME KEYWORD L K1L\nQ QUADRUPOLE 0.5 0.1\n", 1,
     "the CHARGE (0 e) must be finite and other than 0"),
    # ENERGY and LENGTH set the RF cavities' beta and HARMON frequencies: the same rule, in any file
    (HEAD + "@ ENERGY %le 1.3x\n* NAME KEYWORD L VOLT LAG FREQ\nC RFCAVITY 0.1 1.5 0.25 1300\n", 3,
     "the ENERGY ('1.3x', not a number) must be finite"),
    ("@ ENERGY %le abc\n" + HEAD + "* NAME KEYWORD L\nD DRIFT 1\n", 1,
     "the ENERGY ('abc', not a number) must be finite"),
    (HEAD + "@ ENERGY %le inf\n* NAME KEYWORD L\nD DRIFT 1\n", 3, "the ENERGY (inf GeV) must be finite"),
    (HEAD + "* NAME KEYWORD L VOLT LAG FREQ HARMON\n@ LENGTH %le 100x\nC RFCAVITY 0.1 1.5 0.25 0 400\n", 4,
     "the LENGTH ('100x', not a number) must be finite"),
    (HEAD + "@ LENGTH %le nan\n* NAME KEYWORD L\nD DRIFT 1\n", 3, "the LENGTH (nan m) must be finite"),
    # a particle faster than light, whose beta the RF cavities would take
    (HEAD + "@ ENERGY %le 0.5\n* NAME KEYWORD L\nD DRIFT 1\n", 3,
     "the ENERGY (0.5 GeV) must be 0 or at least the PC (1 GeV/c)"),
    ("@ ENERGY %le -1.2\n" + HEAD + "* NAME KEYWORD L VOLT LAG FREQ\nC RFCAVITY 0.1 1.5 0.25 1300\n", 1,
     "the ENERGY (-1.2 GeV) must be 0 or at least the PC (1 GeV/c)"),
    ("@ ENERGY %le -1.2\n* NAME KEYWORD L\nD DRIFT 1\n", 1, "the ENERGY (-1.2 GeV) must not be below 0"),
    # an S that does not follow from the rows' L: rows out of order, or backwards
    (HEAD + "* NAME KEYWORD S L\nD1 DRIFT 1 1\nD2 DRIFT 2.5 1\n", 5,
     "the S (2.5 m) is not the row before's (1 m) plus the row's L (1 m)"),
    (HEAD + "* NAME KEYWORD S L\nD1 DRIFT 3 1\nD2 DRIFT 2 1\n", 5,
     "the S (2 m) is below the row before's (3 m): the rows must run along the line"),
    (HEAD + "* NAME KEYWORD S L\nD1 DRIFT 1x 1\n", 4, "the S ('1x', not a number) must be finite"),
    (HEAD + "* NAME KEYWORD L HKICK\nD DRIFT 1 0\nK KICKER 0 1e400\n", 5, "KICKER 'K': the HKICK (inf rad) must be finite"),
    (HEAD + "* NAME KEYWORD L TILT\nD DRIFT 1 nan\n", 4, "DRIFT 'D': the TILT (nan rad) must be finite"),
    (HEAD + "* NAME KEYWORD L K1L TILT\nQ QUADRUPOLE 0.5 0.1 -inf\n", 4,
     "QUADRUPOLE 'Q': the TILT (-inf rad) must be finite"),
    (HEAD + "* NAME KEYWORD L ANGLE E1\nB SBEND 1 0.1 inf\n", 4, "SBEND 'B': the E1 (inf rad) must be finite"),
    (HEAD + "* NAME KEYWORD L KSI\nS SOLENOID 1 nan\n", 4, "SOLENOID 'S': the KSI (nan rad) must be finite"),
    (HEAD + "* NAME KEYWORD L VOLT LAG FREQ\nC RFCAVITY 0.1 nan 0.1 1300\n", 4,
     "RFCAVITY 'C': the VOLT (nan MV) must be finite"),
    (HEAD + "* NAME KEYWORD L VOLT LAG FREQ\nC RFCAVITY 0.1 1.5 NaN 1300\n", 4,
     "RFCAVITY 'C': the LAG (nan turns) must be finite"),
    (HEAD + "* NAME KEYWORD L VOLT LAG FREQ\nC RFCAVITY 0.1 1.5 0.1 nan\n", 4,
     "RFCAVITY 'C': the FREQ (nan MHz) must be finite"),
    (HEAD + "* NAME KEYWORD L VOLT LAG FREQ HARMON\nC RFCAVITY 0.1 1.5 0.1 0 inf\n", 4,
     "RFCAVITY 'C': the HARMON (inf) must be finite"),
    (HEAD + "* NAME KEYWORD L VOLT LAG FREQ\nC RFCAVITY nan 1.5 0.1 1300\n", 4,
     "RFCAVITY 'C': the L (nan m) must be finite"),
    (HEAD + "* NAME KEYWORD L VOLT LAG FREQ\nC RFCAVITY 0.1 1.5 0.1 abc\n", 4,
     "RFCAVITY 'C': the FREQ ('abc', not a number) must be finite"),
    (HEAD + "* NAME KEYWORD L K1L\nQ QUADRUPOLE nan 0.1\n", 4, "QUADRUPOLE 'Q': the L (nan m) must be finite"),
    (HEAD + "* NAME KEYWORD L K1L\nQ QUADRUPOLE abc 0.1\n", 4,
     "QUADRUPOLE 'Q': the L ('abc', not a number) must be finite"),
    (HEAD + "* NAME KEYWORD L K1L\nQ QUADRUPOLE 0.3abc 0.1\n", 4,
     "QUADRUPOLE 'Q': the L ('0.3abc', not a number) must be finite"),
    (HEAD + "* NAME KEYWORD L K1L\nQ QUADRUPOLE 0.3 1,5\n", 4,
     "QUADRUPOLE 'Q': the K1L ('1,5', not a number) must be finite"),
    (HEAD + "* NAME KEYWORD L\nD1 DRIFT 1\nW WIGGLER 1.0D-3\n", 5,
     "WIGGLER 'W': the L ('1.0D-3', not a number) must be finite"),
])
def test_table_file_refusal_names_the_column_or_header_line(tmp_path, diagnostics, text, line, says):
    path = table(tmp_path, text)
    with pytest.raises(ValueError) as refusal:
        hx.Lattice(path)
    assert str(refusal.value) == "'%s' line %d: %s" % (path, line, says)
    _, err = diagnostics(lambda: pytest.raises(ValueError, hx.Lattice, path))
    assert err == ""  # nothing else is said of a refused file


def test_table_with_a_negative_CHARGE_keeps_it_as_the_sign_of_its_strengths(tmp_path):
    M = np.array([[1.0, 0.0, -0.5, 0.0, 0.0, 1000.0]])
    out = {}
    for charge in (1.0, -1.0):  # a negative PC is refused: the sign is the particle's
        line = hx.Lattice(table(tmp_path, "@ CHARGE %%le %r\n@ PC %%le 1.0\n* NAME KEYWORD L K1L\n"
                                          "Q QUADRUPOLE 0 0.2\n" % charge))
        out[charge] = line.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%xp %yp")[0]
    # a thin lens: x' -= K1L P/Q / (Pc/Q) x, mrad from mm
    np.testing.assert_allclose(out[1.0], [-0.2 * 1.0, 0.2 * -0.5], rtol=1e-14)
    np.testing.assert_allclose(out[-1.0], -out[1.0], rtol=1e-14)


TWISS = np.array([[0.0, 4.0, 0.0, 0.0, 3.0, 0.0, 0.0], [2.0, 4.0, 0.0, 0.5, 3.0, 0.0, 0.5]])


def twiss_with(i, j, value):
    T = np.array(TWISS)
    T[i, j] = value
    return T


@pytest.mark.parametrize("args, message", [
    ((TWISS, NAN), "TransferLine: the P (nan MeV/c) must be finite and above 0"),
    ((TWISS, 0.0), "TransferLine: the P (0 MeV/c) must be finite and above 0"),
    ((TWISS, INF), "TransferLine: the P (inf MeV/c) must be finite and above 0"),
    ((TWISS, -1.0), "TransferLine: the P (-1 MeV/c) must be finite and above 0"),
    ((TWISS, 100.0, NAN, 0.0, 0.0), "TransferLine: the DQ1 (nan) must be finite"),
    ((TWISS, 100.0, 0.0, 0.0, INF), "TransferLine: the ALFA (inf) must be finite"),
    ((twiss_with(1, 1, 0.0), 100.0), "TransferLine: the BETX of row 1 (0 m) must be finite and above 0"),
    ((twiss_with(0, 4, -3.0), 100.0), "TransferLine: the BETY of row 0 (-3 m) must be finite and above 0"),
    ((twiss_with(1, 3, NAN), 100.0), "TransferLine: the MUX of row 1 (nan 2 pi) must be finite"),
    ((twiss_with(1, 0, NAN), 100.0), "TransferLine: the S of row 1 (nan m) must be finite"),
])
def test_transfer_line_matrix_refusals(args, message):
    with pytest.raises(ValueError) as refusal:
        hx.TransferLine(*args)
    assert str(refusal.value) == message


def twiss_file(tmp_path, header, rows):
    path = tmp_path / "twiss.tfs"
    path.write_text("\n".join(header + ["* NAME L BETX ALFX MUX BETY ALFY MUY", "$ %s %le %le %le %le %le %le %le"]
                              + ['"E%d" ' % i + " ".join(r) for i, r in enumerate(rows)]) + "\n")
    return str(path)


GOOD_ROWS = [["1", "4", "0", "0", "3", "0", "0"], ["2", "4", "0", "0.5", "3", "0", "0.5"]]


@pytest.mark.parametrize("header, rows, P, says", [
    (["@ PC %le 0"], GOOD_ROWS, -1.0, "'{path}' line 1: the PC (0 GeV/c) must be finite and above 0"),
    (["@ PC %le 0.1", "@ DQ1 %le nan"], GOOD_ROWS, -1.0, "'{path}' line 2: the DQ1 (nan) must be finite"),
    (["@ PC %le 0.1"], [GOOD_ROWS[0], ["2", "nan", "0", "0.5", "3", "0", "0.5"]], -1.0,
     "'{path}' line 5: the BETX (nan m) must be finite and above 0"),
    (["@ PC %le 0.1"], [GOOD_ROWS[0], ["inf", "4", "0", "0.5", "3", "0", "0.5"]], -1.0,
     "'{path}' line 5: the L (inf m) must be finite"),
    (["@ PC %le 0.1"], [GOOD_ROWS[0], ["2", "4", "0", "0.5", "3,0", "0", "0.5"]], -1.0,
     "'{path}' line 5: the BETY ('3,0', not a number) must be finite and above 0"),
    (["@ PC %le 0.1", "@ DQ1 %le 0.5x"], GOOD_ROWS, -1.0, "'{path}' line 2: the DQ1 ('0.5x', not a number) must be "
                                                         "finite"),
    (["@ PC %le \"0.1\""], GOOD_ROWS, -1.0, "'{path}' line 1: the PC ('\"0.1\"', not a number) must be finite and "
                                           "above 0"),
    (["@ PC %le 0.1", "@ ALFA %le 1e-3x"], GOOD_ROWS, -1.0, "'{path}' line 2: the ALFA ('1e-3x', not a number) "
                                                           "must be finite"),
    # a row shorter than its columns: its betas would be read as 0
    (["@ PC %le 0.1"], [GOOD_ROWS[0], ["2", "4", "0", "0.5"]], -1.0,
     "'{path}' line 5: the BETY (field 6) is missing: the row has 5 fields"),
    (["@ PC %le 0.1"], [GOOD_ROWS[0][:6], GOOD_ROWS[1]], -1.0,
     "'{path}' line 4: the MUY (field 8) is missing: the row has 7 fields"),
    (["@ PC %le 0.1"], [GOOD_ROWS[0], ["2", "4", "0", "0.5", "3", "0", "0.5"], []], -1.0,
     "'{path}' line 6: the L (field 2) is missing: the row has 1 field"),
    ([], GOOD_ROWS, -1.0, "TransferLine: the P (-1 MeV/c) must be finite and above 0: '{path}' has no PC header line "
                          "to take it from"),
    (["@ PC %le 0.1"], GOOD_ROWS, NAN, "TransferLine: the P (nan MeV/c) must be finite and above 0"),
])
def test_transfer_line_file_refusals_name_the_line(tmp_path, header, rows, P, says):
    path = twiss_file(tmp_path, header, rows)
    with pytest.raises(ValueError) as refusal:
        hx.TransferLine(path, P)
    assert str(refusal.value) == says.format(path=path)


@pytest.mark.parametrize("bytes_of, why", [
    (lambda text: b"", "the file is empty"),
    (lambda text: text.replace("\n", "\r").encode(), "line 1 ends with a carriage return alone, where a line feed "
                                                     "must end each line"),
    (lambda text: text.encode("utf-16"), "line 1 holds NUL bytes, as UTF-16 or UTF-32 text does, where a table file "
                                         "is ASCII or UTF-8 text"),
    (lambda text: text.replace("* NAME", "# NAME").encode(), "no column-name line (one beginning with '*') names the "
                                                             "columns"),
], ids=["empty", "cr-only", "utf-16", "no-column-line"])
def test_transfer_line_file_from_which_no_row_could_be_read_says_so(tmp_path, diagnostics, bytes_of, why):
    path = twiss_file(tmp_path, ["@ PC %le 0.1"], GOOD_ROWS)
    with open(path) as f:
        text = f.read()
    with open(path, "wb") as f:
        f.write(bytes_of(text))
    made, err = diagnostics(lambda: hx.TransferLine(path))
    assert err == "error: '%s': %s: no row could be read\n" % (path, why)
    assert made.get_length() == 0.0


# A line whose rows run backwards (written from its exit to its entrance) or
# whose S does not follow from its L.
@pytest.mark.parametrize("rows, says", [
    (['"E" 9.3 1.0 4 0 0.5 3 0 0.5', '"D" 8.3 2.0 5 0 0.3 3 0 0.3', '"S" 6.3 6.3 4 0 0 3 0 0'],
     "line 4: the S (8.3 m) is below the row before's (9.3 m): the rows must run along the line"),
    (['"S" 0 0 4 0 0 3 0 0', '"D" 2.0 2.0 5 0 0.3 3 0 0.3', '"E" 4.0 1.0 4 0 0.5 3 0 0.5'],
     "line 5: the S (4 m) is not the row before's (2 m) plus the row's L (1 m)"),
])
def test_transfer_line_file_whose_S_disagrees_with_its_rows_is_refused(tmp_path, rows, says):
    path = tmp_path / "twiss.tfs"
    path.write_text("@ PC %le 0.1\n* NAME S L BETX ALFX MUX BETY ALFY MUY\n" + "\n".join(rows) + "\n")
    with pytest.raises(ValueError) as refusal:
        hx.TransferLine(str(path))
    assert str(refusal.value) == "'%s' %s" % (path, says)


def test_transfer_line_file_without_PC_takes_the_momentum_given(tmp_path):
    tl = hx.TransferLine(twiss_file(tmp_path, [], GOOD_ROWS), 100.0)
    line = hx.Lattice()
    line.append(tl)
    X = np.array([[0.1, 0.02, -0.05, 0.01, 0.0, 100.0]])
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, X)).get_phase_space("%x %xp %y %yp")
    np.testing.assert_allclose(out, -X[:, :4], rtol=0, atol=1e-13)  # half a turn in both planes
