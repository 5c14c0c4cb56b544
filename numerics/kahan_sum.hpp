#ifndef HALVEX_NUMERICS_KAHAN_SUM_HPP
#define HALVEX_NUMERICS_KAHAN_SUM_HPP

#include <cmath>
#include <type_traits>

// Compensated running sum for doubles and for vector types with + and -.
// The steps must stay in this order: (t - sum) - y is the lost low part, which
// algebra (and -ffast-math) would fold to zero.
template <class T> class CumulativeKahanSum {
    T sum_{}, compensation_{};

public:
    constexpr CumulativeKahanSum() = default;
    constexpr explicit CumulativeKahanSum(const T &start) : sum_(start), compensation_{} {}

    CumulativeKahanSum &operator+=(const T &x) {
        const T y = x - compensation_;
        const T t = sum_ + y;
        compensation_ = (t - sum_) - y;
        // An infinite sum has no low part; inf - inf would make every later sum NaN.
        if constexpr (std::is_floating_point_v<T>)
            if (std::isinf(t))
                compensation_ = T{};
        sum_ = t;
        return *this;
    }
    // Merging adds the other's sum as one value; its compensation is dropped.
    CumulativeKahanSum &operator+=(const CumulativeKahanSum &other) { return *this += other.sum_; }

    const T &sum() const { return sum_; }
    const T &compensation() const { return compensation_; }
    operator const T &() const { return sum_; }
};

#endif
