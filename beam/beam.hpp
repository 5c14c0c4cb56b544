#ifndef HALVEX_BEAM_BEAM_HPP
#define HALVEX_BEAM_BEAM_HPP

#include <cstddef>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/stream.hpp"

// A train of bunches in space coordinates, held by value in train order: the
// unit that elements track along S and that is saved as one file.
class Beam {
    std::vector<Bunch6d> bunches;

public:
    Beam() = default;
    explicit Beam(const Bunch6d &b) { bunches.push_back(b); } // a list would copy it twice
    // The gap between the centroids of two bunches of a train; 0 or below
    // puts a bunch on or before the one before it.
    static constexpr HVX::Domain gap_domain{"dt", "mm/c", HVX::Range::finite};
    // A train of n copies of b, each dt [mm/c] after the one before it.
    Beam(size_t n, const Bunch6d &b, double dt) { append(n, b, dt); }

    void append(const Bunch6d &b) { bunches.push_back(b); }
    // Appends b shifted in time so that its centroid arrives dt [mm/c] after
    // the centroid of the last bunch (both over their alive particles).
    void append(Bunch6d b, double dt);
    void append(size_t n, const Bunch6d &b, double dt);

    size_t size() const { return bunches.size(); }
    Bunch6d &operator[](size_t i) { return bunches[i]; }
    const Bunch6d &operator[](size_t i) const { return bunches[i]; }
    std::vector<Bunch6d> &get_bunches() { return bunches; }
    const std::vector<Bunch6d> &get_bunches() const { return bunches; }
    auto begin() { return bunches.begin(); }
    auto end() { return bunches.end(); }
    auto begin() const { return bunches.begin(); }
    auto end() const { return bunches.end(); }

    Beam &operator=(const Bunch6d &b) {
        bunches.assign(1, b);
        return *this;
    }

    // Own binary beam file. save replaces the file only once it is whole and
    // reports any failed write; load leaves the beam unchanged unless the whole
    // file was read.
    bool save(const char *filename) const;
    bool load(const char *filename);
};

// The beam record; a failed read leaves the beam unchanged (check with read_beam).
OStream &operator<<(OStream &s, const Beam &beam);
IStream &operator>>(IStream &s, Beam &beam);
bool write_beam(OStream &s, const Beam &beam);
bool read_beam(IStream &s, Beam &beam);

#endif
