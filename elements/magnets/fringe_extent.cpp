/*
 * Finds how far upstream of 0 a field profile reaches zero. It walks from 0 towards negative x
 * until the profile is no longer positive, then hands that point and 0 to GSL's Brent solver as a
 * bracket. The root is negative or zero, so its sign is turned to give a distance.
 */
#include "elements/magnets/fringe_extent.hpp"

#include <cmath>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_roots.h>

namespace {
// GSL takes a plain function pointer and a void pointer, so the std::function travels through
// params and is called from here.
double call(double x, void *params) { return (*static_cast<const std::function<double(double)> *>(params))(x); }
} // namespace

double fringe_extent(const std::function<double(double)> &f, double step) {
    double x = 0.0;
    // A NaN value stops the bracket as a non-positive one does.
    for (int n = 0; f(x) > 0.0 && n < 1000000; ++n)
        x -= step;
    // params is not const in GSL; call() restores the const, so f is not modified.
    gsl_function F{call, const_cast<std::function<double(double)> *>(&f)};
    gsl_root_fsolver *s = gsl_root_fsolver_alloc(gsl_root_fsolver_brent);
    if (!s)
        return NAN;
    double root = NAN;
    if (gsl_root_fsolver_set(s, &F, x, 0.0) == GSL_SUCCESS) {
        int status = GSL_CONTINUE;
        for (int iter = 0; status == GSL_CONTINUE && iter < 1000; ++iter) {
            if (gsl_root_fsolver_iterate(s) != GSL_SUCCESS) {
                status = GSL_FAILURE;
                break;
            }
            root = gsl_root_fsolver_root(s);
            // The tolerance is relative to the smaller end of the interval, which is 0 at the
            // start: the test cannot pass until the upper end has moved off 0.
            status = gsl_root_test_interval(gsl_root_fsolver_x_lower(s), gsl_root_fsolver_x_upper(s), 0.0, 1e-6);
        }
        if (status != GSL_SUCCESS && status != GSL_CONTINUE)
            root = NAN;
    }
    gsl_root_fsolver_free(s);
    return -root;
}
