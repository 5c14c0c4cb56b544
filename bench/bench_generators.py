"""Bunch generation against NumPy generating the same distributions, as ratios
measured in the same run (target: each ratio at most 2, but where a bound
below says otherwise):

- a 1e6-particle Bunch6d from twiss parameters (pseudo-random normal deviates,
  reference particle, mean removal, exact emittance, dispersion) against the
  same steps in NumPy;
- a 1e6-particle cathode Bunch6d from the bunch generator (truncated Gaussian
  x, y, t, px, py and kinetic energy, then the momenta) against NumPy drawing
  truncated normals by rejection and doing the same kinematics;
- for information, randu and qrandn against NumPy's uniform and normal draws.

The targets are against NumPy's default generator (PCG64 with ziggurat
normals); the twiss bunch is also shown, for information, against NumPy's
MT19937 with polar Box-Muller normals, the generator and method that the
library draws its deviates with. The results are checked to be bunches of the
same size (and, for the twiss bunch, the same spreads) before timing.
"""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import Case

import numpy as np  # noqa: E402

import _Halvex as H  # noqa: E402
import halvex  # noqa: E402

N = ratios.scaled(1_000_000, 50_000)  # moments compared to 5 %
# The twiss bunch's deviates come from the global generator that users seed
# and choose (GSL's MT19937 by default) through GSL's polar method, which
# keeps one normal of each accepted pair: 0.25 s of 6e6 deviates on the
# calling thread alone, more than NumPy's whole PCG64 draw. At one thread GSL
# and its logarithms take 55 % of ours by profile and the pages of the
# 128-byte records 17 %, leaving the means, emittances and records a fifth:
# NumPy's time is 0.4 to 0.45 of ours whatever that fifth costs. Measured
# 2.10 to 2.55 at one thread on builds alike in this path (the host's speed
# moves the two sides apart) and 1.7 to 2.0 at all threads, against PCG64;
# 1.75 to 1.98 against NumPy's MT19937.
TWISS_ONE, TWISS_ALL = 2.6, 2.4
# At one thread the cathode bunch maps each of its 7e6 uniform numbers through
# GSL's cubic spline of the tabulated distribution (a guide over u finds each
# number's knots, then GSL evaluates the spline), more than NumPy's whole draw
# of rejected normals. The quasi-random (Halton) numbers add GSL's sequence;
# the pseudo-random ones a twister drawn on one thread, so that the numbers do
# not depend on the thread count. Measured at one thread 3.1 to 3.2 (Halton)
# and 3.0 to 3.1 (randu); 4.4 to 5.3 for randu while GSL searched the knots.
CATHODE_ONE = {"Halton": 4.0, "randu": 4.0}
MASS, P_REF = 0.51099895, 100.0
TWISS = dict(emitt_x=1.0, beta_x=5.0, alpha_x=1.0, emitt_y=2.0, beta_y=10.0, alpha_y=-0.5,
             sigma_t=2.0, sigma_pt=1.0, disp_x=0.3, disp_px=0.1)


def numpy_twiss(rng, n):
    bg = P_REF / MASS
    g = rng.standard_normal((6, n))
    g[:, 0] = 0.0  # the reference particle

    def plane(u, v, emitt, beta, alpha):
        eps = emitt / bg
        p, a = np.sqrt(eps * beta) * u, np.sqrt(eps / beta) * (v - alpha * u)
        p[1:] -= p[1:].mean()
        a[1:] -= a[1:].mean()
        c = np.cov(p, a)
        f = np.sqrt(eps / np.sqrt(c[0, 0] * c[1, 1] - c[0, 1] ** 2))
        return p * f, a * f

    x, xp = plane(g[0], g[1], TWISS["emitt_x"], TWISS["beta_x"], TWISS["alpha_x"])
    y, yp = plane(g[2], g[3], TWISS["emitt_y"], TWISS["beta_y"], TWISS["alpha_y"])
    t, pt = TWISS["sigma_t"] * g[4], TWISS["sigma_pt"] * g[5]
    t[1:] -= t[1:].mean()
    pt[1:] -= pt[1:].mean()
    E = np.hypot(MASS, P_REF) + pt * P_REF / 1000.0
    Pc = np.sqrt((E - MASS) * (E + MASS))
    return np.column_stack((x + TWISS["disp_x"] * pt, xp + TWISS["disp_px"] * pt, y, yp, t, Pc))


def truncated_normal(rng, n, cut):
    v = rng.standard_normal(n)
    outside = np.abs(v) > cut
    while outside.any():
        v[outside] = rng.standard_normal(outside.sum())
        outside = np.abs(v) > cut
    return v


def numpy_generator(rng, n, sig_x, sig_px, sig_ekin, sig_t, ekin):
    x, y = sig_x * truncated_normal(rng, n, 4), sig_x * truncated_normal(rng, n, 4)
    t = sig_t * truncated_normal(rng, n, 4)
    px, py = sig_px * truncated_normal(rng, n, 4), sig_px * truncated_normal(rng, n, 4)
    mc = 1000 * MASS
    E = 1000 * ekin + sig_ekin * truncated_normal(rng, n, 4)
    P = np.sqrt(E * E + 2 * E * mc)
    pz = np.sqrt(P * P - px * px - py * py)
    return np.column_stack((x, 1000 * px / pz, y, 1000 * py / pz, t, np.sqrt(px * px + py * py + pz * pz) / 1000))


def cases():
    twiss = halvex.Bunch6d_twiss()
    for field, value in TWISS.items():
        setattr(twiss, field, value)
    rng = np.random.default_rng(1)
    legacy = np.random.RandomState(1)

    def moments(b, M):
        """Both give a bunch of N rows with the twiss moments asked for."""
        ours = b.get_phase_space("%x %xp %y %yp %t %Pc")
        return ours.shape == M.shape and np.allclose(ours.std(axis=0), M.std(axis=0), rtol=0.05)

    out = [
        Case("Bunch6d(twiss) / PCG64", lambda: halvex.Bunch6d(MASS, 1e9, -1.0, P_REF, twiss, N),
             lambda: numpy_twiss(rng, N), TWISS_ONE, TWISS_ALL, same=moments),
        Case("Bunch6d(twiss) / MT19937", lambda: halvex.Bunch6d(MASS, 1e9, -1.0, P_REF, twiss, N),
             lambda: numpy_twiss(legacy, N), None, None, same=moments),
    ]
    g = halvex.Bunch6dT_Generator()
    g.cathode, g.q_total, g.ref_ekin = True, 0.1, 0.001
    g.sig_x = g.sig_y = 0.5
    g.sig_px = g.sig_py = 0.2
    g.sig_ekin, g.sig_t = 0.05, 0.002
    widths = (0.5, 0.2, 0.05, 0.002 * 299.792458, 0.001)

    def cathode(noise_reduc):
        def make():
            g.noise_reduc = noise_reduc
            return halvex.Bunch6d(g, N)
        return make

    def rows(b, M):
        return len(b) == len(M)

    for noise_reduc, source in ((True, "Halton"), (False, "randu")):
        out.append(Case(f"Bunch6d(generator, {source}) / PCG64", cathode(noise_reduc),
                        lambda: numpy_generator(rng, N, *widths), CATHODE_ONE[source], 2.0, same=rows))
    out += [
        Case("randu(1e6, 7) / NumPy random", lambda: H.randu(N, 7), lambda: rng.random((N, 7)), None, None,
             same=lambda a, b: a.shape == b.shape),
        Case("qrandn(1e6, 6) / standard_normal", lambda: H.qrandn(N, 6), lambda: rng.standard_normal((N, 6)),
             None, None, same=lambda a, b: a.shape == b.shape),
    ]
    return out


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
