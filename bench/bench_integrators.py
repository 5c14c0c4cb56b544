"""Field integration through a uniform magnetic field: the library's "analytic",
"rk4" and "yoshida4" integrators against a vectorised NumPy Boris push and a
NumPy RK4 of the same motion and step count; and a drift through the step
driver against the bunch's own drift. Tracking goes through a Lattice."""

import os

import numpy as np

import halvex as hx
from ratios import MASS, N, bunch_matrix, print_ratios

L = 0.5        # m
NSTEPS = 10
B = (0.0, 0.2, 0.5)  # T
CB = 0.299792458     # MeV/c per (e T mm)


def lattice_of(element):
    line = hx.Lattice()
    line.append(element)
    return line


def momentum(M):
    n = np.sqrt(M[:, 1] ** 2 + M[:, 3] ** 2 + 1e6)
    k = M[:, 5] / n
    return k * M[:, 1], k * M[:, 3], k * 1000.0


def numpy_boris(M):
    """Boris rotation in time steps that advance each particle by L / NSTEPS in z."""
    x, y = M[:, 0].copy(), M[:, 2].copy()
    Px, Py, Pz = momentum(M)
    E = np.sqrt(MASS ** 2 + Px ** 2 + Py ** 2 + Pz ** 2)
    bx, by, bz = (CB * b for b in B)
    dz = 1000.0 * L / NSTEPS
    for _ in range(NSTEPS):
        dt = dz * E / Pz
        tx, ty, tz = bx * dt / (2 * E), by * dt / (2 * E), bz * dt / (2 * E)
        s = 2 / (1 + tx * tx + ty * ty + tz * tz)
        ux, uy, uz = Px + (Py * tz - Pz * ty), Py + (Pz * tx - Px * tz), Pz + (Px * ty - Py * tx)
        Px, Py, Pz = (Px + s * (uy * tz - uz * ty), Py + s * (uz * tx - ux * tz), Pz + s * (ux * ty - uy * tx))
        x += Px / E * dt
        y += Py / E * dt
    return x, y


def numpy_rk4(M):
    """RK4 in z of (x, y, Px, Py, Pz) with the force Q v x cB / vz."""
    Px, Py, Pz = momentum(M)
    state = np.array([M[:, 0], M[:, 2], Px, Py, Pz])
    E = np.sqrt(MASS ** 2 + Px ** 2 + Py ** 2 + Pz ** 2)
    bx, by, bz = (CB * b for b in B)

    def f(s):
        _, _, px, py, pz = s
        return np.array([1000 * px / pz, 1000 * py / pz,
                         1000 * (py * bz - pz * by) / pz, 1000 * (pz * bx - px * bz) / pz,
                         1000 * (px * by - py * bx) / pz])

    h = L / NSTEPS
    for _ in range(NSTEPS):
        k1 = f(state)
        k2 = f(state + h / 2 * k1)
        k3 = f(state + h / 2 * k2)
        k4 = f(state + h * k3)
        state = state + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    return state[0], state[1]


def main():
    if not hasattr(hx, "Lattice") or not hasattr(hx.Lattice, "track"):
        print("bench_integrators: skipped, no Lattice tracking in this build")
        return
    M = bunch_matrix([1.0, 1.0, 1.0, 1.0, 1.0])
    cases = []
    for algorithm, reference in (("analytic", numpy_boris), ("rk4", numpy_rk4), ("yoshida4", numpy_rk4)):
        field = hx.ConstantField(L)
        field.set_static_Bfield(*B)
        field.set_nsteps(NSTEPS)
        field.set_odeint_algorithm(algorithm)
        line = lattice_of(field)
        bunch = hx.Bunch6d(M)
        cases.append((f"B {algorithm}", lambda line=line, bunch=bunch: line.track(bunch),
                      lambda reference=reference: reference(M), 0.5))
    drift = hx.Drift(L)
    line = lattice_of(drift)
    b1, b2 = hx.Bunch6d(M), hx.Bunch6d(M)
    cases.append(("drift", lambda: line.track(b1), lambda: b2.drift(L), 1.2))
    print(f"{N} particles, {NSTEPS} steps, threads {os.cpu_count()}")
    print_ratios(cases, peer="reference")


if __name__ == "__main__":
    main()
