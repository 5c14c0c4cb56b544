"""One field element tracked alone along S with the integrator settings a test sets."""

import numpy as np

import halvex as hx

ME = 0.51099895  # MeV/c^2


def track_alone(element, particles, algorithm, nsteps=None, epsabs=None, mass=ME, charge=-1.0, line=None):
    """The bunch of `particles` (rows x xp y yp t Pc: mm, mrad, mm/c, MeV/c) of
    the mass (MeV/c^2) and charge (e) through `element` alone, with the
    integrator, the steps and the tolerance given (None keeps the element's);
    `line`: an empty lattice to track through, which keeps those lost."""
    assert element.set_odeint_algorithm(algorithm)
    if nsteps:
        element.set_nsteps(nsteps)
    if epsabs:
        element.set_odeint_epsabs(epsabs)
    line = hx.Lattice() if line is None else line
    line.append(element)
    return line.track(hx.Bunch6d(mass, 1.0, charge, np.asarray(particles, float)))
