"""Maxwell checks of a static magnetic field by central differences."""
import numpy as np


def div_and_curl(element, x, y, z, h=1e-3):
    """div B (T/mm) and curl B (T/mm) at x, y, z mm."""
    def B(*p):
        return np.asarray(element.get_field(*p, 0.0)[1], dtype=float)
    J = np.empty((3, 3))  # J[i, j] = dB_i / dx_j
    for j in range(3):
        d = np.zeros(3)
        d[j] = h
        p = np.array([x, y, z], dtype=float)
        J[:, j] = (B(*(p + d)) - B(*(p - d))) / (2 * h)
    div = np.trace(J)
    curl = np.array([J[2, 1] - J[1, 2], J[0, 2] - J[2, 0], J[1, 0] - J[0, 1]])
    return div, curl, np.abs(J).max()
