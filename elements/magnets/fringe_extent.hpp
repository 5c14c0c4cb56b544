#ifndef HALVEX_ELEMENTS_MAGNETS_FRINGE_EXTENT_HPP
#define HALVEX_ELEMENTS_MAGNETS_FRINGE_EXTENT_HPP

#include <functional>

// The distance (mm, >= 0) upstream of x = 0 where f, positive at 0, falls to
// zero: bracketed in steps of `step` mm, then refined by Brent's method to a
// relative 1e-6. NaN when the bracket or the solver fails.
double fringe_extent(const std::function<double(double)> &f, double step);

#endif
