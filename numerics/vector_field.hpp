#ifndef HALVEX_NUMERICS_VECTOR_FIELD_HPP
#define HALVEX_NUMERICS_VECTOR_FIELD_HPP

#include "numerics/mesh_cint.hpp"
#include "numerics/static_vector.hpp"

// Scalar and vector fields given on a regular mesh and evaluated by the cubic
// scheme of TMesh3d_CINT. Node (i, j, k) stands at (x0 + i hx, y0 + j hy,
// k hz): the mesh always begins at z = 0. Lengths share one unit chosen by
// the owner; derivatives are per that unit. Outside the region (that of the
// scalar mesh, or of Vx) every evaluation is zero.

// Node coordinates of a point and the region test shared by every field.
struct FieldPlacement {
    double x0 = 0.0, y0 = 0.0; // first node
    double hx = 1.0, hy = 1.0, hz = 1.0; // node spacings

    bool locate(double x, double y, double z, size_t nx, size_t ny, size_t nz, double &u, double &v,
                double &w) const {
        u = (x - x0) / hx, v = (y - y0) / hy, w = z / hz;
        if (u < 0.0 || v < 0.0 || u > double(nx) - 1.0 || v > double(ny) - 1.0 || w < 0.0 || w > double(nz) - 1.0)
            return false;
        return true;
    }
};

class ScalarField : public FieldPlacement {
protected:
    TMesh3d_CINT<double> mesh;

public:
    ScalarField() = default;
    ScalarField(const TMesh3d<double> &m, double x0, double y0, double hx, double hy, double hz)
        : FieldPlacement{x0, y0, hx, hy, hz}, mesh(m) {}
    virtual ~ScalarField() = default;
    virtual ScalarField *clone() { return new ScalarField(*this); }

    const TMesh3d_CINT<double> &get_mesh() const { return mesh; }

    double operator()(double x, double y, double z) const;
    StaticVector<3> grad(double x, double y, double z) const;
};

class VectorField : public FieldPlacement {
public:
    TMesh3d_CINT<double> Vx, Vy, Vz;

    VectorField() = default;
    VectorField(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz, double x0,
                double y0, double hx, double hy, double hz)
        : FieldPlacement{x0, y0, hx, hy, hz}, Vx(Vx), Vy(Vy), Vz(Vz) {}
    virtual ~VectorField() = default;
    virtual VectorField *clone() { return new VectorField(*this); }

    StaticVector<3> operator()(double x, double y, double z) const;
    StaticVector<3> curl(double x, double y, double z) const;
    StaticMatrix<3, 3> jacobian(double x, double y, double z) const;

    // Potentials by radial line integrals from the first node.
    VectorField anti_curl() const; // A with curl A = V for a divergence-free V
    ScalarField anti_grad() const; // phi with grad phi = V for a curl-free V
};

// -grad of a scalar potential computed from V: curl-free by construction.
class VectorField_curlFree : public ScalarField {
public:
    VectorField_curlFree(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
                         double x0, double y0, double hx, double hy, double hz);
    VectorField_curlFree *clone() override { return new VectorField_curlFree(*this); }

    void set_Vx_Vy_Vz(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz);
    StaticVector<3> operator()(double x, double y, double z) const;
    StaticMatrix<3, 3> jacobian(double x, double y, double z) const;
};

// curl of a vector potential computed from V: divergence-free by construction.
class VectorField_divFree : public FieldPlacement {
public:
    TMesh3d_CINT<double> Ax, Ay, Az;

    VectorField_divFree(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
                        double x0, double y0, double hx, double hy, double hz);
    virtual ~VectorField_divFree() = default;
    virtual VectorField_divFree *clone() { return new VectorField_divFree(*this); }

    void set_Vx_Vy_Vz(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz);
    StaticVector<3> operator()(double x, double y, double z) const;
    StaticMatrix<3, 3> jacobian(double x, double y, double z) const;
};

#endif
