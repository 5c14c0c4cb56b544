// Misalignment of the placements of a lattice: random offsets, perfect
// alignment, and the offsets of all placements as one matrix.
#include "tracking/element_kinds.hpp"
#include "tracking/lattice_lookup.hpp"

namespace {

using Placements = std::vector<Lattice::Element_3d *>;

// sx.. mm and mrad; six deviates per placement in every case, so the
// generator advances alike whatever the deviations are.
size_t scatter(const Placements &list, double sx, double sy, double sz, double sroll, double spitch, double syaw,
               const std::string &reference) {
    // The spreads are checked in the units the caller gave, before the conversion and before any
    // placement is touched.
    Offset::check_spreads("Lattice", sx, sy, sz, sroll, spitch, syaw);
    // Millimetres become metres and milliradians become radians: a spread of 0.1 mm goes on as
    // 0.0001 m.
    sx /= 1000.0, sy /= 1000.0, sz /= 1000.0, sroll /= 1000.0, spitch /= 1000.0, syaw /= 1000.0;
    // The list order decides which deviates a placement gets, so reordering the walk changes the
    // result for the same seed. A nested lattice gets an offset of its own besides those of the
    // placements inside it.
    for (Lattice::Element_3d *p : list)
        p->offset.scatter(p->element->get_length(), sx, sy, sz, sroll, spitch, syaw, reference);
    return list.size();
}

size_t align(const Placements &list) {
    for (Lattice::Element_3d *p : list)
        p->offset.remove_offsets();
    return list.size();
}

// The placements of a keyword, or an error line when there are none.
bool placements_of(Lattice &l, const std::string &type, Placements &out) {
    // The lambda is a template so that the class chosen for the keyword can select the typed walk.
    // If it is not run, out stays as it came in; both callers pass an empty list, so that case
    // ends in the error below.
    element_kinds::with_kind(type, [&]<class T>() {
        out = l.recursive_get_elements_3d<T>();
        return out.size();
    });
    if (out.empty()) {
        HVX::error() << "couldn't find elements of type '" << type << "' in the lattice\n";
        return false;
    }
    return true;
}

} // namespace

void Lattice::scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                               const std::string &reference) {
    // An empty lattice passes quietly here, while the keyword form reports an error when it finds
    // nothing.
    scatter(recursive_get_elements_3d(), sx, sy, sz, sroll, spitch, syaw, reference);
}

void Lattice::scatter_elements(const std::string &type, double sx, double sy, double sz, double sroll,
                               double spitch, double syaw, const std::string &reference) {
    Placements list;
    if (placements_of(*this, type, list))
        scatter(list, sx, sy, sz, sroll, spitch, syaw, reference);
}

// Returns how many placements were scattered, 0 without a message when there are none of class T.
template <class T>
size_t Lattice::scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                                 const std::string &reference) {
    return scatter(recursive_get_elements_3d<T>(), sx, sy, sz, sroll, spitch, syaw, reference);
}

void Lattice::align_elements() { align(recursive_get_elements_3d()); }

void Lattice::align_elements(const std::string &type) {
    Placements list;
    if (placements_of(*this, type, list))
        align(list);
}

template <class T> size_t Lattice::align_elements() { return align(recursive_get_elements_3d<T>()); }

MatrixNd Lattice::get_elements_offsets() const {
    const std::vector<const Element_3d *> list = recursive_get_elements_3d();
    // An empty lattice gives a default matrix, not one of 0 rows and 7 columns.
    if (list.empty())
        return MatrixNd();
    MatrixNd M(list.size(), 7);
    for (size_t i = 0; i < list.size(); ++i) {
        const Offset &o = list[i]->offset;
        // Position first, then the quaternion with w leading; set_elements_offsets reads the
        // columns in this same order.
        const double row[7] = {o.x0, o.y0, o.z0, o.rotation.w, o.rotation.x, o.rotation.y, o.rotation.z};
        for (size_t j = 0; j < 7; ++j)
            M(i, j) = row[j];
    }
    return M;
}

void Lattice::set_elements_offsets(const MatrixNd &M) {
    const Placements list = recursive_get_elements_3d();
    // The count includes nested placements: three at the top, one of them a lattice holding two,
    // need 5 rows. A matrix read earlier fits only while that count is unchanged, and its rows
    // belong to the same placements only while their order is.
    if (list.empty() || M.size1() != list.size() || M.size2() != 7) {
        HVX::error() << "expected a 7-column matrix with as many rows as elements in the lattice.\n";
        return;
    }
    for (size_t i = 0; i < list.size(); ++i) { // every row before any placement changes
        const double v[7] = {M(i, 0), M(i, 1), M(i, 2), M(i, 3), M(i, 4), M(i, 5), M(i, 6)};
        Offset::check_vector("Lattice", v, long(i));
    }
    // A sub-lattice shared by two placements is walked twice, so its inner placements have two
    // rows each and the later row wins.
    for (size_t i = 0; i < list.size(); ++i) {
        Offset &o = list[i]->offset;
        o.x0 = M(i, 0);
        o.y0 = M(i, 1);
        o.z0 = M(i, 2);
        o.rotation = Rotation(M(i, 3), M(i, 4), M(i, 5), M(i, 6));
    }
}

// The template bodies live in this source file, so other sources can link only to the classes
// instantiated here; a further class needs its own line. The keyword forms do not depend on this
// list.
template size_t Lattice::align_elements<Quadrupole>();
template size_t Lattice::scatter_elements<Quadrupole>(double, double, double, double, double, double,
                                                      const std::string &);
template size_t Lattice::scatter_elements<SBend>(double, double, double, double, double, double,
                                                 const std::string &);
template size_t Lattice::scatter_elements<Bpm>(double, double, double, double, double, double, const std::string &);
template size_t Lattice::scatter_elements<Lattice>(double, double, double, double, double, double,
                                                   const std::string &);
template size_t Lattice::scatter_elements<Volume>(double, double, double, double, double, double,
                                                  const std::string &);
