/*
 * Turns each operation on a train in space coordinates into a call of a template shared with the
 * time-coordinate train, supplying what differs: the member that holds the spacing (t), the gap
 * domain and the reader or writer of one bunch. Streams and files both go through write_beam and
 * read_beam, so they hold the same record.
 */
#include "beam/beam.hpp"

#include "beam/bunch6d_files.hpp"
#include "beam/bunch_file.hpp"
#include "beam/bunch_common.hpp"

void Beam::append(Bunch6d b, double dt) {
    HVX::append_with_gap(bunches, std::move(b), &Particle::t, dt, gap_domain, "Beam");
}

void Beam::append(size_t n, const Bunch6d &b, double dt) {
    HVX::append_train(bunches, n, b, &Particle::t, dt, gap_domain, "Beam");
}

bool write_beam(OStream &s, const Beam &beam) {
    return bunch_file::write_beam(s, beam.get_bunches(), [](OStream &out, const Bunch6d &b) { return write_bunch(out, b); });
}

bool read_beam(IStream &s, Beam &beam) {
    return bunch_file::read_beam(s, beam.get_bunches(), [](IStream &in, Bunch6d &b) { return read_bunch(in, b); });
}

OStream &operator<<(OStream &s, const Beam &beam) {
    write_beam(s, beam);
    return s;
}

IStream &operator>>(IStream &s, Beam &beam) {
    read_beam(s, beam);
    return s;
}

bool Beam::save(const char *filename) const {
    // The size is worked out from the bunches now held, so it belongs to this one save.
    return bunch_file::save(filename, bunch_file::beam_record_bytes(bunches),
                            [this](OStream &s) { return write_beam(s, *this); });
}

bool Beam::load(const char *filename) {
    return bunch_file::load(filename, [this](IStream &s) { return read_beam(s, *this); });
}
