"""A 100 MeV/c electron bunch generated from twiss parameters and drifted
over 2 m: the emittance is conserved while beta grows as beta + L^2 / beta
(alpha = 0 at the start); the bunch is then written to disk and read back.
The figure of beta against the closed form is written to drift_bunch.png."""
import os
import tempfile

import matplotlib

matplotlib.use("Agg")  # files only: runs without a display
import matplotlib.pyplot as plt

from halvex import Bunch6d, Bunch6d_twiss, cvar

SMOKE = bool(os.environ.get("HALVEX_EXAMPLE_SMOKE"))  # a quick run with few particles
twiss = Bunch6d_twiss()
twiss.emitt_x = twiss.emitt_y = 1.0      # mm mrad, normalised
twiss.beta_x = twiss.beta_y = 5.0        # m
twiss.alpha_x = twiss.alpha_y = 0.0
twiss.sigma_t = 1.0                      # mm/c
twiss.sigma_pt = 1.0                     # permille

Pref = 100.0                             # MeV/c
bunch = Bunch6d(cvar.electronmass, 1e9, -1.0, Pref, twiss, 5000 if SMOKE else 100000)

print(" S [m]   beta_x [m]   expected   emitt_x [mm mrad]")
S, beta = [], []
for step in range(5):
    if step:
        bunch.drift(0.5)  # m: four drifts between the five rows, 2 m in all
    info = bunch.get_info()
    L = bunch.get_S()
    S.append(L)
    beta.append(info.beta_x)
    print(f"{L:5.2f}   {info.beta_x:10.4f}   {5.0 + L * L / 5.0:8.4f}   {info.emitt_x:10.5f}")

with tempfile.TemporaryDirectory() as folder:  # removed, with the file, once read back
    path = os.path.join(folder, "bunch.dat")
    bunch.save(path)
    copy = Bunch6d(path)
print(f"saved and reloaded {len(copy)} particles at S = {copy.get_S():.2f} m")

fig, ax = plt.subplots()
fine = [0.05 * k for k in range(41)]
ax.plot(fine, [5.0 + s * s / 5.0 for s in fine], "k-", label="closed form beta + S^2 / beta")
ax.plot(S, beta, "o", label="beta_x of the bunch")
ax.set_title("Twiss beta of a 100 MeV/c electron bunch in a drift")
ax.set_xlabel("S [m]")
ax.set_ylabel("beta_x [m]")
ax.legend(loc="upper left")  # beta grows to the right: the upper left corner is free
fig.savefig("drift_bunch.png", dpi=100)
print("figure written to drift_bunch.png")
