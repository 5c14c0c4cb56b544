/*
 * Sums Coulomb forces over particle pairs, at a cost that grows with the square of the bunch size.
 * compute_force_ boosts the bunch to the rest frame of its mean particle, packs what the pair loop
 * reads into sources (and motions for a Bunch6d), and splits the range of pair numbers among
 * workers, which pair_of_number turns back into indices. The workers' sums are merged into those
 * of worker 0, then transformed to the lab frame and scaled into F. The working arrays are members
 * overwritten by a call, so one object cannot serve two calls at once.
 */
#include "collective_effects/space_charge_p2p.hpp"

#include <cmath>
#include <type_traits>

#include "core/hvx.hpp"
#include "core/parallel.hpp"

namespace {

// 4 pi eps0 / e in SI: sum of e^2 / mm^2 -> MeV/m.
constexpr double coulomb_divisor = 694461572.063762;

// Velocity of the frame moving with the bunch's mean particle, units of c.
StaticVector<3> frame_velocity(const Particle &p) {
    const double E = std::hypot(p.mass, p.Pc);
    // The slopes are in thousandths of the longitudinal component, hence 1000 for z; dividing by
    // the norm leaves only the direction.
    const StaticVector<3> d(p.xp, p.yp, 1000.0);
    return d * (std::fabs(p.Pc) / E / norm(d));
}
StaticVector<3> frame_velocity(const ParticleT &p) {
    const double E = norm(StaticVector<4>(p.mass, p.Px, p.Py, p.Pz));
    return StaticVector<3>(p.Px, p.Py, p.Pz) / E;
}

} // namespace

// Needs N >= 2 and p < N (N - 1) / 2. For N = 4 the rows start at 0, 3 and 5; p = 4 gives a root
// of 17, so r = 1 and k = 4 - 3 + 1 + 1 = 3: the pair (1, 3).
void SpaceCharge_P2P::pair_of_number(uint64_t p, uint64_t N, uint64_t &j, uint64_t &k) {
    // Row j starts at s(j) = j (2N - j - 1) / 2; invert the quadratic, then
    // correct the rounding of the square root by whole rows.
    auto start = [N](uint64_t r) { return r * (2 * N - r - 1) / 2; };
    const double b = 2.0 * double(N) - 1.0;
    double root = b * b - 8.0 * double(p);
    uint64_t r = uint64_t(std::max(0.0, std::floor((b - std::sqrt(std::max(0.0, root))) / 2.0)));
    // Row N - 2 is the last one that holds a pair.
    if (r > N - 2)
        r = N - 2;
    while (r > 0 && start(r) > p)
        --r;
    while (r + 1 < N - 1 && start(r + 1) <= p)
        ++r;
    j = r;
    k = p - start(r) + r + 1;
}

template <class Bunch>
void SpaceCharge_P2P::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector) {
    const size_t N = bunch.size();
    if (F.size1() == N && F.size2() == 3)
        F.set_all(0.0);
    else {
        F = MatrixNd();
        F.resize(N, 3);
        F.set_all(0.0);
    }
    if (N <= 1)
        return;

    const StaticVector<3> beta = frame_velocity(bunch.get_average_particle());
    change_reference_frame(bunch, beta, selector);
    const double beta2 = dot(beta, beta);
    const double gamma = 1.0 / std::sqrt(1.0 - beta2);
    // A frame at rest has no direction: zero here avoids 0 / 0, and the terms with n carry gamma -
    // 1, which is then 0 too.
    const StaticVector<3> n = gamma > 1.0 ? beta / norm(beta) : StaticVector<3>();

    // The positions are at the mean time tc; a particle of a Bunch6d was at
    // r - D w at its own time, D = tc - t, w its lab velocity stretched along
    // beta as the positions are.
    constexpr bool along_s = std::is_same_v<Bunch, Bunch6d>;
    double tc = 0.0; // mm/c
    if constexpr (along_s) {
        tc = bunch.get_t_mean();
        motions.resize(N);
    }

    // The selector is asked once per particle, not once per pair.
    sources.resize(N);
    const HVX::Selection selected(selector);
    HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            const auto &p = bunch.get_particle(i);
            Source &s = sources[i];
            s.selected = selected(p);
            if (s.selected) {
                s = Source{boosted_positions[i], boosted_velocities[i], p.Q, p.N, true};
                if constexpr (along_s) {
                    const StaticVector<3> v = p.get_Vx_Vy_Vz();
                    // Only the part along n grows by gamma: with gamma = 2 and n along z, (vx, vy,
                    // vz) becomes (vx, vy, 2 vz).
                    motions[i] = Motion{v + n * ((gamma - 1.0) * dot(n, v)), tc - p.t};
                }
            }
        }
    });

    const size_t T = HVX::number_of_threads;
    thread_sums.resize(T);
    const uint64_t P = uint64_t(N) * uint64_t(N - 1) / 2;
    const size_t chunks = size_t(std::min<uint64_t>(P, T));
    const double dmin3 = Dmin * Dmin * Dmin;
    HVX::parallel_for(
        P,
        [&](size_t w, size_t first, size_t last) {
            auto &acc = thread_sums[w];
            acc.resize(N);
            // The sums outlive a call, so they are cleared here, ahead of the return for an empty
            // share.
            for (size_t i = 0; i < N; ++i)
                if (sources[i].selected)
                    acc[i] = CumulativeKahanSum<StaticVector<3>>();
            if (first == last)
                return;
            uint64_t j, k;
            pair_of_number(first, N, j, k);
            uint64_t left = last - first;
            while (left > 0) {
                const Source &a = sources[j];
                const uint64_t k_end = std::min<uint64_t>(N, k + left);
                // Counted before k moves, and for skipped rows too, since pair numbers include
                // unselected particles. With N = 4, a share of pairs 2 to 4 takes (0, 3), then (1,
                // 2) and (1, 3).
                left -= k_end - k;
                if (a.selected && a.Q != 0.0) {
                    // A local copy is enough because k > j: acc[k] never touches this row's sum
                    // before it is written back.
                    CumulativeKahanSum<StaticVector<3>> row = acc[j];
                    for (; k < k_end; ++k) {
                        const Source &b = sources[k];
                        const double q = a.Q * b.Q;
                        // A particle with N = 0 exerts no force but still feels one, so the pair
                        // is dropped only when both are 0.
                        if (!b.selected || q == 0.0 || (a.N == 0.0 && b.N == 0.0))
                            continue;
                        const StaticVector<3> d = a.r - b.r;
                        if constexpr (along_s) {
                            // Each of the two at its own time: two separations,
                            // equal when the two arrived together.
                            const Motion &ma = motions[j], &mb = motions[k];
                            const StaticVector<3> dw = ma.w - mb.w;
                            // Moving both particles back by the same D changes their separation by
                            // D times their relative velocity.
                            const StaticVector<3> da = d - dw * ma.D, db = d - dw * mb.D;
                            const double ra = norm(da), rb = norm(db);
                            const double qu = q * (1.0 - dot(a.u, b.u));
                            const double fa = qu / (ra > Dmin ? ra * ra * ra : dmin3);
                            const double fb = qu / (rb > Dmin ? rb * rb * rb : dmin3);
                            row += da * (b.N * fa);
                            acc[k] += db * (-a.N * fb);
                        } else {
                            const double r = norm(d);
                            // The two branches meet at r = Dmin; at r = 0 the force is 0, not 0 /
                            // 0.
                            const double D3 = r > Dmin ? r * r * r : dmin3;
                            const double f = q * (1.0 - dot(a.u, b.u)) / D3;
                            row += d * (b.N * f);
                            acc[k] += d * (-a.N * f);
                        }
                    }
                    acc[j] = row;
                }
                ++j;
                k = j + 1;
            }
        },
        T);

    // With fewer pairs than threads only the first P sums are merged: two particles make one pair,
    // so worker 0 already holds everything.
    for (size_t w = 1; w < chunks; ++w)
        for (size_t i = 0; i < N; ++i)
            if (sources[i].selected)
                thread_sums[0][i] += thread_sums[w][i];

    HVX::parallel_for(N, [&](size_t, size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) {
            if (!sources[i].selected)
                continue;
            const StaticVector<3> Fp = thread_sums[0][i].sum();
            const StaticVector<3> &u = sources[i].u;
            // The force transformation back to the lab: for u = 0 the part along beta is unchanged
            // and the part across it is divided by gamma.
            const StaticVector<3> f =
                (Fp + n * ((gamma - 1.0) * dot(n, Fp)) + beta * (gamma * dot(u, Fp))) / (gamma * (1.0 + dot(beta, u))) /
                coulomb_divisor;
            for (int c = 0; c < 3; ++c)
                F(i, c) = f[c];
        }
    });
}

// The template's body is visible only here, so a further bunch type needs its own instantiation.
template void SpaceCharge_P2P::compute_force_<Bunch6d>(MatrixNd &, const Bunch6d &, const ParticleSelector &);
template void SpaceCharge_P2P::compute_force_<Bunch6dT>(MatrixNd &, const Bunch6dT &, const ParticleSelector &);
