"""Phasing a cavity whose field no t0 lets change the probe: a field of zero
amplitude, or a probe without charge, has no crest, which is said in one
line and ends at once; a field too weak for a descent to tell its crest
apart from the rounding of the probe's momentum is still phased to it.
Both roads: a lattice and a volume."""
import math
import time

import numpy as np
import pytest

import halvex as hx

MP = 938.272088  # MeV/c^2
PC = 1000.0  # MeV/c
F = 1.3e9  # Hz
PERIOD = 299792458.0 / F * 1000.0  # mm/c
ARRIVAL = 7.0  # mm/c, the probe's at the lattice's cavity
ROADS = ["lattice", "volume"]


def probe(Q=1.0, t=0.0):
    M = np.zeros((1, 6))
    M[:, 4], M[:, 5] = t, PC  # mm/c, MeV/c
    return hx.Bunch6d(MP, 1.0, Q, M)


def phase(road, cavity, Q=1.0):
    """Phases the cavity, alone at the start of a lattice or a volume."""
    cavity.set_name("rf")
    cavity.set_phid(17.0)  # degrees, the user's
    if road == "lattice":
        line = hx.Lattice()
        line.append_ref(cavity)
        return line.autophase(probe(Q, ARRIVAL))
    volume = hx.Volume()
    volume.add_ref(cavity, 0.0, 0.0, 0.0)  # m
    return volume.autophase(hx.Bunch6dT(probe(Q)))


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


NO_CREST = {"zero amplitude": (0.0, 1.0), "neutral probe": (1e6, 0.0)}  # V/m, e


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", NO_CREST)
def test_a_field_no_phase_can_help_is_said_once_and_ends_at_once(road, case, diagnostics):
    E0, Q = NO_CREST[case]
    real = timed(lambda: phase(road, hx.Pillbox_Cavity(np.array([[1e7]]), F, 0.115, 3)))  # V/m, Hz, m, cells
    cavity = hx.Pillbox_Cavity(np.array([[E0]]), F, 0.115, 3)

    def run():
        start = time.perf_counter()
        return phase(road, cavity, Q), time.perf_counter() - start

    (P, flat), err = diagnostics(run)
    assert P == PC  # nothing acts on the probe
    lines = [line for line in err.splitlines() if "rf" in line]
    assert len(lines) == 1 and "no crest" in lines[0], err
    assert lines[0].startswith(f"warning: {road.capitalize()}::autophase(): ")
    # The lattice's fallback: the phase measured from the probe's arrival;
    # the volume has no arrival of its own to offer and leaves it unset.
    if road == "lattice":
        assert cavity.t0_is_set() and cavity.get_t0() == ARRIVAL
    else:
        assert cavity.t0_is_unset()
    assert cavity.get_phid() == pytest.approx(17.0, abs=1e-12)
    # Before, descents of 10000 steps each on a flat objective: a hundred
    # times a real field's phasing.
    assert flat < 5.0 * real + 0.05, (flat, real)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("gap", [0.1, 0.115])  # m
def test_a_weak_field_is_phased_to_its_crest(road, gap):
    """A single gap of 1 V/m gains 1e-11 of the probe's momentum, too little
    for a descent to resolve its crest to 1e-5 of a period; the gain is a
    sinusoid of the phase with its crest where the probe crosses the middle
    of the gap at the field's peak: t0 = arrival + gap / (2 beta)."""
    cavity = hx.Pillbox_Cavity(np.array([[1.0]]), F, gap, 1.0)  # V/m, Hz, m, cells
    P = phase(road, cavity)
    beta = PC / math.hypot(PC, MP)
    arrival = ARRIVAL if road == "lattice" else 0.0
    crest = (arrival + 500.0 * gap / beta) % PERIOD  # mm/c
    off = (cavity.get_t0() - crest + PERIOD / 2.0) % PERIOD - PERIOD / 2.0
    assert abs(off) < 2e-5 * PERIOD, off / PERIOD  # 0.007 degrees
    assert cavity.t0_is_set() and cavity.get_phid() == pytest.approx(17.0, abs=1e-12)
    # At 17 degrees from crest: the gain E0 L T cos 17 degrees, T = sin x / x the transit time factor.
    x = math.pi * F * gap / (beta * 299792458.0)
    gain = 1.0 * gap * math.sin(x) / x * 1e-6 * math.cos(math.radians(17.0))  # MeV
    E = math.hypot(PC, MP) + gain
    assert P - PC == pytest.approx(math.sqrt(E * E - MP * MP) - PC, rel=1e-3)
