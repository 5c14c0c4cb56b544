#ifndef HALVEX_BEAM_BUNCH6DT_FILES_HPP
#define HALVEX_BEAM_BUNCH6DT_FILES_HPP

#include "beam/bunch6dT.hpp"
#include "beam/stream.hpp"

// The bunch record of the own binary file, t in place of S. write_bunch
// reports whether every byte was accepted; read_bunch changes the bunch only
// when the whole record arrived, and its particles then start from
// ParticleT() defaults.
bool write_bunch(OStream &s, const Bunch6dT &b);
bool read_bunch(IStream &s, Bunch6dT &b);
OStream &operator<<(OStream &s, const Bunch6dT &b);
IStream &operator>>(IStream &s, Bunch6dT &b);

#endif
