#ifndef HALVEX_BEAM_BUNCH6D_FILES_HPP
#define HALVEX_BEAM_BUNCH6D_FILES_HPP

#include "beam/bunch6d.hpp"
#include "beam/stream.hpp"

// The bunch record of the own binary file. write_bunch reports whether every
// byte was accepted; read_bunch changes the bunch only when the whole record
// arrived, and its particles then start from Particle() defaults.
bool write_bunch(OStream &s, const Bunch6d &b);
bool read_bunch(IStream &s, Bunch6d &b);
OStream &operator<<(OStream &s, const Bunch6d &b);
IStream &operator>>(IStream &s, Bunch6d &b);

#endif
