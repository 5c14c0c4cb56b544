"""The FODO cell of tests/tracking/test_fodo.py repeated 100 times, 1e5 and
1e6 protons of 1000 MeV/c, against the CPU trackers of Xsuite and ImpactX
(installed by `make bench`, driven through their Python interfaces). Our
lattice appends a statistics row to its transport table after every element;
the peers record nothing. The codes first agree on one cell's R11 and R12;
then one run of each, at one thread and at all, gives particle-element passes
per second. A peer that is not installed is left out."""

import os
import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
import halvex as hx  # noqa: E402

PC, MP = 1000.0, 938.272  # MeV/c, MeV/c^2
CELL = [("drift", 1.0, 0.0), ("quad", 0.5, 1.2), ("drift", 1.0, 0.0), ("quad", 0.5, -1.2)]  # m, 1/m^2
CELLS = ratios.scaled(100, 2)
R11, R12 = 0.027128691595739, 2.009132262919417  # one cell; R12 in m
SIZES = ratios.scaled((100_000, 1_000_000), (1_000,))


def threads():
    return int(_Halvex.cvar.number_of_threads)


def bunch(n):
    """x, x', y, y' (m, rad) of n particles: 1 mm and 1 mrad spreads."""
    rng = np.random.default_rng(7)
    return rng.normal(size=(4, n)) * 1e-3


def canonical(xp, yp):
    """Slopes to momenta over the reference momentum, on momentum."""
    pz = 1.0 / np.sqrt(1.0 + xp * xp + yp * yp)
    return xp * pz, yp * pz


def slopes(px, py):
    pz = np.sqrt(1.0 - px * px - py * py)
    return px / pz, py / pz


class Halvex:
    name = "Halvex"

    def __init__(self, cells):
        self.line = hx.Lattice()
        for _ in range(cells):
            for kind, L, K1 in CELL:
                self.line.append(hx.Drift(L) if kind == "drift" else hx.Quadrupole(L, PC, K1))

    def load(self, X):
        B = np.zeros((X.shape[1], 6))
        B[:, :4] = 1e3 * X.T  # mm, mrad
        B[:, 5] = PC
        self.b = hx.Bunch6d(MP, 1.0, 1.0, B)

    def track(self):
        self.out = self.line.track(self.b)  # a tracked copy: the input stays for the next call

    def final(self):
        return 1e-3 * self.out.get_phase_space("%x %xp %y %yp").T


class Xsuite:
    name = "Xsuite"

    def __init__(self, cells):
        import xobjects as xo
        import xtrack as xt

        self.xt = xt
        context = xo.ContextCpu(omp_num_threads=threads()) if threads() > 1 else xo.ContextCpu()
        elements = []
        for _ in range(cells):
            for kind, L, K1 in CELL:
                elements.append(xt.Drift(length=L) if kind == "drift" else xt.Quadrupole(length=L, k1=K1))
        self.line = xt.Line(elements=elements)
        self.line.particle_ref = xt.Particles(p0c=PC * 1e6, mass0=MP * 1e6)
        self.line.build_tracker(_context=context)

    def load(self, X):
        px, py = canonical(X[1], X[3])
        self.source = self.line.build_particles(x=X[0], px=px, y=X[2], py=py)

    def fresh(self):
        self.p = self.source.copy()

    def track(self):
        self.line.track(self.p)

    def final(self):
        p = self.p
        order = np.argsort(p.particle_id)
        xp, yp = slopes(p.px[order], p.py[order])
        return np.array([p.x[order], xp, p.y[order], yp])


class ImpactX:
    name = "ImpactX"

    def __init__(self, cells):
        from impactx import elements

        sim = ratios.impactx_simulation(threads())
        sim.beam.ref.set_charge_qe(1.0).set_mass_MeV(MP).set_kin_energy_MeV(
            np.hypot(MP, PC) - MP)
        cell = []
        for kind, L, K1 in CELL:
            cell.append(elements.Drift(ds=L, nslice=1) if kind == "drift" else elements.Quad(ds=L, k=K1, nslice=1))
        sim.lattice.extend(cell * cells)
        self.sim = sim
        import amrex.space3d as amrex

        if not amrex.Config.have_omp and threads() > 1:
            self.name = "ImpactX (serial build: 1 thread)"

    def load(self, X):
        self.X = X

    def fresh(self):
        pc = self.sim.beam
        pc.clear_particles()
        X, zero = self.X, np.zeros(self.X.shape[1])
        px, py = canonical(X[1], X[3])
        pc.add_n_particles(X[0].copy(), X[2].copy(), zero, px, py, zero.copy(), 1.0 / (MP * 1e6), bunch_charge=1e-12)

    def track(self):
        self.sim.track_particles()

    def final(self):
        df = self.sim.beam.to_df(local=True).sort_index()
        xp, yp = slopes(df["momentum_x"].to_numpy(), df["momentum_y"].to_numpy())
        return np.array([df["position_x"].to_numpy(), xp, df["position_y"].to_numpy(), yp])


def available(peer):
    try:
        __import__({"Xsuite": "xtrack", "ImpactX": "impactx"}[peer.name])
        return True
    except ImportError:
        print(f"{peer.name} is not installed: left out", flush=True)
        return False


def agree(codes):
    """One cell, two probe particles of 1 um and 1 urad: every code gives R11
    and R12 (small amplitudes keep the peers' nonlinear terms below 1e-11)."""
    X = np.zeros((4, 2))
    X[0, 0], X[1, 1] = 1e-6, 1e-6
    for code in codes:
        code.load(X)
        if hasattr(code, "fresh"):
            code.fresh()
        code.track()
        F = code.final()
        R = (F[0, 0] / 1e-6, F[0, 1] / 1e-6)
        if not np.allclose(R, (R11, R12), rtol=1e-9, atol=0):
            raise AssertionError(f"{code.name}: one cell gives R11 = {R[0]!r}, R12 = {R[1]!r}")
    print(f"[{threads():3d} thread{'s' if threads() > 1 else ' '}] one cell: R11 and R12 agree in "
          f"{', '.join(c.name for c in codes)}", flush=True)


def cases():
    peer_classes = [p for p in (Xsuite, ImpactX) if available(p)]
    agree([Halvex(1)] + [p(1) for p in peer_classes])
    ours = Halvex(CELLS)
    others = [p(CELLS) for p in peer_classes]
    out = []
    for n in SIZES:
        X = bunch(n)
        for peer in others:
            def load(n=n, X=X, peer=peer):
                ours.load(X)
                peer.load(X)
            # Xsuite at least as fast as ours is the target; ImpactX (a linear
            # map without a per-element row) is reported only.
            target = 1.0 if peer.name == "Xsuite" else None
            out.append(Case(f"FODO x{CELLS} {n:.0e} vs {peer.name}", ours.track, peer.track, target, target,
                            setup=load, setup_reference=lambda peer=peer, load=load: (load(), peer.fresh()),
                            repeat=1, items=float(n * CELLS * len(CELL))))
    return out


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
