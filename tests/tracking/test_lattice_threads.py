"""A lattice tracks to the same bits at every thread count, and to the same
bits as a run that passes its elements one at a time: the bunch (order
included), every column of the transport table and the lost-particle list."""
import numpy as np
import pytest

import _Halvex as X
import halvex as hx

MP, PC = 938.272, 1000.0  # MeV/c^2, MeV/c
# Everything a row holds; the bunch's columns, its order through the ids.
ROW = ("%S %N %mean_x %mean_y %mean_t %mean_xp %mean_yp %mean_P %mean_K %mean_E %mean_Px %mean_Py %mean_Pz "
       "%mean_Sx %mean_Sy %mean_Sz %sigma_x %sigma_y %sigma_t %sigma_E %sigma_P %sigma_px %sigma_py %sigma_pt "
       "%emitt_x %emitt_y %emitt_z %emitt_4d %emitt_6d %alpha_x %alpha_y %alpha_z %beta_x %beta_y %beta_z "
       "%disp_x %disp_y %disp_z %disp_px %disp_py %rmax %rmax90 %rmax99 %rmax99.9")
PHASE_SPACE = "%id %x %xp %y %yp %t %Pc %N %Sx %Sy %Sz %lifetime %m %Q %a"


class Nudge(hx.UserElement):
    """A Python-defined element: a drift of its length taken by the bunch itself."""

    def track(self, bunch):
        bunch.drift(self.get_length())

    def btrack(self, bunch):
        bunch.drift(-self.get_length())


class Nothing(hx.UserElement):
    """Placed between two elements, it makes the lattice pass them one at a time."""

    def track(self, bunch):
        pass

    def btrack(self, bunch):
        pass


def elements():
    """Quadrupoles, bends, a thin and a thick multipole, correctors, an RF
    cavity, a monitor, a watch point, an aperture that takes about a third of
    the bunch and a Python-defined element."""
    wall = hx.Drift(0.2)
    wall.set_aperture(5.47e-3, 5.47e-3, "circular")  # m: a third of the bunch is wider there
    cavity = hx.Pillbox_Cavity(np.array([[5e6]]), 1.3e9, 0.1, 0.5)
    cavity.set_nsteps(4)
    cavity.set_phid(20.0)
    cavity.set_t0(0.0)
    thick = hx.Corrector(0.1, 0.01, -0.02)
    thick.set_nsteps(3)
    return [
        hx.Quadrupole(0.5, PC, 0.8), hx.Drift(0.3), hx.SBend(1.0, 0.05, PC), hx.Drift(0.2),
        hx.Multipole(0.0, PC, np.array([0.0, 0.0, 4.0 + 1.0j])), hx.Corrector(0.0, 0.02, 0.01), hx.Drift(0.4),
        hx.Quadrupole(0.5, PC, -0.8), hx.Bpm(0.1), hx.Drift(0.5), wall, hx.Drift(0.3), hx.Screen(),
        hx.Quadrupole(0.4, PC, 0.6), cavity, hx.Drift(0.2), Nudge(0.25), hx.SBend(0.8, -0.04, PC), thick,
        hx.Quadrupole(0.3, PC, -0.5), hx.Drift(0.6),
    ]


def line_of(parts, one_at_a_time=False, by_reference=False):
    line = hx.Lattice()
    for e in parts:
        line.append_ref(e) if by_reference else line.append(e)
        if one_at_a_time:
            line.append(Nothing(0.0))
    return line


def lattice(one_at_a_time=False):
    return line_of(elements(), one_at_a_time)


def bunch(n):
    rng = np.random.default_rng(n)
    M = np.zeros((n, 6))
    M[:, :4] = rng.normal(size=(n, 4))  # mm, mrad
    M[:, 4] = rng.normal(size=n) * 0.5
    M[:, 5] = PC * (1.0 + 1e-3 * rng.normal(size=n))
    return hx.Bunch6d(MP, 1.0, 1.0, M)


def run(line, b, threads, backward=False, one_at_a_time=False):
    """The bunch after `line` at `threads` threads, the transport table and
    the lost-particle list."""
    saved = X.cvar.number_of_threads
    X.cvar.number_of_threads = threads
    try:
        if backward:
            b.set_S(line.get_length())
            out = line.btrack(b)
        else:
            out = line.track(b)
    finally:
        X.cvar.number_of_threads = saved
    table = line.get_transport_table(ROW)
    if one_at_a_time:  # the rows of the elements that do nothing go
        table = table[0::2] if backward else np.concatenate([table[:1], table[1::2]])
    return out.get_phase_space(PHASE_SPACE), table, line.get_lost_particles()


def track(threads, n, backward, one_at_a_time=False):
    return run(lattice(one_at_a_time), bunch(n), threads, backward, one_at_a_time)


def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


CASES = [(n, False) for n in (1, 255, 256, 257, 1000, 4097, 12289)] + [(257, True), (9000, True)]


@pytest.mark.parametrize("n, backward", CASES)
def test_every_thread_count_gives_the_bits_of_one_element_at_a_time(n, backward):
    reference = track(1, n, backward, one_at_a_time=True)
    assert reference[1].shape[0] == len(elements()) + 1
    if n >= 255 and not backward:  # the wall takes some, not all
        assert 0.2 * n < reference[2].shape[0] < 0.5 * n
    for threads in [t for t in (1, 2, 3, 8) if t <= X.cvar.max_number_of_threads]:
        result = track(threads, n, backward)
        for got, want in zip(result, reference):
            assert same_bits(got, want), f"{threads} threads"


def test_a_large_bunch_on_every_thread_gives_the_bits_of_one_element_at_a_time():
    reference = track(1, 100_000, False, one_at_a_time=True)
    result = track(X.cvar.max_number_of_threads, 100_000, False)
    for got, want in zip(result, reference):
        assert same_bits(got, want)


def straight(one_at_a_time=False):
    """A line of elements that all move by tiles, with a wall of 3 mm in the middle."""
    wall = hx.Drift(0.1)
    wall.set_aperture(3e-3, 3e-3, "circular")
    return line_of((hx.Quadrupole(0.5, PC, 0.5), hx.Drift(0.4), hx.SBend(0.5, 0.02, PC), wall, hx.Drift(0.3),
                    hx.Quadrupole(0.5, PC, -0.5), hx.Multipole(0.0, PC, np.array([0.0, 0.0, 3.0])), hx.Drift(0.2)),
                   one_at_a_time)


@pytest.mark.parametrize("lost", ["none", "in the last tile", "the reference", "in the first tile"])
def test_losses_in_some_tiles_only_give_the_bits_of_one_element_at_a_time(lost):
    n = 3 * 4096 + 5
    M = np.zeros((n, 6))
    M[:, 0] = np.linspace(-1.0, 1.0, n)  # mm
    M[:, 5] = PC
    at = {"none": [], "in the last tile": [n - 3, n - 1], "the reference": [0], "in the first tile": [7, 4000]}[lost]
    M[at, 0] = 10.0
    results = [run(straight(one_at_a_time), hx.Bunch6d(MP, 1.0, 1.0, M), threads, one_at_a_time=one_at_a_time)
               for threads, one_at_a_time in [(1, True)] + [(t, False) for t in (1, 2, 3, 8)
                                                            if t <= X.cvar.max_number_of_threads]]
    assert results[0][2].shape[0] == len(at)
    for result in results[1:]:
        for got, want in zip(result, results[0]):
            assert same_bits(got, want)


def walled_cells(cells=6):
    """FODO cells of quadrupoles and drifts, each with a round wall that
    takes a few particles of a wide bunch at several places."""
    parts = []
    for _ in range(cells):
        for e in (hx.Quadrupole(0.4, PC, 1.1), hx.Drift(0.8), hx.Quadrupole(0.4, PC, -1.1), hx.Drift(0.8)):
            e.set_aperture(3.2e-3, 3.2e-3, "circular")
            parts.append(e)
    return parts


@pytest.mark.parametrize("backward", [False, True])
def test_tracking_a_line_again_loses_and_reads_as_one_element_at_a_time(backward):
    """A line tracked again ends its runs where it lost particles before; a
    bunch that loses elsewhere the next time, and a line grown by an element
    since, give the bits of one element at a time all the same."""
    n = 3 * 4096 + 5
    wide, narrow = bunch(n), bunch(n)
    narrow_M = narrow.get_phase_space("%x %xp %y %yp %t %Pc")
    narrow_M[:, :4] *= 0.8
    narrow = hx.Bunch6d(MP, 1.0, 1.0, narrow_M)
    parts = walled_cells()
    reference = {name: run(line_of(parts, one_at_a_time=True), b, 1, backward, one_at_a_time=True)
                 for name, b in (("wide", wide), ("narrow", narrow))}
    assert len(np.unique(reference["wide"][2][:, 6])) >= 4  # lost at several places
    assert 0 < reference["narrow"][2].shape[0] < reference["wide"][2].shape[0]
    for threads in [t for t in (1, 3) if t <= X.cvar.max_number_of_threads]:
        line = line_of(parts)
        for name in ("wide", "wide", "narrow", "wide"):
            result = run(line, wide if name == "wide" else narrow, threads, backward)
            for got, want in zip(result, reference[name]):
                assert same_bits(got, want), f"{name}, {threads} threads"
    grown = line_of(parts)
    run(grown, wide, 1, backward)
    extra = hx.Drift(0.5)
    extra.set_aperture(3.0e-3, 3.0e-3, "circular")
    grown.append(extra)
    want = run(line_of(parts + [extra], one_at_a_time=True), wide, 1, backward, one_at_a_time=True)
    for got, expected in zip(run(grown, wide, 1, backward), want):
        assert same_bits(got, expected)


@pytest.mark.parametrize("kind", ["drift", "quadrupole", "monitor"])
def test_the_first_elements_row_is_of_the_particles_its_losses_left(kind):
    first = {"drift": hx.Drift(0.2), "quadrupole": hx.Quadrupole(0.3, PC, 0.5), "monitor": hx.Bpm(0.2)}[kind]
    first.set_aperture(1.5e-3, 1.5e-3, "circular")
    line = hx.Lattice()
    line.append(first)
    line.append(hx.Drift(0.3))
    line.track(bunch(10_000))
    alone = hx.Lattice()
    alone.append(first)
    left = alone.track(bunch(10_000))
    assert 0 < left.get_ngood() < 10_000
    assert same_bits(line.get_transport_table(ROW)[1], np.ravel(left.get_info().get_bunch_info(ROW)))


def quads_and_drifts(one_at_a_time=False):
    """Elements that carry a tile in columns from the first to the last: thick
    quadrupoles of both signs, some of one strength and step (which share
    their maps), some of one strength and another step, and drifts.
    Quadrupoles at both ends lose nothing, so that in either direction the
    first element's row is the same in a line that passes its elements one
    at a time."""
    parts = []
    for k in range(6):
        q = hx.Quadrupole(0.4, PC, (1.1, -0.9)[k % 2])
        q.set_nsteps((1, 1, 2, 2, 1, 1)[k])
        parts += [q, hx.Drift(0.5 + 0.1 * k)]
    parts[-2:-2] = [hx.Quadrupole(0.4, PC, 0.0)]
    return line_of(parts + [hx.Quadrupole(0.3, PC, 0.7)], one_at_a_time)


@pytest.mark.parametrize("n, backward, losses", [(1, False, True), (257, False, True), (4097, False, True),
                                                 (12289, False, True), (9000, True, True), (5000, False, False),
                                                 (9000, True, False)])
def test_quadrupoles_and_drifts_in_columns_give_the_bits_of_one_element_at_a_time(n, backward, losses):
    """With a momentum spread and particles with spin (taken one at a time
    inside the columns' pass); with losses, a few with a negative momentum
    (which the drifts lose) and short lifetimes that end in the middle of the
    line, so that the run is cut and replayed; without, the whole line is one
    run."""

    def track(threads, one_at_a_time):
        b = bunch(n)
        for i in range(5, n, 31):
            p = b.get_particle(i)
            p.anomalous_magnetic_moment, p.Sz = 1.79, 1.0
        for i in range(0, n if losses else 0, 97):
            b.get_particle(i).lifetime = 300.0 + 40.0 * (i % 50)  # mm: some end inside the line
        for i in range(11, n if losses else 0, 503):
            b.get_particle(i).Pc *= -1.0
        return run(quads_and_drifts(one_at_a_time), b, threads, backward, one_at_a_time)

    reference = track(1, True)
    if n > 1000 and not backward:
        assert (0 < reference[2].shape[0] < n // 50) if losses else reference[2].shape[0] == 0
    for threads in [t for t in (1, 2, 3, 8) if t <= X.cvar.max_number_of_threads]:
        for got, want in zip(track(threads, False), reference):
            assert same_bits(got, want), f"{threads} threads"


def wild_bunch(n, seed):
    """An ordinary bunch with particles of every kind a run must survive:
    negative and zero momenta, x up to 1e12 mm, huge slopes, other species, spin and lifetimes that end inside the line.
    The first particle, the rows' reference, stays ordinary."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 9))
    M[:, :4] = rng.normal(size=(n, 4))  # mm, mrad
    M[:, 4] = rng.normal(size=n) * 0.5  # mm/c
    M[:, 5] = PC * (1.0 + 1e-3 * rng.normal(size=n))
    M[:, 6], M[:, 7], M[:, 8] = MP, 1.0, 1.0
    wild = rng.choice(np.arange(1, n), size=n // 3, replace=False)
    values = {0: [1e12, -1e12, np.nan, np.inf], 1: [1e300, -np.inf, np.nan], 2: [np.nan, -np.inf, 1e9],
              4: [np.nan, np.inf], 5: [-998.85, -PC, 0.0, np.nan, np.inf, 1e-300]}
    for i in wild:
        column = rng.choice(list(values))
        M[i, column] = rng.choice(values[column])
    species = rng.choice(np.arange(1, n), size=n // 5, replace=False)
    M[species, 6:8] = [(0.510999, -1.0), (3727.379, 2.0), (MP, -1.0)][0]
    M[species[::2], 6:8] = (3727.379, 2.0)
    # A row not finite is a particle lost where the bunch is made, not a
    # particle the run meets: left out.
    b = hx.Bunch6d(M[np.isfinite(M[:, :6]).all(axis=1)])
    for i in rng.choice(np.arange(1, len(b)), size=n // 7, replace=False):
        p = b.get_particle(int(i))
        p.anomalous_magnetic_moment, p.Sx, p.Sz = 1.79, 0.6, 0.8
    for i in rng.choice(np.arange(1, len(b)), size=n // 7, replace=False):
        b.get_particle(int(i)).lifetime = float(rng.uniform(0.0, 4000.0))  # mm/c
    return b


def shared_line(one_at_a_time=False):
    """Cells that hold the same element objects by reference: quadrupoles,
    one drift twice a cell, a wall (losses at several places), a thin
    multipole."""
    qf, qd, d, m = hx.Quadrupole(0.5, PC, 0.8), hx.Quadrupole(0.5, PC, -0.8), hx.Drift(0.4), \
        hx.Multipole(0.0, PC, np.array([0.0, 0.0, 2.0]))
    wall = hx.Drift(0.1)
    wall.set_aperture(4e-3, 4e-3, "circular")
    return line_of([qf, d, m, qd, d, wall] * 5, one_at_a_time, by_reference=True)


def shared_failing_line(one_at_a_time=False):
    """A wall that loses the ordinary particle, then a drift placed twice
    that cannot integrate the other and loses it in the first place."""
    wall = hx.Drift(0.0)
    wall.set_aperture(1e-3, 1e-3, "circular")
    slow = hx.Drift(0.3)
    return line_of([wall, slow, hx.Quadrupole(0.4, PC, 1.1), slow, hx.Drift(0.2)], one_at_a_time, by_reference=True)


def crash_line(one_at_a_time=False):
    return line_of((hx.Quadrupole(0.4, PC, 1.1), hx.Drift(0.3), hx.Drift(0.55)), one_at_a_time)


def failing_line(one_at_a_time=False):
    """Its first drift cannot integrate a particle of huge slope and
    negative momentum, which it loses where its integration stopped: the
    run goes on with the others."""
    return line_of((hx.Drift(0.3), hx.Drift(0.3), hx.Drift(0.55)), one_at_a_time)


@pytest.mark.parametrize("line, wild, rows", [
    (crash_line, [1e12, 0.0, -0.32, 0.12, 0.62, -998.85], None),
    (failing_line, [0.1, 1e200, 0.1, 0.1, 0.1, -998.85], 4),
    (shared_failing_line, [0.1, 1e200, 0.1, 0.1, 0.1, -998.85], 6),
])
def test_a_run_cut_by_a_failing_element_ends_as_one_element_at_a_time(line, wild, rows):
    """The second particle has a negative momentum and, but in the first
    case, a slope the drifts' integration cannot follow: it is lost in the
    first place of the drift that fails, and tracking goes on to the end,
    `rows` rows."""
    M = np.array([[-1.86, 0.16, 0.61, 0.55, -0.063, 1000.07], wild])
    results = [run(line(one_at_a_time), hx.Bunch6d(MP, 1.0, 1.0, M), threads, one_at_a_time=one_at_a_time)
               for threads, one_at_a_time in [(1, True), (1, False), (8, False)]
               if threads <= X.cvar.max_number_of_threads]
    if rows is not None:
        assert results[0][1].shape[0] == rows
    for result in results[1:]:
        for got, want in zip(result, results[0]):
            assert same_bits(got, want)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("line", [straight, quads_and_drifts, failing_line, shared_line, lattice])
def test_wild_particles_give_the_bits_of_one_element_at_a_time(line, seed):
    n = (300, 4100, 300, 9000)[seed]
    # Backward, the cavity integrates its wild particles for seconds.
    for backward in (False, True) if seed == 0 and line is not lattice else (False,):
        reference = run(line(True), wild_bunch(n, seed), 1, backward, one_at_a_time=True)
        for threads in [t for t in (1, 3) if t <= X.cvar.max_number_of_threads]:
            result = run(line(), wild_bunch(n, seed), threads, backward)
            for got, want in zip(result, reference):
                assert same_bits(got, want), f"{threads} threads, backward {backward}"


def nested_line(kind, own_loops):
    """Cells held by reference in a ring, a lattice nested two deep, and a
    cell whose drift fails for a particle in its first place (which loses
    it there). With `own_loops`, every nested lattice shows progress,
    which makes it run its own loop."""
    def lattice_of(parts):
        line = hx.Lattice()
        for e in parts:
            line.append_ref(e)
        line.verbosity = int(own_loops)
        return line
    qf, qd, d = hx.Quadrupole(0.5, PC, 0.8), hx.Quadrupole(0.5, PC, -0.8), hx.Drift(0.4)
    wall = hx.Drift(0.1)
    wall.set_aperture(4e-3, 4e-3, "circular")
    cell = lattice_of([qf, d, hx.Multipole(0.0, PC, np.array([0.0, 0.0, 2.0])), qd, d, wall])
    if kind == "ring":
        parts = [cell] * 4 + [hx.Drift(0.2)]
    elif kind == "deep":
        parts = [hx.Drift(0.3), lattice_of([cell, hx.Quadrupole(0.2, PC, 0.3), cell]), cell, hx.Bpm(0.0)]
    else:
        slow = hx.Drift(0.3)
        parts = [lattice_of([slow, hx.Quadrupole(0.4, PC, 1.1), slow]), hx.Drift(0.2), cell]
    line = lattice_of(parts)
    line.verbosity = 0
    return line, cell


@pytest.mark.parametrize("kind, backward", [("ring", False), ("ring", True), ("deep", False), ("failing", False),
                                            ("failing", True)])
def test_nested_lattices_give_the_bits_of_their_own_loops(kind, backward, capfd):
    n = 5000
    b = bunch(n)
    if kind == "failing":  # a particle the slow drift cannot integrate
        M = b.get_phase_space("%x %xp %y %yp %t %Pc")
        M[7] = [0.1, 1e200, 0.1, 0.1, 0.1, -998.85]
        b = hx.Bunch6d(MP, 1.0, 1.0, M)
    line, cell = nested_line(kind, True)
    reference = run(line, b, 1, backward) + (cell.get_transport_table(ROW),)
    capfd.readouterr()
    assert 0 < reference[2].shape[0] < n
    for threads in [t for t in (1, 3) if t <= X.cvar.max_number_of_threads]:
        line, cell = nested_line(kind, False)
        result = run(line, b, threads, backward) + (cell.get_transport_table(ROW),)
        assert cell.get_lost_particles().shape == (0, 0)
        for got, want in zip(result, reference):
            assert same_bits(got, want), f"{threads} threads"
    if kind == "failing" and not backward:  # backward, the cell before it loses the particle
        assert "tracking is interrupted" not in capfd.readouterr().err


def with_rows_inside(parts, rows):
    for e in parts:
        e.set_tt_nsteps(rows)
    return line_of(parts)


@pytest.mark.parametrize("n, backward", [(1, False), (257, False), (4097, False), (12289, False), (9000, True)])
def test_rows_inside_elements_give_the_same_bits_at_every_thread_count(n, backward):
    """Three rows inside every element of the line (monitor, aperture, cavity
    and Python element included); the reference particle and a few others
    reach the end of their lifetime inside elements, so that the rows before
    and after read it and then the bunch's average."""

    def track(threads):
        b = bunch(n)
        for i in range(0, n, 53):
            b.get_particle(i).lifetime = 2500.0 + 30.0 * (i % 40)  # mm
        return run(with_rows_inside(elements(), 3), b, threads, backward)

    reference = track(1)
    assert reference[1].shape[0] == 1 + len(elements()) + 3 * 19  # Python and screen: none inside
    for threads in [t for t in (2, 3, 8) if t <= X.cvar.max_number_of_threads]:
        for got, want in zip(track(threads), reference):
            assert same_bits(got, want), f"{threads} threads"


@pytest.mark.parametrize("n, rows, nsteps", [(300, 4, 4), (9000, 4, 8), (12289, 3, 7)])
def test_rows_inside_a_drift_are_the_rows_of_the_drift_cut_at_them(n, rows, nsteps):
    """The drift's pieces between its rows, each through the lattice with its
    own row: the same bits in every column but S (a sum of the pieces), at
    every thread count."""
    L = 1.7  # m

    def at(k):  # the position of step boundary k of nsteps, as the elements take it
        return 0.0 if k == 0 else L if k == nsteps else L * k / nsteps

    ends = [nsteps * i // rows for i in range(rows + 1)]
    pieces = hx.Lattice()
    for a, b in zip(ends, ends[1:]):
        pieces.append(hx.Drift(at(b) - at(a)))
    reference = run(pieces, bunch(n), 1)
    for threads in [t for t in (1, 2, 3, 8) if t <= X.cvar.max_number_of_threads]:
        drift = hx.Drift(L)
        drift.set_nsteps(nsteps)
        result = run(with_rows_inside([drift], rows), bunch(n), threads)
        table = result[1][:-1]  # the lattice's own row after the drift repeats the last
        assert same_bits(result[0], reference[0])
        assert same_bits(table[:, 1:], reference[1][:, 1:]), f"{threads} threads"
        np.testing.assert_allclose(table[:, 0], reference[1][:, 0], rtol=1e-15)


def odd_bunch(n):
    """bunch(n) with some particles of spin and some of negative momentum."""
    b = bunch(n)
    for i in range(5, n, 31):
        p = b.get_particle(i)
        p.anomalous_magnetic_moment, p.Sz = 1.79, 1.0
    for i in range(11, n, 503):
        b.get_particle(i).Pc *= -1.0
    return b


def by_records(line, b, backward):
    """The bunch after `line`, its rows and lost list, each element moving it
    record by record: it is the first of a beam of two bunches, which no run
    of tiles takes."""
    M = np.zeros((2, 6))
    M[:, 5] = PC  # on the axis: nothing of it is lost
    beam = hx.Beam(b)
    beam.append(hx.Bunch6d(MP, 1.0, 1.0, M))
    if backward:
        beam[0].set_S(line.get_length()), beam[1].set_S(line.get_length())
    out = line.btrack(beam) if backward else line.track(beam)
    assert out[1].get_phase_space("%x").shape == (2, 1), "the second bunch lost particles"
    return out[0].get_phase_space(PHASE_SPACE), line.get_transport_table(ROW)[0], line.get_lost_particles()


@pytest.mark.parametrize("algorithm", [None, "leapfrog", "analytic"])
@pytest.mark.parametrize("backward", [False, True])
def test_walled_quadrupoles_and_drifts_in_columns_give_the_bits_of_the_record_path(algorithm, backward):
    """Quadrupoles and drifts with round and rectangular walls, in one run
    carried in columns, and the same elements moving the bunch record by
    record: the same bunch, rows and lost list, with particles lost at every
    wall, some with spin or a negative momentum."""
    n = 9000

    def line():
        line = hx.Lattice()
        for k in range(8):
            q, d = hx.Quadrupole(0.4, PC, (1.1, -0.9)[k % 2]), hx.Drift(0.5)
            q.set_aperture(9.2e-3, 9.0e-3, "rectangular" if k % 3 == 0 else "circular")
            d.set_aperture(9.4e-3, 9.4e-3, "circular")
            if algorithm:
                d.set_odeint_algorithm(algorithm)
            line.append(q)
            line.append(d)
        return line

    columns = run(line(), odd_bunch(n), 1, backward)
    records = by_records(line(), odd_bunch(n), backward)
    assert 0 < records[2].shape[0] < n // 2
    for got, want in zip(columns, records):
        assert same_bits(got, want)


@pytest.mark.parametrize("kind, backward", [("mixed", False), ("mixed", True), ("columns", False),
                                            ("columns", True)])
def test_rows_inside_elements_in_runs_are_those_each_element_reads_itself(kind, backward):
    """Elements with rows of their own (a monitor, a wall, a bend, a thin
    multipole, a reference whose lifetime ends inside an element; or only
    quadrupoles and drifts, whose runs go in columns) in runs of the
    lattice, and the same line tracking a beam of two bunches, which leaves
    each element to read its own rows: the first bunch's table, phase space
    and losses have the same bits."""
    n = 6000

    def line():
        if kind == "mixed":
            parts = [hx.Quadrupole(0.5, PC, 0.8), hx.Drift(0.3), hx.SBend(1.0, 0.05, PC), hx.Drift(0.4),
                     hx.Multipole(0.0, PC, np.array([0.0, 0.0, 4.0])), hx.Bpm(0.1), hx.Quadrupole(0.5, PC, -0.8)]
        else:
            parts = [hx.Quadrupole(0.5, PC, 0.8), hx.Drift(0.3), hx.Quadrupole(0.3, PC, 0.5), hx.Drift(0.4),
                     hx.Drift(0.2), hx.Quadrupole(0.5, PC, 0.8), hx.Quadrupole(0.5, PC, -0.8)]
            parts[5].set_nsteps(7)
        wall = hx.Drift(0.5)
        wall.set_aperture(5.47e-3, 5.47e-3, "circular")
        parts += [wall, hx.Drift(0.3), hx.Quadrupole(0.4, PC, 0.6)]
        for k, e in enumerate(parts):
            e.set_tt_nsteps((3, 2, 4, 1, 2, 0, 3, 5, 2, 3)[k] if kind == "mixed" else (3, 2, 4, 1, 2, 3, 3, 1, 2, 3)[k])
        return line_of(parts)

    def first_bunch(b):
        for i in range(0, n, 53):
            b.get_particle(i).lifetime = 3000.0 + 40.0 * (i % 40)  # mm: the reference's ends inside
        return b

    ROWS = "%S %N %mean_x %mean_xp %sigma_x %sigma_y %emitt_x %emitt_y %emitt_z %beta_x %rmax90 %rmax99"
    runs = line()
    b = first_bunch(bunch(n))
    if backward:
        b.set_S(runs.get_length())
    out = runs.btrack(b) if backward else runs.track(b)
    one = (out.get_phase_space(PHASE_SPACE), runs.get_transport_table(ROWS), runs.get_lost_particles())

    alone = line()
    M = np.zeros((2, 6))
    M[:, 5] = PC  # on the axis: nothing of it is lost
    beam = hx.Beam(first_bunch(bunch(n)))
    beam.append(hx.Bunch6d(MP, 1.0, 1.0, M))
    if backward:
        beam[0].set_S(alone.get_length()), beam[1].set_S(alone.get_length())
    two = alone.btrack(beam) if backward else alone.track(beam)
    assert one[1].shape[0] > 1 + 10 + 20  # the elements' own rows are in the table
    assert 0 < one[2].shape[0] < n // 2
    assert same_bits(one[0], two[0].get_phase_space(PHASE_SPACE))
    assert same_bits(one[1], alone.get_transport_table(ROWS)[0])
    assert same_bits(one[2], alone.get_lost_particles())


@pytest.mark.parametrize("backward", [False, True])
def test_bends_thin_multipoles_and_monitors_in_columns_give_the_bits_of_the_record_path(backward):
    """A ring cell whose run goes in columns (bends with faces, a fringe, a
    wall and several steps, a bend of length 0, thin multipoles and
    correctors with and without walls, monitors of length 0 and more), and
    the same cell tracking a beam of two bunches, which leaves each element
    to move the first bunch record by record: the same bunch, rows and lost
    list, with particles of spin, of negative momentum and with lifetimes."""
    n = 9000

    def cell():
        bend = hx.SBend(1.0, 0.08, PC, 0.03, -0.02)
        bend.set_hgap(0.02), bend.set_fint(0.5), bend.set_nsteps(3)
        bend.set_aperture(12.0e-3, 9.6e-3, "rectangular")
        kick = hx.Multipole(0.0, PC, np.array([0.0, 0.3, 6.0 - 2.0j]))
        kick.set_aperture(11.4e-3, 11.4e-3, "circular")
        monitor = hx.Bpm(0.2)
        monitor.set_aperture(11.6e-3, 11.6e-3, "circular")
        parts = [hx.Quadrupole(0.5, PC, 0.9), kick, hx.Drift(0.3), bend, hx.SBend(0.0, 0.01, PC), hx.Bpm(0.0),
                 hx.Quadrupole(0.5, PC, -0.9), hx.Multipole(0.0, PC, np.array([0.0, 0.0, -5.0])), monitor,
                 hx.SBend(0.8, -0.05, PC), hx.Corrector(0.0, PC, 0.2, -0.1), hx.Drift(0.2)]
        return line_of(parts * 2, by_reference=True)

    def first_bunch():
        b = odd_bunch(n)
        for i in range(3, n, 97):
            b.get_particle(i).lifetime = 2000.0 + 30.0 * (i % 50)  # mm
        return b

    runs, alone = cell(), cell()
    one = run(runs, first_bunch(), 1, backward)
    two = by_records(alone, first_bunch(), backward)
    assert 0 < one[2].shape[0] < n // 2
    assert len(np.unique(one[2][:, 6])) >= 4  # lost at several walls
    for got, want in zip(one, two):
        assert same_bits(got, want)
    readings = [m.get_reading() for m in runs.get_bpms()], [m.get_reading() for m in alone.get_bpms()]
    assert same_bits(np.array(readings[0]), np.array(readings[1]))


@pytest.mark.parametrize("algorithm", [None, "analytic", "leapfrog", "rk4"])
def test_a_walled_monitor_in_a_run_gives_the_bits_of_the_record_path(algorithm):
    """A monitor with a wall that particles leave in the first half of it,
    which its reading cuts off, with each integrator's rule for where they
    are lost: the bits of the record path."""
    def line():
        monitor = hx.Bpm(1.0)
        monitor.set_aperture(3e-3, 3e-3, "circular")
        if algorithm:
            monitor.set_odeint_algorithm(algorithm)
        return line_of([hx.Quadrupole(0.3, PC, 0.5), hx.Drift(0.2), monitor, hx.Drift(0.2)])

    n = 9000
    runs, alone = line(), line()
    one, two = run(runs, odd_bunch(n), 1), by_records(alone, odd_bunch(n), False)
    assert 0 < one[2].shape[0] < n // 2
    for got, want in zip(one, two):
        assert same_bits(got, want)
    readings = [[m.get_reading(), m.get_total_charge()] for m in (runs.get_bpms()[0], alone.get_bpms()[0])]
    assert same_bits(np.array(readings[0][0]), np.array(readings[1][0])) and readings[0][1] == readings[1][1]


def protons(n, seed=3):
    """n protons of 1 GeV/c with a momentum spread, some of them wide."""
    rng = np.random.default_rng(seed)
    M = np.zeros((n, 6))
    M[:, :4] = rng.normal(size=(n, 4)) * 1.5  # mm, mrad
    M[:, 4] = rng.normal(size=n)
    M[:, 5] = PC * (1.0 + 1e-3 * rng.normal(size=n))
    return hx.Bunch6d(MP, 1.0, 1.0, M)


def faced_bend(wall):
    bend = hx.SBend(1.0, 0.08, PC, 0.03, -0.02)
    bend.set_nsteps(3), bend.set_tt_nsteps(3)
    if wall:
        bend.set_aperture(3e-3, 3e-3, "circular")
    return line_of([bend, hx.Drift(0.1)])


def walled_quadrupole(wall):
    quad = hx.Quadrupole(0.5, PC, 1.2)
    quad.set_tt_nsteps(1)
    if wall:
        quad.set_aperture(*wall)
    return line_of([hx.Drift(0.2), quad, hx.Drift(0.1)])


def rbend_ring(wall):
    parts = []
    for k in range(4):
        bend = hx.RBend(1.0, 0.05, PC)
        if wall:
            bend.set_aperture(12e-3, 9e-3, "rectangular")
        parts += [hx.Quadrupole(0.3, PC, (0.9, -0.9)[k % 2]), hx.Drift(0.2), bend, hx.Drift(0.2)]
    ring = line_of(parts)
    ring.set_tt_nsteps(40)
    return ring


@pytest.mark.parametrize("backward", [False, True])
@pytest.mark.parametrize("line, wall", [(faced_bend, None), (faced_bend, True), (rbend_ring, None),
                                        (rbend_ring, True), (walled_quadrupole, (3e-3, 3e-3, "circular")),
                                        (walled_quadrupole, (2.5e-3, 3e-3, "rectangular"))])
def test_an_elements_own_exit_row_is_read_before_its_exit_face_and_wall(line, wall, backward):
    """An element's own rows end with the row at its exit, which is read
    before its exit face kicks and its wall loses: a run of tiles reads it
    there as the element moving the bunch by itself does."""
    n = 6000
    one = run(line(wall), protons(n), 1, backward)
    two = by_records(line(wall), protons(n), backward)
    if wall:
        assert 0 < one[2].shape[0] < n // 2
    for got, want in zip(one, two):
        assert same_bits(got, want)


def test_an_exit_row_before_the_wall_counts_the_particles_the_wall_then_loses():
    """A quadrupole of no strength in one step tests its wall at its entrance
    and its exit: its own exit row counts the particles inside at the
    entrance, the lattice's row after it those inside at both ends."""
    quad = hx.Quadrupole(0.5, PC, 0.0)
    quad.set_tt_nsteps(1)
    quad.set_aperture(2.5e-3, 2.5e-3, "circular")
    line = line_of([quad])
    n = 5000
    b = protons(n)
    out = line.track(b)
    M = b.get_phase_space("%x %xp %y %yp")
    x, y = M[:, 0] + 0.5 * M[:, 1], M[:, 2] + 0.5 * M[:, 3]  # mm at the exit
    at_entrance = M[:, 0] ** 2 + M[:, 2] ** 2 < 6.25
    at_both = at_entrance & (x * x + y * y < 6.25)
    assert np.count_nonzero(at_both) < np.count_nonzero(at_entrance) < n
    np.testing.assert_allclose(line.get_transport_table("%N")[-2:, 0],
                               [np.count_nonzero(at_entrance) / n, np.count_nonzero(at_both) / n], rtol=1e-14)
    assert out.size() == np.count_nonzero(at_both)


def neutral_bunch(zero):
    """Protons, among them neutral particles of charge `zero` (+0.0 or -0.0)."""
    b = protons(5000, seed=8)
    for i in range(0, 5000, 7):
        p = b.get_particle(i)
        p.Q, p.yp, p.y = zero, -0.0, 0.0  # the body's vertical kick of no charge decides the slope's sign
    return b


def test_a_bend_remembers_no_pass_from_one_track_to_the_next_by_value_alone():
    """A charge of -0.0 and one of +0.0 are equal numbers with other bits: a
    bend that tracked the first, tracking the second, gives the second's own
    bits (those of the record path)."""
    def line():
        bend = hx.SBend(1.0, 0.08, PC)
        bend.set_K1(0.3)
        return line_of([bend])

    again = line()
    again.track(neutral_bunch(-0.0))
    after = run(again, neutral_bunch(0.0), 1)
    records = by_records(line(), neutral_bunch(0.0), False)
    assert np.signbit(after[0][0::7, 4]).sum() == 0  # the neutral particles leave with a slope of +0.0
    for got, want in zip(after, records):
        assert same_bits(got, want)


def test_neighbours_of_equal_charge_by_value_but_not_by_bits_take_passes_of_their_own():
    """In a bunch of one momentum, a neutral particle of charge +0.0 right
    after one of -0.0: each takes its own pass through the bend, by records as
    by runs, and leaves with the slope of +0.0 its own charge gives."""
    def line():
        bend = hx.SBend(1.0, 0.08, PC)
        bend.set_K1(0.3)
        return line_of([bend])

    def neighbours():
        M = np.zeros((300, 6))
        M[:, 0] = np.linspace(-1.0, 1.0, 300)  # mm
        M[:, 5] = PC
        b = hx.Bunch6d(MP, 1.0, 1.0, M)
        for i, zero in ((10, -0.0), (11, 0.0)):
            p = b.get_particle(i)
            p.Q, p.yp, p.y = zero, -0.0, 0.0
        return b

    runs, records = run(line(), neighbours(), 1), by_records(line(), neighbours(), False)
    assert not np.signbit(records[0][11, 4])
    for got, want in zip(runs, records):
        assert same_bits(got, want)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("backward", [False, True])
def test_elements_of_many_steps_in_a_run_give_the_bits_of_the_record_path(threads, backward):
    """Elements that would go in columns but take more steps than a block's
    question allows, so that their run goes in records a few particles at a
    time (a bend with faces, a fringe and a wall, an open quadrupole, a thin
    multipole, a drift), beside short ones: the bunch, rows and lost list of
    each element moving it record by record."""
    n = 9000

    def line():
        bend = hx.SBend(0.5, 0.08, PC, 0.03, -0.02)
        bend.set_hgap(0.02), bend.set_fint(0.5), bend.set_nsteps(1500)
        bend.set_aperture(12.0e-3, 9.6e-3, "rectangular")
        quad = hx.Quadrupole(0.5, PC, 0.9)
        quad.set_nsteps(1100)
        kick = hx.Multipole(0.0, PC, np.array([0.0, 0.3, 6.0 - 2.0j]))
        kick.set_nsteps(2000)
        drift = hx.Drift(0.3)
        drift.set_nsteps(5000)
        return line_of([hx.Quadrupole(0.5, PC, -0.9), bend, quad, hx.Drift(0.2), kick, drift], by_reference=True)

    runs, alone = line(), line()
    one = run(runs, odd_bunch(n), threads, backward)
    two = by_records(alone, odd_bunch(n), backward)
    assert 0 < one[2].shape[0] < n // 2
    for got, want in zip(one, two):
        assert same_bits(got, want)
