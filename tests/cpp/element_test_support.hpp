#ifndef HALVEX_TESTS_ELEMENT_TEST_SUPPORT_HPP
#define HALVEX_TESTS_ELEMENT_TEST_SUPPORT_HPP

#include <mutex>
#include <tuple>
#include <vector>

#include "elements/element.hpp"

// An element that moves particles along a straight line and records every
// span the driver asks for.
class RecordingElement : public Element {
public:
    double length = 1.0; // m
    mutable std::mutex lock;
    mutable std::vector<std::tuple<int, int, int>> spans; // (from, to, N), unique
    mutable int calls = 0;
    bool fail = false; // throw from track0

    explicit RecordingElement(double L = 1.0) : length(L) {}
    RecordingElement(const RecordingElement &o) : Element(o), length(o.length), fail(o.fail) {}
    std::shared_ptr<Element> clone() const override { return std::make_shared<RecordingElement>(*this); }
    double get_length() const override { return length; }
    void track0(Particle &p, int from, int to, int N, size_t) const override {
        if (fail)
            throw 42;
        const double ds = 1000.0 * length * (to - from) / N; // mm, signed
        p.x += p.xp * ds / 1000.0;
        p.y += p.yp * ds / 1000.0;
        std::lock_guard<std::mutex> g(lock);
        ++calls;
        const auto span = std::make_tuple(from, to, N);
        if (spans.empty() || spans.back() != span)
            spans.push_back(span);
    }
};

// Row 0 of a matrix (offsets, planes) for comparison with a list.
inline std::vector<double> row(const MatrixNd &M) {
    std::vector<double> v;
    for (size_t j = 0; j < M.size2(); ++j)
        v.push_back(M(0, j));
    return v;
}

#endif
