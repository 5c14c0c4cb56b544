/*
 * Stores bunches in the program's own binary file, reads them back, and exports them in the SDDS1
 * and DST formats. Saving goes from Bunch6dT::save through write_bunch into the shared bunch_file
 * code, and loading comes back through read_bunch, so both directions rely on record_values as the
 * one list of stored fields. The stream operators use the same pair, but return the stream instead
 * of the success flag.
 */
#include "beam/bunch6dT_files.hpp"

#include <cmath>
#include <string>

#include "beam/bunch_export.hpp"
#include "beam/bunch_common.hpp"
#include "beam/bunch_file.hpp"
#include "core/hvx.hpp"

namespace {
// The ten stored values of a particle record, in record order.
constexpr double ParticleT::*record_values[10] = {
    &ParticleT::mass, &ParticleT::Q, &ParticleT::N, &ParticleT::X, &ParticleT::Px,
    &ParticleT::Y, &ParticleT::Py, &ParticleT::Z, &ParticleT::Pz, &ParticleT::t_lost};
} // namespace

bool write_bunch(OStream &s, const Bunch6dT &b) { return bunch_file::write_bunch(s, b, &Bunch6dT::t, record_values); }

// The order of record_values is the layout of the file, so moving an entry would make existing
// files load into the wrong fields.
bool read_bunch(IStream &s, Bunch6dT &b) { return bunch_file::read_bunch<record_values>(s, b, &Bunch6dT::t); }

OStream &operator<<(OStream &s, const Bunch6dT &b) {
    write_bunch(s, b);
    return s;
}

IStream &operator>>(IStream &s, Bunch6dT &b) {
    read_bunch(s, b);
    return s;
}

Bunch6dT::Bunch6dT(const std::string &path) : Bunch6dT() { load(path.c_str()); }

bool Bunch6dT::save(const char *filename) const {
    return bunch_file::save(filename, bunch_file::bunch_record_bytes(particles.size()),
                            [this](OStream &s) { return write_bunch(s, *this); });
}

bool Bunch6dT::load(const char *filename) {
    return bunch_file::load(filename, [this](IStream &s) { return read_bunch(s, *this); });
}

bool Bunch6dT::save_as_sdds_file(const char *filename, const char *description) const {
    bunch_export::SddsWriter w;
    if (!w.open(filename))
        return false;
    w.header(description);
    const ParticleSelector alive;
    const double charge = get_total_charge(alive);
    ParticleT reference;
    // Without a reference particle the header describes the centroid, after a warning, and the
    // export goes on.
    if (!get_reference_particle(reference, alive))
        HVX::warn_centroid_reference("Bunch6dT::save_as_sdds_file");
    // Lost particles get no row: k counts table rows, while rows[k] is the index in the bunch.
    const std::vector<size_t> rows = HVX::alive_indices(particles);
    w.parameters(t / HVX::ns, reference.Z / 1000.0, reference.get_Pc(), charge / HVX::nC, long(rows.size()));
    const double time = t / HVX::s;
    w.rows(rows.size(), [&](size_t k, double *v) {
        const ParticleT &p = particles[rows[k]];
        v[0] = p.X;
        // Slope in mrad: Px = 2 and Pz = 1000 MeV/c give 2.
        v[1] = 1000.0 * p.Px / p.Pz;
        v[2] = p.Y;
        v[3] = 1000.0 * p.Py / p.Pz;
        v[4] = p.Z;
        v[5] = p.get_total_energy();
        v[6] = time;
        v[7] = p.Px;
        v[8] = p.Py;
        v[9] = p.Pz;
        v[10] = p.get_Pc();
    });
    return w.finish();
}

bool Bunch6dT::save_as_dst_file(const char *filename, double f) const {
    return bunch_export::write_dst("Bunch6dT", filename, f, *this, "%X %xp %Y %yp");
}
