"""Tracking in time through a `Volume`: a 10 MeV/c electron bunch crosses a
1.3 GHz half-wavelength pillbox cavity (30 MV/m on axis) that sits inside
a 0.8 m solenoid, then drifts. The cavity is autophased to the crest. The
volume's transport table, recorded in time, gives the kinetic energy and the
rms sizes against z; the figure is written to rf_cavity_solenoid.png."""
import os

import matplotlib

matplotlib.use("Agg")  # files only: runs without a display
import matplotlib.pyplot as plt
import numpy as np

import halvex as hx

SMOKE = bool(os.environ.get("HALVEX_EXAMPLE_SMOKE"))  # a quick run with few particles
P, MASS = 10.0, hx.cvar.electronmass  # MeV/c, MeV/c^2
F, E0, CELLS = 1.3e9, 30e6, 1  # Hz, V/m, cells
CELL = 0.5 * 299792458.0 / F  # m: a half-wavelength gap
B_SOL, L_SOL = 0.12, 0.8  # T, m
Z_CAVITY, Z_END = 0.5 * (L_SOL - CELL), 1.5  # m: the cavity centred in the solenoid

cavity = hx.Pillbox_Cavity(np.array([[E0]]), F, CELL, CELLS)
solenoid = hx.Solenoid(L_SOL, B_SOL, 0.05)  # m, T, m (bore radius)
volume = hx.Volume()
volume.add_ref(cavity, 0.0, 0.0, Z_CAVITY)  # x, y, z of the entrance in m; by reference so phases reach it
volume.add(solenoid, 0.0, 0.0, 0.0)
volume.set_s1(Z_END)  # the exit plane, m
# rk4, the volume's default integrator, is adaptive. Its steps are bounded
# where the particle is by the fields it meets (a fraction of the RF period
# and cell, the solenoid's bore), and odeint_epsabs (mm and MeV/c per step)
# sizes them within. The default (1, which a volume takes as 1e-4) already
# gives converged physics; 1e-6 tightens it further at little cost here.
volume.odeint_epsabs = 1e-6
volume.tt_dt_mm = 10.0  # a transport-table row every 10 mm/c

twiss = hx.Bunch6d_twiss()
twiss.emitt_x = twiss.emitt_y = 1.0  # mm mrad, normalised
twiss.beta_x = twiss.beta_y = 1.0  # m
twiss.sigma_t = 1.0  # mm/c
bunch = hx.Bunch6d(MASS, 1e9, -1.0, P, twiss, 500 if SMOKE else 5000)

P_out = volume.autophase(bunch)  # MeV/c of the reference particle on crest, at the exit
out = volume.track(bunch)
Z, K, sX, sY = volume.get_transport_table("%mean_Z %mean_K %sigma_X %sigma_Y").T  # mm, MeV, mm, mm
gain = np.hypot(MASS, out.get_info().mean_P) - np.hypot(MASS, P)
print(f"crest momentum {P_out:.3f} MeV/c; energy gain {gain:.3f} MeV over {CELLS * CELL:.3f} m of cavity")
print(f"rms size at the exit {sX[-1]:.3f} mm (x), {sY[-1]:.3f} mm (y)")

fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
top.plot(Z / 1000.0, K, color="C3", label="mean kinetic energy")
top.set_ylabel("kinetic energy [MeV]")
top.set_title(f"{P:g} MeV/c electrons through a {F / 1e9:g} GHz pillbox inside a {B_SOL:g} T solenoid")
bottom.plot(Z / 1000.0, sX, label=r"$\sigma_x$")
bottom.plot(Z / 1000.0, sY, "--", label=r"$\sigma_y$")
bottom.set_ylabel("rms size [mm]")
bottom.set_xlabel("z [m]")
for ax in (top, bottom):
    ax.axvspan(0.0, L_SOL, color="C2", alpha=0.1, label="solenoid")
    ax.axvspan(Z_CAVITY, Z_CAVITY + CELLS * CELL, color="C1", alpha=0.25, label="cavity")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0))  # beside the axes: no curve under it
    ax.grid(alpha=0.3)
fig.tight_layout()
fig.savefig("rf_cavity_solenoid.png", dpi=100)
print("figure written to rf_cavity_solenoid.png")
