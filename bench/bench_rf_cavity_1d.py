#!/usr/bin/env python3
"""1e5 positrons of 10 MeV through a six-cell 1.3 GHz standing-wave cavity
given by its on-axis Ez (RF_FieldMap_1d_CINT, cubic between 301 nodes),
against ImpactX's CPU build (pip impactx-noacc, installed by `make bench`)
tracking through its RFCavity built from the Fourier series of the same
profile, at equal accuracy.

Both cavities are put on crest by a fit of the reference energy gain to four
phases. A converged run (ours with many steps) gives every particle's exit
energy deviation from the reference positron and its x. Each side then takes
the fewest steps (ours: integration steps, ImpactX: slices) from a ladder of
doublings for which both are within 1 % of the converged run (RMS over the
bunch of the difference, over the bunch's spread); the times are compared at
those counts. ImpactX's cavity map is linear in the deviations from its
reference particle, so it cannot carry the curvature of the RF wave across
the bunch: where it cannot reach 1 %, that is printed with the error it
levels off at, and it is timed at the fewest slices within 1 % of its own
finest run, and the ratio is printed but not judged. Only the tracking is
timed. Our element tracks through the C entry of element_capi.cpp (no lattice
around it). ImpactX's pip build runs on one thread. Target at equal accuracy:
at most the peer's time. Without ImpactX our throughput alone is printed."""

import math
import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
from element_capi import Beam, library, then_rows  # noqa: E402

ME = 0.51099895  # MeV/c^2
K0 = 10.0  # MeV, kinetic energy of the reference positron
PC0 = math.sqrt(K0 * (K0 + 2 * ME))  # MeV/c
FREQ = 1.3e9  # Hz
E0 = 20e6  # V/m, peak of the series below
L = 3 * 299792458.0 / FREQ  # m: six cells of half a wavelength
# Ez(z) = E0 sum_n A_n cos(2 pi n z / L), z from the cavity's centre: cos(6 pi z / L)
# under a (1 + cos(2 pi z / L)) / 2 envelope, zero at both ends.
COS = [0.0, 0.0, 0.25, 0.5, 0.25]
NODES = 301
N = ratios.scaled(100_000, 500)
LADDER = ratios.scaled([5, 10, 20, 40, 80, 160, 320, 640, 1280], [5, 10, 20, 40])  # steps or slices
CONVERGED = ratios.scaled(5120, 160)  # our steps for the converged run
ACCURACY = 0.01  # of the spread
ALGORITHM = b"leapfrog"


def threads():
    return int(_Halvex.cvar.number_of_threads)


def say(text):
    print(f"[{threads():3d} thread{'s' if threads() > 1 else ' '}] {text}", flush=True)


def profile():
    z = np.linspace(0.0, L, NODES)
    u = 2 * np.pi * (z - L / 2) / L
    return E0 * sum(a * np.cos(n * u) for n, a in enumerate(COS))


def kinetic(pc):
    return math.hypot(ME, pc) - ME


def crest(gain):
    """The phase (degrees) of the largest of gain(phi) = a cos phi + b sin phi + c, from four phases."""
    g = [gain(p) for p in (0.0, 90.0, 180.0, 270.0)]
    return math.degrees(math.atan2(g[1] - g[3], g[0] - g[2]))


def bunch():
    """(N, 6) rows (x mm, x' mrad, y mm, y' mrad, c t mm, Pc MeV/c); row 0 the reference positron."""
    rng = np.random.default_rng(11)
    M = np.empty((N, 6))
    M[:, :5] = rng.normal(size=(N, 5)) * [1.0, 0.1, 1.0, 0.1, 1.0]
    M[:, 5] = PC0 * (1 + 1e-4 * rng.normal(size=N))
    M[0] = [0, 0, 0, 0, 0, PC0]
    return M


def error(result, converged):
    """The larger over (energy deviation, x) of the RMS difference from the converged run over its spread."""
    return max(np.sqrt(np.mean((a - b) ** 2)) / np.std(b) for a, b in zip(result, converged))


class Halvex:
    def __init__(self):
        self.lib = library(threads())
        Ez = profile()
        self.re, self.im = np.ascontiguousarray(Ez), np.zeros(NODES)
        probe = Beam(self.lib, np.array([[0, 0, 0, 0, 0, PC0]], float), ME)
        self.phid, self.steps = 0.0, CONVERGED

        def gain(phid):
            self.phid = phid
            probe.restore()
            self.track(probe)
            return kinetic(probe.rows()[0, 5]) - K0

        self.phid = crest(gain)
        self.beam = Beam(self.lib, bunch(), ME)

    def track(self, beam):
        if not self.lib.rf_fieldmap_1d_cint_element(beam.handle, self.re.ctypes.data, self.im.ctypes.data, NODES,
                                                    L / (NODES - 1), FREQ, self.phid, 0.0, self.steps, ALGORITHM):
            raise SystemExit(f"unknown integrator {ALGORITHM}")

    def deviations(self):
        """Exit energy deviations from the reference positron (MeV) and x (mm) of the bunch."""
        rows = self.beam.rows()
        E = np.hypot(ME, rows[:, 5])
        return E - E[0], rows[:, 0]

    def at(self, steps):
        self.steps = steps
        self.beam.restore()
        self.track(self.beam)
        return self.deviations()

    def gain(self):
        return kinetic(self.beam.rows()[0, 5]) - K0

    def run(self):
        return then_rows(lambda: self.track(self.beam), self.gain)()


class ImpactX:
    def __init__(self):
        sim = ratios.impactx_simulation(threads())
        sim.beam.ref.set_charge_qe(1.0).set_mass_MeV(ME).set_kin_energy_MeV(K0)
        self.sim, self.ref0 = sim, sim.beam.ref.copy()
        self.phase, self.slices = 0.0, LADDER[-1]

        def gain(phase):
            self.cavity(phase, self.slices)
            r = self.ref0.copy()
            sim.track_reference(r)
            return r.kin_energy_MeV - K0

        self.phase = crest(gain)
        M = bunch()
        E = np.hypot(ME, M[:, 5])
        pz = M[:, 5] / PC0 / np.sqrt(1 + 1e-6 * (M[:, 1] ** 2 + M[:, 3] ** 2))
        self.X = (1e-3 * M[:, 0], 1e-3 * M[:, 2], 1e-3 * M[:, 4], 1e-3 * M[:, 1] * pz, 1e-3 * M[:, 3] * pz,
                  -(E - math.hypot(ME, PC0)) / PC0)

    def cavity(self, phase, slices):
        from impactx import elements

        self.phase, self.slices = phase, slices
        self.sim.lattice.clear()
        self.sim.lattice.append(elements.RFCavity(ds=L, escale=E0 / 1e6 / ME, freq=FREQ, phase=phase,
                                                  cos_coefficients=COS, sin_coefficients=[0.0] * len(COS),
                                                  nslice=slices))

    def fresh(self):
        beam = self.sim.beam
        beam.clear_particles()
        beam.set_ref_particle(self.ref0.copy())
        beam.add_n_particles(*(np.ascontiguousarray(c) for c in self.X), 1.0 / (ME * 1e6), bunch_charge=1e-12)

    def deviations(self):
        """As Halvex.deviations: pt is -(E - E_ref) / (P_ref c)."""
        df = self.sim.beam.to_df(local=True)
        pref = self.sim.beam.ref.beta_gamma * ME
        pt = df["momentum_t"].to_numpy()
        return -(pt - pt[0]) * pref, 1e3 * df["position_x"].to_numpy()

    def at(self, slices):
        self.cavity(self.phase, slices)
        self.fresh()
        self.sim.track_particles()
        return self.deviations()

    def gain(self):
        return self.sim.beam.ref.kin_energy_MeV - K0

    def run(self):
        return then_rows(self.sim.track_particles, self.gain)()


def fewest(side, name, converged, of="the converged run"):
    """The first count of the ladder within ACCURACY of `converged`, and the
    errors up to it; None when none is."""
    errors = []
    for n in LADDER:
        errors.append(error(side.at(n), converged))
        if errors[-1] <= ACCURACY:
            say(f"{name}: {n} within {100 * errors[-1]:.2f} % of {of} "
                f"(ladder: {', '.join('%.3g %%' % (100 * e) for e in errors)})")
            return n, errors
    return None, errors


def cases():
    ours = Halvex()
    try:
        peer = ImpactX()
    except ImportError:
        print("ImpactX is not installed: our throughput alone", flush=True)
        peer = None
    converged = ours.at(CONVERGED)
    half = ours.at(CONVERGED // 2)
    say(f"converged run: {CONVERGED} steps, {100 * error(half, converged):.3f} % from {CONVERGED // 2} steps")
    steps, _ = fewest(ours, "ours, steps", converged)
    if steps is None:
        raise SystemExit(f"ours is not within {100 * ACCURACY:g} % at {LADDER[-1]} steps")
    ours.steps = steps
    if peer is None:
        return [Case(f"cavity 1d {N:.0e} x {steps} steps", ours.run, lambda: None, None, None,
                     setup=ours.beam.restore, items=float(N * steps), repeat=3)]

    slices, errors = fewest(peer, "ImpactX, slices", converged)
    target = 1.0
    if slices is None:
        finest = peer.at(LADDER[-1])
        slices, _ = fewest(peer, "ImpactX, slices", finest, of=f"its own run at {LADDER[-1]} slices")
        say(f"ImpactX cannot reach {100 * ACCURACY:g} % of the converged run: its error levels off at "
            f"{100 * errors[-1]:.3g} % ({LADDER[-1]} slices), as its cavity map is linear in the deviations and "
            f"cannot carry the RF curvature across the bunch. It is timed at {slices} slices, within "
            f"{100 * ACCURACY:g} % of its own finest run; the accuracies differ, so the ratio is not judged")
        target = None
    peer.cavity(peer.phase, slices)

    def gains(ours_gain, peer_gain):  # the readers then_rows handed back, read once before timing
        a, b = ours_gain(), peer_gain()
        say(f"reference energy gain: ours {a:.6f} MeV ({steps} steps), ImpactX {b:.6f} MeV ({slices} slices)")
        return math.isclose(a, b, rel_tol=1e-2)

    return [Case(f"cavity 1d {N:.0e}, {steps} steps vs {slices} slices", ours.run, peer.run, target, target,
                 same=gains, setup=ours.beam.restore, setup_reference=peer.fresh, repeat=5)]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
