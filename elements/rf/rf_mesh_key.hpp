#ifndef HALVEX_ELEMENTS_RF_RF_MESH_KEY_HPP
#define HALVEX_ELEMENTS_RF_RF_MESH_KEY_HPP

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/parallel.hpp"

// The order of the numbers in mesh keys: NaN equals NaN and sorts after
// every number. With < alone a key holding a NaN would be equivalent to any
// other, and so share its mesh.
inline bool mesh_key_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
inline bool mesh_key_before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// The construction parameters that decide a sampled RF field: the amplitudes
// (row by row) and the class's scalars in their order of comparison. Equal
// keys share one mesh.
struct RF_MeshKey {
    std::vector<double> values; // V/m
    std::vector<double> params; // class-defined, compared in order

    // A field linear in the amplitudes needs one mesh per shape of them: the
    // amplitudes become their ratios to the one of largest magnitude (its
    // sign included), which is returned to scale what the mesh gives back.
    // Without a finite non-zero amplitude they stay as they are (scale 1).
    double normalize() {
        double scale = 0.0;
        for (double a : values)
            if (std::fabs(a) > std::fabs(scale))
                scale = a;
        if (scale == 0.0 || !std::isfinite(scale))
            return 1.0;
        for (double &a : values)
            a /= scale;
        return scale;
    }

    bool operator<(const RF_MeshKey &o) const {
        if (!same(values, o.values))
            return std::lexicographical_compare(values.begin(), values.end(), o.values.begin(), o.values.end(),
                                                mesh_key_before);
        return std::lexicographical_compare(params.begin(), params.end(), o.params.begin(), o.params.end(),
                                            mesh_key_before);
    }

private:
    static bool same(const std::vector<double> &a, const std::vector<double> &b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), mesh_key_equal);
    }
};

// The mesh of `key` in a class-wide table, sampled by fill(mesh) on the
// caller's thread when the table lacks it. A sampling that ends in an
// exception (no memory, a request to stop) takes its entry with it, so no
// later holder meets a half-filled mesh; its memory goes back aside.
template <class Table, class Fill>
const typename Table::mapped_type &shared_mesh(Table &table, typename Table::key_type key, Fill &&fill) {
    auto [it, fresh] = table.try_emplace(std::move(key));
    if (fresh) {
        try {
            fill(it->second);
        } catch (...) {
            HVX::release_aside(std::move(it->second));
            table.erase(it);
            throw;
        }
    }
    return it->second;
}

#endif
