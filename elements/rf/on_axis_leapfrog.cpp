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

#include "core/wide_code.hpp"
#include "elements/integrators/generic_field.hpp"
#include "elements/integrators/lorentz_kick.hpp"
#include "numerics/sincos.hpp"

namespace {

template <size_t B> struct Lanes {
    Particle *particle[B];
    double x[B], y[B], t[B];    // mm, mm, c*t mm
    double px[B], py[B], pz[B]; // MeV/c
    double life[B];             // mm of c*tau spent, negative
    double Etot[B];             // MeV, of the current momentum
    double inv_pz[B];           // c/MeV
    double mass2[B];            // (MeV/c^2)^2
    double Qk[B];               // e * 1e-6
    double life_step[B];        // -1000 mass h: mm of c*tau per c/MeV of 1 / pz
    int64_t magnetic_only[B];   // 1 while every slice passed had no electric field
    int64_t going[B];           // 1 for a lane that still moves
    int64_t event[B];           // 1 for a lane that stopped in the last pass
    double cos_phase[B], sin_phase[B]; // the particle's phase factor at this step
    double xp_out[B], yp_out[B], Pc_out[B]; // mrad, mrad, MeV/c: the particle at the end
    double rate[3][B];          // MeV/c per m: the rates of the last pass, where asked for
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
// Rates: the lanes' rates before the kick are kept (the trapezoid's end
// shares need them).
template <int Kind, bool StaticB, bool Drift, size_t B, bool Rates = false>
[[gnu::always_inline]] inline void pass(Lanes<B> &L, const OnAxisLeapfrog &map, const OnAxisSlice &s, double wh,
                                        double h) {
    const Phasors F(s, map.k2, map.B_per_E * 299792458.0);
    const double cBsx = s.B[0] * 299792458.0, cBsy = s.B[1] * 299792458.0, cBsz = s.B[2] * 299792458.0; // V/m
    const double omega_t = map.omega_t, t0 = map.t0;
    // A slice with any electric term counts as electric for every particle
    // (its E vanishes only at isolated points, where a particle never stays).
    const int64_t magnetic_slice = F.G0r == 0.0 && F.G0i == 0.0 && F.G1r == 0.0 && F.G1i == 0.0 && F.Z0r == 0.0 &&
                                   F.Z0i == 0.0 && F.Z1r == 0.0 && F.Z1i == 0.0;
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
        // The kick for the time the step takes at the momentum halfway
        // through it, guessed from the rates where it starts (motion_rates:
        // Q (Etot E + P x cB) / Pz per m of z), as the element's own leapfrog.
        const double cBx = StaticB ? cBsx - cH * y : -cH * y, cBy = StaticB ? cBsy + cH * x : cH * x;
        const double cBz = StaticB ? cBsz : 0.0;
        const double c0 = 0.5 * wh * L.Qk[i];
        if constexpr (Rates) { // motion_rates
            const double k = L.Qk[i] * inv_pz;
            L.rate[0][i] = k * (Etot * Ex + (py * cBz - pz * cBy));
            L.rate[1][i] = k * (Etot * Ey + (pz * cBx - px * cBz));
            L.rate[2][i] = k * (Etot * Ez + (px * cBy - py * cBx));
        }
        const double gain = (c0 + c0) * (Ex * px + Ey * py + Ez * pz) * inv_pz; // MeV
        const double mz = pz + c0 * inv_pz * (Etot * Ez + (px * cBy - py * cBx));
        double npx = px, npy = py, npz = pz;
        // Without the static field B has no z component: its terms are left out.
        lorentz_kick_along_z<StaticB>(npx, npy, npz, c0, Etot + 0.5 * gain, mz, Ex, Ey, Ez, cBx, cBy, cBz);
        const bool stops = stops_within(Etot, gain, L.mass2[i], npx, npy);

        // Stops as 0/1 flags combined without a branch (the loop must stay
        // straight to vectorise): a loss at this point, or anything unusual,
        // which the element's own integration redoes from the start: a NaN
        // field (a phase beyond the sine's range, an overflow), Pz no longer
        // positive, an energy without the plain root. In a step a NaN field
        // makes s2 NaN, so the test of s2 covers it.
        const int64_t going = L.going[i];
        const int64_t lost_here = int64_t(!inside<Kind>(map.aperture, x, y)) | int64_t(std::isnan(x)) |
                                  int64_t(std::isnan(y));
        double nEtot = Etot, ninv_pz = inv_pz;
        int64_t unusual;
        if constexpr (Drift) {
            const double s2 = L.mass2[i] + npx * npx + npy * npy + npz * npz; // >= npz^2
            nEtot = std::sqrt(s2), ninv_pz = 1.0 / npz;
            unusual = int64_t(!(npz > 0x1p-480)) | int64_t(!(s2 < 0x1p960)) | int64_t(!(mz > 0.0)) | int64_t(stops);
        } else {
            unusual = int64_t(std::isnan(Ex + Ey + Ez)) | int64_t(!(mz > 0.0)) | int64_t(!(npz > 0.0)) | int64_t(stops);
        }
        // settle_events tells the two apart
        const int64_t stop = going & (lost_here | unusual);
        L.event[i] = stop;
        const bool move = (going & ~stop) != 0;
        if constexpr (Drift) {
            const double f = dx_per_p * ninv_pz;
            L.x[i] = move ? x + f * npx : x;
            L.y[i] = move ? y + f * npy : y;
            L.t[i] = move ? t + f * nEtot : t;
            L.life[i] = move ? L.life[i] + L.life_step[i] * inv_pz : L.life[i];
            L.Etot[i] = move ? nEtot : Etot;
            L.inv_pz[i] = move ? ninv_pz : inv_pz;
        }
        L.px[i] = move ? npx : px;
        L.py[i] = move ? npy : py;
        L.pz[i] = move ? npz : pz;
        L.magnetic_only[i] = move ? L.magnetic_only[i] & magnetic_slice : L.magnetic_only[i];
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

// Settles the lanes that stopped in the last pass at z (m): still where the
// pass found them, lost there if outside the aperture, else (anything
// unusual) handed to the fallback.
template <int Kind, size_t B>
void settle_events(Lanes<B> &L, const Aperture &aperture, double z, ParticleFallback fallback) {
    int64_t any = 0;
    for (size_t i = 0; i < B; ++i)
        any |= L.event[i];
    if (!any)
        return;
    for (size_t i = 0; i < B; ++i) {
        if (!L.event[i])
            continue;
        Particle &p = *L.particle[i];
        if (!inside<Kind>(aperture, L.x[i], L.y[i]) || std::isnan(L.x[i]) || std::isnan(L.y[i])) {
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

// Copies up to B alive particles from cursor on into the lanes, as they are
// (slopes and Pc in px, py, pz, mass in mass2, Q in Qk until prepare); a
// particle whose spin is tracked goes to the fallback. The other lanes idle
// with harmless values. Returns the number of lanes filled.
template <size_t B> size_t gather(Lanes<B> &L, Particle *&cursor, Particle *last, ParticleFallback fallback) {
    size_t n = 0;
    for (; cursor != last && n < B; ++cursor) {
        Particle &p = *cursor;
        if (!p.is_valid())
            continue;
        if (!std::isnan(p.anomalous_magnetic_moment)) {
            fallback.call(fallback.context, p);
            continue;
        }
        L.particle[n] = &p;
        L.x[n] = p.x, L.y[n] = p.y, L.t[n] = p.t;
        L.px[n] = p.xp, L.py[n] = p.yp, L.pz[n] = p.Pc;
        L.mass2[n] = p.mass, L.Qk[n] = p.Q;
        L.going[n] = 1;
        ++n;
    }
    for (size_t i = n; i < B; ++i) {
        L.particle[i] = nullptr;
        L.x[i] = L.y[i] = L.t[i] = L.px[i] = L.py[i] = L.Qk[i] = 0.0;
        L.pz[i] = L.mass2[i] = 1.0;
        L.going[i] = 0;
    }
    return n;
}

inline bool finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

// The gathered lanes' momenta (as the integration's state, with the plain
// root of the slopes' norm), energies and step constants; lanes the kernel
// does not take (a coordinate not finite, slopes beyond 1e150, Pz not
// positive, an energy without the plain root) are marked in event.
template <size_t B> [[gnu::always_inline]] inline void prepare(Lanes<B> &L, double h) {
    for (size_t i = 0; i < B; ++i) {
        const double xp = L.px[i], yp = L.py[i], Pc = L.pz[i], mass = L.mass2[i], Q = L.Qk[i];
        const double k = Pc / std::sqrt(xp * xp + yp * yp + 1e6);
        const double px = k * xp, py = k * yp, pz = 1000.0 * k;
        const double s2 = mass * mass + px * px + py * py + pz * pz;
        const bool ok = finite(L.x[i]) & finite(L.y[i]) & finite(L.t[i]) & (std::fabs(xp) < 1e150) &
                        (std::fabs(yp) < 1e150) & finite(Pc) & finite(mass) & finite(Q) & (pz > 0x1p-480) &
                        (s2 < 0x1p960);
        L.px[i] = px, L.py[i] = py, L.pz[i] = pz;
        L.Etot[i] = std::sqrt(s2), L.inv_pz[i] = 1.0 / pz;
        L.mass2[i] = mass * mass, L.Qk[i] = Q * 1e-6, L.life_step[i] = -1000.0 * mass * h;
        L.life[i] = 0.0;
        L.magnetic_only[i] = 1;
        L.event[i] = L.going[i] & int64_t(!ok);
        L.going[i] &= int64_t(ok);
    }
}

// Lanes marked by prepare go to the fallback.
template <size_t B> void hand_over(Lanes<B> &L, ParticleFallback fallback) {
    for (size_t i = 0; i < B; ++i)
        if (L.event[i]) {
            fallback.call(fallback.context, *L.particle[i]);
            L.event[i] = 0;
        }
}

// Slopes and Pc of the lanes at the end (the plain root again), vectorised,
// then the moving lanes back into their particles.
template <size_t B> [[gnu::always_inline]] inline void finish(Lanes<B> &L) {
    for (size_t i = 0; i < B; ++i) {
        const double px = L.px[i], py = L.py[i], pz = L.pz[i];
        L.xp_out[i] = 1000.0 * px / pz;
        L.yp_out[i] = 1000.0 * py / pz;
        L.Pc_out[i] = std::sqrt(px * px + py * py + pz * pz);
    }
}
template <size_t B> void scatter(const Lanes<B> &L) {
    for (size_t i = 0; i < B; ++i) {
        if (!L.going[i])
            continue;
        Particle &p = *L.particle[i];
        p.x = L.x[i], p.y = L.y[i], p.t = L.t[i];
        p.xp = L.xp_out[i], p.yp = L.yp_out[i];
        p.lifetime += L.life[i];
        if (!L.magnetic_only[i])
            p.Pc = L.Pc_out[i];
    }
}

template <int Kind, bool StaticB, size_t B>
[[gnu::always_inline]] inline void run(const OnAxisLeapfrog &map, double h, Particle *&cursor, Particle *last,
                                       int from, int to, ParticleFallback fallback) {
    Lanes<B> L;
    if (gather(L, cursor, last, fallback) == 0)
        return;
    prepare(L, h);
    hand_over(L, fallback);
    const int dir = to >= from ? 1 : -1;
    OnAxisSlice made;
    const auto slice = [&](int k) -> const OnAxisSlice & {
        if (map.slices)
            return map.slices[k];
        map.slice_at(map.source, k, made);
        return made;
    };
    // The field integration's end shares of the trapezoid rule, from the
    // rates of the three kicks at each end of the span: the entrance's after
    // its third kick's drift, the exit's after the closing half kick.
    const int steps = (to - from) * dir;
    double two[3][B], one[3][B];
    const auto keep = [&] {
        for (int c = 0; c < 3; ++c)
            for (size_t i = 0; i < B; ++i)
                two[c][i] = one[c][i], one[c][i] = L.rate[c][i];
    };
    const auto share = [&](const double (*a)[B], const double (*b)[B], const double (*c)[B]) {
        for (size_t i = 0; i < B; ++i) {
            if (!L.going[i])
                continue;
            L.px[i] += h / 24.0 * (-3.0 * a[0][i] + 4.0 * b[0][i] - c[0][i]);
            L.py[i] += h / 24.0 * (-3.0 * a[1][i] + 4.0 * b[1][i] - c[1][i]);
            L.pz[i] += h / 24.0 * (-3.0 * a[2][i] + 4.0 * b[2][i] - c[2][i]);
            L.Etot[i] = std::sqrt(L.mass2[i] + L.px[i] * L.px[i] + L.py[i] * L.py[i] + L.pz[i] * L.pz[i]);
            L.inv_pz[i] = 1.0 / L.pz[i];
        }
    };
    const bool shares = map.end_shares && steps >= 2;
    for (int k = from; k != to; k += dir) {
        const OnAxisSlice &s = slice(k);
        const int n = (k - from) * dir; // kicks before this one
        if (shares && (n < 3 || steps - n <= 2)) {
            pass<Kind, StaticB, true, B, true>(L, map, s, (k == from ? 0.5 : 1.0) * h, h);
            settle_events<Kind>(L, map.aperture, s.z, fallback);
            if (n == 2)
                share(two, one, L.rate);
            keep();
        } else {
            pass<Kind, StaticB, true>(L, map, s, (k == from ? 0.5 : 1.0) * h, h);
            settle_events<Kind>(L, map.aperture, s.z, fallback);
        }
    }
    const OnAxisSlice &s = slice(to);
    if (shares) {
        pass<Kind, StaticB, false, B, true>(L, map, s, 0.5 * h, h);
        settle_events<Kind>(L, map.aperture, s.z, fallback);
        if (steps == 2)
            share(two, one, L.rate);
        share(L.rate, one, two);
    } else {
        pass<Kind, StaticB, false>(L, map, s, 0.5 * h, h);
        settle_events<Kind>(L, map.aperture, s.z, fallback);
    }
    finish(L);
    scatter(L);
}

// Full blocks of 64 lanes while there are particles enough, then blocks of
// 8: a short chunk (a probe particle) costs little more than its particles.
template <int Kind, bool StaticB>
[[gnu::always_inline]] inline void track_all(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last,
                                             int from, int to, ParticleFallback fallback) {
    constexpr size_t wide = on_axis_lanes, narrow = 8;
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
void track_plain(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last, int from, int to,
                 ParticleFallback fallback) {
    track_any(map, h, first, last, from, to, fallback);
}
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx512f")]] void track_avx512(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last,
                                             int from, int to, ParticleFallback fallback) {
    track_any(map, h, first, last, from, to, fallback);
}
[[gnu::target("avx2,fma")]] void track_avx2(const OnAxisLeapfrog &map, double h, Particle *first, Particle *last,
                                        int from, int to, ParticleFallback fallback) {
    track_any(map, h, first, last, from, to, fallback);
}
const Kernel kernel = HVX::widest<Kernel>(track_plain, track_avx2, track_avx512);
#else
const Kernel kernel = track_plain;
#endif

} // namespace

void track_on_axis_leapfrog(const OnAxisLeapfrog &map, Particle *first, Particle *last, int from, int to,
                            ParticleFallback fallback) {
    const int dir = to >= from ? 1 : -1;
    kernel(map, dir * map.L / map.N, first, last, from, to, fallback);
}
