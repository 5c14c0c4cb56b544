#include "tracking/transport_table.hpp"

void TransportTable::append(const Bunch6d &bunch, const ParticleSelector &selector) {
    if (bunch.get_ngood(selector) != 0)
        rows.push_back({bunch.get_info(selector)});
}

void TransportTable::append(const Bunch6dT &bunch, const ParticleSelector &selector) {
    if (bunch.get_ngood(selector) != 0)
        rowsT.push_back({bunch.get_info(selector)});
}

void TransportTable::append(const Beam &beam, const ParticleSelector &selector) {
    std::vector<Bunch6d_info> row;
    row.reserve(beam.size());
    for (const Bunch6d &b : beam)
        row.push_back(b.get_info(selector));
    rows.push_back(std::move(row));
}

void TransportTable::append(const BeamT &beam, const ParticleSelector &selector) {
    std::vector<Bunch6dT_info> row;
    row.reserve(beam.size());
    for (const Bunch6dT &b : beam)
        row.push_back(b.get_info(selector));
    rowsT.push_back(std::move(row));
}
