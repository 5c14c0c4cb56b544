/*
 * Frees VectorNd's storage and defines the shared one-element DefaultVectorNd.
 */
#include "numerics/vectornd.hpp"

VectorNd::~VectorNd() {
    if (v)
        gsl_vector_free(v);
}

VectorNd DefaultVectorNd(1);
