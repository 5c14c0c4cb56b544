#ifndef HALVEX_COLLECTIVE_EFFECTS_PLASMA_CELL_HPP
#define HALVEX_COLLECTIVE_EFFECTS_PLASMA_CELL_HPP

namespace Plasma {

// One node of the plasma mesh: density, then the momentum per particle
// (m beta_i gamma, speeds in units of c). The zero cell is the zero element.
struct Cell {
    double density = 0.0, Px = 0.0, Py = 0.0, Pz = 0.0;

    Cell &operator+=(const Cell &b) {
        density += b.density, Px += b.Px, Py += b.Py, Pz += b.Pz;
        return *this;
    }
    Cell &operator-=(const Cell &b) {
        density -= b.density, Px -= b.Px, Py -= b.Py, Pz -= b.Pz;
        return *this;
    }
    Cell &operator*=(double s) {
        density *= s, Px *= s, Py *= s, Pz *= s;
        return *this;
    }
    Cell &operator/=(double s) {
        density /= s, Px /= s, Py /= s, Pz /= s;
        return *this;
    }
    friend Cell operator+(Cell a, const Cell &b) { return a += b; }
    friend Cell operator-(Cell a, const Cell &b) { return a -= b; }
    friend Cell operator*(Cell a, double s) { return a *= s; }
    friend Cell operator*(double s, Cell a) { return a *= s; }
    friend Cell operator/(Cell a, double s) { return a /= s; }
};

// The state outside the plasma's mesh; all zero at load, writable from Python.
extern Cell null_cell;

} // namespace Plasma

#endif
