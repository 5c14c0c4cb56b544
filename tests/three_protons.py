"""Three protons near 100 MeV/c, off axis, and their passage through one
element: the probe of the parameter-refusal tests."""

import numpy as np

import halvex as hx

MP = 938.272  # MeV/c^2
COLUMNS = "%x %xp %y %yp %t %Pc"


def bunch():
    M = np.zeros((3, 8))
    M[:, 0], M[:, 1], M[:, 2], M[:, 3] = [0.0, 1.0, -2.0], [0.0, 0.5, -0.2], [0.5, 0.0, 1.0], [0.1, 0.0, -0.3]
    M[:, 5], M[:, 6], M[:, 7] = [100.0, 101.0, 99.0], MP, 1.0
    return hx.Bunch6d(M)


def tracked(element):
    """The bunch's phase space after a lattice of the element alone."""
    line = hx.Lattice()
    line.append(element)
    return line.track(bunch()).get_phase_space(COLUMNS)
