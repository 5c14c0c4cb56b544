#!/usr/bin/env python3
"""1e5 positrons of 10 MeV through a six-cell 1.3 GHz standing-wave cavity
given by its on-axis Ez (RF_FieldMap_1d_CINT, cubic between 301 nodes),
against ImpactX's CPU build (pip impactx-noacc, installed by `make bench`)
tracking through its RFCavity built from the Fourier series of the same
profile, with as many steps (our integration steps, its slices) and threads.
Both cavities are put on crest by a fit of the reference energy gain to four
phases; both gains are printed and must agree before anything is timed, and
only the tracking is timed (each side's result is read for that check). Our
element tracks through the C entry of element_capi.cpp (no lattice around
it). Target: at least the peer's throughput. Without ImpactX our throughput
alone is printed."""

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
STEPS = ratios.scaled(100, 10)
N = ratios.scaled(100_000, 500)
ALGORITHM = b"leapfrog"


def threads():
    return int(_Halvex.cvar.number_of_threads)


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


class Halvex:
    def __init__(self):
        self.lib = library(threads())
        Ez = profile()
        self.re, self.im = np.ascontiguousarray(Ez), np.zeros(NODES)
        probe = Beam(self.lib, np.array([[0, 0, 0, 0, 0, PC0]], float), ME)
        self.phid = 0.0

        def gain(phid):
            self.phid = phid
            probe.restore()
            self.track(probe)
            return kinetic(probe.rows()[0, 5]) - K0

        self.phid = crest(gain)
        self.beam = Beam(self.lib, bunch(), ME)

    def track(self, beam):
        if not self.lib.rf_fieldmap_1d_cint_element(beam.handle, self.re.ctypes.data, self.im.ctypes.data, NODES,
                                                    L / (NODES - 1), FREQ, self.phid, 0.0, STEPS, ALGORITHM):
            raise SystemExit(f"unknown integrator {ALGORITHM}")

    def gain(self):
        return kinetic(self.beam.rows()[0, 5]) - K0

    def run(self):
        return then_rows(lambda: self.track(self.beam), self.gain)()


class ImpactX:
    def __init__(self):
        sim = ratios.impactx_simulation(threads())
        sim.beam.ref.set_charge_qe(1.0).set_mass_MeV(ME).set_kin_energy_MeV(K0)
        self.sim, self.ref0 = sim, sim.beam.ref.copy()

        def gain(phase):
            self.cavity(phase)
            r = self.ref0.copy()
            sim.track_reference(r)
            return r.kin_energy_MeV - K0

        self.cavity(crest(gain))
        M = bunch()
        E = np.hypot(ME, M[:, 5])
        pz = M[:, 5] / PC0 / np.sqrt(1 + 1e-6 * (M[:, 1] ** 2 + M[:, 3] ** 2))
        self.X = (1e-3 * M[:, 0], 1e-3 * M[:, 2], 1e-3 * M[:, 4], 1e-3 * M[:, 1] * pz, 1e-3 * M[:, 3] * pz,
                  -(E - math.hypot(ME, PC0)) / PC0)

    def cavity(self, phase):
        from impactx import elements

        self.sim.lattice.clear()
        self.sim.lattice.append(elements.RFCavity(ds=L, escale=E0 / 1e6 / ME, freq=FREQ, phase=phase,
                                                  cos_coefficients=COS, sin_coefficients=[0.0] * len(COS),
                                                  nslice=STEPS))

    def fresh(self):
        beam = self.sim.beam
        beam.clear_particles()
        beam.set_ref_particle(self.ref0.copy())
        beam.add_n_particles(*(np.ascontiguousarray(c) for c in self.X), 1.0 / (ME * 1e6), bunch_charge=1e-12)

    def gain(self):
        return self.sim.beam.ref.kin_energy_MeV - K0

    def run(self):
        return then_rows(self.sim.track_particles, self.gain)()


def cases():
    ours = Halvex()
    try:
        peer = ImpactX()
    except ImportError:
        print("ImpactX is not installed: our throughput alone", flush=True)
        peer = None
    items = float(N * STEPS)

    def gains(ours_gain, peer_gain):  # the readers then_rows handed back, read once before timing
        a, b = ours_gain(), peer_gain()
        print(f"[{threads():3d} thread{'s' if threads() > 1 else ' '}] reference energy gain: ours {a:.6f} MeV, "
              f"ImpactX {b:.6f} MeV", flush=True)
        return math.isclose(a, b, rel_tol=1e-2)

    name = f"cavity 1d {N:.0e} x {STEPS} steps"
    if peer is None:
        return [Case(name, ours.run, lambda: None, None, None, setup=ours.beam.restore, items=items, repeat=3)]
    return [Case(name + " vs ImpactX", ours.run, peer.run, 1.0, 1.0, same=gains, setup=ours.beam.restore,
                 setup_reference=peer.fresh, items=items, repeat=3)]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
