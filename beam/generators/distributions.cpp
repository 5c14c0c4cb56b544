#include "beam/generators/distributions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <random>

#include <gsl/gsl_qrng.h>
#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_spline.h>

#include "core/hvx.hpp"
#include "core/parallel.hpp"

namespace {

// Tabulates density(x) on n equally spaced points over [a, b] and scales the
// values so that their Simpson sum, in units of the step, is 1.
template <class Density>
MatrixNd make_table(double a, double b, size_t n, Density density) {
    if (n == 0)
        return MatrixNd();
    MatrixNd table(n, 2);
    if (n == 1) {
        // One point carries all the probability; put it in the middle.
        table(0, 0) = 0.5 * (a + b);
        table(0, 1) = density(table(0, 0));
    } else {
        const double last = double(n - 1);
        for (size_t i = 0; i < n; ++i) {
            const double x = (a * double(n - 1 - i) + b * double(i)) / last;
            table(i, 0) = x;
            table(i, 1) = density(x);
        }
    }
    auto y = [&](size_t i) { return table(i, 1); };
    double sum;
    if (n == 1) {
        sum = y(0);
    } else if (n == 2) {
        sum = 0.5 * (y(0) + y(1));
    } else {
        sum = 0.0;
        for (size_t k = 2; k < n; k += 2)
            sum += (y(k - 2) + 4.0 * y(k - 1) + y(k)) / 3.0;
        if (n % 2 == 0) // odd number of intervals: close with the end formula
            sum += (5.0 * y(n - 1) + 8.0 * y(n - 2) - y(n - 3)) / 12.0;
    }
    for (size_t i = 0; i < n; ++i)
        table(i, 1) /= sum;
    return table;
}

double gaussian_density(double x, double sigma) {
    return std::exp(-x * x / (2.0 * sigma * sigma)) / (std::sqrt(2.0 * M_PI) * sigma);
}

double generalized_gaussian_density(double x, double sigma, double shape) {
    const double w = M_SQRT2 * sigma;
    return shape / (2.0 * w * gsl_sf_gamma(1.0 / shape)) * std::exp(-std::pow(std::fabs(x) / w, shape));
}

double plateau_density(double x, double length, double rise) {
    const double edge = 2.0 * std::fabs(x) - length;
    if (rise == 0.0) // the sharp-edged limit; 0/0 at the edge would poison the table
        return edge < 0.0 ? 1.0 : (edge == 0.0 ? 0.5 : 0.0);
    return 1.0 / (1.0 + std::exp(2.0 * edge / rise));
}

double parabola_density(double x, double c) {
    return std::max(0.0, 0.75 / c * (1.0 - x * x / (c * c)));
}

struct SplineDeleter {
    void operator()(gsl_spline *s) const { gsl_spline_free(s); }
};
struct AccelDeleter {
    void operator()(gsl_interp_accel *a) const { gsl_interp_accel_free(a); }
};

const gsl_qrng_type *sequence_type(const std::string &name) {
    if (name == "halton")
        return gsl_qrng_halton;
    if (name == "reversehalton")
        return gsl_qrng_reversehalton;
    if (name == "niederreiter")
        return gsl_qrng_niederreiter_2;
    if (name == "sobol")
        return gsl_qrng_sobol;
    return nullptr;
}

// std::mt19937 in 32-bit words: the same outputs, but the standard one's
// 64-bit state and out-of-line calls cost a quarter more per draw.
using Twister = std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908b0dfU, 11, 0xffffffffU, 7,
                                             0x9d2c5680U, 15, 0xefc60000U, 18, 1812433253U>;

// u = (a + b 2^32) 2^-64 from pairs of twister outputs, kept below 1.
void fill_uniform(std::uint32_t seed, double *out, size_t count) {
    Twister twister(seed);
    constexpr double below_one = 0x1.fffffffffffffp-1;
    for (size_t k = 0; k < count; ++k) {
        const std::uint64_t a = twister();
        const std::uint64_t b = twister();
        const double v = double(a | (b << 32)) * 0x1p-64;
        out[k] = v < 1.0 ? v : below_one;
    }
}

} // namespace

MatrixNd gauss(double sigma, double cut, size_t n) {
    return make_table(-cut * sigma, cut * sigma, n, [sigma](double x) { return gaussian_density(x, sigma); });
}

MatrixNd hgauss(double sigma, double cut, size_t n) {
    return make_table(0.0, cut * sigma, n, [sigma](double x) { return gaussian_density(x, sigma); });
}

MatrixNd generalized_gauss(double sigma, double cut, double shape, size_t n) {
    return make_table(-cut * sigma, cut * sigma, n,
                      [=](double x) { return generalized_gaussian_density(x, sigma, shape); });
}

MatrixNd generalized_hgauss(double sigma, double cut, double shape, size_t n) {
    return make_table(0.0, cut * sigma, n,
                      [=](double x) { return generalized_gaussian_density(x, sigma, shape); });
}

MatrixNd uniform(double half_width, size_t n) {
    return make_table(-half_width, half_width, n, [](double) { return 1.0; });
}

MatrixNd huniform(double half_width, size_t n) {
    return make_table(0.0, half_width, n, [](double) { return 1.0; });
}

MatrixNd plateau(double length, double rise, size_t n) {
    return make_table(-2.0 * length, 2.0 * length, n,
                      [=](double x) { return plateau_density(x, length, rise); });
}

MatrixNd hplateau(double length, double rise, size_t n) {
    return make_table(0.0, 2.0 * length, n, [=](double x) { return plateau_density(x, length, rise); });
}

MatrixNd parabola(double sigma, size_t n) {
    const double c = std::sqrt(5.0) * sigma;
    return make_table(-c, c, n, [c](double x) { return parabola_density(x, c); });
}

MatrixNd hparabola(double sigma, size_t n) {
    const double c = std::sqrt(5.0) * sigma;
    return make_table(0.0, c, n, [c](double x) { return parabola_density(x, c); });
}

bool randPDF_into(const MatrixNd &table, const MatrixNd &uniforms, size_t column, double *out, size_t stride,
                  double scale) {
    const size_t m = uniforms.size1();
    if (m == 0)
        return true;
    if (column >= uniforms.size2()) {
        HVX::error() << "randPDF() cannot read column " << column << " of a matrix with "
                     << uniforms.size2() << " columns\n";
        return false;
    }
    const size_t n = table.size2() >= 2 ? table.size1() : 0;

    // Running integral in units of the grid step: Simpson panels, the odd
    // points taking the first half of their panel.
    std::vector<double> cumulative(n, 0.0);
    auto y = [&](size_t i) { return table(i, 1); };
    if (n == 2)
        cumulative[1] = 0.5 * (y(0) + y(1));
    for (size_t i = 1; n > 2 && i < n; ++i) {
        if (i % 2 == 0)
            cumulative[i] = cumulative[i - 2] + (y(i - 2) + 4.0 * y(i - 1) + y(i)) / 3.0;
        else if (i < n - 1)
            cumulative[i] = cumulative[i - 1] + (5.0 * y(i - 1) + 8.0 * y(i) - y(i + 1)) / 12.0;
        else
            cumulative[i] = cumulative[i - 1] + (5.0 * y(i) + 8.0 * y(i - 1) - y(i - 2)) / 12.0;
    }

    // The inverse needs a strictly increasing integral: keep the first point of
    // every flat run, and drop points where rounding or NaN breaks monotonicity.
    // A table that starts with zero density starts at the end of that stretch,
    // so that small uniform numbers do not land in it.
    std::vector<double> kept_c, kept_x;
    kept_c.reserve(n);
    kept_x.reserve(n);
    size_t start = 0;
    while (start + 1 < n && cumulative[start + 1] <= cumulative[0])
        ++start;
    if (n > 0) {
        kept_c.push_back(cumulative[0]);
        kept_x.push_back(table(start, 0));
    }
    for (size_t i = start + 1; i < n; ++i) {
        if (cumulative[i] > kept_c.back()) {
            kept_c.push_back(cumulative[i]);
            kept_x.push_back(table(i, 0));
        }
    }
    if (kept_c.size() < 3 || !std::isfinite(kept_c.front()) || !std::isfinite(kept_c.back())) {
        HVX::error() << "randPDF() needs a density table whose running integral grows over at least 3 points\n";
        return false;
    }

    std::unique_ptr<gsl_spline, SplineDeleter> spline(gsl_spline_alloc(gsl_interp_cspline, kept_c.size()));
    if (!spline)
        throw std::bad_alloc();
    if (gsl_spline_init(spline.get(), kept_c.data(), kept_x.data(), kept_c.size()) != 0) {
        HVX::error() << "randPDF() cannot fit a spline to the density table\n";
        return false;
    }

    const double lowest = kept_c.front(), highest = kept_c.back();
    const gsl_spline *s = spline.get();
    const double *knots_c = kept_c.data(), *knots_x = kept_x.data();
    const size_t knots = kept_c.size();
    // A guide over equal steps of u: the last knot at or below each step's
    // start. Given to the accelerator as its cached interval, it spares GSL a
    // binary search per value; GSL checks the interval itself and searches
    // when it is not the one, so the guide changes no value, only the time.
    const size_t steps = 4 * knots;
    const double per_step = double(steps) / (highest - lowest);
    std::vector<size_t> guide(steps);
    for (size_t j = 0, k = 0; j < steps; ++j) {
        const double start = lowest + double(j) / per_step;
        while (k + 2 < knots && knots_c[k + 1] <= start)
            ++k;
        guide[j] = k;
    }
    HVX::parallel_for(m, [&](size_t, size_t first, size_t last) {
        std::unique_ptr<gsl_interp_accel, AccelDeleter> accel(gsl_interp_accel_alloc());
        if (!accel)
            throw std::bad_alloc();
        for (size_t r = first; r < last; ++r) {
            // u close to 1 may lie past the table's rounded total probability
            const double u = std::clamp(uniforms(r, column), lowest, highest);
            const double at = (u - lowest) * per_step; // NaN: the last step, and GSL's search
            size_t hint = guide[at < double(steps) ? size_t(at) : steps - 1];
            while (hint + 2 < knots && knots_c[hint + 1] <= u)
                ++hint;
            accel->cache = hint;
            // Knots only 1e-300 apart, where a density rises steeply out of an
            // underflowed tail, make the spline overshoot wildly: keep each
            // value within the bracket of its knots.
            const double x = gsl_spline_eval(s, u, accel.get());
            const size_t k = gsl_interp_accel_find(accel.get(), knots_c, knots, u);
            const size_t k1 = std::min(k + 1, knots - 1);
            const double a = knots_x[k], b = knots_x[k1];
            out[r * stride] = scale * std::clamp(x, std::min(a, b), std::max(a, b));
        }
    });
    return true;
}

std::vector<double> randPDF(const MatrixNd &table, const MatrixNd &uniforms, size_t column) {
    std::vector<double> sample(uniforms.size1());
    if (!randPDF_into(table, uniforms, column, sample.data(), 1, 1.0))
        return {};
    return sample;
}

MatrixNd qrand(size_t rows, size_t cols, const std::string &name) {
    const gsl_qrng_type *type = sequence_type(name);
    if (!type) {
        HVX::error() << "'" << name
                     << "' distribution is unknown, using 'halton' instead. Alternative options are "
                        "'reversehalton', 'niederreiter', and 'sobol'.\n";
        type = gsl_qrng_halton;
    }
    if (rows == 0 || cols == 0)
        return MatrixNd();
    if (cols > type->max_dimension) {
        HVX::error() << "the quasi-random sequence '" << type->name << "' has at most " << type->max_dimension
                     << " dimensions, " << cols << " requested\n";
        return MatrixNd();
    }
    MatrixNd result(rows, cols);
    gsl_qrng *sequence = gsl_qrng_alloc(type, unsigned(cols));
    if (!sequence) {
        HVX::error() << "cannot allocate the quasi-random sequence '" << type->name << "'\n";
        return MatrixNd();
    }
    for (size_t r = 0; r < rows; ++r)
        gsl_qrng_get(sequence, result.row(r));
    gsl_qrng_free(sequence);
    return result;
}

MatrixNd qrandn(size_t rows, size_t cols, const std::string &name) {
    const MatrixNd table = gauss(1.0, 5.0, 1001);
    MatrixNd q = qrand(rows, cols, name);
    for (size_t c = 0; c < q.size2(); ++c) {
        const std::vector<double> v = randPDF(table, q, c);
        for (size_t r = 0; r < v.size(); ++r)
            q(r, c) = v[r];
    }
    return q;
}

MatrixNd randu(size_t rows, size_t cols) {
    if (!HVX::rng) {
        HVX::error() << "randu() needs the global random generator, which is not set up\n";
        return MatrixNd();
    }
    const auto seed = static_cast<std::uint32_t>(gsl_rng_get(HVX::rng));
    if (rows == 0 || cols == 0)
        return MatrixNd();
    MatrixNd result(rows, cols);
    // The twister fills column after column; draw each column contiguously,
    // then spread the columns into the rows in parallel.
    const size_t count = rows * cols;
    const auto columns = std::make_unique_for_overwrite<double[]>(count);
    HVX::touch_pages(columns.get(), count * sizeof(double)); // the twister's thread is the only one busy
    fill_uniform(seed, columns.get(), count);
    HVX::parallel_for(rows, [&](size_t, size_t first, size_t last) {
        for (size_t r = first; r < last; ++r) {
            double *row = result.row(r);
            for (size_t c = 0; c < cols; ++c)
                row[c] = columns[c * rows + r];
        }
    });
    return result;
}
