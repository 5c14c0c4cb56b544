"""Twiss tables in the design program's own layout, read by `Lattice` and
`TransferLine`, against the optics columns the table itself states. The
columns are worked out here from the closed-form matrices of the cell:
quadrupoles, drifts and sector bends with hard edges (a rectangular bend's row
holds its arc and its edges with half the angle added, as the design program
writes it)."""
import math

import numpy as np
import pytest

import halvex as hx
from test_transfer_line import energy_deviation, thick

ME = 0.51099895  # MeV/c^2
PC = 2.0  # GeV/c: beta = 1 - 3e-8, so the cell's dispersions per PT and per delta agree to that
P = 1000.0 * PC  # MeV/c

# A rectangular bend of chord 1.2 m, angle 0.06 and its own edges e1, e2,
# as its row holds it: the arc, and each edge plus half the angle.
THETA, E1, E2 = 0.06, 0.015, -0.01
ARC = 1.2 * (THETA / 2) / math.sin(THETA / 2)  # 1.200180019 m
K1 = 1.2  # 1/m^2
# (name, keyword, L m, ANGLE rad, K1L 1/m, E1 rad, E2 rad)
CELL = [("START", "MARKER", 0.0, 0.0, 0.0, 0.0, 0.0),
        ("QF", "QUADRUPOLE", 0.4, 0.0, 0.4 * K1, 0.0, 0.0), ("D1", "DRIFT", 0.3, 0.0, 0.0, 0.0, 0.0),
        ("B1", "RBEND", ARC, THETA, 0.0, E1 + THETA / 2, E2 + THETA / 2), ("D2", "DRIFT", 0.3, 0.0, 0.0, 0.0, 0.0),
        ("QD", "QUADRUPOLE", 0.4, 0.0, -0.4 * K1, 0.0, 0.0), ("D3", "DRIFT", 0.3, 0.0, 0.0, 0.0, 0.0),
        ("B2", "RBEND", ARC, THETA, 0.0, E1 + THETA / 2, E2 + THETA / 2), ("D4", "DRIFT", 0.3, 0.0, 0.0, 0.0, 0.0)]


def quad(L, K):
    """(x, x', delta) and (y, y') matrices of a quadrupole of K1 = K (1/m^2)."""
    X = np.eye(3)
    X[:2, :2] = thick(L, K)
    return X, thick(L, -K)


def sector_bend(L, angle, e1, e2):
    """A sector bend of arc L between hard edges: x' += h tan(e) x, y' -= h tan(e) y at each."""
    h = angle / L
    c, s = math.cos(angle), math.sin(angle)
    X = np.array([[c, s / h, (1 - c) / h], [-h * s, c, s], [0.0, 0.0, 1.0]])
    Y = np.array([[1.0, L], [0.0, 1.0]])

    def edge(e):
        Ex, Ey = np.eye(3), np.eye(2)
        Ex[1, 0], Ey[1, 0] = h * math.tan(e), -h * math.tan(e)
        return Ex, Ey

    (a, b), (c2, d) = edge(e1), edge(e2)
    return c2 @ X @ a, d @ Y @ b


def element(row):
    _, key, L, angle, k1l, e1, e2 = row
    if key.endswith("BEND"):
        return sector_bend(L, angle, e1, e2)
    return quad(L, k1l / L if L else 0.0)


def twiss(B, A):
    """beta, alpha of a plane after the 2 x 2 matrix A, from beta, alpha B."""
    b, a = B
    g = (1 + a * a) / b
    return (A[0, 0] ** 2 * b - 2 * A[0, 0] * A[0, 1] * a + A[0, 1] ** 2 * g,
            -A[0, 0] * A[1, 0] * b + (A[0, 0] * A[1, 1] + A[0, 1] * A[1, 0]) * a - A[0, 1] * A[1, 1] * g)


def periodic(M):
    mu = math.acos(0.5 * np.trace(M[:2, :2]))
    if M[0, 1] < 0:
        mu = 2 * math.pi - mu
    return M[0, 1] / math.sin(mu), (M[0, 0] - M[1, 1]) / (2 * math.sin(mu))


def optics_columns(rows):
    """BETX ALFX MUX BETY ALFY MUY DX DPX at each row's exit, periodic in the cell."""
    return cell_columns([element(r) for r in rows])


def cell_columns(maps):
    """The columns of a periodic cell from each row's (x, px, deviation) and
    (y, py) matrices, the dispersion per unit of that deviation."""
    Mx = np.linalg.multi_dot([X for X, _ in maps[::-1]])
    My = np.linalg.multi_dot([Y for _, Y in maps[::-1]])
    bx, by = periodic(Mx), periodic(My)
    D = np.linalg.solve(np.eye(2) - Mx[:2, :2], Mx[:2, 2])  # m, rad per unit deviation
    out, mux, muy = [], 0.0, 0.0
    for X, Y in maps:
        mux += math.atan2(X[0, 1], X[0, 0] * bx[0] - X[0, 1] * bx[1]) / (2 * math.pi)
        muy += math.atan2(Y[0, 1], Y[0, 0] * by[0] - Y[0, 1] * by[1]) / (2 * math.pi)
        bx, by = twiss(bx, X[:2, :2]), twiss(by, Y)
        D = X[:2, :2] @ D + X[:2, 2]
        out.append([*bx, mux, *by, muy, *D])
    return np.array(out)


COLUMNS = ["BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY", "DX", "DPX"]


def twiss_table(path, rows, columns=None, leave_out=()):
    """The table as the design program writes it, the optics columns given or
    worked out here; a table of selected columns leaves some out."""
    columns = optics_columns(rows) if columns is None else columns
    names = ["S", "L", "ANGLE", "K1L", "E1", "E2", "HGAP", "FINT"] + COLUMNS + ["DY", "DPY"]
    kept = [i for i, n in enumerate(names) if n not in leave_out]
    E = math.hypot(PC, ME / 1000.0)
    lines = ['@ NAME %08s "TWISS"', '@ TYPE %05s "TWISS"', '@ PARTICLE %08s "POSITRON"',
             "@ MASS %%le %r" % (ME / 1000.0), "@ CHARGE %le 1", "@ ENERGY %%le %r" % E, "@ PC %%le %r" % PC,
             "@ LENGTH %%le %r" % sum(r[2] for r in rows),
             "* NAME KEYWORD " + " ".join(names[i] for i in kept), "$ %s %s" + " %le" * len(kept)]
    S = 0.0
    for (name, key, L, angle, k1l, e1, e2), optics in zip(rows, columns):
        S += L
        values = [S, L, angle, k1l, e1, e2, 0.0, 0.0, *optics, 0.0, 0.0]
        lines.append('"%s" "%s" ' % (name, key) + " ".join("% .15e" % values[i] for i in kept))
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def linear_map(line, h=1e-3, dp=1e-3, mass=ME):
    """The lattice's map of (x mm, xp mrad, y mm, yp mrad, delta per mille) by
    central differences about the reference orbit."""
    M = np.zeros((11, 6))
    M[:, 5] = P
    for i in range(5):
        step = dp if i == 4 else h
        for sign, k in ((1, 2 * i + 1), (-1, 2 * i + 2)):
            if i == 4:
                M[k, 5] = P * (1 + sign * step / 1000.0)
            else:
                M[k, i] = sign * step
    out = line.track(hx.Bunch6d(mass, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp")
    steps = np.array([h, h, h, h, dp])
    return ((out[1::2] - out[2::2]) / (2 * steps[:, None])).T  # 4 x 5


def lattice_optics(line, mass=ME):
    """The periodic optics at each element's exit, from the lattice's own maps:
    beta, alpha in both planes, the dispersions per unit delta."""
    maps = []
    for i in range(line.size()):
        one = hx.Lattice()
        one.append_ref(line[i])
        maps.append(linear_map(one, mass=mass))
    full = np.eye(5)
    for m in maps:
        full = np.vstack([m, [0, 0, 0, 0, 1]]) @ full
    bx, by = periodic(full[:2, :2]), periodic(full[2:4, 2:4])
    D = np.linalg.solve(np.eye(2) - full[:2, :2], full[:2, 4])
    out = []
    for m in maps:
        bx, by = twiss(bx, m[:2, :2]), twiss(by, m[2:4, 2:4])
        D = m[:2, :2] @ D + m[:2, 4]  # mm, mrad per mille: m, rad per unit
        out.append([*bx, *by, *D])
    return np.array(out)


def test_cell_with_rectangular_bends_in_sector_form_has_the_optics_its_table_states(tmp_path, diagnostics):
    path = twiss_table(tmp_path / "fodo.tfs", CELL)
    line, err = diagnostics(lambda: hx.Lattice(path))
    assert err == ""
    bends = [line[i] for i in (3, 7)]
    for b in bends:  # as written: the arc, the edges with half the angle
        assert (b.get_length(), b.get_angle(), b.get_E1(), b.get_E2()) == \
            pytest.approx((ARC, THETA, E1 + THETA / 2, E2 + THETA / 2), rel=1e-15)
    stated = optics_columns(CELL)[:, [0, 1, 3, 4, 6, 7]]  # BETX ALFX BETY ALFY DX DPX
    measured = lattice_optics(line)
    scale = np.abs(stated).max(axis=0)  # alpha and DPX pass through 0
    agreement = np.abs(measured - stated).max(axis=0) / scale
    assert agreement.max() < 1e-9, dict(zip(["BETX", "ALFX", "BETY", "ALFY", "DX", "DPX"], agreement))
    assert stated[:, 4].min() > 0.4  # m: a cell with dispersion enough to show it


def test_rectangular_bend_row_without_angle_reads_as_before(tmp_path):
    path = tmp_path / "flat.tfs"
    path.write_text("@ CHARGE %le 1\n@ PC %le 1.0\n* NAME KEYWORD L ANGLE E1 E2\nR RBEND 1.5 0 0.01 -0.02\n")
    b = hx.Lattice(str(path))[0]
    assert (b.get_length(), b.get_angle(), b.get_E1(), b.get_E2()) == (1.5, 0.0, 0.01, -0.02)


def test_rectangular_bends_of_a_table_without_edge_columns_have_their_own_edges(tmp_path, diagnostics):
    """A table of selected columns without E1 and E2: each rectangular bend
    has half its angle at each edge, as its sector form would hold them."""
    cell = [r[:5] + (THETA / 2, THETA / 2) if r[1] == "RBEND" else r for r in CELL]
    path = twiss_table(tmp_path / "noedges.tfs", cell, leave_out=("E1", "E2"))
    line, err = diagnostics(lambda: hx.Lattice(path))
    assert err == ""
    stated = optics_columns(cell)[:, [0, 1, 3, 4, 6, 7]]
    agreement = np.abs(lattice_optics(line) - stated).max(axis=0) / np.abs(stated).max(axis=0)
    assert agreement.max() < 1e-9, dict(zip(["BETX", "ALFX", "BETY", "ALFY", "DX", "DPX"], agreement))


# The whole cell, periodic, and the line from its entrance to the end of the
# drift after its first bend: a transfer line whose dispersion changes.
@pytest.mark.parametrize("rows", [len(CELL), 5], ids=["periodic cell", "transfer line"])
def test_transfer_line_takes_the_dispersive_orbit_at_the_entrance_to_the_one_at_the_exit(tmp_path, rows):
    stated = optics_columns(CELL)
    path = twiss_table(tmp_path / "line.tfs", CELL[:rows], stated[:rows])
    tl = hx.TransferLine(path)
    line = hx.Lattice()
    line.append(tl)
    b0, a0, _, by0, ay0, _, D0, Dp0 = stated[-1]  # entrance: the periodic cell's, as the START row states
    b1, a1, mu1, by1, ay1, muy1, D1, Dp1 = stated[rows - 1]
    # betatron parts of both planes, then the dispersive orbit of the energy
    # deviation PT on top (the table's dispersions are per PT)
    B = np.array([[0.0, 0.0, 0.0, 0.0], [0.3, -0.05, 0.2, 0.04], [-0.1, 0.08, 0.0, -0.03]])  # mm, mrad
    out = {}
    for delta in (1e-3, -2e-3):
        pt = energy_deviation(P * (1 + delta), P, ME)
        X = B + 1000.0 * pt * np.array([D0, Dp0, 0.0, 0.0])
        M = np.zeros((len(X), 6))
        M[:, :4], M[:, 5] = X, P * (1 + delta)
        out[pt] = line.track(hx.Bunch6d(ME, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp")
        # the exit's dispersion, as the particle on the orbit shows it
        DX, DPX = out[pt][0, :2] / (1000.0 * pt)
        assert (DX, DPX) == (pytest.approx(D1, rel=1e-12, abs=1e-12), pytest.approx(Dp1, rel=1e-12, abs=1e-12))
    assert abs(D1) > 0.4  # m

    def twiss_matrix(b0, a0, b1, a1, mu):
        s, c = math.sin(2 * math.pi * mu), math.cos(2 * math.pi * mu)
        return np.array([[math.sqrt(b1 / b0) * (c + a0 * s), math.sqrt(b0 * b1) * s],
                         [((a0 - a1) * c - (1 + a0 * a1) * s) / math.sqrt(b0 * b1), math.sqrt(b0 / b1) * (c - a1 * s)]])

    Mx, My = twiss_matrix(b0, a0, b1, a1, mu1), twiss_matrix(by0, ay0, by1, ay1, muy1)
    for pt, o in out.items():  # without chromaticity the betatron part maps as on momentum
        np.testing.assert_allclose(o[:, :2] - 1000.0 * pt * np.array([D1, Dp1]), B[:, :2] @ Mx.T, rtol=0,
                                   atol=1e-12)
        np.testing.assert_allclose(o[:, 2:], B[:, 2:] @ My.T, rtol=0, atol=1e-12)


def test_one_point_line_takes_a_slow_bunch_on_its_dispersive_orbit_to_the_rows(tmp_path):
    """A one-row table maps each bunch from the bunch's own optics; the bunch's
    dispersion is per energy deviation PT, as the row's is, which for protons
    of beta 0.3 is 0.3 delta."""
    MP, PC1 = 938.272088, 0.3  # MeV/c^2, GeV/c
    D0, Dp0, D1, Dp1 = 1.2, -0.1, -0.4, 0.05  # m, rad
    path = tmp_path / "point.tfs"
    path.write_text("@ PC %%le %r\n* NAME L BETX ALFX MUX BETY ALFY MUY DX DPX\n"
                    '"END" 2.0 3.0 0.2 0.15 4.0 -0.1 0.1 %r %r\n' % (PC1, D1, Dp1))
    rng = np.random.default_rng(7)
    half = rng.normal(0.0, 1e-4, 2000)
    delta = np.concatenate([[0.0], half, -half])  # the reference first; no odd moment the energy's curve could read
    n = len(delta)
    beta_part = rng.normal(0.0, [0.5, 0.1, 0.5, 0.1], (n, 4))  # mm, mrad
    beta_part[0] = 0.0
    for u in (delta, delta ** 2):  # no share of delta, nor of the energy's second order in it
        u = u - u.mean()
        beta_part -= np.outer(u, u @ beta_part / (u @ u))
    beta_part -= beta_part.mean(axis=0)
    M = np.zeros((n, 6))
    P1 = 1000.0 * PC1  # MeV/c
    pt = energy_deviation(P1 * (1 + delta), P1, MP)
    M[:, :4] = beta_part + 1000.0 * np.outer(pt, [D0, Dp0, 0.0, 0.0])
    M[:, 5] = P1 * (1 + delta)
    line = hx.Lattice()
    line.append(hx.TransferLine(str(path)))
    out = line.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp")
    slopes = np.polyfit(pt, out, 1)[0] / 1000.0  # m and rad per unit PT
    np.testing.assert_allclose(slopes, [D1, Dp1], rtol=1e-7)  # the energy deviation to second order in delta


MP = 938.272088  # MeV/c^2


def table_coordinates(X, P0, mass):
    """(x m, px, y m, py, t m, PT) of the design program from the library's
    (x mm, xp mrad, y mm, yp mrad, t mm/c, Pc MeV/c); its t is minus c times
    the delay."""
    x, xp, y, yp, t, Pc = X.T
    pz = Pc / P0 / np.sqrt(1.0 + (xp / 1000.0) ** 2 + (yp / 1000.0) ** 2)
    return np.column_stack([x / 1000.0, xp / 1000.0 * pz, y / 1000.0, yp / 1000.0 * pz, -t / 1000.0,
                            energy_deviation(Pc, P0, mass)])


def thin_bend_table(path, rows, optics=None, P0=P):
    """A thin-lens table (NAME KEYWORD L K0L K0SL K1L LRAD), each row given
    as (name, keyword, L, K0L, K0SL, K1L, LRAD), with S and the optics
    columns where given."""
    names = ["S", "L", "K0L", "K0SL", "K1L", "LRAD"] + (COLUMNS if optics is not None else [])
    lines = ["@ CHARGE %le 1", "@ PC %%le %r" % (P0 / 1000.0), "* NAME KEYWORD " + " ".join(names),
             "$ %s %s" + " %le" * len(names)]
    S = 0.0
    for i, (name, key, *v) in enumerate(rows):
        S += v[0]
        values = [S, *v] + (list(optics[i]) if optics is not None else [])
        lines.append('"%s" %s ' % (name, key) + " ".join("% .15e" % x for x in values))
    path.write_text("\n".join(lines) + "\n")
    return str(path)


# K0L, K0SL, LRAD of one slice, for 2 GeV/c protons (beta 0.905): the map of
# the design program, R26 = K0L / beta (0.022092), R51 = -K0L / beta,
# R21 = -K0L^2 / LRAD (-0.0032), and for K0SL R46 = -K0SL / beta,
# R53 = K0SL / beta, R43 = -K0SL^2 / LRAD.
@pytest.mark.parametrize("k0l, k0sl, lrad", [(0.02, 0.0, 0.125), (0.0, 0.02, 0.125), (-0.03, 0.0, 0.0)])
def test_thin_bend_row_has_the_map_of_a_slice_of_a_bend(tmp_path, k0l, k0sl, lrad):
    line = hx.Lattice(thin_bend_table(tmp_path / "slice.tfs", [("B", "MULTIPOLE", 0.0, k0l, k0sl, 0.0, lrad)]))
    assert type(line[0]).__name__ == "Multipole"
    beta = P / math.hypot(MP, P)
    R = np.eye(6)
    R[1, 5], R[4, 0], R[1, 0] = k0l / beta, -k0l / beta, -k0l ** 2 / lrad if lrad else 0.0
    R[3, 5], R[4, 2], R[3, 2] = -k0sl / beta, k0sl / beta, -k0sl ** 2 / lrad if lrad else 0.0
    if (k0l, lrad) == (0.02, 0.125):
        assert (R[1, 5], R[1, 0]) == (pytest.approx(0.022092, abs=5e-7), pytest.approx(-0.0032, rel=1e-15))
    # central differences of 1e-6 (m, rad, PT) about the reference particle, which the slice leaves on axis
    h = 1e-6
    rows = [np.zeros(6)] + [sign * h * np.eye(6)[k] for k in (0, 1, 2, 3, 5) for sign in (1, -1)]
    M = []
    for u in rows:  # the library's coordinates of each start
        E = math.hypot(MP, P) + u[5] * P
        Pc = math.sqrt(E * E - MP * MP)
        pz = math.sqrt((Pc / P) ** 2 - u[1] ** 2 - u[3] ** 2)
        M.append([1000 * u[0], 1000 * u[1] / pz, 1000 * u[2], 1000 * u[3] / pz, 0.0, Pc])
    M = np.array(M)
    start = table_coordinates(M, P, MP)
    tracked = line.track(hx.Bunch6d(MP, 1.0, 1.0, M))
    out = table_coordinates(tracked.get_phase_space("%x %xp %y %yp %t %Pc"), P, MP)
    np.testing.assert_allclose(out[0], 0.0, rtol=0, atol=1e-15)
    back = line.btrack(tracked).get_phase_space("%x %xp %y %yp %t %Pc")  # the backward pass undoes it
    np.testing.assert_allclose(back, M, rtol=0, atol=1e-12)
    measured = np.eye(6)
    for j, k in enumerate((0, 1, 2, 3, 5)):
        plus, minus = 1 + 2 * j, 2 + 2 * j
        measured[:, k] = (out[plus] - out[minus]) / (start[plus, k] - start[minus, k])
    np.testing.assert_allclose(measured, R, rtol=0, atol=1e-9)


# A thin FODO cell as the design program slices it: thin quadrupoles, and
# each bend of 1 m and 0.1 rad in two slices between drifts.
KQ, SLICE = 0.4, (0.05, 0.5)  # K1L 1/m; K0L rad, LRAD m of a slice
THIN_CELL = [("START", "MARKER", 0.0, 0.0, 0.0, 0.0, 0.0), ("QF", "MULTIPOLE", 0.0, 0.0, 0.0, KQ, 0.0),
             ("D1", "DRIFT", 0.6, 0.0, 0.0, 0.0, 0.0), ("B1", "MULTIPOLE", 0.0, SLICE[0], 0.0, 0.0, SLICE[1]),
             ("D2", "DRIFT", 0.5, 0.0, 0.0, 0.0, 0.0), ("B1", "MULTIPOLE", 0.0, SLICE[0], 0.0, 0.0, SLICE[1]),
             ("D3", "DRIFT", 0.6, 0.0, 0.0, 0.0, 0.0), ("QD", "MULTIPOLE", 0.0, 0.0, 0.0, -KQ, 0.0),
             ("D4", "DRIFT", 0.6, 0.0, 0.0, 0.0, 0.0), ("B2", "MULTIPOLE", 0.0, SLICE[0], 0.0, 0.0, SLICE[1]),
             ("D5", "DRIFT", 0.5, 0.0, 0.0, 0.0, 0.0), ("B2", "MULTIPOLE", 0.0, SLICE[0], 0.0, 0.0, SLICE[1]),
             ("D6", "DRIFT", 0.6, 0.0, 0.0, 0.0, 0.0)]


def thin_cell_columns(rows, beta):
    """BETX ALFX MUX BETY ALFY MUY DX DPX at each row's exit, periodic, the
    dispersion per PT: (x, px, PT) and (y, py) matrices of each row."""
    maps = []
    for _, key, L, k0l, _, k1l, lrad in rows:
        X, Y = np.eye(3), np.eye(2)
        X[0, 1] = Y[0, 1] = L
        X[1, 0], Y[1, 0] = -k1l - (k0l ** 2 / lrad if lrad else 0.0), k1l
        X[1, 2] = k0l / beta
        maps.append((X, Y))
    return cell_columns(maps)


def test_thin_fodo_cell_has_the_optics_its_table_states_and_keeps_the_reference_on_axis(tmp_path, diagnostics):
    beta = P / math.hypot(MP, P)
    stated = thin_cell_columns(THIN_CELL, beta)
    line, err = diagnostics(lambda: hx.Lattice(thin_bend_table(tmp_path / "thin.tfs", THIN_CELL, stated)))
    assert err == ""
    measured = lattice_optics(line, mass=MP)
    measured[:, 4:] /= beta  # per delta to per PT
    stated = stated[:, [0, 1, 3, 4, 6, 7]]
    agreement = np.abs(measured - stated).max(axis=0) / np.abs(stated).max(axis=0)
    assert agreement.max() < 1e-9, dict(zip(["BETX", "ALFX", "BETY", "ALFY", "DX", "DPX"], agreement))
    assert stated[:, 4].min() > 0.1  # m
    # sixteen cells, a ring of 1.6 rad: the reference particle stays on its path
    b = hx.Bunch6d(MP, 1.0, 1.0, np.array([[0.0, 0.0, 0.0, 0.0, 0.0, P]]))
    for _ in range(16):
        b = line.track(b)
    np.testing.assert_allclose(b.get_phase_space("%x %xp %y %yp"), 0.0, rtol=0, atol=1e-12)


def test_low_energy_line_leaves_on_the_dispersion_its_table_states(tmp_path):
    """A sector bend for 50 MeV protons (beta 0.31): DX = rho (1 - cos theta) /
    beta per PT, as the design program writes it; the transfer line of its
    table and the bend of the same table agree at the exit."""
    P0 = math.sqrt(50.0 ** 2 + 2 * 50.0 * MP)  # MeV/c
    beta = P0 / math.hypot(MP, P0)
    L, angle = 1.0, 0.3  # m, rad
    rho, c, s = L / angle, math.cos(angle), math.sin(angle)
    b0, a0 = 5.0, 0.0  # m, the entrance's optics
    bx, ax = map(float, twiss((b0, a0), np.array([[c, rho * s], [-s / rho, c]])))
    by, ay = map(float, twiss((b0, a0), np.array([[1.0, L], [0.0, 1.0]])))
    mux, muy = math.atan2(rho * s, c * b0) / (2 * math.pi), math.atan2(L, b0) / (2 * math.pi)
    DX, DPX = rho * (1 - c) / beta, s / beta
    path = tmp_path / "low.tfs"
    path.write_text("@ CHARGE %%le 1\n@ PC %%le %r\n@ ENERGY %%le %r\n"
                    "* NAME KEYWORD S L ANGLE BETX ALFX MUX BETY ALFY MUY DX DPX\n"
                    "$ %%s %%s %%le %%le %%le %%le %%le %%le %%le %%le %%le %%le %%le\n"
                    '"START" "MARKER" 0 0 0 %r %r 0 %r %r 0 0 0\n'
                    '"B" "SBEND" %r %r %r %r %r %r %r %r %r %r %r\n'
                    % (P0 / 1000.0, math.hypot(MP, P0) / 1000.0, b0, a0, b0, a0,
                       L, L, angle, bx, ax, mux, by, ay, muy, DX, DPX))
    tl, bend = hx.Lattice(), hx.Lattice(str(path))
    tl.append(hx.TransferLine(str(path)))
    delta = np.array([1e-5, -2e-5])
    M = np.zeros((2, 6))
    M[:, 5] = P0 * (1 + delta)
    pt = energy_deviation(M[:, 5], P0, MP)
    by_line, by_bend = (lh.track(hx.Bunch6d(MP, 1.0, 1.0, M)).get_phase_space("%x %xp") for lh in (tl, bend))
    np.testing.assert_allclose(by_line, 1000.0 * np.outer(pt, [DX, DPX]), rtol=1e-12)
    np.testing.assert_allclose(by_line, by_bend, rtol=1e-4)  # the second order in delta of the bend's orbit
