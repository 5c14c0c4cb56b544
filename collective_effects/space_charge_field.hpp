#ifndef HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_FIELD_HPP
#define HALVEX_COLLECTIVE_EFFECTS_SPACE_CHARGE_FIELD_HPP

#include <memory>
#include <valarray>
#include <vector>

#include "beam/bunch6dT.hpp"
#include "elements/element.hpp"
#include "elements/integrators/generic_field.hpp"
#include "numerics/matrixnd.hpp"
#include "numerics/mesh_cint.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/vectornd.hpp"

// The field of a bunch frozen at construction: solved once on a mesh around
// the bunch (one solve per velocity slice, in the slice's rest frame), and
// answered at any time. Outside the mesh box the field comes from multipole
// moments of the slices, so the element needs no bounds of its own.
// Potentials are in e/mm with the kernel's 1/(4 pi) and without 1/eps0.
class SpaceCharge_Field : public GenericField, public Boundless {
public:
    // One velocity slice, solved in the frame moving with its mean velocity.
    struct V_SLICE {
        bool empty = false;                      // no selected particle with N != 0
        StaticVector<3> V;                       // units of c: (0, 0, mean vz)
        double gamma = 0.0;                      // Lorentz factor of V
        TMesh3d_CINT<StaticVector<4>> mesh;      // rest frame (phi, c Ax, c Ay, c Az), e/mm
        StaticVector<3> centroid;                // mm, lab frame, charge-weighted
        std::valarray<StaticVector<4>> moments;  // 56: charge and current moments, e mm^n (3-D)
        std::vector<StaticVector<2>> slab_centroids;   // mm, one per slab
        std::vector<std::valarray<double>> slab_moments; // per slab, 21 charge moments, e mm^n (2-D)
    };

    size_t Nx = 0, Ny = 0, Nz = 0;    // nodes per axis; Nz is also the number of slabs
    double x0 = 0.0, y0 = 0.0, z0 = 0.0; // mm, node (0, 0, 0)
    double hx = 0.0, hy = 0.0, hz = 0.0; // mm, lab-frame node steps
    double Lx = 0.0, Ly = 0.0, Lz = 0.0; // mm, box extents
    size_t velocity_slices = 0;
    std::vector<V_SLICE> slices;
    TMesh3d_CINT<double> mesh_Q;          // e per node, lab frame
    TMesh3d_CINT<StaticVector<3>> mesh_V; // charge-weighted mean velocity per node, units of c
    bool empty = true;                    // no bunch: no field
    double gamma_threshold = 10000.0;     // slices at least this fast keep 2-D slab moments

    SpaceCharge_Field() = default;
    // Node counts of 0 mean 16; fewer than 4 nodes on an axis are refused
    // (std::invalid_argument), since the cubic mesh needs four.
    SpaceCharge_Field(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices = 1);

    std::shared_ptr<Element> clone() const override { return std::make_shared<SpaceCharge_Field>(*this); }
    double get_length() const override { return 0.0; }
    using Element::get_field;
    // (x, y, z) mm in the element's frame; t is ignored. E in V/m, B in T.
    FieldPair get_field(double x, double y, double z, double t) const override;

    double get_Q(double x, double y, double z) const;          // e/mm^3
    StaticVector<3> get_V(double x, double y, double z) const; // units of c
    MatrixNd get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const; // n x 1
    MatrixNd get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const; // n x 3

    void init_field_from_bunch(const Bunch6dT &bunch);

    // Node count after replacing 0 by the default.
    static size_t node_count(size_t n) { return n == 0 ? 16 : n; }

private:
    bool inside_box(double x, double y, double z, double &u, double &v, double &w) const;
    template <class Query> MatrixNd query_points(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                 size_t columns, Query &&query) const;
};

#endif
