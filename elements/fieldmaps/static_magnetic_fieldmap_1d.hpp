#ifndef HALVEX_ELEMENTS_FIELDMAPS_STATIC_MAGNETIC_FIELDMAP_1D_HPP
#define HALVEX_ELEMENTS_FIELDMAPS_STATIC_MAGNETIC_FIELDMAP_1D_HPP

#include <cmath>
#include <type_traits>

#include "elements/fieldmaps/map_window.hpp"
#include "elements/integrators/generic_field.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

// Gaussian smoothing of a profile with zero padding beyond both ends:
// out[i] = sum_j in[j] G(|i - j|) / S, G(m) = exp(-(m/w)^2), w in node steps.
// false when FFTW cannot plan (out untouched).
bool smooth_profile(const Mesh1d &in, double w, Mesh1d &out);

// An axially symmetric static magnetic field known by Bz on the axis; off the
// axis the paraxial expansion to third order in r:
//   Bz(r) = b - r^2/4 b'',  Br = -r/2 b' + r^3/16 b'''.
// M is Mesh1d_LINT (b'' = b''' = 0) or Mesh1d_CINT.
template <class M>
class Static_Magnetic_FieldMap_1d : public GenericField,
                                    public fieldmap::AxialWindow<Static_Magnetic_FieldMap_1d<M>> {
    using Window = fieldmap::AxialWindow<Static_Magnetic_FieldMap_1d<M>>;

public:
    static constexpr const char *class_name = std::is_same_v<M, Mesh1d_CINT> ? "Static_Magnetic_FieldMap_1d_CINT"
                                                                              : "Static_Magnetic_FieldMap_1d";
    using Window::hz, Window::z0, Window::z1, Window::static_Bfield;

    Mesh1d Bz_input;               // T, as given: the source of every smoothing; no node infinite
    M Bz;                          // T, the profile evaluated
    double smooth = 0.0;           // Gaussian width, node steps: fieldmap::smooth_domain

    Static_Magnetic_FieldMap_1d() = default;
    Static_Magnetic_FieldMap_1d(const Mesh1d &Bz_, double hz_, double length = -1.0) { // m
        fieldmap::require_nodes(Bz_.size(), class_name, "Bz");
        fieldmap::require_no_infinite_node(Bz_.data(), Bz_.size(), class_name, "Bz", "T");
        fieldmap::check_mm(fieldmap::hz_domain, class_name, hz_);
        fieldmap::check_length(class_name, length);
        Bz_input = Bz_;
        hz = 1000.0 * hz_;
        set_smooth(0.0);
        nsteps = Bz.size() > 0 ? Bz.size() - 1 : 0;
        set_length(length);
    }

    std::shared_ptr<Element> clone() const override { return std::make_shared<Static_Magnetic_FieldMap_1d>(*this); }
    double get_length() const override { return (z1 - z0) / 1000.0; } // m
    // A node spacing a step.
    FieldScales field_scales() const override {
        FieldScales s;
        s.length = hz;
        s.nodes = hz, s.node0 = -z0, s.node_count = Bz.size(), s.jumps = true; // off the axis, from the profile's slope
        s.B = norm(static_Bfield);
        return s;
    }
    void set_length(double L) override { this->set_window(L, Bz.size()); }

    void set_smooth(double w) {
        fieldmap::smooth_domain.check(class_name, w);
        smooth = w;
        if (w == 0.0 || Bz_input.size() == 0) {
            Bz = M(Bz_input);
            return;
        }
        Mesh1d out;
        if (smooth_profile(Bz_input, w, out))
            Bz = M(out);
    }

    double get_nz() const { return double(Bz.size()); }

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double) const override { // mm
        double zm;
        if (!fieldmap::map_z(z, z0, z1, zm))
            return {StaticVector<3>(), StaticVector<3>()};
        const double g = zm / hz;
        const StaticVector<3> &B0 = static_Bfield;
        const double b = Bz(g);
        if (x == 0.0 && y == 0.0)
            return {StaticVector<3>(), StaticVector<3>(B0[0], B0[1], b + B0[2])};
        // b' and b''' jump at the nodes (the linear slope, the cubic's third
        // derivative), where the default steps end.
        const size_t n = Bz.size();
        const double b1 = mean_at_nodes(g, n, [&](double v) { return Bz.deriv(v); }), b2 = Bz.deriv2(g),
                     b3 = mean_at_nodes(g, n, [&](double v) { return Bz.deriv3(v); });
        const double r2 = x * x + y * y;
        const double Bzr = b - (r2 * 0.25) * b2 / (hz * hz);
        const double T = (r2 * 0.0625) * b3 / (hz * hz * hz) - 0.5 * b1 / hz;
        const StaticVector<3> B(x * T + B0[0], y * T + B0[1], Bzr + B0[2]);
        if (std::isnan(Bzr))
            return {StaticVector<3>(NAN, NAN, NAN), B};
        return {StaticVector<3>(), B};
    }
};

#endif
