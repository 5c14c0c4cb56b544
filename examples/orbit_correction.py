"""Orbit correction of a FODO line: the line is written as a Quorvel table
file and read back, a corrector is put before every monitor, the quadrupoles
are misaligned with a seeded generator, and one step of SVD correction
steers the orbit at the monitors back towards zero. A plot of the orbit
before and after is saved as orbit_correction.png."""
import os
import tempfile

import numpy as np

import _Halvex
from halvex import Bunch6d, Corrector, Lattice, cvar

P = 1000.0  # MeV/c
CELLS = 8
rows = []
for i in range(CELLS):
    rows += [("QUADRUPOLE", "QF%d" % i, 0.5, 0.6), ("DRIFT", "D", 1.0, 0.0), ("MONITOR", "BPMF%d" % i, 0.0, 0.0),
             ("QUADRUPOLE", "QD%d" % i, 0.5, -0.6), ("DRIFT", "D", 1.0, 0.0), ("MONITOR", "BPMD%d" % i, 0.0, 0.0)]
path = os.path.join(tempfile.mkdtemp(), "fodo.tfs")
with open(path, "w") as f:
    f.write("@ PC %%le %g\n@ CHARGE %%le 1\n* NAME KEYWORD L K1L\n$ %%s %%s %%le %%le\n" % (P / 1000.0))
    for keyword, name, L, K1L in rows:
        f.write('"%s" "%s" %g %g\n' % (name, keyword, L, K1L))

fodo = Lattice(path)
line = Lattice()
for i in range(fodo.size()):
    e = fodo[i]
    if type(e).__name__ == "Bpm":
        line.append(Corrector(0.0))
    line.append_ref(e)
print("%d correctors, %d monitors, %.1f m" % (line.get_ncorrectors(), line.get_nbpms(), line.get_length()))

M = np.zeros((1, 6))
M[0, 5] = P
bunch = Bunch6d(cvar.electronmass, 1.0, -1.0, M)
R = line.get_response_matrix(bunch)  # before the misalignment: the design optics

_Halvex.rng_set_seed(2024)
line.scatter_elements("quadrupole", 0.1, 0.1, 0.0, 0.0, 0.0, 0.0)  # 0.1 mm rms
line.track(bunch)
before = line.get_bpm_readings()
line.orbit_correction(R, bunch)
after = line.get_bpm_readings()
print("rms orbit x, y before: %.4f %.4f mm, after: %.2e %.2e mm"
      % (*np.sqrt((before**2).mean(axis=0)), *np.sqrt((after**2).mean(axis=0))))

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    plt = None
if plt:
    fig, axes = plt.subplots(2, 1, sharex=True)
    for k, (ax, plane) in enumerate(zip(axes, "xy")):
        ax.plot(before[:, k], "o-", label="before")
        ax.plot(after[:, k], "s-", label="after")
        ax.set_ylabel(plane + " [mm]")
        ax.legend()
    axes[1].set_xlabel("monitor")
    fig.savefig("orbit_correction.png")
    print("saved orbit_correction.png")
