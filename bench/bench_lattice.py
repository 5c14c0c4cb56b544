"""The FODO cell of tests/tracking/test_fodo.py repeated 100 times, 1e5 and
1e6 protons of 1000 MeV/c with a momentum spread of 1e-3, against the CPU
trackers of Xsuite and ImpactX (installed by `make bench`, driven through
their Python interfaces). Our lattice appends a statistics row to its
transport table after every element; the peers record nothing. So the same
elements are also passed one after the other without a lattice (the C
entries of element_capi.cpp), and the lattice is timed against that pass.
Where the lattice's elements cost what they cost alone, the ratio is
1 / (1 - the row's share of the lattice's time); but a lattice shares work
across a run of elements that a pass alone cannot (each particle's
energy, the maps of repeated quadrupoles, its tiles kept in cache), so the
share printed is what the rows cost over that pass, at most the rows' own
share. The lattice at all threads is judged against itself at one, from 1 to 1e6
particles: never slower (5 % for noise), and on four threads or more in at
most 0.6 of the time at 1e4 particles and 0.35 from 1e5 on. The codes first
agree on one cell's R11 and R12, and each bunch's tracked coordinates are
checked against ours before anything is timed (but ImpactX's, whose linear
quadrupole has no chromatic focusing: it is reported, not judged).

Small work: one particle through a 96-element line (FODO cells with bends,
correctors and monitors), and the 32 x 32 orbit response matrix of that line
(16 correctors, 16 monitors: 64 tracks), against fixed time budgets; the
reference of such a case is a wait of the budget's length, so its ratio is
our time over the budget.

The shapes of line people build (see shape_cases) against the FODO line, at
1e5 and 1e6 particles, and each at all threads against itself at one from 1
to 1e6; and the memory a track through the FODO line takes, in a fresh
process (see memory_report). Rows inside elements, and their spread over the
threads, are bench_step_driver.py's."""

import os
import sys
import tempfile
import time

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
import halvex as hx  # noqa: E402

PC, MP = 1000.0, 938.272  # MeV/c, MeV/c^2
CELL = [("drift", 1.0, 0.0), ("quad", 0.5, 1.2), ("drift", 1.0, 0.0), ("quad", 0.5, -1.2)]  # m, 1/m^2
CELLS = ratios.scaled(100, 2)
R11, R12 = 0.027128691595739, 2.009132262919417  # one cell; R12 in m
SIZES = ratios.scaled((100_000, 1_000_000), (1_000,))  # against the peers
SCALING_SIZES = ratios.scaled((1, 100, 1_000, 10_000, 100_000, 1_000_000), (1, 100, 1_000))
SPREAD = 1e-3  # rms of (P - P0) / P0
REPEAT = 3
# Largest acceptable ratios: against Xsuite at one thread and at all; the
# lattice against its elements passed alone at one thread (the rows at most
# 20 % of its time over that pass).
XSUITE_TARGETS = (0.3, 0.4)
ROW_TARGET = 1.0 / (1.0 - 0.20)
# At all threads the lattice's row after every element is its bound: the
# row's read is about half of a lattice's time at 1e5 by profile, and at 1e6
# the runs' columns and the radii for its percentiles go through memory that
# four threads share, while the pass alone reads no row (1.35 to 1.39 on
# four threads before the tiles shared more work, 1.56 on landed main).
ROW_TARGET_ALL = 1.7
ONE_PARTICLE_BUDGET = 0.2e-3  # s, one track through the 96-element line
RESPONSE_BUDGET = 0.015  # s, its 32 x 32 response matrix
# Least speed-up of all threads over one: small bunches never slower, larger
# ones spread when there are four threads or more.
NEVER_SLOWER, MEDIUM_SPEEDUP, LARGE_SPEEDUP = 1.0 / 1.05, 1.0 / 0.6, 1.0 / 0.35


def threads():
    return int(_Halvex.cvar.number_of_threads)


def least_speedup(n):
    """All threads over one at n particles: never slower; with four threads or
    more, 0.6 of the time at 1e4 and 0.35 from 1e5 on."""
    if ratios.usable_cpus() >= 4 and n >= 10_000:
        return LARGE_SPEEDUP if n >= 100_000 else MEDIUM_SPEEDUP
    return NEVER_SLOWER


def bunch(n):
    """x, x', y, y' (m, rad) of n particles, 1 mm and 1 mrad spreads, and their
    relative momentum deviations."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(5, n)) * 1e-3
    X[4] *= SPREAD / 1e-3
    return X


def canonical(xp, yp, delta):
    """Slopes to momenta over the reference momentum."""
    scale = (1.0 + delta) / np.sqrt(1.0 + xp * xp + yp * yp)
    return xp * scale, yp * scale


def slopes(px, py, delta):
    pz = np.sqrt((1.0 + delta) ** 2 - px * px - py * py)
    return px / pz, py / pz


def rows(X):
    """(n, 6) rows of ours: x, xp, y, yp (mm, mrad), t, Pc (MeV/c)."""
    B = np.zeros((X.shape[1], 6))
    B[:, :4] = 1e3 * X[:4].T
    B[:, 5] = PC * (1.0 + X[4])
    return B


def fodo_cell():
    """Fresh objects of one cell."""
    return [hx.Drift(L) if kind == "drift" else hx.Quadrupole(L, PC, K1) for kind, L, K1 in CELL]


def lattice_of(elements, by_ref=False):
    line = hx.Lattice()
    place = line.append_ref if by_ref else line.append
    for e in elements:
        place(e)
    return line


class Halvex:
    name = "Halvex"

    def __init__(self, cells):
        self.line = lattice_of(e for _ in range(cells) for e in fodo_cell())

    def load(self, X):
        self.b = hx.Bunch6d(MP, 1.0, 1.0, rows(X))

    def track(self):
        self.out = self.line.track(self.b)  # a tracked copy: the input stays for the next call

    def final(self):
        return 1e-3 * self.out.get_phase_space("%x %xp %y %yp").T


class RowFree:
    """The same elements passed one after the other, without the lattice."""

    name = "row-free pass"
    lib = None  # compiled once, shared

    def __init__(self, cells):
        from element_capi import library

        if RowFree.lib is None:
            RowFree.lib = library(threads())
        self.line = self.lib.line_new()
        for _ in range(cells):
            for kind, L, K1 in CELL:
                self.lib.line_append(self.line, L, PC, K1)
        self.beam = None

    def load(self, X):
        from element_capi import Beam

        self.unload()
        self.beam = Beam(self.lib, rows(X), MP)

    def unload(self):
        if self.beam is not None:
            for handle in (self.beam.source, self.beam.handle):
                self.lib.beam_delete(handle)
            self.beam = None

    def fresh(self):
        self.beam.restore()

    def track(self):
        self.lib.line_track(self.line, self.beam.handle)

    def final(self):
        return 1e-3 * self.beam.rows()[:, :4].T


class Xsuite:
    name = "Xsuite"

    @classmethod
    def label(cls):
        return cls.name

    def __init__(self, cells):
        import xobjects as xo
        import xtrack as xt

        context = xo.ContextCpu(omp_num_threads=threads()) if threads() > 1 else xo.ContextCpu()
        elements = []
        for _ in range(cells):
            for kind, L, K1 in CELL:
                elements.append(xt.Drift(length=L) if kind == "drift" else xt.Quadrupole(length=L, k1=K1))
        self.line = xt.Line(elements=elements)
        self.line.particle_ref = xt.Particles(p0c=PC * 1e6, mass0=MP * 1e6)
        # Xsuite compiles its kernels with setuptools in the working folder,
        # which would read this project's pyproject.toml as its own.
        here = os.getcwd()
        with tempfile.TemporaryDirectory() as folder:
            os.chdir(folder)
            try:
                self.line.build_tracker(_context=context)
            finally:
                os.chdir(here)

    def load(self, X):
        px, py = canonical(X[1], X[3], X[4])
        self.source = self.line.build_particles(x=X[0], px=px, y=X[2], py=py, delta=X[4])

    def unload(self):
        self.source = self.p = None

    def fresh(self):
        self.p = self.source.copy()

    def track(self):
        self.line.track(self.p)

    def final(self):
        p = self.p
        order = np.argsort(p.particle_id)
        xp, yp = slopes(p.px[order], p.py[order], p.delta[order])
        return np.array([p.x[order], xp, p.y[order], yp])


class ImpactX:
    name = "ImpactX"

    @classmethod
    def label(cls):
        import amrex.space3d as amrex

        return cls.name if amrex.Config.have_omp or threads() == 1 else "ImpactX (serial build: 1 thread)"

    def __init__(self, cells):
        from impactx import elements

        sim = ratios.impactx_simulation(threads())
        sim.beam.ref.set_charge_qe(1.0).set_mass_MeV(MP).set_kin_energy_MeV(np.hypot(MP, PC) - MP)
        cell = []
        for kind, L, K1 in CELL:
            cell.append(elements.Drift(ds=L, nslice=1) if kind == "drift" else elements.Quad(ds=L, k=K1, nslice=1))
        sim.lattice.extend(cell * cells)
        self.sim = sim
        self.name = self.label()

    def load(self, X):
        self.X = X

    def unload(self):
        self.X = None
        self.sim.beam.clear_particles()

    def fresh(self):
        pc = self.sim.beam
        pc.clear_particles()
        X, zero = self.X, np.zeros(self.X.shape[1])
        px, py = canonical(X[1], X[3], X[4])
        E0 = np.hypot(MP, PC)
        pt = -(np.hypot(MP, PC * (1.0 + X[4])) - E0) / PC  # -(E - E0) / (P0 c)
        pc.add_n_particles(X[0].copy(), X[2].copy(), zero, px, py, pt, 1.0 / (MP * 1e6), bunch_charge=1e-12)

    def track(self):
        self.sim.track_particles()

    def final(self):
        df = self.sim.beam.to_df(local=True).sort_index()
        E = np.hypot(MP, PC) - PC * df["momentum_t"].to_numpy()
        delta = np.sqrt(E * E - MP * MP) / PC - 1.0
        xp, yp = slopes(df["momentum_x"].to_numpy(), df["momentum_y"].to_numpy(), delta)
        return np.array([df["position_x"].to_numpy(), xp, df["position_y"].to_numpy(), yp])


def available(peer):
    try:
        __import__({"Xsuite": "xtrack", "ImpactX": "impactx"}[peer.name])
        return True
    except ImportError:
        print(f"{peer.name} is not installed: left out", flush=True)
        return False


def run(code):
    if hasattr(code, "fresh"):
        code.fresh()
    code.track()
    return code.final()


def agree(codes):
    """One cell, two probe particles of 1 um and 1 urad: every code gives R11
    and R12 (small amplitudes keep the peers' nonlinear terms below 1e-11)."""
    X = np.zeros((5, 2))
    X[0, 0], X[1, 1] = 1e-6, 1e-6
    for code in codes:
        code.load(X)
        F = run(code)
        R = (F[0, 0] / 1e-6, F[0, 1] / 1e-6)
        if not np.allclose(R, (R11, R12), rtol=1e-9, atol=0):
            raise AssertionError(f"{code.name}: one cell gives R11 = {R[0]!r}, R12 = {R[1]!r}")
        if hasattr(code, "unload"):
            code.unload()
    print(f"[{threads():3d} thread{'s' if threads() > 1 else ' '}] one cell: R11 and R12 agree in "
          f"{', '.join(c.name for c in codes)}", flush=True)


def same_tracks(ours, theirs, tolerance):
    """The coordinates agree within `tolerance` of each one's spread: the
    peers' expanded maps differ from ours in terms of second order."""
    spread = ours.std(axis=1, keepdims=True)
    return bool(np.all(np.abs(ours - theirs) <= tolerance * spread))


def fodo_cases():
    peer_classes = [p for p in (Xsuite, ImpactX) if available(p)]
    codes = {}

    def ready():
        """The codes, made and checked on one cell when first used: the peers'
        OpenMP workers, which wait spinning, are not yet up while the cases
        before these run."""
        if not codes:
            agree([Halvex(1), RowFree(1)] + [p(1) for p in peer_classes])
            codes.update(ours=Halvex(CELLS), row_free=RowFree(CELLS), loaded=None)
            codes.update((p.__name__, p(CELLS)) for p in peer_classes)
        return codes

    def load(n):
        """Every code gets the bunch of n particles once; the last size's go."""
        c = ready()
        if c["loaded"] == n:
            return
        every = [c["ours"], c["row_free"]] + [c[p.__name__] for p in peer_classes]
        for code in every:
            if hasattr(code, "unload"):
                code.unload()
        X = bunch(n)
        for code in every:
            code.load(X)
        c["loaded"] = n

    def call(code, method):
        return lambda: getattr(codes[code], method)()

    out = []
    for n in sorted(set(SIZES) | set(SCALING_SIZES)):
        items = float(n * CELLS * len(CELL))
        # The rows' cost is judged where the peers are; below, it is reported.
        judged = n in SIZES
        speedup = least_speedup(n)
        out.append(Case(f"FODO x{CELLS} {n:.0e}: lattice vs row-free pass", call("ours", "track"),
                        call("row_free", "track"), ROW_TARGET if judged else None,
                        ROW_TARGET_ALL if judged else None,
                        same=lambda a, b: np.array_equal(codes["ours"].final(), codes["row_free"].final()),
                        setup=lambda n=n: load(n), setup_reference=lambda n=n: (load(n), codes["row_free"].fresh()),
                        repeat=REPEAT if n >= 100_000 else 15, items=items, speedup=speedup,
                        note=lambda r: f"the rows' cost over the pass alone: {100.0 * (1.0 - 1.0 / r):.0f} % "
                                       "of the lattice's time"))
        if n not in SIZES:
            continue
        for peer in peer_classes:
            key = peer.__name__
            # Xsuite is judged. ImpactX is reported only: its quadrupole is a
            # linear map without chromatic focusing, so with the spread its
            # tracks part from ours by the tune spread; it agrees on the
            # probe (agree) and is not compared on the bunch.
            if peer is Xsuite:
                target = XSUITE_TARGETS
                same = lambda a, b, key=key: same_tracks(codes["ours"].final(), codes[key].final(), 1e-4)  # noqa: E731
            else:
                target, same = (None, None), None
            out.append(Case(f"FODO x{CELLS} {n:.0e}: lattice vs {peer.label()}", call("ours", "track"),
                            call(key, "track"), *target, same=same, setup=lambda n=n: load(n),
                            setup_reference=lambda n=n, key=key: (load(n), codes[key].fresh()), repeat=REPEAT,
                            items=items))
    return out


def small_line():
    """8 cells of 12 elements: focusing quadrupole, corrector, drift, bend,
    drift, monitor, defocusing quadrupole, corrector, drift, bend, drift,
    monitor."""
    line = hx.Lattice()
    for _ in range(8):
        for K1 in (1.2, -1.2):
            for e in (hx.Quadrupole(0.5, PC, K1), hx.Corrector(0.1), hx.Drift(0.5), hx.SBend(1.0, 0.05, PC),
                      hx.Drift(0.5), hx.Bpm(0.1)):
                line.append(e)
    return line


def budget(seconds):
    """A reference that takes `seconds`: a busy wait, as timers sleep coarsely."""
    def wait():
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            pass
    return wait


def small_cases():
    line = small_line()
    assert line.size() == 96
    particle = hx.Bunch6d(MP, 1.0, 1.0, np.array([[0.1, 0.0, 0.0, 0.0, 0.0, PC]]))
    out = line.track(particle)
    assert out.get_phase_space("%x").shape == (1, 1)  # it got through
    R = line.get_response_matrix(particle, 0.01)
    assert R.shape == (32, 32) and np.all(np.isfinite(R))
    return [
        Case("96 elements, one particle vs 0.2 ms", lambda: line.track(particle), budget(ONE_PARTICLE_BUDGET), 1.0,
             1.0, repeat=15),
        Case("32 x 32 response matrix vs 15 ms", lambda: line.get_response_matrix(particle, 0.01),
             budget(RESPONSE_BUDGET), 1.0, 1.0, repeat=7),
    ]


# ------------------------------------------------------------------ line shapes

# The shapes of line people build, each over the bunch of the FODO cases and
# timed against (a), the FODO line of fresh objects, or against the same line
# without its walls: (b) one cell's four objects placed by reference in every
# cell, (b') the same with one drift object twice in a cell, (c) one cell
# lattice placed in a ring by reference and (c') by copy, (e) a ring cell of
# bends, thin sextupoles, correctors and monitors, (f) that ring with walls.
# (b) to (c') give the bits of (a) (the nested cells' rows aside); the walled
# lines the bits of their open line for the particles that get through.
RING_ANGLE = np.pi / 100  # rad: the 200 bends of a 100-cell ring
SEXTUPOLES = (1.0, -1.5)  # 1/m^2, k2 L of the thin sextupoles beside QF and QD
KICK = 0.01  # mrad, both planes
RING_WALLS = (4, 10)  # the drifts after the bends, in ring_cell()
RING_LOSS = (0.025, 0.03)  # the share of the bunch the walls of (f) take
WALL_LOSS = 0.035  # the share a wall at every element of (a) takes
# Ratios against (a) judged at these sizes, reported at the scaling ones.
LINE_SIZES = ratios.scaled((100_000, 1_000_000), (1_000,))
# The walled lines' bound: a loss ends the run at its element (the row after
# it is that of the compacted bunch, bit for bit), so each lossy place starts
# a run that converts the bunch into columns again, and the tiles past a loss
# are replayed. Measured on landed main: (a) walled 1.21 to 1.31 on a quiet
# machine (1.43 to 1.54 busy), (f) 0.99 to 1.19; below 1.15 would need the
# bunch kept in columns across runs, with the compaction done on them.
SAME_SHAPE, RING, RING_WALLED, WALLED = 1.1, 1.5, 1.25, 1.45
# The ring at 1e6 and more: a run then holds 16 elements (its 2^24 radii and
# 2^24 particle steps), so the bunch goes into columns and back (18 % of the
# ring's time) and each bend's per-particle pass is made again (14 %: it is
# kept per tile, and a tile meets a new run every 16 elements where at 1e5 one
# run of 64 holds ten bends) five times as often per element as at 1e5, work
# the FODO line has less of. Measured on landed main 1.90 to 2.37, and 1.99 to
# 2.24 on the build before it, timed in alternation.
RING_LARGE = 2.5
ROW = "%S %N %mean_x %mean_y %mean_xp %mean_yp %mean_P %sigma_x %sigma_y %sigma_P %emitt_x %emitt_y %rmax"
PHASE_SPACE = "%id %x %xp %y %yp %t %Pc"


def ring_cell():
    """QF and its sextupole, drift, bend, drift, monitor, QD and its
    sextupole, drift, bend, drift, corrector: 4.5 m."""
    return [hx.Quadrupole(0.5, PC, 1.2), hx.Multipole(0.0, PC, np.array([0.0, 0.0, SEXTUPOLES[0]])), hx.Drift(0.3),
            hx.SBend(1.0, RING_ANGLE, PC), hx.Drift(0.2), hx.Bpm(0.0), hx.Quadrupole(0.5, PC, -1.2),
            hx.Multipole(0.0, PC, np.array([0.0, 0.0, SEXTUPOLES[1]])), hx.Drift(0.3),
            hx.SBend(1.0, RING_ANGLE, PC), hx.Drift(0.2), hx.Corrector(0.0, PC, KICK, KICK)]


def reach(parts, walled, X):
    """Each particle of X's largest distance from the axis (mm) at the exits
    of parts[i], i in walled, carried there without walls."""
    b = hx.Bunch6d(MP, 1.0, 1.0, rows(X))
    far = np.zeros(X.shape[1])
    start = 0
    for i in walled:
        b = lattice_of(parts[start:i + 1]).track(b)
        far = np.maximum(far, np.hypot(*b.get_phase_space("%x %y").T))
        start = i + 1
    return far


def walled_line(parts, walled, share, X):
    """The line of parts with round walls at parts[i], i in walled, of the
    radius that `share` of X reaches (halfway between two neighbours)."""
    far = np.sort(reach(parts, walled, X))
    k = max(1, round(share * len(far)))
    radius = 0.5e-3 * (far[-k - 1] + far[-k])  # m
    for i in walled:
        parts[i].set_aperture(radius, radius, "circular")
    return lattice_of(parts), radius


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def same_rows(nested, flat, cell):
    """A ring of nested cells against the line of their elements: each cell
    adds its entrance row and the ring's row after it, which repeat the rows
    before them; the others are the line's."""
    if nested.shape == flat.shape:
        return same_bits(nested, flat)
    if (nested.shape[0] - 1) % (cell + 2):
        return False
    blocks = nested[1:].reshape(-1, cell + 2, nested.shape[1])
    before = np.concatenate([nested[:1], blocks[:-1, -1]])
    inner = np.concatenate([nested[:1], blocks[:, 1:-1].reshape(-1, nested.shape[1])])
    return same_bits(blocks[:, 0], before) and same_bits(blocks[:, -1], blocks[:, -2]) and same_bits(inner, flat)


class Shape:
    """A line tracking the shared bunch, its last result kept."""

    def __init__(self, name, lattice, elements, wall=None):
        self.name, self.lattice, self.elements, self.wall, self.out = name, lattice, elements, wall, None
        self.tag = name.split()[0]

    def final(self):
        """The rows of the particles that got through, in id order."""
        P = self.out.get_phase_space(PHASE_SPACE)
        return P[np.argsort(P[:, 0], kind="stable")]

    def table(self):
        return self.lattice.get_transport_table(ROW)

    def losses(self):
        """Share of the bunch lost, and at how many places."""
        lost = np.asarray(self.lattice.get_lost_particles())
        n = len(lost) + self.out.get_ngood()
        return (len(lost) / n, len(np.unique(lost[:, 6]))) if len(lost) else (0.0, 0)


def shape_cases():
    X = bunch(LINE_SIZES[0])  # the walls' radii are set by this bunch
    fodo = [part for _ in range(CELLS) for part in fodo_cell()]
    a = Shape("(a)", lattice_of(fodo), len(fodo))
    cell = fodo_cell()
    b = Shape("(b) by reference", lattice_of(cell * CELLS, by_ref=True), len(fodo))
    cell = fodo_cell()
    cell[2] = cell[0]
    b1 = Shape("(b') one drift", lattice_of(cell * CELLS, by_ref=True), len(fodo))
    cell = lattice_of(fodo_cell())
    c = Shape("(c) cell by reference", lattice_of([cell] * CELLS, by_ref=True), len(fodo))
    c1 = Shape("(c') cell by copy", lattice_of([cell] * CELLS), len(fodo))
    ring = [part for _ in range(CELLS) for part in ring_cell()]
    e = Shape("(e) ring", lattice_of(ring), len(ring))
    # Its results checked against the ring of nested cells (the FODO line it
    # is timed against does other work).
    e_cells = Shape("(e) of cells", lattice_of([lattice_of(ring_cell())] * CELLS, by_ref=True), len(ring))
    walls = [len(ring_cell()) * k + i for k in range(CELLS) for i in RING_WALLS]
    f_line, f_radius = walled_line([part for _ in range(CELLS) for part in ring_cell()], walls, np.mean(RING_LOSS),
                                   X)
    f = Shape("(f) walled ring", f_line, len(ring), f_radius)
    w_line, w_radius = walled_line([part for _ in range(CELLS) for part in fodo_cell()], range(len(fodo)),
                                   WALL_LOSS, X)
    w = Shape("(a) walled", w_line, len(fodo), w_radius)
    shapes = (a, b, b1, c, c1, e, f, w)
    bunch_of = {}

    def load(n):
        if bunch_of.get("n") != n:
            for s in shapes:
                s.out = None
            bunch_of.update(n=n, bunch=None)
            bunch_of.update(bunch=hx.Bunch6d(MP, 1.0, 1.0, rows(bunch(n))))

    def tracked(shape):
        def track():
            shape.out = shape.lattice.track(bunch_of["bunch"])
        return track

    # The ring against as many elements of (a): its line is three times as long.
    assert e.elements % a.elements == 0
    per_element = e.elements // a.elements

    def same_as_a(shape):
        nested = shape in (c, c1)

        def same(_m, _t):
            table, flat = shape.table(), a.table()
            rows_agree = same_rows(table, flat, len(CELL)) if nested else same_bits(table, flat)
            return rows_agree and same_bits(shape.final(), a.final())
        return same

    def same_as_cells(_m, _t):
        tracked(e_cells)()
        return (same_rows(e_cells.table(), e.table(), len(ring_cell()))
                and same_bits(e_cells.final(), e.final()))

    def through(shape, open_line, n, share=None):
        """The walled line's survivors are the open line's; with `share`, the
        bunch loses that share (RING_LOSS) where the ratio is judged."""
        def same(_m, _t):
            mine, theirs = shape.final(), open_line.final()
            kept = np.isin(theirs[:, 0], mine[:, 0])
            lost, _ = shape.losses()
            return same_bits(mine, theirs[kept]) and (share is None or n not in LINE_SIZES
                                                      or share[0] <= lost <= share[1])
        return same

    def lost_where(shape):
        return lambda _r: "walls of {:.2f} mm took {:.2%} of the bunch at {} places".format(1e3 * shape.wall,
                                                                                             *shape.losses())

    out = []
    for n in sorted(set(LINE_SIZES) | set(SCALING_SIZES)):
        for shape, reference, target, same, note in [
                (b, a, SAME_SHAPE, same_as_a(b), None), (b1, a, SAME_SHAPE, same_as_a(b1), None),
                (c, a, SAME_SHAPE, same_as_a(c), None), (c1, a, SAME_SHAPE, same_as_a(c1), None),
                (e, a, RING if n < 1_000_000 else RING_LARGE, same_as_cells, None), (f, e, RING_WALLED, through(f, e, n, RING_LOSS), lost_where(f)),
                (w, a, WALLED, through(w, a, n), lost_where(w))]:
            judged = target if n in LINE_SIZES else None
            times = per_element if (shape, reference) == (e, a) else 1
            # (a)'s tracks of the same bunch are the same work: one is timed, counted `times` times
            out.append(Case(f"{shape.name} {n:.0e} vs {reference.tag}" + (f" x{times}" if times > 1 else ""),
                            tracked(shape), tracked(reference),
                            judged, judged, same=same, setup=lambda n=n: load(n), setup_reference=lambda n=n: load(n),
                            repeat=REPEAT if n >= 100_000 else 15, reference_times=times,
                            items=float(n * shape.elements), speedup=least_speedup(n), note=note))
    return out


# ------------------------------------------------------------------ memory

MEMORY_SIZE = ratios.scaled(1_000_000, 2_000)
PARTICLE_BYTES = 128  # one particle of a bunch
MIB = 2 ** 20
# Of a track through (a): the peak over the resident size before the bunch
# was made holds the caller's bunch, the copy the call tracks and returns,
# the copy a run keeps to replay its tiles from (a loss or a failing element
# replays them, and results equal to one element at a time need the bunch as
# it was before it), the radii a run keeps for its rows' percentiles (2^24 at
# most), and at most PEAK_SLACK more (tables, buffers): landed main measured
# 4.15 to 4.20 bunches of 1e6 particles. After the call, its result deleted,
# at most AFTER_SLACK more than before it stays.
RUN_RADII = 8 * 2 ** 24  # bytes
PEAK_SLACK, AFTER_SLACK = 32 * MIB, 16 * MIB


def resident():
    """Resident and peak resident size of this process (bytes)."""
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return tuple(1024 * int(fields[k].split()[0]) for k in ("VmRSS", "VmHWM"))


def memory_child(threads):
    """One track through (a) in this fresh process at `threads` threads; the
    sizes printed as JSON."""
    import gc
    import json
    import resource

    _Halvex.cvar.number_of_threads = threads
    line = lattice_of(e for _ in range(CELLS) for e in fodo_cell())
    gc.collect()
    base, _ = resident()
    b = hx.Bunch6d(MP, 1.0, 1.0, rows(bunch(MEMORY_SIZE)))
    gc.collect()
    before, _ = resident()
    try:  # the peak back to the present size, so that only the call sets it
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = True
    except OSError:  # then the peak of this process so far, making the bunch included
        reset = False
    out = line.track(b)
    _, peak = resident()
    if not reset:
        peak = max(peak, 1024 * resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    del out
    gc.collect()
    after, _ = resident()
    print(json.dumps(dict(base=base, before=before, peak=peak, after=after, reset=reset)))


def memory_report():
    """The memory of a track through (a), each thread count in a fresh
    process; non-zero when a target is missed (not in the smoke run) or the
    measure failed."""
    import json
    import subprocess

    if not os.path.exists("/proc/self/status"):
        print("memory: no /proc on this system: not measured")
        return 0
    bunch_bytes = MEMORY_SIZE * PARTICLE_BYTES
    missed, failed = [], []
    for t in [1] if ratios.SMOKE else sorted({1, ratios.usable_cpus()}):
        env = dict(os.environ, **{v: str(t) for v in ratios.BLAS_VARIABLES})
        done = subprocess.run([sys.executable, os.path.abspath(sys.argv[0]), "--memory", str(t)], env=env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            failed.append(f"memory at {t} threads: {done.stderr[-500:]}")
            continue
        r = json.loads(done.stdout.strip().splitlines()[-1])
        label = f"{t} thread{'s' if t > 1 else ''}"
        name = f"memory, {MEMORY_SIZE:.0e} through (a)"
        # The peak counts from before the bunch was made: the bunch itself,
        # the copy the call tracks, the run's replay copy and radii, and what
        # the call needs besides.
        radii = min(RUN_RADII, 8 * MEMORY_SIZE * CELLS * len(CELL))
        peak, peak_target = r["peak"] - r["base"], 3 * bunch_bytes + radii + PEAK_SLACK
        kept = r["after"] - r["before"]
        whole = "" if r["reset"] else " (the peak of the whole process: the making of the bunch included)"
        for what, value, target, how in [("peak", peak, peak_target, whole),
                                         ("kept after the call", kept, AFTER_SLACK, "")]:
            verdict = "ok" if value <= target else "MISSED"
            print(f"[{label:>10s}] {name:34s} {what} {value / MIB:8.1f} MiB = {value / bunch_bytes:5.2f} bunches "
                  f"(target <= {target / MIB:.1f} MiB = {target / bunch_bytes:.2f}) {verdict}{how}", flush=True)
            if value > target:
                missed.append(f"{name} at {t} threads: {what} {value / MIB:.1f} MiB > {target / MIB:.1f} MiB")
        print(f"[{label:>10s}] {name:34s} the bunch {bunch_bytes / MIB:.1f} MiB; resident before it "
              f"{r['base'] / MIB:.1f} MiB, before the call {r['before'] / MIB:.1f} MiB", flush=True)
    for m in missed:
        print(f"MISSED: {m}")
    for f in failed:
        print(f"FAILED: {f}")
    return 1 if failed or (missed and not ratios.SMOKE) else 0


def cases():
    # The peers' OpenMP workers, which wait spinning, come up in the FODO
    # cases: the line shapes run before them.
    return small_cases() + shape_cases() + fodo_cases()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--memory":
        memory_child(int(sys.argv[2]))
        sys.exit(0)
    status = ratios.main(cases)
    if sys.argv[1:2] != ["--threads"]:
        status = memory_report() or status
    sys.exit(status)