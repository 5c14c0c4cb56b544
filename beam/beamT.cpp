/*
 * Builds trains in time coordinates, either from bunches or by converting a whole space-coordinate
 * train, and writes and reads them. Spacing acts on Z here, through the same templates that space
 * the other kind of train in t.
 */
#include "beam/beamT.hpp"

#include "beam/beam.hpp"
#include "beam/bunch6dT_files.hpp"
#include "beam/bunch_file.hpp"
#include "beam/bunch_common.hpp"

#include "numerics/rotation.hpp"

BeamT::BeamT(const Beam &beam) {
    bunches.reserve(beam.size());
    // No gap is applied, so distances along the axis survive: bunches at S = 1 m and 2 m end up
    // 1000 mm apart in Z.
    for (const Bunch6d &b : beam)
        bunches.emplace_back(b);
}

BeamT::BeamT(const Beam &beam, const Frame &F, bool t_from_latest) {
    bunches.reserve(beam.size());
    // Each bunch is aligned to the one just placed, so centroids at Z = 5, 7 and 9 mm all end at
    // 5.
    for (const Bunch6d &b : beam)
        append(Bunch6dT(b, F, t_from_latest), 0.0);
}

void BeamT::append(Bunch6dT b, double dZ) {
    HVX::append_with_gap(bunches, std::move(b), &ParticleT::Z, dZ, gap_domain, "BeamT");
}

void BeamT::append(size_t n, const Bunch6dT &b, double dZ) {
    HVX::append_train(bunches, n, b, &ParticleT::Z, dZ, gap_domain, "BeamT");
}

bool write_beam(OStream &s, const BeamT &beam) {
    return bunch_file::write_beam(s, beam.get_bunches(),
                                  [](OStream &out, const Bunch6dT &b) { return write_bunch(out, b); });
}

bool read_beam(IStream &s, BeamT &beam) {
    return bunch_file::read_beam(s, beam.get_bunches(), [](IStream &in, Bunch6dT &b) { return read_bunch(in, b); });
}

OStream &operator<<(OStream &s, const BeamT &beam) {
    write_beam(s, beam);
    return s;
}

IStream &operator>>(IStream &s, BeamT &beam) {
    read_beam(s, beam);
    return s;
}

bool BeamT::save(const char *filename) const {
    return bunch_file::save(filename, bunch_file::beam_record_bytes(bunches),
                            [this](OStream &s) { return write_beam(s, *this); });
}

bool BeamT::load(const char *filename) {
    return bunch_file::load(filename, [this](IStream &s) { return read_beam(s, *this); });
}
