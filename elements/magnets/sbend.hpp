#ifndef HALVEX_ELEMENTS_MAGNETS_SBEND_HPP
#define HALVEX_ELEMENTS_MAGNETS_SBEND_HPP

#include <cmath>
#include <memory>

#include "elements/element.hpp"
#include "elements/magnets/magnet_checks.hpp"

// A sector bend, optionally combined-function, moved by the linear map of its
// body in the frame that follows the curved reference orbit (x outward for
// h > 0), with pole-face kicks before the first and after the last step.
// Length 0 is a thin kick.
class SBend : public Element {
public:
    static constexpr const char *class_name = "SBend";
    double length;   // m, arc length of the reference orbit
    double angle;    // rad
    double h;        // 1/m, curvature of the frame
    double K0;       // 1/m, field over the reference rigidity
    double K1 = 0.0; // 1/m^2, > 0 focuses in x
    double E1;       // rad, entrance pole face
    double E2;       // rad, exit pole face
    double P_over_Q; // MeV/c per unit charge, reference rigidity; NaN: taken from the beam
    double K1L = 0.0;  // 1/m
    double hgap = 0.0; // m, half gap
    double fint = 0.0; // fringe-field integral of both faces

    SBend(double L, double angle, double P_over_Q, double E1 = 0.0, double E2 = 0.0)
        : length(L), angle(angle), h(L == 0.0 ? 0.0 : angle / L), K0(h), E1(E1), E2(E2), P_over_Q(P_over_Q) {
        check_construction(class_name, L, angle, P_over_Q, E1, E2);
    }
    explicit SBend(double L = 0.0) : SBend(L, 0.0, 0.0) {}
    // Refuses (std::invalid_argument) what the constructor cannot build a
    // bend of, in the name of `owner`, the function the user called.
    static void check_construction(const char *owner, double L, double angle, double P_over_Q, double E1,
                                   double E2);

    // Each setter refuses a value that can only give NaN, before it changes anything.
    void set_length(double L) { // m
        require(L, "length", "m");
        length = L;
    }
    void set_angle(double a) { // rad
        require(a, "angle", "rad");
        angle = a, h = K0 = length == 0.0 ? 0.0 : a / length; // thin: the kick of its angle, as constructed
    }
    void set_angled(double a) { // deg
        require(a, "angle", "deg");
        set_angle(HVX::degrees_to_rad(a));
    }
    double get_angle() const { return angle; }
    double get_angled() const { return 180.0 * angle / M_PI; }
    void set_h(double v) { // 1/m
        require(v, "h", "1/m");
        h = v;
    }
    double get_h() const { return h; }
    void set_K0(double k) { // 1/m; h stays
        require(k, "K0", "1/m");
        K0 = k, angle = k * length;
    }
    double get_K0() const { return K0; }
    void set_K1(double k) { // 1/m^2
        require(k, "K1", "1/m^2");
        K1 = k, K1L = k * length;
    }
    void set_K1L(double k) { // 1/m
        require(k, "K1L", "1/m");
        K1L = k, K1 = length == 0.0 ? 0.0 : k / length; // thin: the kick of its K1L
    }
    double get_K1() const { return K1; }
    double get_K1L() const { return K1L; }
    void set_gradient(double G) { // T/m
        require(G, "gradient", "T/m");
        require_field_rigidity();
        K1 = 299792458.0 * G / (1000000.0 * P_over_Q);
        K1L = K1 * length;
    }
    double get_gradient() const { return P_over_Q * K1 / 299792458.0 * 1000000.0; }
    void set_Bfield(double B) { // T
        require(B, "B field", "T");
        require_field_rigidity();
        K0 = h = B / P_over_Q * 299.792458;
        angle = K0 * length;
    }
    double get_Bfield() const { return P_over_Q * K0 / 299.792458; }
    void set_Brho(double b) { // T m
        if (std::isinf(b))
            HVX::refuse_parameter(class_name, "Brho", b, "T m", HVX::rigidity_condition);
        P_over_Q = 299.792458 * b;
    }
    double get_Brho() const { return P_over_Q / 299.792458; }
    void set_P_over_Q(double v) { // MeV/c
        HVX::require_rigidity(v, class_name);
        P_over_Q = v;
    }
    double get_P_over_Q() const { return P_over_Q; }
    void set_E1(double e) { // rad
        require(e, "E1", "rad");
        E1 = e;
    }
    void set_E2(double e) { // rad
        require(e, "E2", "rad");
        E2 = e;
    }
    void set_E1d(double e) { // deg
        require(e, "E1", "deg");
        E1 = HVX::degrees_to_rad(e);
    }
    void set_E2d(double e) { // deg
        require(e, "E2", "deg");
        E2 = HVX::degrees_to_rad(e);
    }
    double get_E1() const { return E1; }
    double get_E2() const { return E2; }
    double get_E1d() const { return 180.0 * E1 / M_PI; }
    double get_E2d() const { return 180.0 * E2 / M_PI; }
    void set_hgap(double g) { // m
        require(g, "hgap", "m");
        hgap = g;
    }
    void set_fint(double f) {
        require(f, "fint", "");
        fint = f;
    }

    double get_length() const override { return length; }
    bool needs_autophase() const override { return std::isnan(P_over_Q); }
    std::shared_ptr<Element> clone() const override { return std::make_shared<SBend>(*this); }

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override;
    FieldScales field_scales() const override { // NaN while P/Q waits for a beam: its edges only
        FieldScales s;
        s.B = std::fabs(get_Bfield()), s.G = std::fabs(get_gradient()) / 1000.0;
        return s;
    }
    using Element::track0_initialize;
    using Element::track0_finalize;
    void track0_initialize(Bunch6d &bunch, bool backward) override;
    void track0_finalize(Bunch6d &bunch, bool backward) override;
    void track0(Particle &p, int step_from, int step_to, int nsteps_total, size_t thread) const override;
    void track0_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                      size_t thread) const override;
    // In a lattice's run: the bends of a ring share each particle's pass.
    void track0_steady_chunk(Particle *first, Particle *last, int step_from, int step_to, int nsteps_total,
                             size_t thread, const SteadyKinematics &steady) const override;
    // The pole faces kick each particle by itself: at the tiles' passes.
    bool moves_by_tiles() const override { return true; }
    bool moves_columns() const override { return true; }
    bool track_columns(const TileColumns &c, size_t first, size_t last, bool backward, size_t thread,
                       const SteadyKinematics &steady, uint64_t k0, uint64_t k1, bool exit) const override;
    void tiles_begin(Beam &, bool) override {}
    void tiles_end(Beam &, bool) override {}

protected:
    void tile_entrance(Particle *first, Particle *last, bool backward) const override;
    void tile_exit(Particle *first, Particle *last, bool backward) const override;
    void columns_entrance(const TileColumns &c, size_t first, size_t last, bool backward) const override;
    void columns_exit(const TileColumns &c, size_t first, size_t last, bool backward) const override;

private:
    static void require(double v, const char *parameter, const char *unit) {
        HVX::require_finite(v, class_name, parameter, unit);
    }
    // A field or gradient is normalised by the reference rigidity, which
    // must then be known.
    void require_field_rigidity() const {
        if (!(std::isfinite(P_over_Q) && P_over_Q != 0.0))
            HVX::refuse_parameter(class_name, "P/Q", P_over_Q, "MeV/c",
                                  "finite and other than 0 when a field or a gradient is set");
    }
    void track_body(Particle *first, Particle *last, int from, int to, int N, bool shared) const;
    // xp += k0 tan(E) x, yp -= k0 tan(E - psi) y on the alive particles; sign
    // -1 gives the inverse kick of a backward pass.
    void pole_face_kick(Particle *first, Particle *last, double E, double sign) const;
    // The same of entries first .. last - 1 of a tile's columns.
    void pole_face_kick(const TileColumns &c, size_t first, size_t last, double E, double sign) const;
};

// The sector bend equivalent to a rectangular bend of chord L (m), angle
// (rad) and pole faces E1, E2 (rad) measured from the rectangle; its length
// is the arc.
SBend RBend(double L, double angle, double P_over_Q, double E1 = 0.0, double E2 = 0.0);

#endif
