#ifndef HALVEX_ELEMENTS_RF_RF_MESH_KEY_HPP
#define HALVEX_ELEMENTS_RF_RF_MESH_KEY_HPP

#include <algorithm>
#include <vector>

// The construction parameters that decide a sampled RF field: the amplitudes
// (row by row) and the class's scalars in their order of comparison. Equal
// keys share one mesh.
struct RF_MeshKey {
    std::vector<double> values; // V/m
    std::vector<double> params; // class-defined, compared in order

    bool operator<(const RF_MeshKey &o) const {
        if (!same(values, o.values))
            return std::lexicographical_compare(values.begin(), values.end(), o.values.begin(), o.values.end());
        for (size_t i = 0; i < params.size() && i < o.params.size(); i++)
            if (params[i] != o.params[i])
                return params[i] < o.params[i];
        return params.size() < o.params.size();
    }

private:
    // A NaN never matches, so it takes the lexicographic path.
    static bool same(const std::vector<double> &a, const std::vector<double> &b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++)
            if (!(a[i] == b[i]))
                return false;
        return true;
    }
};

#endif
