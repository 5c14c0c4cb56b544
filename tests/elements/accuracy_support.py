"""The field elements of every kind, tracked along S and in a volume with each
integrator, at the defaults or at the steps a user sets, and the error of
such a run against the converged run of the same case, relative to what the
element does to the particles (its kick, gain or offset beyond a drift)."""
import functools
import math
from dataclasses import dataclass

import numpy as np

import halvex as hx
from along_s_support import ME, track_alone
from test_default_steps_along_s import map_3d
from test_rf_fieldmaps_1d_2d import sample_rz

PC = 5.0  # MeV/c, electrons
BETA = PC / math.hypot(PC, ME)
F = 2.998e9  # Hz
PHASE = -20.0  # deg
INTEGRATORS = ("rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "leapfrog", "analytic", "yoshida4")
# Held to 1e-5 of the element's effect at the defaults; the rest to 1e-3.
TIGHT = ("rk4", "rkf45", "rkck", "rk8pd", "yoshida4")
# On the axis, 1 mm off in x and in y, and with slopes (mm, mrad).
PARTICLES = np.array([[0.0, 0.0, 0.0, 0.0, 0.0, PC], [1.0, 0.0, 0.0, 0.0, 0.0, PC], [0.0, 0.0, 1.0, 0.0, 0.0, PC],
                      [0.5, 1.0, -0.5, -0.5, 0.0, PC]])
COLUMNS = "%x %xp %y %yp %Pc"
# An error of the exit relative to the element's effect, column by column;
# a column the element barely moves (the momentum in a magnet) is measured
# against 1 % of the largest effect, the momentum in per mille of itself.
UNITS = np.array([1.0, 1.0, 1.0, 1.0, 1e3 / PC])  # mm, mrad, per mille of Pc
FLOOR = 1e-7  # what the converged runs are trusted to
# A converged run's rounding over its many steps: a magnet's momentum,
# which it does not change, drifts by some 1e-13 of itself (on halving,
# 1e-6 of a weak quadrupole's effect, which no step can mend).
ROUNDING = 1e-12


class Python_Bz(hx.UserField):
    """A Python-defined field: 0.3 T along z (times `scale`), its bore's first order off the axis."""
    scale = 1.0

    def get_field(self, x, y, z, t):
        g = 0.3 * self.scale * math.sin(math.pi * z / 100.0)  # T; z in mm over 100 mm
        dg = 0.3 * self.scale * math.pi / 100.0 * math.cos(math.pi * z / 100.0)  # T/mm
        return np.zeros(3), np.array([-0.5 * x * dg, -0.5 * y * dg, g])


def constant(E=(0.0, 0.0, 0.0), B=(0.0, 0.0, 0.0), b=1.0, e=1.0):
    c = hx.ConstantField(0.3)
    c.set_static_Efield(*(e * np.array(E)))
    c.set_static_Bfield(*(b * np.array(B)))
    return c


def multipole(*KnL, b=1.0):
    return hx.Multipole(0.1, -PC * b, np.array(KnL, dtype=complex))


@functools.lru_cache(maxsize=None)
def solenoid_samples():
    """(Br, Bz) (T) of a 0.1 m, 0.1 T solenoid of 20 mm bore on 1 mm nodes, z from -50 mm, r to 10 mm."""
    Z, R = np.meshgrid(np.arange(-50.0, 151.0), np.arange(0.0, 11.0), indexing="ij")
    B = np.asarray(hx.Solenoid(0.1, 0.1, 0.02).get_field(R.ravel(), 0 * R.ravel(), Z.ravel(), 0 * Z.ravel())[1])
    return B[:, 0].reshape(Z.shape), B[:, 2].reshape(Z.shape)


def solenoid_map(dimensions, b=1.0):
    Br, Bz = (b * B for B in solenoid_samples())
    if dimensions == 1:
        return hx.Static_Magnetic_FieldMap_1d(Bz[:, 0].copy(), 1e-3)
    return hx.Static_Magnetic_FieldMap_2d(Br, Bz, 1e-3, 1e-3)


def quadrupole_map_3d(b=1.0):
    """The scalar potential of a 5 T/m quadrupole with fringes 10 mm long at 40 and 160 mm: G(z) x y, less
    G''(z) (x^3 y + x y^3) / 12 so that it stays harmonic, on 1 mm nodes across and 2 mm along. Its
    fringes and cubic terms vary across cells, which the spline only approximates (G x y alone it gives
    exactly). It defocuses in y: a particle 2.6 mm off, as far as a placement puts one, leaves at 18 mm, so
    the map reaches 24 mm there (one that left the map would meet the jump to no field at its side)."""
    xs, ys, zs = np.arange(-4.0, 5.0), np.arange(-24.0, 25.0), np.arange(0.0, 201.0, 2.0)  # mm
    X, Y, Z = np.meshgrid(xs, ys, zs, indexing="ij")
    G0, w = 5.0 * b, 10.0  # mT/mm, mm
    ends = [np.tanh((Z - z) / w) for z in (40.0, 160.0)]
    G = 0.5 * G0 * (ends[0] - ends[1])
    G2 = -G0 / w ** 2 * (ends[0] * (1.0 - ends[0] ** 2) - ends[1] * (1.0 - ends[1] ** 2))  # mT/mm^3
    zero = np.zeros_like(X)
    PhiM = G * X * Y - G2 * (X ** 3 * Y + X * Y ** 3) / 12.0  # mT mm
    return hx.Static_Magnetic_FieldMap(zero, zero, zero, PhiM, -4e-3, -24e-3, 1e-3, 1e-3, 2e-3)


def electric_map_3d(e=1.0):
    """-2 MV/m along z with a quadrupole of 20 MV/m^2 across (V on 1 mm x 2 mm nodes)."""
    xs, zs = np.arange(-4.0, 5.0), np.arange(0.0, 201.0, 2.0)
    X, Y, Z = np.meshgrid(xs, xs, zs, indexing="ij")
    phi = e * (2e6 * Z * 1e-3 + 2e7 * (X * X - Y * Y) * 1e-6)
    return hx.Static_Electric_FieldMap(phi, -4e-3, -4e-3, 1e-3, 1e-3, 2e-3)


def rf_map_1d(e=1.0):
    hz = 1e-3
    z = np.arange(0.0, 0.1 + hz / 2, hz)
    return hx.RF_FieldMap_1d(2.5e7 * e * np.sin(np.pi * z / 0.1) + 0j, hz, -1.0, F, 1.0)


def rf_map_2d(e=1.0):
    cavity = hx.Pillbox_Cavity(np.array([[2.5e7 * e]]), F, 0.05, 1.0)
    cavity.set_t0(0.0)
    (Er, Ez, Bt, Bz), hz, hr = sample_rz(cavity, 26, 9, 50.0, 4.0)
    return hx.RF_FieldMap_2d(Er, Ez, Bt, Bz, hr / 1e3, hz / 1e3, -1.0, F, 1.0)


def rf_map_3d(e=1.0):
    m = map_3d()
    m.set_length(0.1)
    if e != 1.0:
        m.set_P_actual(e * e)  # the field goes as the square root of the power
    return m


def dielectric(b=1.0, e=1.0):
    """A broadband structure of one travelling Ez (V/m) and Bx (T) over 60 mm, sampled in time."""
    X0, HX, HZ, L, T0, T1, N = -4e-3, 1e-3, 1e-3, 0.06, -50.0, 400.0, 91  # m, mm/c, slices
    s = hx.BroadbandDielectricStructure(X0, X0, HX, HX, HZ, L, T0, T1, N)
    xs, zs = 1e3 * X0 + 1e3 * HX * np.arange(9), 1e3 * HZ * np.arange(61)
    X, Y, Z = np.meshgrid(xs, xs, zs, indexing="ij")
    k = 2.0 * math.pi / 100.0  # rad/mm
    for n, t in enumerate(np.linspace(T0, T1, N)):
        ez = -1e7 * e * np.cos(k * (Z - t) + 0.3)
        zero = np.zeros_like(X)
        s.set_field_n(n, zero, zero, ez, 1e-2 * b * Y * np.sin(k * (Z - t)), zero, zero)
    return s


# Along S these are transfer maps, which take no integrator; a toroidal
# harmonics element has no length there.
NOT_INTEGRATED_ALONG_S = ("quadrupole", "sbend", "rbend", "solenoid r=0", "solenoid", "toroidal harmonics")


@dataclass
class Kind:
    make: callable  # (b, e): its magnetic fields times b, its electric times e (1, 1: as built for PC)
    uniform: bool = False  # a uniform static field, which analytic gives exactly
    rf: bool = False  # phased PHASE degrees off the particle's arrival


KINDS = {
    "drift": Kind(lambda b=1.0, e=1.0: hx.Drift(0.2)),
    "constant B": Kind(lambda b=1.0, e=1.0: constant(B=(0.0, 0.005, 0.1), b=b), uniform=True),
    "constant E": Kind(lambda b=1.0, e=1.0: constant(E=(1e5, 0.0, -2e6), e=e), uniform=True),
    "quadrupole": Kind(lambda b=1.0, e=1.0: hx.Quadrupole(0.2, -PC * b, 2.0)),
    "sextupole": Kind(lambda b=1.0, e=1.0: hx.Sextupole(0.1, -PC * b, 2000.0)),
    "multipole 0": Kind(lambda b=1.0, e=1.0: multipole(2e-3, b=b)),
    "multipole 1": Kind(lambda b=1.0, e=1.0: multipole(0.0, 0.2, b=b)),
    "multipole 2": Kind(lambda b=1.0, e=1.0: multipole(0.0, 0.0, 200.0, b=b)),
    "multipole 3": Kind(lambda b=1.0, e=1.0: multipole(0.0, 0.0, 0.0, 2e5, b=b)),
    "multipole mixed": Kind(lambda b=1.0, e=1.0: multipole(1e-3, 0.2j, 100.0, 5e4j, b=b)),
    "corrector": Kind(lambda b=1.0, e=1.0: hx.Corrector(0.1, -PC * b, 1.0, 0.5)),
    "sbend": Kind(lambda b=1.0, e=1.0: hx.SBend(0.3, 0.02, -PC * b)),
    "rbend": Kind(lambda b=1.0, e=1.0: hx.RBend(0.3, 0.02, -PC * b)),
    "solenoid r=0": Kind(lambda b=1.0, e=1.0: hx.Solenoid(0.2, 0.1 * b)),
    "solenoid": Kind(lambda b=1.0, e=1.0: hx.Solenoid(0.1, 0.1 * b, 0.02)),
    "coil": Kind(lambda b=1.0, e=1.0: hx.Coil(0.1, 0.3 * b, 0.05)),
    "toroidal harmonics": Kind(lambda b=1.0, e=1.0: toroidal(b)),
    "undulator": Kind(lambda b=1.0, e=1.0: hx.Undulator(0.02, 1.0 * b, 5)),
    "static map 1d": Kind(lambda b=1.0, e=1.0: solenoid_map(1, b)),
    "static map 2d": Kind(lambda b=1.0, e=1.0: solenoid_map(2, b)),
    "static map 3d": Kind(lambda b=1.0, e=1.0: quadrupole_map_3d(b)),
    "electric map 3d": Kind(lambda b=1.0, e=1.0: electric_map_3d(e)),
    "rf map 1d": Kind(lambda b=1.0, e=1.0: rf_map_1d(e), rf=True),
    "rf map 2d": Kind(lambda b=1.0, e=1.0: rf_map_2d(e), rf=True),
    "rf map 3d": Kind(lambda b=1.0, e=1.0: rf_map_3d(e), rf=True),
    "pillbox": Kind(lambda b=1.0, e=1.0: hx.Pillbox_Cavity(np.array([[2.5e7 * e]]), F, 0.05, 1.0), rf=True),
    "standing wave": Kind(lambda b=1.0, e=1.0: hx.SW_Structure(2.5e7 * e, F, 0.05, 2.0), rf=True),
    "travelling wave": Kind(lambda b=1.0, e=1.0: hx.TW_Structure(1.5e7 * e, 0, F, 2 * math.pi / 3, 3.0), rf=True),
    "dielectric": Kind(lambda b=1.0, e=1.0: dielectric(b, e)),
    "amd": Kind(lambda b=1.0, e=1.0: hx.AdiabaticMatchingDevice(0.2, 0.5 * b, 30.0)),
    "python field": Kind(lambda b=1.0, e=1.0: python_field(b)),
}

# Kinds the generated cases do not draw (which would reshuffle their draws),
# checked on their own: an undulator whose steps' errors add up over four
# times the periods; a uniform E along a uniform B, whose motion has a closed
# form as well.
VARIANTS = {"undulator 20 periods": Kind(lambda b=1.0, e=1.0: hx.Undulator(0.02, 1.0 * b, 20)),
            "constant E along B": Kind(lambda b=1.0, e=1.0: constant((0.0, 2e5, 2e6), (0.0, 0.01, 0.1), b, e),
                                       uniform=True)}
EVERY_KIND = {**KINDS, **VARIANTS}


def python_field(b):
    f = Python_Bz(0.1)
    f.scale = b
    return f


def toroidal(b=1.0):
    t = hx.ToroidalHarmonics(0.5, 0.3)
    t.set_Mcc(b * np.array([[1e-2, 2e-3], [3e-3, 1e-3]]))
    return t


@dataclass(frozen=True)
class Species:
    name: str
    mass: float  # MeV/c^2
    Q: float  # e

    def __str__(self):
        return self.name


ELECTRON = Species("e-", ME, -1.0)


@dataclass(frozen=True)
class Beam:
    """The sweep's particles: the species, their momentum (MeV/c), how far off
    the axis they start (mm) and how strong the element is for them: 1, as
    strong as for PC MeV/c electrons."""
    species: Species = ELECTRON
    Pc: float = PC
    offset: float = 1.0
    strength: float = 1.0

    @property
    def beta(self):
        return self.Pc / math.hypot(self.Pc, self.species.mass)

    @property
    def b(self):
        """What the magnetic fields are multiplied by: the ratio of the rigidities, sign included."""
        return self.strength * (self.Pc / self.species.Q) / -PC

    @property
    def e(self):
        """What the electric fields are multiplied by: the ratio of P beta / Q to the electrons'."""
        return self.strength * (self.Pc * self.beta / self.species.Q) / (-PC * BETA)

    @property
    def particles(self):
        """As PARTICLES, `offset` mm off the axis and at the beam's momentum."""
        p = PARTICLES.copy()
        p[:, [0, 2]] *= self.offset
        p[:, 5] = self.Pc
        return p

    @property
    def units(self):
        return np.array([1.0, 1.0, 1.0, 1.0, 1e3 / self.Pc])

    @property
    def epsabs(self):
        """The converged runs' tolerance: 1e-12, in MeV/c no finer than the momentum's digits allow."""
        return 1e-12 * max(1.0, self.Pc / PC)

    def __str__(self):
        return "%s %.4g MeV-c %g mm x%.3g" % (self.species, self.Pc, self.offset, self.strength)


ELECTRONS = Beam()


def bunch(particles=PARTICLES, mass=ME, charge=-1.0):
    return hx.Bunch6d(mass, 1.0, charge, np.asarray(particles, float))


@dataclass(frozen=True)
class Placement:
    """Where the element lies in a volume (m, rad); `before`, a quadrupole ahead of it."""
    z: float = 0.1
    x: float = 0.0
    y: float = 0.0
    roll: float = 0.0
    before: bool = False
    pitch: float = 0.0
    yaw: float = 0.0

    def __str__(self):
        tilt = " pitch %g yaw %g" % (self.pitch, self.yaw) if self.pitch or self.yaw else ""
        return "z %g x %g y %g roll %g%s%s" % (self.z, self.x, self.y, self.roll, tilt,
                                               " after a quadrupole" if self.before else "")


DEFAULT_PLACE = Placement()
MARGIN = 0.1  # m beyond the element's end to the volume's exit


@functools.lru_cache(maxsize=None)
def prototype(kind, beam=ELECTRONS):
    """One element of the kind, which a volume copies where it is placed (a solenoid takes 0.1 s to build)."""
    return made(kind, beam)


def made(kind, beam):
    if beam == ELECTRONS:
        return EVERY_KIND[kind].make()
    return EVERY_KIND[kind].make(beam.b, abs(beam.e) if EVERY_KIND[kind].rf else beam.e)


def element(kind, t_arrival, fresh=True, beam=ELECTRONS):
    e = made(kind, beam) if fresh else prototype(kind, beam)
    if EVERY_KIND[kind].rf:
        e.set_t0(t_arrival)
        e.set_phid(PHASE if beam.e > 0 else PHASE + 180.0)  # a field of the other sign: half a period on
    return e


def exits(out, n):
    """The exit coordinates, or None when a particle did not come out."""
    ps = out.get_phase_space(COLUMNS)
    return ps if len(ps) == n and np.all(np.isfinite(ps)) else None


def along_s(kind, algorithm, nsteps=None, epsabs=None, particles=None, beam=ELECTRONS):
    particles = beam.particles if particles is None else particles
    e = element(kind, 0.0, beam=beam)
    out = track_alone(e, particles, algorithm, nsteps, epsabs, beam.species.mass, beam.species.Q)
    return exits(out, len(particles)), e.get_length()


def in_volume(kind, algorithm, dt_mm=None, epsabs=None, place=DEFAULT_PLACE, particles=None, beam=ELECTRONS):
    particles = beam.particles if particles is None else particles
    v = hx.Volume()
    z = place.z
    if place.before:
        v.add(hx.Quadrupole(0.05, -PC * beam.b, 1.0), 0.0, 0.0, z)
        z += 0.08
    e = element(kind, z * 1e3 / beam.beta, fresh=False, beam=beam)
    L = e.get_length()
    v.add(e, place.x, place.y, z, place.roll, place.pitch, place.yaw)
    out = track_in(v, z + L + MARGIN, algorithm, dt_mm, epsabs, particles, beam)
    return exits(out, len(particles)), z + L + MARGIN


def track_in(v, exit_plane, algorithm, dt_mm=None, epsabs=None, particles=PARTICLES, beam=ELECTRONS):
    """The bunch of the particles (of the beam\'s species) through the volume v from 0 to its exit plane (m)."""
    v.set_s0(0.0)
    v.set_s1(exit_plane)
    v.odeint_algorithm = algorithm
    if dt_mm is not None:
        v.dt_mm = dt_mm
    if epsabs is not None:
        v.odeint_epsabs = epsabs
    return v.track(bunch(particles, beam.species.mass, beam.species.Q))


def drift_exit(length, particles=PARTICLES):
    """What a drift of the length (m) gives: the slopes carried on."""
    p = np.asarray(particles, float)
    return np.column_stack([p[:, 0] + p[:, 1] * length, p[:, 1], p[:, 2] + p[:, 3] * length, p[:, 3], p[:, 5]])


def uniform_Ez_exit(mass, Pc, length, gain, rows, before=0.0, after=0.0):
    """x, xp, y, yp (mm, mrad) of the rows (x xp y yp: mm, mrad) at Pc (MeV/c) out of a uniform Ez over
    `length` (m) that gives them `gain` (MeV), between drifts `before` and `after` it (m): P_x and P_y
    kept, P_z from the energy, which is linear in z, the way from the integral of dz / P_z = acosh(E / M)
    / (dE / dz), M^2 = m^2 + P_x^2 + P_y^2."""
    rate = gain / (1e3 * length)  # MeV per mm
    E0 = math.hypot(mass, Pc)
    out = []
    for x, xp, y, yp in np.asarray(rows, float)[:, :4]:
        Pz = Pc / math.sqrt(1.0 + (1e-3 * xp) ** 2 + (1e-3 * yp) ** 2)
        Px, Py = 1e-3 * xp * Pz, 1e-3 * yp * Pz
        M = math.sqrt(mass * mass + Px * Px + Py * Py)
        way = (math.acosh((E0 + gain) / M) - math.acosh(E0 / M)) / rate  # mm per MeV/c
        Pz_out = math.sqrt((E0 + gain) ** 2 - M * M)
        xp_out, yp_out = 1e3 * Px / Pz_out, 1e3 * Py / Pz_out
        out.append([x + xp * before + Px * way + xp_out * after, xp_out,
                    y + yp * before + Py * way + yp_out * after, yp_out])
    return np.array(out)


def run(kind, where, algorithm, step=None, epsabs=None, place=DEFAULT_PLACE, beam=ELECTRONS):
    if where == "S":
        return along_s(kind, algorithm, step, epsabs, beam=beam)
    return in_volume(kind, algorithm, step, epsabs, place, beam=beam)


# The converged runs: rk8pd at a tight tolerance and fine steps, checked by halving.
REFERENCE_STEP = 0.25  # mm along S, 0.1 mm/c in a volume (halved to check)
_references = {}


def reference_steps(kind, where, length, beam=ELECTRONS):
    if where == "S":
        n = max(64, int(math.ceil(length * 1e3 / REFERENCE_STEP)))
        return n, 2 * n
    dt = 0.1 * max(1.0, BETA / beam.beta)  # a tenth of a millimetre of the path
    return dt, dt / 2


def converged(kind, where, place=DEFAULT_PLACE, beam=ELECTRONS):
    """(exit, drift's exit) of the case's converged run, confirmed by halving its step (halved twice more
    where the first halving moves it)."""
    key = (kind, where, place, beam)
    if key not in _references:
        _, length = run(kind, where, "rk8pd", None, None, place, beam)
        coarse_step, fine_step = reference_steps(kind, where, length, beam)
        coarse, _ = run(kind, where, "rk8pd", coarse_step, beam.epsabs, place, beam)
        for more in range(3):
            fine, length = run(kind, where, "rk8pd", fine_step, beam.epsabs, place, beam)
            drift = drift_exit(length, beam.particles)
            assert fine is not None and coarse is not None, f"{kind} {where}: particles lost in the converged run"
            halving = error(coarse, fine, drift, beam.units, ROUNDING)
            if halving < FLOOR:
                break
            coarse, fine_step = fine, (2 * fine_step if where == "S" else fine_step / 2)
        assert halving < FLOOR, f"{kind} {where} {place} {beam}: the converged run moves by {halving:.2g} on halving"
        _references[key] = fine, drift
    return _references[key]


def error(got, want, drift, units=UNITS, rounding=0.0):
    """max over columns of |got - want| / (the column's effect, at least 1 % of the largest); `rounding`:
    the share of each coordinate within which it is no miss."""
    if got is None:
        return math.inf
    miss = np.max(np.maximum(np.abs(got - want) - rounding * np.abs(want), 0.0), axis=0) * units
    effect = np.max(np.abs(want - drift), axis=0) * units
    scale = np.maximum(np.maximum(effect, 1e-2 * effect.max()), 1e-3)  # a drift's: the miss in um, urad
    return float(np.max(miss / scale))


def case_error(kind, where, algorithm, step=None, place=DEFAULT_PLACE, epsabs=None, beam=ELECTRONS):
    want, drift = converged(kind, where, place, beam)
    got, _ = run(kind, where, algorithm, step, epsabs, place, beam)
    return error(got, want, drift, beam.units)


def tolerance(kind, algorithm, place=DEFAULT_PLACE):
    """The scheme's bound; analytic's is exactness in a uniform field, which
    a quadrupole ahead of the element is not."""
    if algorithm == "analytic" and EVERY_KIND[kind].uniform and not place.before:
        return 1e-8
    return 1e-5 if algorithm in TIGHT else 1e-3


def refinement_allowed(kind, where, algorithm):
    """What a step the user sets may give: no more than the default's error,
    or a tenth of the scheme's tolerance where the default is better."""
    return max(case_error(kind, where, algorithm), 0.1 * tolerance(kind, algorithm))


def particle_refinement_allowed(kind, algorithm, default, place=DEFAULT_PLACE):
    """What a drawn particle's step or tolerance may give: within the scheme's
    bound, and no more than twice the default's error (or a tenth of the
    bound, where the default is better)."""
    bound = tolerance(kind, algorithm, place)
    return min(bound, max(2.0 * default, 0.1 * bound))
