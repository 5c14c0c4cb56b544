"""The particle-in-cell engines on a Gaussian bunch (sigma 1, 1, 3 mm) of
protons of 1000 MeV/c:

- the free-space kick of 1e5 and 1e6 particles on 32^3 and 64^3 nodes against
  ImpactX's CPU build (its FFT solver, linear deposit, same mesh; installed by
  `make bench`, driven through its Python interface), each timed as a drift
  with space charge on less the same drift with it off, at equal kicks: a
  drift of c space-charge steps kicks c + 1 times in ours (half kicks at both
  ends), c times in ImpactX (once per slice), so ours takes c steps where
  ImpactX takes c + 1 slices and the ratio of times is the ratio per kick.
  The drift with space charge off takes the same steps on both sides (ours:
  the same element with no engine set, which skips the kicks), so that only
  the kicks are compared.
  Our tracking returns a copy of the bunch, hundreds of ms at 1e6 particles
  and varying with the page faults of its fresh storage: eight kicks per
  drift keep that copy, taken off with the drift's time, small beside what
  is compared, and the copy of the previous call is released untimed so that
  every call finds the allocator alike. ImpactX's pip build is serial: only
  the one-thread ratio is judged. The models are not the same: both deposit
  linearly, but ours gathers the fields by cubic interpolation of four
  potentials where ImpactX, so configured, gathers one linearly, so the ratio
  leans against us;
- the four convolutions of one velocity slice against four bare FFTW r2c/c2r
  pairs on the same doubled mesh (same planner flags and threads), both linked
  from bench/space_charge_capi.cpp;
- a kick inside a grounded cylinder of radius 1 m (the wall far away: the
  forces are those of free space) against the free-space kick.

A peer that is not installed is left out."""

import contextlib
import os
import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
import halvex as hx  # noqa: E402

PC, MP = 1000.0, 938.272  # MeV/c, MeV/c^2
BETA = PC / np.hypot(PC, MP)
CHARGE = 1e-9  # C
E = 1.602176634e-19  # C
DS = 0.1  # m, the drift
STEPS = 7  # space-charge steps of our drift: STEPS + 1 kicks, as many as ImpactX's STEPS + 1 slices
SIGMA = (1.0, 1.0, 3.0)  # mm
KICKS = ratios.scaled(((100_000, 32), (100_000, 64), (1_000_000, 32), (1_000_000, 64)), ((2_000, 8),))
MESHES = ratios.scaled((32, 64), (8,))
CYLINDER = ratios.scaled(((100_000, 32), (1_000_000, 64)), ((2_000, 8),))


def threads():
    return int(_Halvex.cvar.number_of_threads)


def gaussian(n):
    """x, y (mm) and c t (mm, sigma 3 mm / beta so that z has 3 mm) of n particles at rest transversely."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(3, n)) * np.array(SIGMA)[:, None]
    X[2] /= BETA
    return X


def ours_bunch(X):
    n = X.shape[1]
    M = np.zeros((n, 9))
    M[:, 0], M[:, 2], M[:, 4] = X
    M[:, 5] = PC
    M[:, 6], M[:, 7], M[:, 8] = MP, 1.0, CHARGE / E / n
    return hx.Bunch6d(M)


@contextlib.contextmanager
def silent_stderr():
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


class Halvex:
    name = "Halvex"

    def __init__(self, nodes):
        self.engine = hx.SpaceCharge_PIC_FreeSpace(nodes, nodes, nodes)
        self.on = hx.Lattice()
        drift = hx.Drift(DS)
        drift.set_sc_nsteps(STEPS)
        self.on.append(drift)

    def load(self, X):
        self.out = None
        self.b = ours_bunch(X)
        _Halvex.cvar.SC_engine = self.engine

    def track(self):
        self.out = self.on.track(self.b)  # a tracked copy: the input stays for the next call

    def track_off(self):
        _Halvex.cvar.SC_engine = None  # load() sets it again
        with silent_stderr():  # the warning that the kicks are skipped
            self.out = self.on.track(self.b)

    def kicks(self):
        """RMS of the transverse momentum changes over the reference momentum."""
        xp, yp = self.out.get_phase_space("%xp %yp").T * 1e-3
        return np.array([xp.std(), yp.std()])


class ImpactX:
    name = "ImpactX"

    def __init__(self, nodes):
        from impactx import ImpactX as Simulation, elements

        sim = Simulation()
        sim.omp_threads = str(threads())
        sim.n_cell = [nodes, nodes, nodes]
        sim.particle_shape = 1
        sim.space_charge = "3D"
        sim.poisson_solver = "fft"
        sim.dynamic_size = True
        sim.prob_relative = [1.1]
        sim.slice_step_diagnostics = False
        sim.diagnostics = False
        sim.verbose = 0
        sim.tiny_profiler = False
        sim.init_grids()
        sim.beam.ref.set_charge_qe(1.0).set_mass_MeV(MP).set_kin_energy_MeV(np.hypot(MP, PC) - MP)
        sim.lattice.extend([elements.Drift(ds=DS, nslice=STEPS + 1)])
        self.sim = sim
        import amrex.space3d as amrex

        self.serial = not amrex.Config.have_omp
        if self.serial and threads() > 1:
            self.name = "ImpactX (serial build: 1 thread)"

    def load(self, X):
        pc = self.sim.beam
        pc.clear_particles()
        zero = np.zeros(X.shape[1])
        pc.add_n_particles(1e-3 * X[0], 1e-3 * X[1], 1e-3 * X[2], zero, zero.copy(), zero.copy(), 1.0 / (MP * 1e6),
                           bunch_charge=CHARGE)

    def track(self):
        self.sim.space_charge = "3D"
        self.sim.track_particles()

    def track_off(self):
        self.sim.space_charge = "off"
        self.sim.track_particles()

    def kicks(self):
        df = self.sim.beam.to_df(local=True)
        return np.array([df["momentum_x"].std(), df["momentum_y"].std()])


def impactx_available():
    try:
        import impactx  # noqa: F401
        return True
    except ImportError:
        print("ImpactX is not installed: left out", flush=True)
        return False


# Where the particles outweigh the mesh (1e6 on 32^3), the gather bounds ours:
# cubic interpolation of four potentials with three derivatives each is 188
# four-wide multiply-adds (94 cycles or more) a particle, against ImpactX's
# linear gather of one potential, and ImpactX's whole kick costs about what
# our gather alone does. Measured 1.8 to 1.98 at one thread. On 64^3 the mesh
# takes most of the time, where ours is faster, but 1e6 particles still gather
# enough to bring ours level: 0.64 to 1.04.
PARTICLE_BOUND = {(1_000_000, 32): 2.1, (1_000_000, 64): 1.15}


def kick_cases():
    if not impactx_available():
        return []
    out, codes = [], {}
    for n, nodes in KICKS:
        if nodes not in codes:
            codes[nodes] = (Halvex(nodes), ImpactX(nodes))
        ours, peer = codes[nodes]
        X = gaussian(n)
        # Both see the same bunch; their RMS kicks agree within the meshes' differences.
        # The serial peer's time says nothing about ours at all threads.
        out.append(Case(f"{STEPS + 1} free-space kicks {n:.0e} {nodes}^3 vs {peer.name}", ours.track, peer.track,
                        PARTICLE_BOUND.get((n, nodes), 1.0),
                        None if peer.serial and threads() > 1 else PARTICLE_BOUND.get((n, nodes), 1.0),
                        same=lambda _a, _b, ours=ours, peer=peer: np.allclose(ours.kicks(), peer.kicks(), rtol=0.1),
                        setup=lambda ours=ours, X=X: ours.load(X), setup_reference=lambda peer=peer, X=X: peer.load(X),
                        ours_off=ours.track_off, reference_off=peer.track_off, repeat=5,
                        items=float(n * (STEPS + 1))))  # particle kicks
    return out


def convolution_cases(lib):
    out = []
    for nodes in MESHES:
        m = 2 * nodes
        i = np.arange(m)
        g = np.where(i < nodes, np.exp(-0.5 * ((i - nodes / 2) / (nodes / 6)) ** 2), 0.0)
        pattern = np.ascontiguousarray(g[:, None, None] * g[None, :, None] * g[None, None, :])
        ours = lib.convolutions_new(nodes, 0.1, pattern.ctypes.data)
        bare = lib.bare_new(nodes, pattern.ctypes.data)

        def same(_a, _b, ours=ours, bare=bare, nodes=nodes, pattern=pattern):
            m = 2 * nodes
            phi = np.empty((nodes, nodes, nodes, 4))
            lib.convolutions_result(ours, phi.ctypes.data)
            G = np.empty((m, m, m))
            lib.convolutions_green(ours, G.ctypes.data)
            want = np.fft.irfftn(np.fft.rfftn(pattern) * np.fft.rfftn(G), s=G.shape, axes=(0, 1, 2))[:nodes, :nodes, :nodes]
            back = np.empty((m, m, m))
            lib.bare_result(bare, back.ctypes.data)
            return (all(np.allclose(phi[..., k], want, rtol=1e-9, atol=1e-12 * abs(want).max()) for k in range(4))
                    and np.allclose(back, pattern, rtol=1e-9, atol=1e-12))

        out.append(Case(f"four convolutions on {m}^3", lambda ours=ours: lib.convolutions_run(ours),
                        lambda bare=bare: lib.bare_run(bare), 1.5, 1.5, same=same, repeat=5))
    return out


def cylinder_cases():
    out = []
    for n, nodes in CYLINDER:
        b = ours_bunch(gaussian(n))
        cylinder = hx.SpaceCharge_PIC_LongCylinder(nodes, nodes, nodes, 1.0)
        free = hx.SpaceCharge_PIC_FreeSpace(nodes, nodes, nodes)

        def same(a, b):
            return np.sqrt(np.mean((a - b) ** 2)) <= 1e-3 * np.sqrt(np.mean(b ** 2))

        out.append(Case(f"cylinder kick {n:.0e} {nodes}^3", lambda c=cylinder, b=b: c.compute_force(b),
                        lambda f=free, b=b: f.compute_force(b), 2.0, 2.0, same=same, repeat=3, items=float(n)))
    return out


def cases():
    import space_charge_capi

    lib = space_charge_capi.library(threads())
    return kick_cases() + convolution_cases(lib) + cylinder_cases()


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
