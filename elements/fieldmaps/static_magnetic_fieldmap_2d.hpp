/*
 * Gives the integrators the field of an axially symmetric magnet by interpolating (Bz, Br) pairs
 * and splitting Br into its x and y parts. The constructor checks both meshes, merges them into
 * one and then sets the window z0 to z1, whose width is the element's length. get_field answers
 * inside that window, and field_scales tells GenericField where the node planes lie, so that steps
 * can end on them. The spacings and the window are held in mm, while the constructor, set_hr and
 * get_length speak metres.
 */
#ifndef HALVEX_ELEMENTS_FIELDMAPS_STATIC_MAGNETIC_FIELDMAP_2D_HPP
#define HALVEX_ELEMENTS_FIELDMAPS_STATIC_MAGNETIC_FIELDMAP_2D_HPP

#include <cmath>
#include <type_traits>

#include "elements/fieldmaps/map_window.hpp"
#include "elements/integrators/generic_field.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/mesh_lint.hpp"

// An axially symmetric static magnetic field given as (Bz, Br) on a (z, r)
// grid of one half-plane, used off the axis as given (no expansion).
// M is TMesh2d_LINT or TMesh2d_CINT of StaticVector<2>.
template <class M>
class Static_Magnetic_FieldMap_2d : public GenericField,
                                    public fieldmap::AxialWindow<Static_Magnetic_FieldMap_2d<M>> {
    using Window = fieldmap::AxialWindow<Static_Magnetic_FieldMap_2d<M>>;

public:
    static constexpr const char *class_name =
        std::is_same_v<M, TMesh2d_CINT<StaticVector<2>>> ? "Static_Magnetic_FieldMap_2d_CINT"
                                                          : "Static_Magnetic_FieldMap_2d";
    using Window::hz, Window::z0, Window::z1, Window::static_Bfield;

    M Bz_Br;                       // T, node (i, j) at z = i hz, r = j hr; none infinite
    double hr = 0.0;               // mm: fieldmap::hr_domain

    Static_Magnetic_FieldMap_2d() = default;
    Static_Magnetic_FieldMap_2d(const Mesh2d &Br, const Mesh2d &Bz, double hr_, double hz_, double length = -1.0)
        : hr(1000.0 * hr_) { // m
        // Comes first because the loop below reads Bz with the sizes of Br.
        fieldmap::require_same_shape(Br, Bz, "Bz");
        fieldmap::require_nodes(Br.size1() * Br.size2(), class_name, "Br");
        fieldmap::require_no_infinite_node(Br.data(), Br.size1() * Br.size2(), class_name, "Br", "T");
        fieldmap::require_no_infinite_node(Bz.data(), Bz.size1() * Bz.size2(), class_name, "Bz", "T");
        fieldmap::check_mm(fieldmap::hr_domain, class_name, hr_);
        fieldmap::check_mm(fieldmap::hz_domain, class_name, hz_);
        fieldmap::check_length(class_name, length);
        Bz_Br = M(Br.size1(), Br.size2());
        hz = 1000.0 * hz_;
        for (size_t i = 0; i < Br.size1(); i++)
            for (size_t j = 0; j < Br.size2(); j++)
                Bz_Br.elem(i, j) = StaticVector<2>(Bz.elem(i, j), Br.elem(i, j));
        // One step per cell: 201 node planes make 200 steps, and an empty mesh makes 0.
        nsteps = Br.size1() > 0 ? Br.size1() - 1 : 0;
        // Needs hz and the node count in place, since a length below 0 means up to the last node
        // plane.
        set_length(length);
    }

    std::shared_ptr<Element> clone() const override { return std::make_shared<Static_Magnetic_FieldMap_2d>(*this); }
    double get_length() const override { return (z1 - z0) / 1000.0; } // m
    // A node spacing a step.
    FieldScales field_scales() const override {
        FieldScales s;
        s.length = hz;
        // Plane i lies at i hz - z0 in the element's own z: with z0 = 30 and hz = 10 the planes
        // start at -30, and plane 3 is the entrance.
        s.nodes = hz, s.node0 = -z0, s.node_count = Bz_Br.size1();
        s.radius = (double(Bz_Br.size2()) - 1.0) * hr; // beyond the last column, no field
        // Only the added uniform field is declared here; for the map's own strength
        // GenericField::track0_initialize samples the axis when a GSL scheme runs.
        s.B = norm(static_Bfield);
        return s;
    }
    void set_length(double L) override { this->set_window(L, Bz_Br.size1()); }

    double get_hr() const { return hr / 1000.0; } // m
    double get_nz() const { return double(Bz_Br.size1()); }
    double get_nr() const { return double(Bz_Br.size2()); }
    // The check stands before the comma, so a value it throws on leaves hr as it was.
    void set_hr(double v) { fieldmap::check_mm(fieldmap::hr_domain, class_name, v), hr = 1000.0 * v; } // m

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double) const override { // mm
        double zm;
        if (!fieldmap::map_z(z, z0, z1, zm))
            return {StaticVector<3>(), StaticVector<3>()};
        const double gz = zm / hz;
        const StaticVector<3> &B0 = static_Bfield;
        // On the axis the radial part has no direction, and x * (f[1] / r) would be 0 times a
        // division by 0, which is NaN.
        if (x == 0.0 && y == 0.0) {
            const StaticVector<2> f = Bz_Br(gz, 0.0);
            return {StaticVector<3>(), StaticVector<3>(B0[0], B0[1], f[0] + B0[2])};
        }
        const double r = std::hypot(x, y);
        const StaticVector<2> f = Bz_Br(gz, r / hr);
        // With x = 3, y = 4 and Br = 0.5, r is 5 and the radial part gives 0.3 along x and 0.4
        // along y.
        const StaticVector<3> B(x * (f[1] / r) + B0[0], y * (f[1] / r) + B0[1], f[0] + B0[2]);
        // GenericField::field_of looks for NaN in the first component of E alone, so an unknown Bz
        // has to be passed on there for the step to be refused.
        if (std::isnan(f[0]))
            return {StaticVector<3>(NAN, NAN, NAN), B};
        return {StaticVector<3>(), B};
    }
};

#endif
