"""Closed-form fields for the static field-map tests."""

import numpy as np
from scipy.special import ellipe, ellipk

MU0 = 4e-7 * np.pi  # T m/A


def loop_field(x, y, z, a, current=1000.0):
    """Field (T) of a circular current loop of radius a (mm) in the plane z = 0,
    centred on the z axis, at points (x, y, z) in mm: (Bx, By, Bz)."""
    a = a * 1e-3
    x, y, z = (np.asarray(v, dtype=float) * 1e-3 for v in (x, y, z))
    rho = np.hypot(x, y)
    q = (a + rho) ** 2 + z ** 2
    d = (a - rho) ** 2 + z ** 2
    K, E = ellipk(4 * a * rho / q), ellipe(4 * a * rho / q)
    Bz = MU0 * current / (2 * np.pi * np.sqrt(q)) * (K + (a * a - rho * rho - z * z) / d * E)
    safe = np.where(rho > 0, rho, 1.0)
    Br = np.where(rho > 0, MU0 * current / (2 * np.pi) * z / (safe * np.sqrt(q)) * (-K + (a * a + rho * rho + z * z) / d * E), 0.0)
    return Br * x / safe, Br * y / safe, Bz


def loop_on_axis(z, a, current=1000.0):
    """mu0 I a^2 / (2 (a^2 + z^2)^(3/2)), z and a in mm."""
    a, z = a * 1e-3, np.asarray(z, dtype=float) * 1e-3
    return MU0 * current * a * a / (2 * (a * a + z * z) ** 1.5)


def grid(n, h, x0):
    """Node positions (mm) of an n[0] x n[1] x n[2] grid with steps h (mm)."""
    return np.meshgrid(x0[0] + h[0] * np.arange(n[0]), x0[1] + h[1] * np.arange(n[1]), h[2] * np.arange(n[2]),
                       indexing="ij")


def field(m, points):
    """(E, B) of element m at rows of points (x, y, z) in mm, as (n, 3) arrays."""
    p = np.atleast_2d(np.asarray(points, dtype=float))
    E, B = m.get_field(p[:, 0].copy(), p[:, 1].copy(), p[:, 2].copy(), np.zeros(len(p)))
    return np.asarray(E), np.asarray(B)
