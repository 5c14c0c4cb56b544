#ifndef HALVEX_ELEMENTS_OFFSET_HPP
#define HALVEX_ELEMENTS_OFFSET_HPP

#include <string>

#include "beam/beam.hpp"
#include "core/parameter_checks.hpp"
#include "numerics/rotation.hpp"
#include "numerics/static_vector.hpp"

// How a placed element is displaced and turned from its nominal place: a
// point p of the element lies at R p + (x0, y0, z0) in the nominal frame.
// The lattice moves a beam into the element's frame before the element
// tracks it and back after.
class Offset {
public:
    double x0 = 0.0; // mm
    double y0 = 0.0; // mm
    double z0 = 0.0; // mm
    Rotation rotation; // unit quaternion (w, x, y, z)

    // length m (places the pivot), x y z m, angles rad; reference is
    // "entrance", "center" or "exit": the point of the axis the element turns about.
    void set_offsets(double length, double x, double y, double z, double roll, double pitch, double yaw,
                     const std::string &reference);
    // A random placement: six Gaussian deviates from HVX::rng of standard
    // deviations sx, sy, sz m and sroll, spitch, syaw rad, drawn in the order
    // yaw, pitch, roll, z, y, x (six draws also for zero deviations), then
    // set_offsets with them.
    void scatter(double length, double sx, double sy, double sz, double sroll, double spitch, double syaw,
                 const std::string &reference);
    void set_angles(double length, double roll, double pitch, double yaw, const std::string &reference);
    void remove_offsets() { *this = Offset(); }

    // What a placement takes, each refused in the name of `owner` before
    // anything changes: a displacement or an angle that is not finite puts
    // the element nowhere (the lattice then loses every particle, or a NaN
    // frame skips the element), and so does a NaN spread of a random one.
    static constexpr HVX::Domain position_domain[3] = {
        {"x", "m", HVX::Range::finite}, {"y", "m", HVX::Range::finite}, {"z", "m", HVX::Range::finite}};
    static constexpr HVX::Domain angle_domain[3] = {
        {"roll", "rad", HVX::Range::finite}, {"pitch", "rad", HVX::Range::finite}, {"yaw", "rad", HVX::Range::finite}};
    // Standard deviations: a negative one draws as its magnitude does.
    static constexpr HVX::Domain spread_domain[6] = {
        {"sx", "mm", HVX::Range::finite},      {"sy", "mm", HVX::Range::finite},
        {"sz", "mm", HVX::Range::finite},      {"sroll", "mrad", HVX::Range::finite},
        {"spitch", "mrad", HVX::Range::finite}, {"syaw", "mrad", HVX::Range::finite}};
    // The vector of get_offsets: x0 y0 z0 mm finite, and a quaternion
    // (w x y z) finite and other than 0 (0 turns every point onto the origin).
    static constexpr HVX::Domain origin_domain[3] = {
        {"x0", "mm", HVX::Range::finite}, {"y0", "mm", HVX::Range::finite}, {"z0", "mm", HVX::Range::finite}};
    // x y z m and roll pitch yaw rad, each named after `prefix` ("", "s1 ").
    static void check_frame(const char *owner, const std::string &prefix, double x, double y, double z, double roll,
                            double pitch, double yaw);
    static void check_spreads(const char *owner, double sx, double sy, double sz, double sroll, double spitch,
                              double syaw);
    // v: x0 y0 z0 (mm), w x y z; `row` >= 0 names the row of a matrix of them.
    static void check_vector(const char *owner, const double v[7], long row = -1);

    bool is_identity() const {
        return x0 == 0.0 && y0 == 0.0 && z0 == 0.0 && rotation.w == 1.0 && rotation.x == 0.0 &&
               rotation.y == 0.0 && rotation.z == 0.0;
    }

    // plane: m along the element where the beam enters (leaves). Lost
    // particles keep their loss point; S_lost is in metres from the element's
    // entrance inside, absolute S outside.
    void lab_to_element_frame(Beam &beam, double plane) const;
    void element_to_lab_frame(Beam &beam, double plane) const;
    // Where an element in its nominal place leaves S_lost of a particle lost
    // inside it (s, m from its entrance), the bunch at S (m) on the plane.
    static double loss_along_line(double s, double S, double plane) { return s + S - 1000.0 * plane / 1000.0; }

private:
    // Composes the placement with a frame (origin o mm, rotation Q) given in
    // the element's coordinates.
    void compose(const StaticVector<3> &o, const Rotation &Q);
    // Moves the origin so that the point p mm along the element's axis keeps
    // its nominal place under the current rotation.
    void turn_about_pivot(double p);
};

#endif
