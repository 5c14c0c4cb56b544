"""1e6 particles through a uniform magnetic field region (ConstantField) with
the "analytic", "rk4" and "yoshida4" integrators, against vectorised NumPy
doing the same motion with the same steps. The element tracks through its own
driver (the C entries of element_capi.cpp): a lattice would add its table
rows and beam copies to the integration's time. The analytic reference moves
the bunch a block of particles at a time, which gives each particle the same
numbers in a fraction of the time the whole bunch's arrays take through
memory; the others move it whole, as their targets were set against.

The references compute what the library's integrator computes, so the rows
(x, xp, y, yp, t, Pc) agree to rounding (rtol = atol = 1e-9):

Each scheme takes steps of its own in each of the element's NSTEPS: analytic
32, yoshida4 4, rk4 1.

- "analytic": each step is the space-form pusher, time steps of the exact
  helix repeated until the particle has advanced by the step (|dz - Z| at most
  |dz| 2^-20, per particle; the rest crossed along the tangent). The
  reference turns the momentum and the gyration vector with a Boris rotation
  whose half-angle vector is tan(|w| dt / 2) w/|w|, which makes the Boris
  rotation exact.
- "rk4": GSL's rk4 step estimates its error by step doubling and returns the
  two half steps; at an infinite tolerance (the element's set_odeint_epsabs)
  the first trial step of length L/N is accepted at every step, so the
  driver's result is classical RK4
  with 2N steps of L/(2N), at some 12 evaluations per step (the error estimate and
  the driver's start and end derivatives) where the reference makes 8. The
  reference is exactly that RK4.
- "yoshida4": the triple jump of kick-drift-kick steps with implicit-midpoint
  half kicks (three fixed-point passes, 27 evaluations a step); the first and
  last step, whose triple jump would reach outside 0 <= z <= L, are Suzuki's
  five-fold composition of the same kick-drift-kick, which stays within.

Targets: at most 0.5 of NumPy's time with every thread; one thread is shown
for information.
"""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import MASS, Case, bunch_matrix

import numpy as np  # noqa: E402

import _Halvex  # noqa: E402
from element_capi import Beam, library, same_rows, then_rows  # noqa: E402

L = 0.5  # m
NSTEPS = 20  # fine enough that no particle's turning asks a scheme for more steps of its own
OWN_STEPS = {"analytic": 32, "rk4": 1, "yoshida4": 4}  # in each of the element's
B = np.array([0.0, 0.2, 0.5])  # T, oblique: the helix's z advance is not linear in time
E0 = np.zeros(3)  # V/m
C_LIGHT = 299792458.0  # m/s
BLOCK = 65536  # particles the analytic reference moves at a time
Q = 1.0  # e, the test bunch's charge


def step_position(k, n=NSTEPS, length=L):
    """The library's boundary of step k of n (m): simple fractions land exactly."""
    if k == 0:
        return 0.0
    if abs(k) == n:
        return length if k > 0 else -length
    g = np.gcd(abs(k), n)
    return length * (k // g) / (n // g) if g >= 2 else length * k / n


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


class NumpyTracking:
    def __init__(self, M):
        self.M = M
        self.restore()

    def restore(self):
        self.x, self.xp, self.y, self.yp, self.t, self.Pc = (self.M[:, k].copy() for k in range(6))

    def rows(self):
        return np.column_stack([self.x, self.xp, self.y, self.yp, self.t, self.Pc])

    def momentum(self):
        k = self.Pc / np.hypot(np.hypot(self.xp, self.yp), 1000.0)
        return [k * self.xp, k * self.yp, k * 1000.0]

    def store(self, x, y, t, P):
        self.x, self.y, self.t = x, y, t
        self.xp, self.yp = 1000.0 * P[0] / P[2], 1000.0 * P[1] / P[2]  # Pc kept: a pure B field

    def in_blocks(self, move, block):
        """move(state) -> state, `block` particles at a time (None: all at once): the temporaries of each
        of its array operations stay in cache, where the whole bunch's go out to memory on every one."""
        s = self.state()
        block = block or self.x.size
        moved = [move([c[k:k + block] for c in s]) for k in range(0, self.x.size, block)]
        self.store_state([np.concatenate(c) for c in zip(*moved)])

    # ----------------------------------------------------------------- analytic

    @staticmethod
    def boris(s):
        cB = Q * 0.299792458 * B  # MV/mm per unit speed, times the charge
        n = cB / np.linalg.norm(cB)
        Bpar = B / B.dot(B)
        n_steps = NSTEPS * OWN_STEPS["analytic"]
        dz = 1000.0 * L / n_steps  # mm
        tol = abs(dz) * 2.0 ** -20
        X, Y, T, P = s[0], s[1], s[2], s[3:]
        Etot = np.sqrt(MASS**2 + P[0] ** 2 + P[1] ** 2 + P[2] ** 2)
        w = np.linalg.norm(cB) / Etot  # |omega|, rad per mm of c t
        for _ in range(n_steps):
            Z = np.zeros_like(X)
            T_step = np.zeros_like(X)
            while True:
                dt = (dz - Z) / (P[2] / Etot)
                dt[np.abs(dz - Z) <= tol] = 0.0  # arrived: a zero angle turns nothing
                if not dt.any():
                    break
                beta = [p / Etot for p in P]
                rho = [c / w for c in cross(n, beta)]  # guiding centre to particle, mm
                # Boris rotation by -|w| dt about n, exact with the tangent of the half angle
                tt = np.tan(0.5 * w * dt)
                tv = [tt * c for c in n]
                s = 2.0 / (1.0 + tt * tt)

                def turn(v):
                    u = [a + b for a, b in zip(v, cross(v, tv))]
                    return [a + s * b for a, b in zip(v, cross(u, tv))]

                bpar = (beta[0] * B[0] + beta[1] * B[1] + beta[2] * B[2])
                R_rho = turn(rho)
                X = X + (R_rho[0] - rho[0] + bpar * Bpar[0] * dt)
                Y = Y + (R_rho[1] - rho[1] + bpar * Bpar[1] * dt)
                Z = Z + (R_rho[2] - rho[2] + bpar * Bpar[2] * dt)
                P = turn(P)
                T_step += dt
            # what the passes leave of dz, crossed along the tangent
            rest = (dz - Z) / (P[2] / Etot)
            dP = cross(P, [c / Etot for c in cB])
            X, Y = X + P[0] * (rest / Etot), Y + P[1] * (rest / Etot)
            P = [p + d * rest for p, d in zip(P, dP)]
            T_step += rest
            T = T + T_step
        return [X, Y, T] + P

    # ---------------------------------------------------------------- rk4, yoshida4

    @staticmethod
    def rates(s, field):
        """dy/dz of (x, y, t, Px, Py, Pz) with z in m, as the library's right-hand side."""
        _, _, _, px, py, pz = s
        Etot = np.sqrt(MASS**2 + px * px + py * py + pz * pz)
        dx, dy, dt = 1000.0 * px / pz, 1000.0 * py / pz, 1000.0 * Etot / pz
        if not field:
            z = np.zeros_like(px)
            return [dx, dy, dt, z, z, z]
        k = Q * C_LIGHT / 1e6 / pz  # P x cB / (1e6 Pz): (beta x cB) / beta_z
        f = cross((px, py, pz), B)
        return [dx, dy, dt, k * f[0], k * f[1], k * f[2]]

    def state(self):
        return [self.x, self.y, self.t] + self.momentum()

    def store_state(self, s):
        self.store(s[0], s[1], s[2], s[3:])

    @staticmethod
    def rk4(s):
        h = L / NSTEPS / 2.0
        for _ in range(2 * NSTEPS):
            k1 = NumpyTracking.rates(s, True)
            k2 = NumpyTracking.rates([a + 0.5 * h * b for a, b in zip(s, k1)], True)
            k3 = NumpyTracking.rates([a + 0.5 * h * b for a, b in zip(s, k2)], True)
            k4 = NumpyTracking.rates([a + h * b for a, b in zip(s, k3)], True)
            s = [a + h / 6.0 * (b1 + 2.0 * b2 + 2.0 * b3 + b4) for a, b1, b2, b3, b4 in zip(s, k1, k2, k3, k4)]
        return s

    @staticmethod
    def yoshida4(s):
        w1 = 1.0 / (2.0 - 2.0 ** (1.0 / 3.0))
        w0 = 1.0 - 2.0 * w1
        p = 1.0 / (4.0 - 4.0 ** (1.0 / 3.0))
        m = OWN_STEPS["yoshida4"]

        def inside(z):
            return not (1000.0 * z < 0.0 or 1000.0 * z > 1000.0 * L)

        def half_kick(z, hh, s):
            field = inside(z)
            mid = list(s)
            for _ in range(4):  # a first guess and three fixed-point passes
                f = NumpyTracking.rates(mid, field)
                mid[3:] = [a + 0.5 * hh * b for a, b in zip(s[3:], f[3:])]
            return s[:3] + [2.0 * m - a for m, a in zip(mid[3:], s[3:])]

        for k in range(NSTEPS):
            for j in range(m):
                z0 = step_position(m * k + j, m * NSTEPS)
                h = (step_position(k + 1) if j + 1 == m else step_position(m * k + j + 1, m * NSTEPS)) - z0
                reach = (z0 + w1 * h, z0 + (1.0 - w1) * h)
                within = min(reach) >= 0.0 and max(reach) <= L
                subs = (w1 * h, w0 * h, w1 * h) if within else (p * h, p * h, (1.0 - 4.0 * p) * h, p * h, p * h)
                z, end = z0, z0 + h
                for i, hs in enumerate(subs):
                    hs = hs if i + 1 < len(subs) else end - z  # the last ends on the step's end itself
                    s = half_kick(z, 0.5 * hs, s)
                    f = NumpyTracking.rates(s, inside(z))
                    s = [a + hs * b for a, b in zip(s[:3], f[:3])] + s[3:]
                    s = half_kick(z + hs, 0.5 * hs, s)
                    z += hs
        return s


def cases():
    lib = library(_Halvex.cvar.number_of_threads)
    M = bunch_matrix([1.0, 1.0, 1.0, 1.0, 1.0])
    beam = Beam(lib, M[:, :6], MASS)
    ref = NumpyTracking(M)
    E_arg, B_arg = np.ascontiguousarray(E0), np.ascontiguousarray(B)

    def ours(algorithm):
        def run():
            if not lib.constant_field_element(beam.handle, L, E_arg.ctypes.data, B_arg.ctypes.data, NSTEPS,
                                              algorithm.encode()):
                raise SystemExit(f"unknown algorithm {algorithm}")
            return beam.rows
        return run

    def theirs(move, block):
        return then_rows(lambda: ref.in_blocks(move, block), ref.rows)

    same = same_rows

    return [Case(f"uniform B {algorithm} x{NSTEPS}", ours(algorithm), theirs(move, block), None, 0.5, same,
                 beam.restore, ref.restore, repeat=repeat)
            for algorithm, move, repeat, block in (("analytic", ref.boris, 5, BLOCK), ("rk4", ref.rk4, 3, None),
                                                   ("yoshida4", ref.yoshida4, 3, None))]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
