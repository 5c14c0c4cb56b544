"""A long proton bunch (100 MeV/c, 50 pC over 200 mm, round Gaussian of 1 mm,
no emittance) drifting 4 m with space charge: its own field pushes it apart.
The transport table's sigma_x is set against the rms envelope equation of a
round beam of the bunch's line density, sigma'' = K / (4 sigma) with the
generalised perveance K = q lambda / (2 pi eps0 m c^2 beta^2 gamma^3). With
a mesh of 48 x 48 x 64 cells the rms size after 4 m is within 0.3 % of the
envelope's; a mesh of 16 x 16 x 32 cells smooths the field and falls 3 %
short. The same bunch drifts once more without space charge; the figure of
both runs against the envelope equation is written to space_charge_drift.png."""
import os

import matplotlib

matplotlib.use("Agg")  # files only: runs without a display
import matplotlib.pyplot as plt
import numpy as np

import halvex as hx

PC, MASS = 100.0, hx.cvar.protonmass  # MeV/c, MeV/c^2
Q, LB, SIGMA = 50e-12, 0.2, 1.0  # C, m, mm
SMOKE = bool(os.environ.get("HALVEX_EXAMPLE_SMOKE"))  # a quick run with few particles
N, L, STEPS = 4000 if SMOKE else 20000, 4.0, 20  # particles, m, space-charge kicks
EPS0, E = 8.8541878128e-12, 1.602176634e-19

gamma = np.hypot(PC, MASS) / MASS
beta = PC / (gamma * MASS)
K = (Q / LB) / (2 * np.pi * EPS0 * MASS * 1e6 * beta ** 2 * gamma ** 3)

rng = np.random.default_rng(3)
M = np.zeros((N, 9))
M[:, 0], M[:, 2] = rng.normal(0.0, SIGMA, (2, N))
M[:, 4] = rng.uniform(-0.5, 0.5, N) * 1e3 * LB / beta  # mm/c: uniform over LB
M[:, 5] = PC
M[:, 6], M[:, 7], M[:, 8] = MASS, 1.0, Q / E / N
bunch = hx.Bunch6d(M)

hx.cvar.SC_engine = hx.SpaceCharge_PIC_FreeSpace(48, 48, 64)  # mesh cells in x, y, z


def rms_sizes(kicks):
    """S (m), sigma_x and sigma_y (mm) along the drift with this many space-charge kicks."""
    drift = hx.Drift(L)
    drift.set_sc_nsteps(kicks)
    drift.set_tt_nsteps(4)
    line = hx.Lattice()
    line.append(drift)
    line.track(bunch)
    S, sx, sy = line.get_transport_table("%S %sigma_x %sigma_y").T
    rows = np.unique(S, return_index=True)[1]  # the drift's last row and the lattice's coincide
    return S[rows], sx[rows], sy[rows]


S, sx, sy = rms_sizes(STEPS)
S0, sx0, sy0 = rms_sizes(0)


def envelope(s_end, n=4000):
    """sigma (mm) from the envelope equation, leapfrog in s (m)."""
    s, ds = 0.0, s_end / n if s_end > 0 else 0.0
    a, da = SIGMA * 1e-3, 0.0
    for _ in range(n):
        da += 0.5 * ds * K / (4 * a)
        a += ds * da
        da += 0.5 * ds * K / (4 * a)
        s += ds
    return a * 1e3


print(f"perveance K = {K:.3e}; {N} particles, {STEPS} space-charge kicks over {L} m")
print(" S [m]   sigma_x [mm]   sigma_y [mm]   envelope [mm]")
for s, x, y in zip(S, sx, sy):
    print(f"{s:5.2f}   {x:12.4f}   {y:12.4f}   {envelope(s):13.4f}")

s_fine = np.linspace(0.0, L, 41)
fig, ax = plt.subplots(figsize=(8, 5))
ax.plot(s_fine, [envelope(s) for s in s_fine], "k-", label="envelope equation, space charge")
ax.plot(S, sx, "o", color="C0", label=r"$\sigma_x$, space charge")
ax.plot(S, sy, "s", color="C1", mfc="none", label=r"$\sigma_y$, space charge")
ax.axhline(SIGMA, color="0.5", ls="--", label="envelope equation, no space charge")
ax.plot(S0, sx0, "^", color="C2", label=r"$\sigma_x$, no space charge")
ax.set_title(f"Long proton bunch, {PC:g} MeV/c, {Q * 1e12:g} pC over {LB * 1e3:g} mm, in a {L:g} m drift")
ax.set_xlabel("S [m]")
ax.set_ylabel("rms size [mm]")
ax.set_ylim(0.0, None)
ax.legend(loc="lower right")  # the curves stay above 1 mm: the corner below them is free
ax.grid(alpha=0.3)
fig.tight_layout()
fig.savefig("space_charge_drift.png", dpi=100)
print("figure written to space_charge_drift.png")
