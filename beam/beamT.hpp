#ifndef HALVEX_BEAM_BEAMT_HPP
#define HALVEX_BEAM_BEAMT_HPP

#include <cstddef>
#include <vector>

#include "beam/bunch6dT.hpp"
#include "beam/stream.hpp"

class Beam;
struct Frame;

// A train of bunches in time coordinates, held by value in train order: the
// unit that a volume tracks and that is saved as one file.
class BeamT {
    std::vector<Bunch6dT> bunches;

public:
    BeamT() = default;
    // One copy of b: a braced list would copy it twice.
    explicit BeamT(const Bunch6dT &b) { bunches.push_back(b); }
    static constexpr HVX::Domain gap_domain{"dZ", "mm", HVX::Range::finite};
    // A train of n copies of b, each centroid dZ [mm] after the one before it.
    BeamT(size_t n, const Bunch6dT &b, double dZ) { append(n, b, dZ); }
    // Every bunch converted at its own S, without alignment.
    explicit BeamT(const Beam &beam);
    // Every bunch converted on the frame's plane z = 0, each centroid moved onto
    // the centroid Z of the bunch before it; the flag picks each bunch's time:
    // the earliest arrival (false) or the latest (true).
    BeamT(const Beam &beam, const Frame &F, bool t_from_latest = false);

    void append(const Bunch6dT &b) { bunches.push_back(b); }
    // Appends b shifted in Z so that the centroid of its alive particles lies dZ
    // [mm] after that of the last bunch.
    void append(Bunch6dT b, double dZ);
    void append(size_t n, const Bunch6dT &b, double dZ);

    size_t size() const { return bunches.size(); }
    Bunch6dT &operator[](size_t i) { return bunches[i]; }
    const Bunch6dT &operator[](size_t i) const { return bunches[i]; }
    std::vector<Bunch6dT> &get_bunches() { return bunches; }
    const std::vector<Bunch6dT> &get_bunches() const { return bunches; }
    auto begin() { return bunches.begin(); }
    auto end() { return bunches.end(); }
    auto begin() const { return bunches.begin(); }
    auto end() const { return bunches.end(); }

    // Own binary beam file. save replaces the file only once it is whole and
    // reports any failed write; load leaves the beam unchanged unless the whole
    // file was read.
    bool save(const char *filename) const;
    bool load(const char *filename);
};

// The beam record; a failed read leaves the beam unchanged (check with read_beam).
OStream &operator<<(OStream &s, const BeamT &beam);
IStream &operator>>(IStream &s, BeamT &beam);
bool write_beam(OStream &s, const BeamT &beam);
bool read_beam(IStream &s, BeamT &beam);

#endif
