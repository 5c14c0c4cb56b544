#include "elements/offset.hpp"

#include <cmath>

#include <gsl/gsl_randist.h>

#include "core/hvx.hpp"
#include "core/parallel.hpp"

namespace {

// Distance of the pivot from the entrance along the element's axis, mm; false
// (after the message) for an unknown reference.
bool pivot_position(const std::string &reference, double length, double &p) {
    if (reference == "entrance")
        p = 0.0;
    else if (reference == "center")
        p = 500.0 * length;
    else if (reference == "exit")
        p = 1000.0 * length;
    else {
        HVX::error() << "argument 'reference' must be either 'entrance', 'center', or 'exit'\n";
        return false;
    }
    return true;
}

// The placement seen from one side: into the element, r' = R^-1 (r - O);
// out of it, r = R r' + O. Directions turn without the translation.
template <bool IntoElement> struct Placement {
    Rotation R;
    StaticVector<3> O; // mm

    StaticVector<3> point(const StaticVector<3> &r) const { return IntoElement ? (r - O) / R : R * r + O; }
    StaticVector<3> direction(const StaticVector<3> &v) const { return IntoElement ? v / R : R * v; }
};

// Moves one particle across the frame change at the plane z = Z (mm) of the
// frame it enters; S is the bunch's S (m).
template <bool IntoElement>
inline void change_frame(Particle &p, const Placement<IntoElement> &f, double Z, double S) {
    const bool alive = p.is_valid();
    // A particle with a loss point is placed there; one that decayed in flight
    // (no loss point) is taken at the plane and left there.
    const bool has_loss_point = !std::isnan(p.S_lost);
    double z = Z; // mm, in the frame left
    if (has_loss_point)
        z = IntoElement ? Z + 1000.0 * (p.S_lost - S) : 1000.0 * p.S_lost;
    const StaticVector<3> r = f.point(StaticVector<3>(p.x, p.y, z));
    // Velocity rather than momentum: a negative Pc moves along +z too.
    const StaticVector<3> V = f.direction(p.get_Vx_Vy_Vz()); // units of c
    // Loss point in the frame entered: m from the element's entrance inside,
    // absolute S outside.
    auto loss_position = [&](double rz) { return IntoElement ? rz / 1000.0 : S + (rz - Z) / 1000.0; };

    if (!(V[2] > 0.0)) {
        // No forward motion in the frame entered: the slopes do not exist and
        // the plane cannot be reached. The particle stops at the plane with
        // the coordinates it had.
        if (has_loss_point)
            p.S_lost = loss_position(r[2]);
        else if (alive)
            p.S_lost = loss_position(Z);
        return;
    }

    p.x = r[0];
    p.y = r[1];
    p.xp = 1000.0 * V[0] / V[2];
    p.yp = 1000.0 * V[1] / V[2];
    if (!std::isnan(p.anomalous_magnetic_moment)) {
        const StaticVector<3> s = f.direction(p.get_Sx_Sy_Sz());
        p.Sx = s[0], p.Sy = s[1], p.Sz = s[2];
    }
    if (has_loss_point) {
        p.S_lost = loss_position(r[2]);
        return;
    }
    if (!alive || r[2] == Z)
        return;
    // Straight line to the plane; dt < 0 when the plane lies behind.
    const double dt = (Z - r[2]) / V[2]; // mm/c
    p.x += V[0] * dt;
    p.y += V[1] * dt;
    p.t += dt;
    p.lifetime -= dt * p.mass / p.get_total_energy();
}

template <bool IntoElement> void change_frame(const Offset &offset, Beam &beam, double plane) {
    const double Z = 1000.0 * plane; // mm
    if (offset.is_identity()) {
        // Coordinates agree in both frames; only the loss positions change
        // between "from the entrance" and absolute S.
        for (Bunch6d &bunch : beam) {
            const double S = bunch.S; // m
            auto &particles = bunch.get_particles();
            HVX::parallel_for(particles.size(), [&](size_t, size_t first, size_t last) {
                for (size_t i = first; i < last; ++i) {
                    double &s = particles[i].S_lost; // NaN stays NaN
                    if (!particles[i].is_valid())
                        s = IntoElement ? s - S + Z / 1000.0 : Offset::loss_along_line(s, S, plane);
                }
            });
        }
        return;
    }
    const Placement<IntoElement> f{offset.rotation, StaticVector<3>(offset.x0, offset.y0, offset.z0)};
    for (Bunch6d &bunch : beam) {
        const double S = bunch.S;
        auto &particles = bunch.get_particles();
        HVX::parallel_for(particles.size(), [&](size_t, size_t first, size_t last) {
            for (size_t i = first; i < last; ++i)
                change_frame(particles[i], f, Z, S);
        });
    }
}

} // namespace

void Offset::compose(const StaticVector<3> &o, const Rotation &Q) {
    const StaticVector<3> d = rotation * o;
    x0 += d[0];
    y0 += d[1];
    z0 += d[2];
    rotation = rotation * Q;
}

void Offset::set_offsets(double length, double x, double y, double z, double roll, double pitch, double yaw,
                         const std::string &reference) {
    double p;
    if (!pivot_position(reference, length, p))
        return;
    x0 = 1000.0 * x;
    y0 = 1000.0 * y;
    z0 = 1000.0 * z;
    rotation = Rotation(roll, yaw, pitch);
    turn_about_pivot(p);
}

void Offset::check_frame(const char *owner, const std::string &prefix, double x, double y, double z, double roll,
                         double pitch, double yaw) {
    const double position[3] = {x, y, z}, angles[3] = {roll, pitch, yaw};
    for (const auto &[domains, values] : {std::pair{position_domain, position}, std::pair{angle_domain, angles}})
        for (size_t k = 0; k < 3; ++k)
            if (!domains[k].admits(values[k])) {
                const HVX::Domain &d = domains[k];
                HVX::refuse_parameter(owner, (prefix + d.parameter).c_str(), values[k], d.unit,
                                      HVX::range_condition(d.range));
            }
    // The placement keeps millimetres: a position beyond them would be infinite there.
    for (size_t k = 0; k < 3; ++k)
        if (!std::isfinite(1000.0 * position[k]))
            HVX::refuse_parameter(owner, (prefix + position_domain[k].parameter).c_str(), position[k], "m",
                                  "finite in mm");
}

void Offset::check_spreads(const char *owner, double sx, double sy, double sz, double sroll, double spitch,
                           double syaw) {
    const double s[6] = {sx, sy, sz, sroll, spitch, syaw};
    for (size_t k = 0; k < 6; ++k)
        spread_domain[k].check(owner, s[k]);
}

void Offset::check_vector(const char *owner, const double v[7], long row) {
    const std::string where = row < 0 ? "" : " of row " + std::to_string(row);
    for (size_t k = 0; k < 3; ++k)
        if (!origin_domain[k].admits(v[k])) {
            const HVX::Domain &d = origin_domain[k];
            HVX::refuse_parameter(owner, (d.parameter + where).c_str(), v[k], d.unit, HVX::range_condition(d.range));
        }
    const double *q = v + 3;
    const bool finite = std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]) && std::isfinite(q[3]);
    if (!finite || (q[0] == 0.0 && q[1] == 0.0 && q[2] == 0.0 && q[3] == 0.0))
        HVX::refuse_argument(owner, "the quaternion", where, " (", q[0], ", ", q[1], ", ", q[2], ", ", q[3],
                             ") must be finite and other than 0");
}

void Offset::scatter(double length, double sx, double sy, double sz, double sroll, double spitch, double syaw,
                     const std::string &reference) {
    const double yaw = gsl_ran_gaussian(HVX::rng, syaw);
    const double pitch = gsl_ran_gaussian(HVX::rng, spitch);
    const double roll = gsl_ran_gaussian(HVX::rng, sroll);
    const double z = gsl_ran_gaussian(HVX::rng, sz);
    const double y = gsl_ran_gaussian(HVX::rng, sy);
    const double x = gsl_ran_gaussian(HVX::rng, sx);
    set_offsets(length, x, y, z, roll, pitch, yaw, reference);
}

void Offset::set_angles(double length, double roll, double pitch, double yaw, const std::string &reference) {
    double p;
    if (!pivot_position(reference, length, p))
        return;
    rotation = Rotation(roll, yaw, pitch);
    turn_about_pivot(p);
}

void Offset::turn_about_pivot(double p) {
    z0 += p;
    compose(StaticVector<3>(0.0, 0.0, -p), Rotation());
}

void Offset::lab_to_element_frame(Beam &beam, double plane) const { change_frame<true>(*this, beam, plane); }

void Offset::element_to_lab_frame(Beam &beam, double plane) const { change_frame<false>(*this, beam, plane); }
