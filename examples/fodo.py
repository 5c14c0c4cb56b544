"""A FODO channel: ten cells of a focusing and a defocusing quadrupole
(0.5 m, K1 = +-1.2 1/m^2) between 1 m drifts, for 1 GeV/c protons. A bunch
matched to the cell's periodic twiss parameters is tracked through it; the
transport table gives beta functions and beam sizes along S, which repeat
every cell when the match is right. The plot is written to fodo.png (or to
the path given as the first argument)."""
import sys

import numpy as np

import halvex as hx

PQ, MASS = 1000.0, hx.cvar.protonmass  # MeV/c, MeV/c^2
K1, LQ, LD, CELLS = 1.2, 0.5, 1.0, 10


def thick(L, K):
    if K == 0:
        return np.array([[1.0, L], [0.0, 1.0]])
    k = np.sqrt(abs(K))
    if K > 0:
        return np.array([[np.cos(k * L), np.sin(k * L) / k], [-k * np.sin(k * L), np.cos(k * L)]])
    return np.array([[np.cosh(k * L), np.sinh(k * L) / k], [k * np.sinh(k * L), np.cosh(k * L)]])


def periodic_twiss(sign):
    """beta (m) and alpha at the cell's entrance from the one-cell matrix."""
    M = thick(LQ, -sign * K1) @ thick(LD, 0) @ thick(LQ, sign * K1) @ thick(LD, 0)
    mu = np.arccos(0.5 * np.trace(M))
    return M[0, 1] / np.sin(mu), (M[0, 0] - M[1, 1]) / (2 * np.sin(mu)), np.degrees(mu)


line = hx.Lattice()
for _ in range(CELLS):
    for element in (hx.Drift(LD), hx.Quadrupole(LQ, PQ, K1), hx.Drift(LD), hx.Quadrupole(LQ, PQ, -K1)):
        element.set_tt_nsteps(10)  # rows inside the elements too, for smooth curves
        line.append(element)

(beta_x, alpha_x, mu), (beta_y, alpha_y, _) = periodic_twiss(+1), periodic_twiss(-1)
twiss = hx.Bunch6d_twiss()
twiss.emitt_x = twiss.emitt_y = 1.0  # mm mrad, normalised
twiss.beta_x, twiss.alpha_x, twiss.beta_y, twiss.alpha_y = beta_x, alpha_x, beta_y, alpha_y
twiss.sigma_t, twiss.sigma_pt = 1.0, 0.0
bunch = hx.Bunch6d(MASS, 1e10, 1.0, PQ, twiss, 20000)

line.track(bunch)
S, bx, by, sx, sy = line.get_transport_table("%S %beta_x %beta_y %sigma_x %sigma_y").T
print(f"phase advance {mu:.3f} deg per cell; periodic beta_x = {beta_x:.4f} m, beta_y = {beta_y:.4f} m")
entrances = np.unique(np.round(S[np.isclose(np.remainder(S + 1e-9, 3.0), 0.0, atol=1e-6)], 9), return_index=True)[1]
print("beta_x at the cell entrances:", np.round(bx[np.isclose(np.remainder(S + 1e-9, 3.0), 0.0, atol=1e-6)][entrances], 4))

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("matplotlib is needed for the plot")
fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 6))
top.plot(S, bx, label="beta_x")
top.plot(S, by, label="beta_y")
top.set_ylabel("beta [m]")
top.legend()
bottom.plot(S, sx, label="sigma_x")
bottom.plot(S, sy, label="sigma_y")
bottom.set_ylabel("sigma [mm]")
bottom.set_xlabel("S [m]")
bottom.legend()
out = sys.argv[1] if len(sys.argv) > 1 else "fodo.png"
fig.savefig(out, dpi=100)
print(f"plot written to {out}")
