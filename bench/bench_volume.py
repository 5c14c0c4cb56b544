"""Tracking in time through a volume holding a uniform static magnetic field:
1e5 electrons over 1000 steps with "leapfrog" against the least NumPy Boris
push with the same step (the field along y turns two columns), and with
"rk4" against a NumPy fixed-step RK4 with the same step. Both sides are
first checked against each other; the ratio is the time of ours over the
reference (targets: leapfrog 0.5 at one thread and 0.2 at all, rk4 0.1 at
all)."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402

import halvex as hx  # noqa: E402

ME = 0.51099895  # MeV/c^2
CB = 0.299792458  # MeV/c per (T mm) for a unit charge
B = 0.5  # T along y
PC = 10.0  # MeV/c
Q = -1.0  # electrons
N = ratios.scaled(100_000, 200)
STEPS = ratios.scaled(1000, 20)
E = np.hypot(ME, PC)
OMEGA = CB * B / E  # rad per mm of c t
DT = 0.01 / OMEGA  # mm/c: 0.01 rad per step
RADIUS = PC / (CB * B)  # mm


def start():
    rng = np.random.default_rng(11)
    M = np.zeros((N, 6))
    M[:, 0:4] = rng.normal(size=(N, 4)) * [1.0, 1.0, 1.0, 1.0]  # mm, mrad
    M[:, 5] = PC
    return M


def momenta(M):
    n = np.sqrt(M[:, 1] ** 2 + M[:, 3] ** 2 + 1e6)
    return np.column_stack([M[:, 0], M[:, 2], np.zeros(len(M))]), np.column_stack(
        [M[:, 1], M[:, 3], np.full(len(M), 1000.0)]) * (M[:, 5] / n)[:, None]


def force(P):
    """dP/d(ct) = Q CB (P / E) x B, B along y."""
    return np.column_stack([-P[:, 2], np.zeros(len(P)), P[:, 0]]) * (Q * CB * B / E)


def boris(X, P):
    """The Boris push in B along y: a fixed rotation of (Px, Pz), |P| and so
    the step's displacement P dt / E kept. The least NumPy doing it: the
    columns of that displacement, turned in place, summed into X and Z; Y
    moves at a fixed rate."""
    t = Q * CB * B * DT / (2 * E)
    c, s = (1 - t * t) / (1 + t * t), 2 * t / (1 + t * t)  # the Boris angle's cosine and sine
    ux, uy, uz = (np.ascontiguousarray(P[:, k] * (DT / E)) for k in range(3))
    x, y, z = (np.ascontiguousarray(X[:, k]) for k in range(3))
    a, b = np.empty(len(ux)), np.empty(len(ux))
    for _ in range(STEPS):
        np.multiply(ux, c, out=a)
        np.multiply(uz, s, out=b)
        a -= b
        np.multiply(ux, s, out=b)
        uz *= c
        uz += b
        ux, a = a, ux
        x += ux
        z += uz
    y += STEPS * uy
    return np.column_stack([x, y, z, ux * (E / DT), uy * (E / DT), uz * (E / DT)])


def rk4(X, P):
    def rate(P):
        return P / E, force(P)

    h = DT
    for _ in range(STEPS):
        k1x, k1p = rate(P)
        k2x, k2p = rate(P + 0.5 * h * k1p)
        k3x, k3p = rate(P + 0.5 * h * k2p)
        k4x, k4p = rate(P + h * k3p)
        X = X + h / 6 * (k1x + 2 * k2x + 2 * k3x + k4x)
        P = P + h / 6 * (k1p + 2 * k2p + 2 * k3p + k4p)
    return np.hstack([X, P])


def cases():
    M = start()
    bunch = hx.Bunch6dT(hx.Bunch6d(ME, 1.0, Q, M))
    X0, P0 = momenta(M)

    def ours(algorithm, epsabs=1.0):
        v = hx.Volume()
        v.set_static_Bfield(0.0, B, 0.0)
        # m: the orbits, circles of 66 mm, reach neither plane, so that only
        # the push is timed and not the recording of crossings
        v.set_s0(-1e6)
        v.set_s1(1e6)
        v.odeint_algorithm = algorithm
        v.odeint_epsabs = epsabs  # mm
        v.dt_mm = DT
        v.t_max_mm = STEPS * DT

        def run():
            out = v.track(bunch)
            return out.get_phase_space("%X %Y %Z %Px %Py %Pz")

        return run

    def agree(tolerance):  # fraction of the radius
        def same(a, b):
            return a.shape == b.shape and np.allclose(a[:, :3], b[:, :3], rtol=0, atol=tolerance * RADIUS)
        return same

    # "leapfrog" is first order in a magnetic field, the Boris push second:
    # over 10 rad they part by about a fifth of the radius. "rk4" runs under
    # GSL's error control; a tight bound keeps it on the fixed-step result.
    return [
        Case("leapfrog / NumPy Boris", ours("leapfrog"), lambda: boris(X0, P0), 0.5, 0.2, agree(0.3),
             repeat=3, items=N * STEPS),
        Case("rk4 / NumPy RK4", ours("rk4", 1e-6), lambda: rk4(X0, P0), None, 0.1, agree(1e-4), repeat=3,
             items=N * STEPS),
    ]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
