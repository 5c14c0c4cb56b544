"""Transfer line: Twiss transfer matrices written here, the FODO cell of the
lattice tests, table edge cases and the constructor's messages."""
import numpy as np
import pytest

import _Halvex
import halvex as hx

MP = 938.272  # MeV/c^2
PQ = 1000.0  # MeV/c
CELL = [(1.0, 0.0), (0.5, 1.2), (1.0, 0.0), (0.5, -1.2)]  # L m, K1 1/m^2


def thick(L, K1):
    if K1 == 0:
        return np.array([[1.0, L], [0.0, 1.0]])
    k = np.sqrt(abs(K1))
    if K1 > 0:
        return np.array([[np.cos(k * L), np.sin(k * L) / k], [-k * np.sin(k * L), np.cos(k * L)]])
    return np.array([[np.cosh(k * L), np.sinh(k * L) / k], [k * np.sinh(k * L), np.cosh(k * L)]])


def periodic_twiss(sign):
    """beta, alpha, mu (2 pi) at the element ends of the cell, from its one-turn matrix."""
    maps = [thick(L, sign * K1) for L, K1 in CELL]
    M = np.linalg.multi_dot(maps[::-1])
    mu = np.arccos(0.5 * np.trace(M))
    beta, alpha = M[0, 1] / np.sin(mu), (M[0, 0] - M[1, 1]) / (2 * np.sin(mu))
    out, phase = [(beta, alpha, 0.0)], 0.0
    for R in maps:
        phase += np.arctan2(R[0, 1], R[0, 0] * beta - R[0, 1] * alpha) / (2 * np.pi)
        beta, alpha = twiss_after(R, beta, alpha)
        out.append((beta, alpha, phase))
    return np.array(out), M


def twiss_after(R, beta, alpha):
    """beta, alpha after the 2 x 2 map R."""
    gamma = (1 + alpha**2) / beta
    return (R[0, 0]**2 * beta - 2 * R[0, 0] * R[0, 1] * alpha + R[0, 1]**2 * gamma,
            -R[0, 0] * R[1, 0] * beta + (R[0, 0] * R[1, 1] + R[0, 1] * R[1, 0]) * alpha - R[0, 1] * R[1, 1] * gamma)


def fodo_table():
    tx, Mx = periodic_twiss(1)
    ty, My = periodic_twiss(-1)
    S = np.cumsum([0.0] + [L for L, _ in CELL])
    return np.column_stack([S, tx, ty]), Mx, My


def bunch(X, Pc=PQ):
    B = np.zeros((len(X), 6))
    B[:, :4], B[:, 5] = X, Pc
    return hx.Bunch6d(MP, 1.0, 1.0, B)


X = np.array([[0.1, 0.0, 0.0, 0.05], [0.0, 0.1, -0.08, 0.0], [-0.07, 0.04, 0.03, -0.02]])  # mm, mrad


@pytest.mark.parametrize("nsteps", [1, 5])
def test_fodo_table_tracks_like_the_lattice(nsteps):
    table, Mx, My = fodo_table()
    tl = hx.TransferLine(table, PQ)
    tl.set_nsteps(nsteps)
    assert tl.get_length() == pytest.approx(3.0, abs=1e-15)
    line = hx.Lattice()
    line.append(tl)
    out = line.track(bunch(X)).get_phase_space("%x %xp %y %yp")
    # The Twiss maps between interpolated points compose to the end-to-end one.
    np.testing.assert_allclose(out[:, :2], X[:, :2] @ Mx.T, rtol=0, atol=1e-13)
    np.testing.assert_allclose(out[:, 2:], X[:, 2:] @ My.T, rtol=0, atol=1e-13)
    lattice = hx.Lattice()
    for L, K1 in CELL:
        lattice.append(hx.Drift(L) if K1 == 0 else hx.Quadrupole(L, PQ, K1))
    np.testing.assert_allclose(out, lattice.track(bunch(X)).get_phase_space("%x %xp %y %yp"), rtol=0, atol=1e-9)


def test_whole_turns_with_matched_ends_return_the_particle():
    T = np.array([[0.0, 5.0, 0.3, 0.0, 2.0, -0.4, 0.0], [10.0, 5.0, 0.3, 1.0, 2.0, -0.4, 2.0]])
    B = bunch(X)
    out = hx.Lattice()
    line = hx.Lattice()
    line.append(hx.TransferLine(T, PQ))
    out = line.track(B)
    np.testing.assert_allclose(out.get_phase_space("%x %xp %y %yp"), X, rtol=0, atol=1e-13)
    # Delta t = Delta s nu / beta for an on-momentum particle
    E = np.hypot(MP, PQ)
    nu = np.hypot(1000.0, np.hypot(X[:, 1], X[:, 3]))
    np.testing.assert_allclose(out.get_phase_space("%t")[:, 0], 10.0 * nu * E / PQ, rtol=1e-14)


def energy_deviation(Pc, P, mass=MP):
    """PT = (E - E0) / P, which the dispersions and chromaticities are per
    (E - E0 without its cancellation)."""
    return (Pc - P) * (Pc + P) / (np.hypot(mass, Pc) + np.hypot(mass, P)) / P


def test_off_momentum_particle_gets_chromatic_shift_and_dispersion():
    """At beta 0.1 the energy deviation is a tenth of the momentum's."""
    P, dq1, dq2, Pc = 100.0, 1.5, -2.0, 101.0
    d = energy_deviation(Pc, P)
    T = np.array([[0.0, 4.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0],
                  [2.0, 4.0, 0.0, 0.2, 3.0, 0.0, 0.1, 0.4, 0.01, -0.2, 0.03]])
    line = hx.Lattice()
    line.append(hx.TransferLine(T, P, dq1, dq2, 0.0))
    out = line.track(bunch(X, Pc)).get_phase_space("%x %xp %y %yp")

    def plane(x, xp, beta, mu, dq, D0, Dp0, D1, Dp1):
        """The betatron part, the offset from the dispersive orbit, turns; the
        orbit goes from (D0, Dp0) d to (D1, Dp1) d."""
        e = 2 * np.pi * dq * d
        s, c = np.sin(2 * np.pi * mu), np.cos(2 * np.pi * mu)
        S = s + e * c - e**2 * s / 2 - e**3 * c / 6
        C = c - e * s - e**2 * c / 2 + e**3 * s / 6
        x, xp = x - 1000 * D0 * d, xp - 1000 * Dp0 * d
        return C * x + beta * S * xp + 1000 * D1 * d, -S * x / beta + C * xp + 1000 * Dp1 * d

    x, xp = plane(X[:, 0], X[:, 1], 4.0, 0.2, dq1, 0.1, 0.0, 0.4, 0.01)
    y, yp = plane(X[:, 2], X[:, 3], 3.0, 0.1, dq2, 0.0, 0.0, -0.2, 0.03)
    np.testing.assert_allclose(out, np.column_stack([x, xp, y, yp]), rtol=0, atol=1e-13)


def test_table_shapes(diagnostics):
    T = np.array([[12.5, 1, 0, 0, 1, 0, 0], [13.0, 1, 0, 0.1, 1, 0, 0.1], [13.0, 9, 9, 9, 9, 9, 9],
                  [14.5, 1, 0, 0.2, 1, 0, 0.2]], float)
    tl = hx.TransferLine(T, PQ)
    assert tl.get_length() == pytest.approx(2.0)  # last S - 12.5
    # The repeated S keeps the last row, the optics after every element there.
    half = np.array([[0.0, 1, 0, 0, 1, 0, 0], [0.5, 9, 9, 9, 9, 9, 9], [2.0, 1, 0, 0.2, 1, 0, 0.2]])
    a, b = hx.Lattice(), hx.Lattice()
    a.append(tl)
    b.append(hx.TransferLine(half, PQ))
    np.testing.assert_array_equal(a.track(bunch(X)).get_phase_space(), b.track(bunch(X)).get_phase_space())
    for columns in (6, 12):
        bad, err = diagnostics(lambda: hx.TransferLine(np.ones((3, columns)), PQ))
        assert err == "error: TransferLine() requires a 7-to-11-column matrix as an input\n"
        assert bad.get_length() == 0.0
        line = hx.Lattice()
        line.append(bad)
        np.testing.assert_array_equal(line.track(bunch(X)).get_phase_space("%x %xp %y %yp"), X)
    down, err = diagnostics(lambda: hx.TransferLine(T[::-1].copy(), PQ))
    assert err == "error: TransferLine() requires S to increase along the table\n"
    assert down.get_length() == 0.0


def test_one_point_line_of_no_length_and_empty_beam():
    tl = hx.TransferLine(np.array([[0.0, 1, 0, 0.25, 1, 0, 0.25]]), PQ)
    line = hx.Lattice()
    line.append(tl)
    np.testing.assert_array_equal(line.track(bunch(X)).get_phase_space("%x %xp %y %yp"), X)
    assert line.track(hx.Beam()).size() == 0


def write(path, header, rows, columns="L BETX ALFX MUX BETY ALFY MUY DX"):
    lines = header + ["* NAME " + columns, "$ %s " + " ".join(["%le"] * len(columns.split()))]
    lines += ['"E%d" ' % i + " ".join(str(v) for v in r) for i, r in enumerate(rows)]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def test_file_table(tmp_path, diagnostics):
    rows = [[1.0, 4.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0], [2.0, 4.0, 0.0, 0.5, 3.0, 0.0, 0.5, 0.0]]
    name = write(tmp_path / "twiss.tfs", ['@ PC %le 0.1', '@ DQ1 %le 2.0', '@ ALFA %le 0.01'], rows)
    tl = hx.TransferLine(name)
    assert tl.get_length() == 2.0
    # The first row's exit is at S = 1 m: the splines are read from there.
    # P from "PC": on momentum, half a turn in both planes.
    line = hx.Lattice()
    line.append(tl)
    out = line.track(bunch(X, 100.0)).get_phase_space("%x %xp %y %yp")
    np.testing.assert_allclose(out, -X, rtol=0, atol=1e-13)
    # An explicit momentum wins: PT shifts the half turn by e = 2 pi DQ1 PT,
    # taken to third order.
    line[0].__assign__(hx.TransferLine(name, 250.0))
    out = line.track(bunch(X, 100.0))
    e = 2 * np.pi * 2.0 * energy_deviation(100.0, 250.0)
    S, C = -e + e**3 / 6, -1 + e**2 / 2  # sin and cos of pi + e
    x = C * X[:, 0] + 4.0 * S * X[:, 1]
    np.testing.assert_allclose(out.get_phase_space("%x")[:, 0], x, rtol=1e-13)
    # ALFA lengthens the path by 1 + ALFA delta.
    E = np.hypot(MP, 100.0)
    nu = np.hypot(1000.0, np.hypot(out.get_phase_space("%xp")[:, 0], out.get_phase_space("%yp")[:, 0]))
    np.testing.assert_allclose(out.get_phase_space("%t")[:, 0], (1 - 0.006) * 2.0 * nu * E / 100.0, rtol=1e-14)
    for columns, lacking in [("L BETX ALFX MUX BETY ALFY DX", "MUY column"),
                             ("L BETX MUX BETY DX", "ALFX, ALFY and MUY columns")]:
        bad = write(tmp_path / "bad.tfs", [], rows, columns)
        empty, err = diagnostics(lambda: hx.TransferLine(bad))
        assert err == "error: '%s': line 1 names no %s, which a transfer line needs: no row could be read\n" % (
            bad, lacking)
        assert empty.get_length() == 0.0
    _, err = diagnostics(lambda: hx.TransferLine(str(tmp_path / "none.tfs")))
    assert err == "error: cannot open file '%s'.\n" % (tmp_path / "none.tfs")


def test_line_ending_on_a_thin_element_leaves_with_the_optics_after_it(tmp_path):
    """A drift, then a thin quadrupole at its end: two rows at one S, the last
    one the optics after the lens, which the line must leave with."""
    b0, a0, L, k1l = 5.0, 0.3, 2.0, 0.25  # m, -, m, 1/m
    drift, lens = thick(L, 0.0), np.array([[1.0, 0.0], [-k1l, 1.0]])
    b1, a1 = twiss_after(drift, b0, a0)
    mu = np.arctan2(L, b0 - L * a0) / (2 * np.pi)
    b2, a2 = twiss_after(lens, b1, a1)
    rows = [[0.0, b0, a0, 0.0, b0, a0, 0.0, 0.0], [L, b1, a1, mu, b1, a1, mu, 0.0],
            [0.0, b2, a2, mu, b2, a2, mu, 0.0]]
    tl = hx.TransferLine(write(tmp_path / "end.tfs", ["@ PC %le 1.0"], rows))
    line = hx.Lattice()
    line.append(tl)
    out = line.track(bunch(X)).get_phase_space("%x %xp")
    np.testing.assert_allclose(out, X[:, :2] @ (lens @ drift).T, rtol=0, atol=1e-13)


def test_home_expansion_needs_home(monkeypatch):
    monkeypatch.delenv("HOME", raising=False)
    with pytest.raises(RuntimeError):
        hx.TransferLine("~/twiss.tfs")


def test_copy_and_assignment_track_alike():
    table, _, _ = fodo_table()
    tl = hx.TransferLine(table, PQ)
    copy, other = hx.TransferLine(tl), hx.TransferLine()
    other.__assign__(tl)
    outs = []
    for e in (tl, copy, other):
        line = hx.Lattice()
        line.append(e)
        outs.append(line.track(bunch(X)).get_phase_space())
    np.testing.assert_array_equal(outs[0], outs[1])
    np.testing.assert_array_equal(outs[0], outs[2])


NEW = ("Wrong number or type of arguments for overloaded function 'new_TransferLine'.\n"
       "  Possible C/C++ prototypes are:\n"
       "    TransferLine::TransferLine(MatrixNd const &,double,double,double,double)\n"
       "    TransferLine::TransferLine(MatrixNd const &,double)\n"
       "    TransferLine::TransferLine(std::string const &,double)\n"
       "    TransferLine::TransferLine(std::string const &)\n"
       "    TransferLine::TransferLine(TransferLine const &)\n"
       "    TransferLine::TransferLine()\n")


@pytest.mark.parametrize("args, message", [
    ((np.ones((2, 7)), 1.0, 2.0), NEW),
    ((1,), "in method 'new_TransferLine', argument 1 of type 'std::string const &'\n"
           "Additional information:\n" + NEW),
    ((np.ones((2, 7)), "x"), "in method 'new_TransferLine', argument 2 of type 'double'\n"
                             "Additional information:\n" + NEW),
])
def test_constructor_messages(args, message):
    with pytest.raises(TypeError) as e:
        _Halvex.new_TransferLine(*args)
    assert str(e.value) in (message, message.rstrip("\n"))
