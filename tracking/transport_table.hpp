#ifndef HALVEX_TRACKING_TRANSPORT_TABLE_HPP
#define HALVEX_TRACKING_TRANSPORT_TABLE_HPP

#include <list>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beamT.hpp"
#include "beam/bunch6dT_info.hpp"
#include "beam/bunch6d_info.hpp"
#include "beam/particle_selector.hpp"
#include "numerics/matrixnd.hpp"

// Bunch statistics along a tracking run: rows in space coordinates (one entry
// per bunch of the tracked beam) and, apart, rows in time coordinates. Lists,
// so that a whole table moves to the end of another without copying rows.
class TransportTable {
public:
    std::list<std::vector<Bunch6d_info>> rows;
    std::list<std::vector<Bunch6dT_info>> rowsT;

    TransportTable() = default;
    explicit TransportTable(const Beam &beam) { append(beam); }
    explicit TransportTable(const BeamT &beam) { append(beam); }

    // A bunch appends a row only when it has selected particles; a beam
    // always appends one (possibly empty) row.
    void append(const Bunch6d &bunch, const ParticleSelector &selector = ParticleSelector());
    void append(const Bunch6dT &bunch, const ParticleSelector &selector = ParticleSelector());
    void append(const Beam &beam, const ParticleSelector &selector = ParticleSelector());
    void append(const BeamT &beam, const ParticleSelector &selector = ParticleSelector());
    // The row of the beam's alive particles; returns how many particles are
    // not valid (lost or decayed), found by the same read.
    size_t append_counting_lost(const Beam &beam);
    void append(TransportTable other) {
        rows.splice(rows.end(), other.rows);
        rowsT.splice(rowsT.end(), other.rowsT);
    }
    void clear() {
        rows.clear();
        rowsT.clear();
    }
    // One matrix per bunch index, one row per table row, columns as the
    // format's identifiers; read from `rows` whenever it holds a row, else
    // from `rowsT`. Rows where a bunch is absent are NaN.
    std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
};

#endif
