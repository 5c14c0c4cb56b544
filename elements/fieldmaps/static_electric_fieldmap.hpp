#ifndef HALVEX_ELEMENTS_FIELDMAPS_STATIC_ELECTRIC_FIELDMAP_HPP
#define HALVEX_ELEMENTS_FIELDMAPS_STATIC_ELECTRIC_FIELDMAP_HPP

#include "elements/fieldmaps/map_window.hpp"
#include "elements/integrators/generic_field.hpp"
#include "numerics/mesh_cint.hpp"

// A static electric field on a regular grid: E = static_Efield - grad Phi,
// B = 0. The potential lives in FFT-aligned storage so that the solve from
// field components transforms it in place.
class Static_Electric_FieldMap : public GenericField, public fieldmap::GridWindow<Static_Electric_FieldMap> {
public:
    static constexpr const char *class_name = "Static_Electric_FieldMap";
    TMesh3d_CINT<double, fftwAllocator<double>> Phi; // V
    StaticVector<3> static_Efield;                   // V/m
    // Share of the wavenumbers up to pi / h kept by the solve from samples.
    static constexpr HVX::Domain cutoff_domain{"cutoff", "", HVX::Range::finite};

    // Lengths in m.
    explicit Static_Electric_FieldMap(const Mesh3d &Phi = DefaultMesh3d, double x0 = 0.0, double y0 = 0.0,
                                      double hx = 1.0, double hy = 1.0, double hz = 1.0, double length = -1.0);
    // Field samples in V/m; modes with |k| <= cutoff pi / h per axis are kept.
    Static_Electric_FieldMap(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double x0, double y0, double hx,
                             double hy, double hz, double length = -1.0, double cutoff = 1.0);

    std::shared_ptr<Element> clone() const override { return std::make_shared<Static_Electric_FieldMap>(*this); }
    double get_length() const override { return (z1 - z0) / 1000.0; } // m
    void set_length(double L) override;                               // m, < 0: to the last node plane

    using Element::get_field;
    FieldPair get_field(double x, double y, double z, double t) const override; // mm
    // A node spacing a step.
    FieldScales field_scales() const override {
        FieldScales s;
        s.length = std::min({hx, hy, hz});
        s.nodes = hz, s.node0 = -z0, s.node_count = nz();
        take_sides(s, nx(), ny());
        return s;
    }

    Mesh3d get_Phi() const; // V
    void set_Ex_Ey_Ez(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff = 1.0); // V/m

    size_t nx() const { return Phi.size1(); }
    size_t ny() const { return Phi.size2(); }
    size_t nz() const { return Phi.size3(); }
};

#endif
