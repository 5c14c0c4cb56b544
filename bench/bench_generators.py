"""Bunch generation against NumPy generating the same distributions, as ratios
measured in the same run (target: each ratio at most 2):

- a 1e6-particle Bunch6d from twiss parameters (pseudo-random normal deviates,
  reference particle, mean removal, exact emittance, dispersion) against the
  same steps in NumPy;
- a 1e6-particle cathode Bunch6d from the bunch generator (truncated Gaussian
  x, y, t, px, py and kinetic energy, then the momenta) against NumPy drawing
  truncated normals by rejection and doing the same kinematics;
- for information, randu and qrandn against NumPy's uniform and normal draws.

Each comparison is made twice: against NumPy's default generator (PCG64 with
ziggurat normals) and against NumPy's MT19937 with polar Box-Muller normals,
the generator and method that the library draws its deviates with; the
library draws them one after another from the global generator, so the second
ratio is the like-for-like one.
"""

import os
import sys
import timeit

os.environ.setdefault("HALVEX_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVEX_NOSPLASH", "1")

import numpy as np  # noqa: E402

import _Halvex as H  # noqa: E402
import halvex  # noqa: E402

N = 1_000_000
MASS, P_REF = 0.51099895, 100.0
TWISS = dict(emitt_x=1.0, beta_x=5.0, alpha_x=1.0, emitt_y=2.0, beta_y=10.0, alpha_y=-0.5,
             sigma_t=2.0, sigma_pt=1.0, disp_x=0.3, disp_px=0.1)


def best(statement, repeat=5):
    return min(timeit.repeat(statement, number=1, repeat=repeat))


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


def report(what, t_ours, t_numpy, t_legacy):
    print(f"{what}: {1e3 * t_ours:.0f} ms; NumPy PCG64 {1e3 * t_numpy:.0f} ms, ratio {t_ours / t_numpy:.2f}; "
          f"NumPy MT19937 {1e3 * t_legacy:.0f} ms, ratio {t_ours / t_legacy:.2f} (target <= 2)")


def main():
    if not hasattr(H, "new_Bunch6d_twiss"):
        print("skipped: the Python classes of Bunch6d and Bunch6d_twiss are not in this build")
        return 0
    twiss = halvex.Bunch6d_twiss()
    for field, value in TWISS.items():
        setattr(twiss, field, value)
    rng = np.random.default_rng(1)
    try:
        halvex.Bunch6d(MASS, 1e9, -1.0, P_REF, twiss, 10)
        make_twiss, form = (lambda: halvex.Bunch6d(MASS, 1e9, -1.0, P_REF, twiss, N)), "Bunch6d(twiss)"
    except TypeError:
        make_twiss, form = (lambda: H.Bunch6d_QR(MASS, 1e9, -1.0, P_REF, twiss, N)), "Bunch6d_QR(twiss)"
    legacy = np.random.RandomState(1)
    t_ours = best(make_twiss)
    t_numpy, t_legacy = best(lambda: numpy_twiss(rng, N)), best(lambda: numpy_twiss(legacy, N))
    report(f"{form}, 1e6 particles", t_ours, t_numpy, t_legacy)

    g = halvex.Bunch6dT_Generator()
    g.cathode, g.q_total, g.ref_ekin = True, 0.1, 0.001
    g.sig_x = g.sig_y = 0.5
    g.sig_px = g.sig_py = 0.2
    g.sig_ekin, g.sig_t = 0.05, 0.002
    try:
        halvex.Bunch6d(g, 10)
    except TypeError:
        print("skipped: Bunch6d(generator, n) is not in this build")
    else:
        for noise_reduc, source in ((True, "Halton"), (False, "randu")):
            g.noise_reduc = noise_reduc
            t_ours = best(lambda: halvex.Bunch6d(g, N))
            widths = (0.5, 0.2, 0.05, 0.002 * 299.792458, 0.001)
            t_numpy = best(lambda: numpy_generator(rng, N, *widths))
            t_legacy = best(lambda: numpy_generator(legacy, N, *widths))
            report(f"Bunch6d(generator) with {source}, 1e6 particles", t_ours, t_numpy, t_legacy)

    t_randu, t_uniform = best(lambda: H.randu(N, 7)), best(lambda: rng.random((N, 7)))
    t_mt = best(lambda: legacy.random_sample((N, 7)))
    t_qrandn, t_normal = best(lambda: H.qrandn(N, 6)), best(lambda: rng.standard_normal((N, 6)))
    print(f"for information: randu(1e6, 7) / NumPy random {t_randu / t_uniform:.2f}, / NumPy MT19937 "
          f"{t_randu / t_mt:.2f}; qrandn(1e6, 6) / NumPy standard_normal {t_qrandn / t_normal:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
