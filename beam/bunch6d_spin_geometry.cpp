/*
 * Draws random spins for a bunch in place, and builds a rotated and shifted copy of a bunch. The
 * copy takes two passes over the same chunks: the first counts valid particles, the second writes
 * each to its slot in bunch order, so lost ones are left out.
 */
#include <cmath>

#include "beam/bunch6d.hpp"
#include "beam/particle_domains.hpp"
#include "beam/bunch_common.hpp"
#include "core/hvx.hpp"
#include "numerics/rotation.hpp"

void Bunch6d::set_polarization(double amm, double P, double x, double y, double z) {
    HVX::check_moment("Bunch6d", amm);
    HVX::polarization_domain.check("Bunch6d", P);
    if (!HVX::set_random_spins(particles, amm, P, x, y, z))
        HVX::error() << "Bunch6d::set_polarization() requires a polarization direction of non-zero length\n";
}

Bunch6d Bunch6d::displaced(double dx, double dy, double dz, double a_z, double a_x, double a_y) const {
    HVX::check_displacement("Bunch6d", dx, dy, dz, a_z, a_x, a_y);
    // Rotation about x first, then y, then z; angles in mrad.
    const Rotation R(a_z / 1000.0, a_y / 1000.0, a_x / 1000.0);
    // Both passes must cut the particles into the same chunks, so the count is read once and
    // handed to each.
    const size_t threads = HVX::number_of_threads;
    const std::vector<size_t> first_slot =
        HVX::chunk_offsets(size(), [&](size_t i) { return particles[i].is_valid(); }, threads);
    Bunch6d result(first_slot.back());
    result.S = S;
    result.coasting_length = coasting_length;
    HVX::parallel_for(
        size(),
        [&](size_t k, size_t first, size_t last) {
            // Chunks fill disjoint runs of slots and need no lock: with 3 and 4 valid particles in
            // two chunks, they start at slots 0 and 3.
            size_t slot = first_slot[k];
            for (size_t i = first; i < last; ++i) {
                const Particle &p = particles[i];
                if (!p.is_valid())
                    continue;
                Particle &q = result.particles[slot++];
                q = p;
                const double E = std::hypot(p.mass, p.Pc);
                const StaticVector<3> r = R * StaticVector<3>(p.x, p.y, 0.0) + StaticVector<3>(dx, dy, dz);
                const StaticVector<3> P = R * p.get_Px_Py_Pz();
                q.xp = 1000.0 * P[0] / P[2];
                q.yp = 1000.0 * P[1] / P[2];
                double x1 = r[0], y1 = r[1];
                // With r[2] = 2 and P[2] / E = 0.5, tau is -4: t falls by 4 and the lifetime grows
                // by 4 divided by gamma.
                if (r[2] != 0.0) {
                    // Back along the new momentum to the bunch's plane z = 0.
                    const double tau = -r[2] / (P[2] / E);
                    x1 += (P[0] / E) * tau;
                    y1 += (P[1] / E) * tau;
                    q.t += tau;
                    q.lifetime -= tau / (E / p.mass);
                }
                q.x = x1;
                q.y = y1;
            }
        },
        threads);
    return result;
}
