"""A FODO channel with bends: ten cells of a focusing and a defocusing
quadrupole (0.5 m, K1 = +-1.2 1/m^2) with a 5-degree sector bend in each
1 m gap, for 1 GeV/c protons. The cell's periodic twiss parameters come from
its one-cell transfer matrix, measured by tracking probe particles; a bunch
matched to them is tracked through the channel, and the transport table
gives the beta functions and beam sizes along S, which repeat every cell.
The figure, with the magnets drawn under the curves, is written to fodo.png."""
import os

import matplotlib

matplotlib.use("Agg")  # files only: runs without a display
import matplotlib.pyplot as plt
import numpy as np

import halvex as hx

SMOKE = bool(os.environ.get("HALVEX_EXAMPLE_SMOKE"))  # a quick run with few particles
PQ, MASS = 1000.0, hx.cvar.protonmass  # MeV/c (charge +1), MeV/c^2
K1, LQ, LB, ANGLE, CELLS = 1.2, 0.5, 0.6, np.radians(5.0), 10  # 1/m^2, m, m, rad


def cell():
    gap = hx.Drift(0.2)
    return [hx.Quadrupole(LQ, PQ, K1), gap, hx.SBend(LB, ANGLE, PQ), gap,
            hx.Quadrupole(LQ, PQ, -K1), gap, hx.SBend(LB, ANGLE, PQ), gap]


def transfer_matrix(line, step=1e-3):
    """The 4x4 matrix of (x, xp, y, yp) by central differences of probe
    particles (mm, mrad) around the reference orbit."""
    M = np.zeros((9, 6))
    M[:, 5] = PQ
    for k in range(4):
        M[1 + 2 * k, k], M[2 + 2 * k, k] = step, -step
    out = line.track(hx.Bunch6d(MASS, 1.0, 1.0, M)).get_phase_space("%x %xp %y %yp")
    return np.array([(out[1 + 2 * k] - out[2 + 2 * k]) / (2 * step) for k in range(4)]).T


def periodic_twiss(R):
    """beta (m) and alpha of one plane from its 2x2 one-cell matrix."""
    mu = np.arccos(0.5 * np.trace(R))
    return R[0, 1] / np.sin(mu), (R[0, 0] - R[1, 1]) / (2 * np.sin(mu)), np.degrees(mu)


one = hx.Lattice()
for element in cell():
    one.append(element)
R = transfer_matrix(one)
(beta_x, alpha_x, mu_x), (beta_y, alpha_y, mu_y) = periodic_twiss(R[:2, :2]), periodic_twiss(R[2:, 2:])
print(f"phase advance per cell {mu_x:.2f} deg (x), {mu_y:.2f} deg (y)")
print(f"periodic beta_x = {beta_x:.4f} m, alpha_x = {alpha_x:.4f}; beta_y = {beta_y:.4f} m, alpha_y = {alpha_y:.4f}")

line = hx.Lattice()
for _ in range(CELLS):
    for element in cell():
        element.set_tt_nsteps(10)  # rows inside the elements too, for smooth curves
        line.append(element)

twiss = hx.Bunch6d_twiss()
twiss.emitt_x = twiss.emitt_y = 1.0  # mm mrad, normalised
twiss.beta_x, twiss.alpha_x, twiss.beta_y, twiss.alpha_y = beta_x, alpha_x, beta_y, alpha_y
twiss.sigma_t = 1.0  # mm/c; no energy spread, so the bends add no dispersive size
bunch = hx.Bunch6d(MASS, 1e10, 1.0, PQ, twiss, 2000 if SMOKE else 20000)
line.track(bunch)
S, bx, by, sx, sy = line.get_transport_table("%S %beta_x %beta_y %sigma_x %sigma_y").T
print(f"beta_x at the start and the end: {bx[0]:.4f} m, {bx[-1]:.4f} m")

fig, (top, middle, strip) = plt.subplots(3, 1, sharex=True, figsize=(10, 7),
                                         gridspec_kw={"height_ratios": [3, 3, 1]})
top.plot(S, bx, label=r"$\beta_x$")
top.plot(S, by, label=r"$\beta_y$")
top.set_ylabel("beta function [m]")
top.set_title(f"FODO channel with bends, 1 GeV/c protons, {mu_x:.1f} deg per cell")
middle.plot(S, sx, label=r"$\sigma_x$")
middle.plot(S, sy, label=r"$\sigma_y$")
middle.set_ylabel("rms size [mm]")
for ax in (top, middle):
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0))  # beside the axes: no curve under it
    ax.grid(alpha=0.3)

# the magnets: quadrupoles above the axis when focusing in x, below when
# defocusing; bends as boxes across it
s = 0.0
for i in range(line.size()):
    element = line[i]
    L = element.get_length()
    kind = type(element).__name__
    if kind == "Quadrupole":
        up = element.get_strength() > 0
        strip.add_patch(plt.Rectangle((s, 0.0 if up else -1.0), L, 1.0, color="C3"))
    elif kind == "SBend":
        strip.add_patch(plt.Rectangle((s, -0.5), L, 1.0, color="C0"))
    s += L
strip.axhline(0.0, color="k", lw=0.5)
strip.set_ylim(-1.2, 1.2)
strip.set_yticks([])
strip.set_ylabel("magnets")
strip.legend(handles=[plt.Rectangle((0, 0), 1, 1, color="C3"), plt.Rectangle((0, 0), 1, 1, color="C0")],
             labels=["quadrupole (up: focusing in x)", "bend"], loc="upper left", bbox_to_anchor=(1.01, 1.0))
strip.set_xlabel("S [m]")
fig.tight_layout()
fig.savefig("fodo.png", dpi=100)
print("figure written to fodo.png")
