/*
 * Stores a Bunch6d in the program's own binary record and exports it in two formats for other
 * codes. The stream operators, save and load all go through write_bunch and read_bunch, so the one
 * list record_values fixes the order of the stored values in both directions; after a reordering,
 * files written earlier would read back with values in the wrong members. The exports are one-way:
 * nothing here reads them back.
 */
#include "beam/bunch6d_files.hpp"

#include <cmath>

#include "beam/bunch_export.hpp"
#include "beam/bunch_file.hpp"
#include "beam/bunch_common.hpp"
#include "core/hvx.hpp"

namespace {
// The ten stored values of a particle record, in record order.
constexpr double Particle::*record_values[10] = {
    &Particle::mass, &Particle::Q, &Particle::N, &Particle::x, &Particle::xp,
    &Particle::y, &Particle::yp, &Particle::t, &Particle::Pc, &Particle::S_lost};
} // namespace

bool write_bunch(OStream &s, const Bunch6d &b) { return bunch_file::write_bunch(s, b, &Bunch6d::S, record_values); }

bool read_bunch(IStream &s, Bunch6d &b) { return bunch_file::read_bunch<record_values>(s, b, &Bunch6d::S); }

OStream &operator<<(OStream &s, const Bunch6d &b) {
    write_bunch(s, b);
    return s;
}

IStream &operator>>(IStream &s, Bunch6d &b) {
    read_bunch(s, b);
    return s;
}

Bunch6d::Bunch6d(const std::string &path) : Bunch6d() { load(path.c_str()); }

bool Bunch6d::save(const char *filename) const {
    return bunch_file::save(filename, bunch_file::bunch_record_bytes(particles.size()),
                            [this](OStream &s) { return write_bunch(s, *this); });
}

bool Bunch6d::load(const char *filename) {
    return bunch_file::load(filename, [this](IStream &s) { return read_bunch(s, *this); });
}

bool Bunch6d::save_as_sdds_file(const char *filename, const char *description) const {
    bunch_export::SddsWriter w;
    if (!w.open(filename))
        return false;
    w.header(description);
    const double charge = get_total_charge();
    Particle reference;
    // When get_reference_particle reports failure, a warning is given and the export still goes
    // on.
    if (!get_reference_particle(reference))
        HVX::warn_centroid_reference("Bunch6d::save_as_sdds_file");
    // Maps table rows to particle indices: with particle 1 of 0, 1, 2 lost, row 1 reads particle
    // 2.
    const std::vector<size_t> rows = HVX::alive_indices(particles);
    w.parameters(reference.t / HVX::ns, S, reference.Pc, charge / HVX::nC, long(rows.size()));
    const double z = 1000.0 * S;
    w.rows(rows.size(), [&](size_t k, double *v) {
        const Particle &p = particles[rows[k]];
        // Turns slopes in mrad into momenta, so that px / pz is xp / 1000: xp = 2 at pz = 500
        // MeV/c gives px = 1 MeV/c.
        const double momentum_per_slope = p.Pc / p.get_direction_norm();
        v[0] = p.x;
        v[1] = p.xp;
        v[2] = p.y;
        v[3] = p.yp;
        v[4] = z;
        v[5] = std::hypot(p.mass, p.Pc);
        v[6] = p.t / HVX::s;
        v[7] = p.xp * momentum_per_slope;
        v[8] = p.yp * momentum_per_slope;
        v[9] = 1000.0 * momentum_per_slope;
        v[10] = p.Pc;
    });
    return w.finish();
}

bool Bunch6d::save_as_dst_file(const char *filename, double f) const {
    return bunch_export::write_dst("Bunch6d", filename, f, *this, "%x %xp %y %yp");
}
