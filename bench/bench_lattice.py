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
share. The lattice at all threads is judged against itself at one, from 1e2 to 1e6
particles: never slower (5 % for noise), and from 1e5 particles on four
threads or more, in at most 0.35 of the time. The codes first
agree on one cell's R11 and R12, and each bunch's tracked coordinates are
checked against ours before anything is timed (but ImpactX's, whose linear
quadrupole has no chromatic focusing: it is reported, not judged).

Small work: one particle through a 96-element line (FODO cells with bends,
correctors and monitors), and the 32 x 32 orbit response matrix of that line
(16 correctors, 16 monitors: 64 tracks), against fixed time budgets; the
reference of such a case is a wait of the budget's length, so its ratio is
our time over the budget."""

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
SCALING_SIZES = ratios.scaled((100, 1_000, 10_000, 100_000, 1_000_000), (100, 1_000))
SPREAD = 1e-3  # rms of (P - P0) / P0
REPEAT = 3
# Largest acceptable ratios: against Xsuite at one thread and at all; the
# lattice against its elements passed alone (the rows at most 20 % of its
# time over that pass).
XSUITE_TARGETS = (0.3, 0.4)
ROW_TARGET = 1.0 / (1.0 - 0.20)
ONE_PARTICLE_BUDGET = 0.2e-3  # s, one track through the 96-element line
RESPONSE_BUDGET = 0.015  # s, its 32 x 32 response matrix
# Least speed-up of all threads over one: small bunches never slower, large
# ones well spread when there are four threads or more.
NEVER_SLOWER, LARGE_SPEEDUP = 1.0 / 1.05, 1.0 / 0.35


def threads():
    return int(_Halvex.cvar.number_of_threads)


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


class Halvex:
    name = "Halvex"

    def __init__(self, cells):
        self.line = hx.Lattice()
        for _ in range(cells):
            for kind, L, K1 in CELL:
                self.line.append(hx.Drift(L) if kind == "drift" else hx.Quadrupole(L, PC, K1))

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
        row_target = ROW_TARGET if n in SIZES else None
        speedup = LARGE_SPEEDUP if n >= 100_000 and ratios.usable_cpus() >= 4 else NEVER_SLOWER
        out.append(Case(f"FODO x{CELLS} {n:.0e}: lattice vs row-free pass", call("ours", "track"),
                        call("row_free", "track"), row_target, row_target,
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


def cases():
    return small_cases() + fodo_cases()


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
