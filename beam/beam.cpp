#include "beam/beam.hpp"

#include "beam/bunch6d_files.hpp"
#include "beam/bunch_file.hpp"
#include "beam/bunch_common.hpp"

#include <new>

void Beam::append(Bunch6d b, double dt) {
    if (!bunches.empty()) {
        const ParticleSelector alive;
        const double t_target = dt + bunches.back().get_average_particle(alive).t;
        HVX::shift_alive(b.get_particles(), &Particle::t, t_target - b.get_average_particle(alive).t);
    }
    bunches.push_back(std::move(b));
}

void Beam::append(size_t n, const Bunch6d &b, double dt) {
    const Bunch6d original(b); // b may be one of our own bunches, moved by the first append
    // Room for the whole train at once: a count that memory cannot hold fails
    // here, with the beam unchanged, instead of after filling memory.
    if (n > bunches.max_size() - bunches.size())
        throw std::bad_alloc();
    bunches.reserve(bunches.size() + n);
    for (size_t i = 0; i < n; ++i)
        append(original, dt);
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
    return bunch_file::save(filename, [this](OStream &s) { return write_beam(s, *this); });
}

bool Beam::load(const char *filename) {
    return bunch_file::load(filename, [this](IStream &s) { return read_beam(s, *this); });
}
