#ifndef HALVEX_BEAM_GENERATORS_DISTRIBUTIONS_HPP
#define HALVEX_BEAM_GENERATORS_DISTRIBUTIONS_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "numerics/matrixnd.hpp"

// Density tables: n x 2 matrices of (x, density) on an equally spaced grid,
// the density scaled so that its Simpson sum in units of the grid step is 1.
// The "h" variants cover only the non-negative half of the domain.
MatrixNd gauss(double sigma, double cut, size_t n);
MatrixNd hgauss(double sigma, double cut, size_t n);
MatrixNd generalized_gauss(double sigma, double cut, double shape, size_t n);
MatrixNd generalized_hgauss(double sigma, double cut, double shape, size_t n);
MatrixNd uniform(double half_width, size_t n);
MatrixNd huniform(double half_width, size_t n);
MatrixNd plateau(double length, double rise, size_t n);
MatrixNd hplateau(double length, double rise, size_t n);
MatrixNd parabola(double sigma, size_t n);
MatrixNd hparabola(double sigma, size_t n);

// Inverse-transform sampling: maps column `column` of `uniforms` through the
// inverse of the table's running integral. An unusable table (fewer than three
// distinct points of the running integral) gives an empty sample and a message.
std::vector<double> randPDF(const MatrixNd &table, const MatrixNd &uniforms, size_t column);
// The same sample, scaled and written to out[r * stride] (a matrix column);
// false, with the message, for an unusable table.
bool randPDF_into(const MatrixNd &table, const MatrixNd &uniforms, size_t column, double *out, size_t stride,
                  double scale = 1.0);

// Row r holds point r of the cols-dimensional quasi-random sequence `name`
// ("halton", "reversehalton", "niederreiter", "sobol"), restarted at every call.
MatrixNd qrand(size_t rows = 1, size_t cols = 1, const std::string &name = "halton");
// qrand mapped column by column to unit normal deviates cut at +-5.
MatrixNd qrandn(size_t rows = 1, size_t cols = 1, const std::string &name = "halton");
// Pseudo-random numbers in [0, 1) from a Mersenne twister seeded by one draw of HVX::rng.
MatrixNd randu(size_t rows = 1, size_t cols = 1);

#endif
