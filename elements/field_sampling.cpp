// The field of an element at a set of points, through its one-point get_field.
#include "elements/field_sampling.hpp"

std::pair<MatrixNd, MatrixNd> Element::get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                 const VectorNd &t) const {
    return field_sampling::sample(x, y, z, t, may_call_python() ? 1 : HVX::number_of_threads,
                                  [this](double px, double py, double pz, double pt) {
                                      return get_field(px, py, pz, pt);
                                  });
}
