// The leapfrog integration through an on-axis RF map, particles in blocks
// held as arrays (one lane per particle) and every step of a block one
// vectorised pass over its lanes: the field slice, the phase factor, the kick
// and the drift without a call or a branch. Built with -fno-math-errno (an
// inline square root), -fno-trapping-math (selects for branches) and fused
// multiply-adds; each lane's arithmetic is the same in every block, so that a
// particle's bits do not depend on where the chunks of a parallel loop cut
// the bunch. One build per vector width, chosen when the library loads.
#include "elements/rf/on_axis_leapfrog.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "elements/integrators/generic_field.hpp"
#include "numerics/sincos.hpp"

namespace {

// Why a lane stops before the end of the call.
enum Event : int64_t {
    GOING = 0,
    LOST_HERE = 1, // outside the aperture (or at a NaN point): kept as it was there
    FALLBACK = 2,  // something the kernel leaves to the element's own integration, from the start
};

template <size_t B> struct Lanes {
    Particle *particle[B];
    double x[B], y[B], t[B];    // mm, mm, c*t mm
    double px[B], py[B], pz[B]; // MeV/c
    double life[B];             // mm of c*tau spent, negative
    double Etot[B];             // MeV, of the current momentum
    double inv_pz[B];           // c/MeV
    double mass2[B];            // (MeV/c^2)^2
    double Qk[B];               // e * 1e-6
    double life_rate[B];        // -1000 mass
    int64_t magnetic_only[B];   // 1 while every E met was 0
    int64_t going[B];           // 1 for a lane that still moves
    int64_t event[B];
    double cos_phase[B], sin_phase[B]; // the particle's phase factor at this step
};

// Shapes of the aperture, decided once per call.
enum ApertureKind { OPEN = 0, RECTANGLE = 1, ELLIPSE = 2 };

template <int Kind> [[gnu::always_inline]] inline bool inside(const Aperture &a, double x, double y) {
    if constexpr (Kind == OPEN)
        return true;
    else if constexpr (Kind == RECTANGLE)
        return a.is_inside_rectangle(x, y);
    else
        return a.is_inside_ellipse(x, y);
}

// The slice's phasors combined for the paraxial expansion, with q = r^2 / 16
// and the particle's phase factor Phi = c + i s:
//   Ex, Ey = G (x, y),  G = Re[(-E1 / 2 + q (k^2 E1 + E3)) Phi]
//   Ez = Re[(E0 - 4 q (k^2 E0 + E2)) Phi]
//   c Btheta / r = -omega_t Im[(E0 / 2 - q (k^2 E0 + E2)) Phi],
// each of them c (a + q b) - s (a' + q b').
struct Phasors {
    double G0r, G0i, G1r, G1i; // -E1 / 2, k^2 E1 + E3: V/m per mm, per mm^3
    double Z0r, Z0i, Z1r, Z1i; // E0, -4 (k^2 E0 + E2): V/m, per mm^2
    double H0r, H0i, H1r, H1i; // the same for c Btheta / r, V/m per mm, per mm^3
    Phasors(const OnAxisSlice &s, double k2, double cB_per_E) { // cB_per_E = -omega_t, per mm
        G0r = -0.5 * s.E1[0], G0i = -0.5 * s.E1[1];
        G1r = k2 * s.E1[0] + s.E3[0], G1i = k2 * s.E1[1] + s.E3[1];
        const double Q0r = k2 * s.E0[0] + s.E2[0], Q0i = k2 * s.E0[1] + s.E2[1];
        Z0r = s.E0[0], Z0i = s.E0[1], Z1r = -4.0 * Q0r, Z1i = -4.0 * Q0i;
        // -omega_t Im[(a + i a') Phi] = cB_per_E (a s + a' c)
        H0r = cB_per_E * 0.5 * s.E0[1], H0i = -cB_per_E * 0.5 * s.E0[0];
        H1r = -cB_per_E * Q0i, H1i = cB_per_E * Q0r;
    }
};

// One right-hand side at slice s and, with Drift, the kick of weight wh
// (m: weight times step) followed by the drift over h (m); without Drift
// the closing half kick. Lanes that stop get their event; the others move.
// StaticB: the map adds a static magnetic field.
template <int Kind, bool StaticB, bool Drift, size_t B>
[[gnu::always_inline]] inline void pass(Lanes<B> &L, const OnAxisLeapfrog &map, const OnAxisSlice &s, double wh,
                                        double h) {
    const Phasors F(s, map.k2, map.B_per_E * 299792458.0);
    const double cBsx = s.B[0] * 299792458.0, cBsy = s.B[1] * 299792458.0, cBsz = s.B[2] * 299792458.0; // V/m
    const double omega_t = map.omega_t, t0 = map.t0;
    const double dx_per_p = 1000.0 * h;                 // mm per m of step, as the ODE rates
    // The phase factors first, in a pass of their own: its chains are long,
    // and short loops let more lanes overlap. A phase beyond the sine's range
    // gets a NaN factor, which makes the field NaN below.
    for (size_t i = 0; i < B; ++i) {
        const double theta = omega_t * (L.t[i] - t0);
        const SinCos phase = sincos_near(theta);
        const bool far = !(std::fabs(theta) <= sincos_limit);
        L.cos_phase[i] = far ? std::numeric_limits<double>::quiet_NaN() : phase.cos, L.sin_phase[i] = phase.sin;
    }
    for (size_t i = 0; i < B; ++i) {
        const double x = L.x[i], y = L.y[i], t = L.t[i], px = L.px[i], py = L.py[i], pz = L.pz[i];
        const double Etot = L.Etot[i], inv_pz = L.inv_pz[i];
        const double c = L.cos_phase[i], sn = L.sin_phase[i];
        const double q = (x * x + y * y) * 0.0625; // mm^2
        const double G = c * (F.G0r + q * F.G1r) - sn * (F.G0i + q * F.G1i);   // V/m per mm
        const double Ez = c * (F.Z0r + q * F.Z1r) - sn * (F.Z0i + q * F.Z1i);  // V/m
        const double cH = c * (F.H0r + q * F.H1r) - sn * (F.H0i + q * F.H1i);  // V/m per mm: c Btheta / r
        const double Ex = G * x, Ey = G * y;
        // motion_rates, kicked by wh: Q (E + beta x cB) / beta_z per m of z
        const double kw = wh * (L.Qk[i] * inv_pz);
        double npx, npy, npz;
        if constexpr (StaticB) {
            const double cBx = cBsx - cH * y, cBy = cBsy + cH * x;
            npx = px + kw * (Etot * Ex + (py * cBsz - pz * cBy));
            npy = py + kw * (Etot * Ey + (pz * cBx - px * cBsz));
            npz = pz + kw * (Etot * Ez + (px * cBy - py * cBx));
        } else { // B = cH (-y, x, 0): the transverse kicks share one factor
            const double W = Etot * G - pz * cH;
            npx = px + (kw * x) * W;
            npy = py + (kw * y) * W;
            npz = pz + kw * (Etot * Ez + cH * (px * x + py * y));
        }

        // Stops as 0/1 flags combined without a branch (the loop must stay
        // straight to vectorise): a loss at this point, or anything unusual
        // (a NaN field: a phase beyond the sine's range, or an overflow; Pz
        // no longer positive; an energy without the plain root), which the
        // element's own integration redoes from the start.
        const int64_t going = L.going[i];
        const int64_t lost_here = int64_t(!inside<Kind>(map.aperture, x, y)) | int64_t(std::isnan(x)) |
                                  int64_t(std::isnan(y));
        int64_t unusual = std::isnan(Ex + Ey + Ez);
        const int64_t electric = int64_t(Ex != 0.0) | int64_t(Ey != 0.0) | int64_t(Ez != 0.0);
        double nEtot = Etot, ninv_pz = inv_pz;
        if constexpr (Drift) {
            const double s2 = L.mass2[i] + npx * npx + npy * npy + npz * npz;
            nEtot = std::sqrt(s2), ninv_pz = 1.0 / npz;
            unusual |= int64_t(!(npz > 0.0)) | int64_t(!(s2 > 0x1p-960)) | int64_t(!(s2 < 0x1p960));
        }
        const int64_t redo = unusual & (1 - lost_here);
        L.event[i] = -going & (lost_here * LOST_HERE + redo * FALLBACK);
        const bool move = (going & (1 - (lost_here | unusual))) != 0;
        if constexpr (Drift) {
            const double f = dx_per_p * ninv_pz;
            L.x[i] = move ? x + f * npx : x;
            L.y[i] = move ? y + f * npy : y;
            L.t[i] = move ? t + f * nEtot : t;
            L.life[i] = move ? L.life[i] + h * (L.life_rate[i] * inv_pz) : L.life[i];
            L.Etot[i] = move ? nEtot : Etot;
            L.inv_pz[i] = move ? ninv_pz : inv_pz;
        }
        L.px[i] = move ? npx : px;
        L.py[i] = move ? npy : py;
        L.pz[i] = move ? npz : pz;
        L.magnetic_only[i] = move ? L.magnetic_only[i] & (1 - electric) : L.magnetic_only[i];
    }
}

// The ODE state of lane i, for the element's own store.
template <size_t B> void state_of(const Lanes<B> &L, size_t i, double *y) {
    const Particle &p = *L.particle[i];
    y[ODE_X] = L.x[i], y[ODE_Y] = L.y[i], y[ODE_T] = L.t[i];
    y[ODE_PX] = L.px[i], y[ODE_PY] = L.py[i], y[ODE_PZ] = L.pz[i];
    y[ODE_LIFETIME] = L.life[i];
    y[ODE_SX] = p.Sx, y[ODE_SY] = p.Sy, y[ODE_SZ] = p.Sz;
}

// Settles the lanes that stopped in the last pass at z (m).
template <size_t B> void settle_events(Lanes<B> &L, double z, ParticleFallback fallback) {
    int64_t any = 0;
    for (size_t i = 0; i < B; ++i)
        any |= L.event[i];
    if (!any)
        return;
    for (size_t i = 0; i < B; ++i) {
        if (L.event[i] == GOING)
            continue;
        Particle &p = *L.particle[i];
        if (L.event[i] == LOST_HERE) {
            double y[ODE_DIM];
            state_of(L, i, y);
            store_state(y, L.magnetic_only[i], p);
            p.lost_at(z);
        } else {
            fallback.call(fallback.context, p);
        }
        L.going[i] = 0;
    }
}

// Whether the kernel takes the particle: no spin, finite coordinates, a
// forward momentum whose energy has the plain root.
bool takes(const Particle &p, const double *y, double &Etot) {
    if (!std::isnan(p.anomalous_magnetic_moment))
        return false;
    if (!(std::isfinite(y[ODE_X]) && std::isfinite(y[ODE_Y]) && std::isfinite(y[ODE_T]) &&
          std::isfinite(y[ODE_PX]) && std::isfinite(y[ODE_PY]) && std::isfinite(p.mass) && std::isfinite(p.Q)))
        return false;
    if (!(y[ODE_PZ] > 0.0 && std::isfinite(y[ODE_PZ])))
        return false;
    const double s2 = p.mass * p.mass + y[ODE_PX] * y[ODE_PX] + y[ODE_PY] * y[ODE_PY] + y[ODE_PZ] * y[ODE_PZ];
    if (!(s2 > 0x1p-960 && s2 < 0x1p960))
        return false;
    Etot = std::sqrt(s2);
    return true;
}

// Fills up to B lanes from the alive particles at cursor on, handing the
// ones the kernel does not take to the fallback; the rest of the lanes are
// idle with harmless values. Returns the number of lanes filled.
template <size_t B> size_t load(Lanes<B> &L, Particle *&cursor, Particle *last, ParticleFallback fallback) {
    size_t n = 0;
    for (; cursor != last && n < B; ++cursor) {
        Particle &p = *cursor;
        if (!p.is_valid())
            continue;
        double y[ODE_DIM], Etot;
        load_state(p, y);
        if (!takes(p, y, Etot)) {
            fallback.call(fallback.context, p);
            continue;
        }
        L.particle[n] = &p;
        L.x[n] = y[ODE_X], L.y[n] = y[ODE_Y], L.t[n] = y[ODE_T];
        L.px[n] = y[ODE_PX], L.py[n] = y[ODE_PY], L.pz[n] = y[ODE_PZ];
        L.life[n] = 0.0;
        L.Etot[n] = Etot;
        L.inv_pz[n] = 1.0 / y[ODE_PZ];
        L.mass2[n] = p.mass * p.mass;
        L.Qk[n] = p.Q * 1e-6;
        L.life_rate[n] = -1000.0 * p.mass;
        L.magnetic_only[n] = 1;
        L.going[n] = 1;
        ++n;
    }
    for (size_t i = n; i < B; ++i) {
        L.particle[i] = nullptr;
        L.x[i] = L.y[i] = L.t[i] = L.px[i] = L.py[i] = L.life[i] = L.Qk[i] = L.life_rate[i] = 0.0;
        L.pz[i] = L.Etot[i] = L.inv_pz[i] = L.mass2[i] = 1.0;
        L.magnetic_only[i] = 1;
        L.going[i] = 0;
    }
    return n;
}

template <int Kind, bool StaticB, size_t B>
[[gnu::always_inline]] inline void run(const OnAxisLeapfrog &map, double h, Particle *&cursor, Particle *last,
                                       int from, int to, ParticleFallback fallback) {
    Lanes<B> L;
    if (load(L, cursor, last, fallback) == 0)
        return;
    const int dir = to >= from ? 1 : -1;
    for (int k = from; k != to; k += dir) {
        const OnAxisSlice &s = map.slices[k];
        pass<Kind, StaticB, true>(L, map, s, (k == from ? 0.5 : 1.0) * h, h);
        settle_events(L, s.z, fallback);
    }
    const OnAxisSlice &s = map.slices[to];
    pass<Kind, StaticB, false>(L, map, s, 0.5 * h, h);
    settle_events(L, s.z, fallback);
    for (size_t i = 0; i < B; ++i) {
        if (!L.going[i])
            continue;
        double y[ODE_DIM];
        state_of(L, i, y);
        store_state(y, L.magnetic_only[i], *L.particle[i]);
    }
}

// Full blocks of 64 lanes while there are particles enough, then blocks of
// 8: a short chunk (a probe particle) costs little more than its particles.
template <int Kind, bool StaticB>
[[gnu::always_inline]] inline void track_all(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last,
                                             int from, int to, ParticleFallback fallback) {
    constexpr size_t wide = 64, narrow = 8;
    Particle *cursor = first;
    while (last - cursor >= ptrdiff_t(wide))
        run<Kind, StaticB, wide>(map, h, cursor, last, from, to, fallback);
    while (cursor != last)
        run<Kind, StaticB, narrow>(map, h, cursor, last, from, to, fallback);
}

template <bool StaticB>
[[gnu::always_inline]] inline void track_shape(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last,
                                               int from, int to, ParticleFallback fallback) {
    const Aperture &a = map.aperture;
    if (!a.is_limited())
        track_all<OPEN, StaticB>(map, h, first, last, from, to, fallback);
    else if (a.shape == Aperture::RECTANGULAR)
        track_all<RECTANGLE, StaticB>(map, h, first, last, from, to, fallback);
    else
        track_all<ELLIPSE, StaticB>(map, h, first, last, from, to, fallback);
}

[[gnu::always_inline]] inline void track_any(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last,
                                             int from, int to, ParticleFallback fallback) {
    if (map.static_B)
        track_shape<true>(map, h, first, last, from, to, fallback);
    else
        track_shape<false>(map, h, first, last, from, to, fallback);
}

// One build of the kernel per vector width, chosen when the library loads.
using Kernel = void (*)(const OnAxisLeapfrog &, double, Particle *, Particle *, int, int, ParticleFallback);
[[gnu::target("avx512f")]] void track_avx512(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last,
                                             int from, int to, ParticleFallback fallback) {
    track_any(map, h, first, last, from, to, fallback);
}
[[gnu::target("avx2,fma")]] void track_avx2(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last,
                                        int from, int to, ParticleFallback fallback) {
    track_any(map, h, first, last, from, to, fallback);
}
void track_plain(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last, int from, int to,
                 ParticleFallback fallback) {
    track_any(map, h, first, last, from, to, fallback);
}
const Kernel kernel = __builtin_cpu_supports("avx512f") ? track_avx512
                      : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? track_avx2
                                                        : track_plain;

} // namespace

void track_on_axis_leapfrog(const OnAxisLeapfrog &map, Particle *first, Particle *last, int from, int to,
                            ParticleFallback fallback) {
    const int dir = to >= from ? 1 : -1;
    kernel(map, dir * map.L / map.N, first, last, from, to, fallback);
}
