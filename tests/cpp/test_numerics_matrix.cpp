/*
 * Checks the storage rules of the GSL-backed matrix and vector classes: when memory is kept,
 * replaced or absent, and how sizes that cannot be met are refused. Storage pointers are compared
 * before and after an operation to tell reuse from reallocation. Empty objects own no GSL storage,
 * so each operation has to cope with a null pointer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <gsl/gsl_errno.h>
#include <limits>

#include "numerics/matrixnd.hpp"
#include "numerics/vectornd.hpp"

namespace {
// Each value encodes its own position, so element (3, 5) holds 35 and a swapped or shifted index
// shows at once.
MatrixNd filled(size_t r, size_t c) {
    MatrixNd m(r, c);
    for (size_t i = 0; i < r; i++)
        for (size_t j = 0; j < c; j++)
            m(i, j) = 10.0 * i + j;
    return m;
}
} // namespace

TEST(MatrixNd, ZeroDimensionGivesTheEmptyMatrix) {
    // One zero dimension collapses both, so a 0 by 7 matrix reports 0 by 0 and not its other
    // count.
    const MatrixNd cases[] = {MatrixNd(), MatrixNd(0, 7), MatrixNd(3, 0), MatrixNd(0, 7, 1.0), MatrixNd(3, 0, 1.0)};
    for (const auto &m : cases) {
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.size1(), 0u);
        EXPECT_EQ(m.size2(), 0u);
        EXPECT_EQ(m.get_gsl_matrix(), nullptr);
    }
    const MatrixNd n(2, 2, NAN);
    // Reading four elements from row 0 of a 2 by 2 matrix relies on the rows being contiguous.
    for (size_t p = 0; p < 4; p++)
        EXPECT_TRUE(std::isnan(n.row(0)[p]));
}

TEST(MatrixNd, CopyAndAssignment) {
    const MatrixNd a = filled(4, 6);
    MatrixNd same(4, 6, 0.0);
    const double *storage = same.row(0);
    same = a;
    EXPECT_EQ(same.row(0), storage); // same shape: storage kept
    EXPECT_EQ(same(3, 5), 35.0);

    MatrixNd other(6, 4, 0.0);
    other = a;
    EXPECT_EQ(other.size1(), 4u);
    EXPECT_EQ(other.size2(), 6u);
    EXPECT_EQ(other(2, 1), 21.0);

    MatrixNd target = filled(3, 3);
    target = MatrixNd();
    EXPECT_TRUE(target.empty());
    EXPECT_TRUE(MatrixNd(MatrixNd()).empty());

    MatrixNd self = filled(2, 3);
    // Assigning through a reference makes source and target the same object, so freeing the
    // storage before copying would lose the data.
    const MatrixNd &alias = self;
    self = alias;
    EXPECT_EQ(self(1, 2), 12.0);

    MatrixNd copy(a);
    copy(0, 0) = -1.0;
    EXPECT_EQ(a(0, 0), 0.0);
}

TEST(MatrixNd, ElementwiseOperationsNeedMatchingShapes) {
    MatrixNd a = filled(2, 3);
    a += filled(2, 3);
    EXPECT_EQ(a(1, 2), 24.0);
    a -= filled(2, 3);
    EXPECT_EQ(a(1, 2), 12.0);
    a *= 0.5;
    EXPECT_EQ(a(1, 2), 6.0);
    // The operands are an empty matrix, one with the same six elements in another shape, and one
    // that differs in width alone. Comparing element counts would not be enough to tell the second
    // apart.
    for (const MatrixNd &b : {MatrixNd(), filled(3, 2), filled(2, 4)}) {
        MatrixNd c = filled(2, 3);
        c += b;
        c -= b;
        for (size_t i = 0; i < 2; i++)
            for (size_t j = 0; j < 3; j++)
                EXPECT_EQ(c(i, j), 10.0 * i + j);
    }
    MatrixNd e;
    // An empty target stays empty: addition does not adopt the shape of its operand.
    e += filled(2, 3);
    e *= 2.0;
    e.set_all(1.0);
    EXPECT_TRUE(e.empty());
}

TEST(MatrixNd, ResizeKeepsSameShapeAndEmptiesOnZero) {
    MatrixNd m = filled(5, 3);
    const double *storage = m.row(0);
    m.resize(5, 3);
    EXPECT_EQ(m.row(0), storage);
    EXPECT_EQ(m(4, 2), 42.0);
    m.resize(2, 7);
    EXPECT_EQ(m.size1(), 2u);
    EXPECT_EQ(m.size2(), 7u);
    // The elements are given values before being read, as nothing here relies on the contents
    // after a change of shape.
    m.set_all(0.0);
    EXPECT_EQ(m(1, 6), 0.0);
    m.resize(0, 3);
    EXPECT_TRUE(m.empty());
    m.resize(3, 2);
    EXPECT_EQ(m.size1(), 3u);
    // Rows are contiguous.
    EXPECT_EQ(&m(1, 0), m.row(0) + 2);
}

TEST(MatrixNd, SizesBeyondMemoryAreRefusedBeforeGsl) {
    // As in the module, GSL reports a failed allocation by a null pointer.
    gsl_error_handler_t *previous = gsl_set_error_handler_off();
    // With a 64-bit size_t this is 2^60 - 1. At 8 bytes per element that is just under 2^63 bytes,
    // which fits the type but not memory.
    const size_t huge = std::numeric_limits<size_t>::max() / 16;
    // The product of the counts wraps around in size_t.
    EXPECT_THROW(MatrixNd(huge, huge), HVX::BeyondMemory);
    EXPECT_THROW(MatrixNd(huge, 1), HVX::BeyondMemory);
    MatrixNd m(2, 2);
    // Here 17 * (2^60 - 1) exceeds 2^64, so the wrapped count would look smaller than the real
    // one.
    EXPECT_THROW(m.resize(huge, 17), HVX::BeyondMemory);
    EXPECT_THROW(VectorNd{huge}, HVX::BeyondMemory);
    gsl_set_error_handler(previous);
}

TEST(VectorNd, EmptyVectorSizesAndAssignment) {
    const VectorNd empty(0);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.data(), nullptr);
    VectorNd copy(empty);
    EXPECT_EQ(copy.size(), 0u);

    VectorNd five(5, 2.0), three(3, 1.0);
    three = five;
    EXPECT_EQ(three.size(), 5u);
    EXPECT_EQ(three[4], 2.0);
    VectorNd same(5, 0.0);
    const double *storage = same.data();
    same = five;
    EXPECT_EQ(same.data(), storage);
    EXPECT_EQ(same[0], 2.0);
    // Assigning an empty vector drops the storage instead of keeping five stale elements.
    same = empty;
    EXPECT_EQ(same.size(), 0u);

    VectorNd r(4, 3.0);
    r.resize(4);
    EXPECT_EQ(r[3], 3.0);
    r.resize(2);
    EXPECT_EQ(r.size(), 2u);

    // Deep copy of a GSL vector of any stride.
    gsl_vector *g = gsl_vector_alloc(6);
    for (size_t i = 0; i < 6; i++)
        gsl_vector_set(g, i, double(i));
    // Offset 1, stride 2 and length 3 select the elements 1, 3 and 5.
    gsl_vector_view every_other = gsl_vector_subvector_with_stride(g, 1, 2, 3);
    const VectorNd v(&every_other.vector);
    // The source is freed before v is read, so the values survive only if the constructor copied
    // them.
    gsl_vector_free(g);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(v[2], 5.0);
    EXPECT_EQ(DefaultVectorNd.size(), 1u);
}
