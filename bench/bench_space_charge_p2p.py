"""The pairwise space-charge engine on 1e4 particles at rest against a chunked,
vectorised NumPy sum of Coulomb's law over the same pairs. Ratios are times for
the same number of pair interactions."""

import sys

import ratios  # first: it sets the environment halvex starts in
from ratios import MASS, Case, allclose

import numpy as np  # noqa: E402

import halvex as hx  # noqa: E402

N = ratios.scaled(10_000, 200)
K = 694461572.063762  # 4 pi eps0 / e: e^2/mm^2 -> MeV/m


def cases():
    rng = np.random.default_rng(1)
    X = rng.normal(0.0, 1.0, (N, 3))
    M = np.zeros((N, 9))
    M[:, 0], M[:, 2], M[:, 4] = X.T
    M[:, 6], M[:, 7], M[:, 8] = MASS, 1.0, 1.0
    bunch = hx.Bunch6dT(M)
    engine = hx.SpaceCharge_P2P()

    def reference(rows=500):
        F = np.empty_like(X)
        for j in range(0, N, rows):
            d = X[j:j + rows, None, :] - X[None, :, :]
            r2 = np.einsum("ijk,ijk->ij", d, d)
            np.fill_diagonal(r2[:, j:j + rows], np.inf)
            F[j:j + rows] = np.einsum("ijk,ij->ik", d, r2 ** -1.5)
        return F / K

    return [Case("pairwise force, 1e4 particles", lambda: engine.compute_force(bunch), reference, None, 0.1,
                 allclose(rtol=1e-9, atol=1e-12), repeat=3)]


if __name__ == "__main__":
    sys.exit(ratios.main(cases))
