#ifndef HALVEX_PYTHON_PROBES_HPP
#define HALVEX_PYTHON_PROBES_HPP

namespace hvxpy {
// Puts the module `_halvex_probes` into sys.modules; 0 or -1.
int add_probe_module();
}

#endif
