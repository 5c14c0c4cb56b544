#!/usr/bin/env python3
"""A particle's step as the user refines: one track at 16 times the steps
against 16 tracks at the steps, so that both sides take the same particle
steps. Leapfrog through a 1-D RF map (its on-axis kernel; the fine count
lies beyond the table of slices it keeps), rk4 through a sextupole, yoshida4
through a uniform magnetic field, and leapfrog through a quadrupole in a
volume at a dt_mm the user sets; and rk4 sextupoles in each shape of line
people build (fresh objects, placed by reference, nested cells, with
monitors, with bends, with walls that lose particles, with rows inside the
elements). Both runs must agree to the scheme's accuracy at the coarse count
before they are timed. Target: at most 1.25."""
import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402

import halvex as hx  # noqa: E402

ME = 0.51099895  # MeV/c^2
PARTICLES = ratios.scaled(1024, 64)
FINER = 16


def bunch():
    rng = np.random.default_rng(3)
    n = PARTICLES
    P = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 1, n), rng.normal(0, 1, n), rng.normal(0, 1, n),
                         np.zeros(n), PC * (1 + 0.01 * rng.normal(size=n))])  # mm, mrad, mm/c, MeV/c
    return hx.Bunch6d(ME, 1.0, -1.0, P)


def rf_map():
    hz = 1e-3  # m
    z = np.arange(0.0, 0.1 + hz / 2, hz)
    m = hx.RF_FieldMap_1d(2.5e7 * np.sin(np.pi * z / 0.1) + 0j, hz, -1.0, 2.998e9, 1.0)
    m.set_t0(0.0)
    return m


def uniform_B():
    c = hx.ConstantField(0.3)
    c.set_static_Bfield(0.0, 0.1, 0.3)
    return c


def along_s(make, algorithm, nsteps):
    e = make()
    e.set_odeint_algorithm(algorithm)
    e.set_nsteps(nsteps)
    line = hx.Lattice()
    line.append(e)
    return line


def in_volume(dt_mm):
    v = hx.Volume()
    v.add(hx.Quadrupole(0.2, -5.0, 0.5), 0.0, 0.0, 0.05)
    v.set_s0(0.0)
    v.set_s1(0.3)
    v.odeint_algorithm = "leapfrog"
    v.dt_mm = dt_mm
    return v


PC = 5.0  # MeV/c: the bunch's momentum


def sextupole(nsteps):
    e = hx.Sextupole(0.2, 200.0, 0.5)
    e.set_odeint_algorithm("rk4")
    e.set_nsteps(nsteps)
    return e


def shaped(shape, nsteps):
    """Four cells of a sextupole and a drift, in the given shape of line."""
    def cell():
        return [sextupole(nsteps), hx.Drift(0.1)]
    line = hx.Lattice()
    if shape == "fresh":
        for _ in range(4):
            for e in cell():
                line.append(e)
    elif shape == "by reference":
        parts = cell()
        for _ in range(4):
            for e in parts:
                line.append_ref(e)
    elif shape == "nested cells":
        inner = hx.Lattice()
        for e in cell():
            inner.append(e)
        for _ in range(4):
            line.append_ref(inner)
    else:
        for k in range(4):
            parts = cell()
            if shape == "walls":  # the bunch's outer particles are lost on them
                parts[1].set_aperture(2.5e-3, 2.5e-3, "circular")
            if shape == "rows inside":
                parts[0].set_tt_nsteps(5)
            for e in parts:
                line.append(e)
            if shape == "monitors":
                line.append(hx.Bpm(0.0))
            if shape == "bends":
                line.append(hx.SBend(0.2, 0.01 * (-1) ** k, PC))
    return line


SHAPES = ("fresh", "by reference", "nested cells", "monitors", "bends", "walls", "rows inside")


def case(name, coarse, fine, atol):
    b = bunch()
    columns = "%x %xp %y %yp %Pc"

    def ours():
        return fine.track(b).get_phase_space(columns)

    def reference():
        for _ in range(FINER - 1):
            coarse.track(b)
        return coarse.track(b).get_phase_space(columns)

    def same(a, r):
        return np.allclose(a, r, rtol=0.0, atol=atol)

    return Case(f"{name}, x{FINER} the steps: per particle step", ours, reference, 1.25, 1.25, same, repeat=3)


def cases():
    # Counts at which a call takes about a second: the kernel's fine count
    # lies beyond its table of 65,536 slices.
    rf, sx, B = ratios.scaled(1500, 100), ratios.scaled(200, 20), ratios.scaled(50, 10)
    return [
        case(f"leapfrog, 1-D RF map, {rf} steps", along_s(rf_map, "leapfrog", rf),
             along_s(rf_map, "leapfrog", FINER * rf), 1e-4),
        case(f"rk4, sextupole, {sx} steps", along_s(lambda: hx.Sextupole(0.2, 200.0, 0.5), "rk4", sx),
             along_s(lambda: hx.Sextupole(0.2, 200.0, 0.5), "rk4", FINER * sx), 1e-9),
        case(f"yoshida4, uniform B, {B} steps", along_s(uniform_B, "yoshida4", B),
             along_s(uniform_B, "yoshida4", FINER * B), 1e-3),
        case("leapfrog, quadrupole in a volume, dt_mm 0.2", in_volume(0.2), in_volume(0.2 / FINER), 1e-6),
    ] + [case(f"rk4, line {shape}, {sx // 4} steps", shaped(shape, sx // 4), shaped(shape, FINER * (sx // 4)), 1e-6)
         for shape in SHAPES]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
