#ifndef HALVEX_ELEMENTS_FIELDMAPS_STATIC_MAGNETIC_FIELDMAP_HPP
#define HALVEX_ELEMENTS_FIELDMAPS_STATIC_MAGNETIC_FIELDMAP_HPP

#include "elements/fieldmaps/map_window.hpp"
#include "elements/integrators/generic_field.hpp"
#include "numerics/mesh_cint.hpp"

// A static magnetic field on a regular grid, held as potentials:
// B = static_Bfield + curl A - grad PhiM, from the tricubic derivatives of
// the nodes. PhiM and A share one node so that one stencil pass gives all
// four. Built from the potentials or solved from sampled Bx, By, Bz.
class Static_Magnetic_FieldMap : public GenericField, public fieldmap::GridWindow<Static_Magnetic_FieldMap> {
public:
    static constexpr const char *class_name = "Static_Magnetic_FieldMap";
    enum { PHIM = 0, AX = 1, AY = 2, AZ = 3 };
    TMesh3d_CINT<StaticVector<4>> potentials; // (PhiM, Ax, Ay, Az) per node, T mm
    StaticVector<3> static_Bfield;            // T
    // Share of the wavenumbers kept by the solve from samples; 0 or below: boundary sums.
    static constexpr HVX::Domain cutoff_domain{"cutoff", "", HVX::Range::finite};

    // Potentials in mT mm (1000 times the stored T mm); lengths in m.
    Static_Magnetic_FieldMap(const Mesh3d &Ax = DefaultMesh3d, const Mesh3d &Ay = DefaultMesh3d,
                             const Mesh3d &Az = DefaultMesh3d, const Mesh3d &PhiM = DefaultMesh3d, double x0 = 0.0,
                             double y0 = 0.0, double hx = 1.0, double hy = 1.0, double hz = 1.0, double length = -1.0);
    // Field samples in T; cutoff > 0 spectral solve, otherwise boundary sums.
    Static_Magnetic_FieldMap(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double x0, double y0, double hx,
                             double hy, double hz, double length = -1.0, double cutoff = 1.0);

    std::shared_ptr<Element> clone() const override { return std::make_shared<Static_Magnetic_FieldMap>(*this); }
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
    double get_divB(double x, double y, double z) const;                        // mm -> T/mm

    Mesh3d get_PhiM() const { return component(PHIM); } // mT mm
    Mesh3d get_Ax() const { return component(AX); }
    Mesh3d get_Ay() const { return component(AY); }
    Mesh3d get_Az() const { return component(AZ); }

    void set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff = 1.0); // T

    size_t nx() const { return potentials.size1(); }
    size_t ny() const { return potentials.size2(); }
    size_t nz() const { return potentials.size3(); }

private:
    Mesh3d component(int c) const;
    void solve_spectral(Mesh3d &Bx, Mesh3d &By, Mesh3d &Bz, double cutoff);
    void solve_boundary_sums(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz);
};

#endif
