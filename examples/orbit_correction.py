"""Orbit correction of a FODO line for 1 GeV/c electrons: the line is
written as a Quorvel table file and read back, a corrector is put before
every quadrupole, the quadrupoles are misaligned with a seeded generator,
and one step of SVD correction steers the orbit at the monitors back towards
zero. The orbit along S before and after, with the monitors and correctors
marked, is written to orbit_correction.png."""
import os
import tempfile

import matplotlib

matplotlib.use("Agg")  # files only: runs without a display
import matplotlib.pyplot as plt
import numpy as np

import halvex as hx

P = 1000.0  # MeV/c
Q = -1.0  # e: electrons, in the table's header and in the bunch alike
CELLS = 8
rows = []
for i in range(CELLS):
    rows += [("QUADRUPOLE", "QF%d" % i, 0.5, 0.6), ("DRIFT", "D", 1.0, 0.0), ("MONITOR", "BPMF%d" % i, 0.0, 0.0),
             ("QUADRUPOLE", "QD%d" % i, 0.5, -0.6), ("DRIFT", "D", 1.0, 0.0), ("MONITOR", "BPMD%d" % i, 0.0, 0.0)]
with tempfile.TemporaryDirectory() as folder:  # removed, with the table, once read
    path = os.path.join(folder, "fodo.tfs")
    with open(path, "w") as f:
        f.write("@ PC %%le %g\n@ CHARGE %%le %g\n* NAME KEYWORD L K1L\n$ %%s %%s %%le %%le\n" % (P / 1000.0, Q))
        for keyword, name, L, K1L in rows:
            f.write('"%s" "%s" %g %g\n' % (name, keyword, L, K1L))
    fodo = hx.Lattice(path)
line = hx.Lattice()
for i in range(fodo.size()):
    e = fodo[i]
    if type(e).__name__ == "Quadrupole":
        line.append(hx.Corrector(0.0))
    if type(e).__name__ == "Drift":  # rows inside a quadrupole would be in its misaligned frame
        e.set_tt_nsteps(10)
    line.append_ref(e)
print("%d correctors, %d monitors, %.1f m" % (line.get_ncorrectors(), line.get_nbpms(), line.get_length()))

# where the monitors and the correctors stand along S (both have length 0)
s, at = 0.0, {"Bpm": [], "Corrector": []}
for i in range(line.size()):
    at.setdefault(type(line[i]).__name__, []).append(s)
    s += line[i].get_length()

M = np.zeros((1, 6))
M[0, 5] = P
bunch = hx.Bunch6d(hx.cvar.electronmass, 1.0, Q, M)
R = line.get_response_matrix(bunch)  # before the misalignment: the design optics


def orbit():
    """S (m) and the orbit x, y (mm) of the reference particle; monitor readings (mm)."""
    line.track(bunch)
    return line.get_transport_table("%S %mean_x %mean_y").T, line.get_bpm_readings()


hx.rng_set_seed(2024)
line.scatter_elements("quadrupole", 0.1, 0.1, 0.0, 0.0, 0.0, 0.0)  # 0.1 mm rms
(S, x0, y0), before = orbit()
line.orbit_correction(R, bunch)
(_, x1, y1), after = orbit()
print("rms orbit x, y at the monitors before: %.4f %.4f mm, after: %.2e %.2e mm"
      % (*np.sqrt((before**2).mean(axis=0)), *np.sqrt((after**2).mean(axis=0))))

fig, axes = plt.subplots(2, 1, sharex=True, figsize=(10, 6))
for k, (ax, plane, u0, u1) in enumerate(zip(axes, "xy", (x0, y0), (x1, y1))):
    ax.plot(S, u0, color="C0", label="before correction")
    ax.plot(S, u1, color="C1", label="after correction")
    ax.plot(at["Bpm"], before[:, k], "v", color="C0", label="monitor readings, before")
    ax.plot(at["Bpm"], after[:, k], "v", color="C1", label="monitor readings, after")
    for c in at["Corrector"]:
        ax.axvline(c, color="0.6", lw=0.8, ls=":")
    ax.set_ylabel(f"{plane} [mm]")
    ax.grid(alpha=0.3)
axes[1].plot([], [], color="0.6", lw=0.8, ls=":", label="corrector")  # a legend entry for the lines
axes[1].legend(loc="upper left", bbox_to_anchor=(1.01, 1.0))  # beside the axes: no curve under it
axes[0].set_title("Orbit of a misaligned FODO line (0.1 mm rms) before and after SVD correction")
axes[1].set_xlabel("S [m]")
fig.tight_layout()
fig.savefig("orbit_correction.png", dpi=100)
print("figure written to orbit_correction.png")
