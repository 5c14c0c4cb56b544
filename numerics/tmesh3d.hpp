#ifndef HALVEX_NUMERICS_TMESH3D_HPP
#define HALVEX_NUMERICS_TMESH3D_HPP

#include <cstddef>
#include <memory>
#include <vector>

template <class T, class Alloc = std::allocator<T>> class TMesh3d {
protected:
    size_t n1 = 4, n2 = 4, n3 = 4;
    std::vector<T, Alloc> nodes;
    T spare{};

public:
    TMesh3d() : nodes(64) {}
    TMesh3d(size_t a, size_t b, size_t c) : n1(a), n2(b), n3(c), nodes(a * b * c) {}
    void resize(size_t a, size_t b, size_t c) {
        n1 = a, n2 = b, n3 = c;
        nodes.resize(a * b * c);
    }
    size_t size1() const { return n1; }
    size_t size2() const { return n2; }
    size_t size3() const { return n3; }
    T &elem(size_t i, size_t j, size_t k) {
        return (i < n1 && j < n2 && k < n3) ? nodes[(i * n2 + j) * n3 + k] : spare;
    }
    const T &elem(size_t i, size_t j, size_t k) const {
        return (i < n1 && j < n2 && k < n3) ? nodes[(i * n2 + j) * n3 + k] : spare;
    }
    T *data() { return nodes.data(); }
    const T *data() const { return nodes.data(); }
};

#endif
