#ifndef HALVEX_CORE_HVX_HPP
#define HALVEX_CORE_HVX_HPP

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include <gsl/gsl_rng.h>

class SpaceCharge;

namespace HVX {

// Process-wide settings; written from the interpreter's thread only.
extern std::string version;
extern size_t max_number_of_threads; // the hardware threads: per-thread tables have this many
extern size_t number_of_threads;     // at first the CPUs the process may use (usable_cpus)
extern bool quiet;
extern gsl_rng *rng;
// Shared, so that an engine assigned from Python lives while tracking uses it;
// empty means no space charge. Never destroyed at exit (no exit-order hazards).
extern std::shared_ptr<SpaceCharge> &SC_engine;
// The engine start-up sets: one the user sets instead asks for space charge.
extern const SpaceCharge *default_SC_engine;

// Units: time as c*t in mm, charge in elementary charges, masses in MeV/c^2.
inline constexpr double clight = 299792458.0;
inline constexpr double s = 299792458000.0;
inline constexpr double ms = 299792458.0;
inline constexpr double us = 299792.458;
inline constexpr double ns = 299.792458;
inline constexpr double ps = 0.299792458;
inline constexpr double fs = 0.000299792458;
inline constexpr double C = 6.241509074460763e18;
inline constexpr double mC = 6241509074460763.0;
inline constexpr double uC = 6241509074460.763;
inline constexpr double nC = 6241509074.460763;
inline constexpr double pC = 6241509.0744607635;
inline constexpr double electronmass = 0.51099895;
inline constexpr double protonmass = 938.2720813;
inline constexpr double muonmass = 105.6583745;
inline constexpr double muonlifetime = 658638.3641485437;
inline constexpr double electron_anomalous_magnetic_moment = 0.00115965218062;
inline constexpr double proton_anomalous_magnetic_moment = 1.79284734463;
inline constexpr double muon_anomalous_magnetic_moment = 0.00116592059;

// Thrown by value by tracking code: 0 integration error, 1 failure inside an
// element, 2 failed autophase.
enum EXCEPTION {};

std::ostream &info();
std::ostream &warning();
std::ostream &error();
// The error stream whatever `quiet` says: the line of a refusal of what the
// host's code asked for inside a call, which an autophase must not hide.
std::ostream &refusal();
// Forget the last line on standard error, so that a repeat is printed.
void warning(int);
void error(int);

void progressbar(int current, int total, int width);

// The host's answers to "has the user asked to stop?" (Ctrl-C), installed by
// the Python module; null where nobody can ask. Only the thread that called
// into the library may ask, and the answer stays yes until the call returns
// to its host.
// stop_requested may run the host's own code (Python's signal handlers,
// which may change any object), so it is asked only where no worker thread
// is busy and no element is in the middle of a pass: between the elements of
// a line, between the steps of a volume. stop_pending runs none of it and is
// asked everywhere else; null means stop_requested answers both.
extern bool (*stop_requested)();
extern bool (*stop_pending)();
// Thrown when the host asks to stop; the tracking loops catch it as any
// failure of an element.
struct Interrupted {};
inline bool interrupted() { return stop_requested && stop_requested(); }
inline void stop_if_requested() {
    if (interrupted())
        throw Interrupted();
}
inline bool stop_is_pending() { return stop_pending ? stop_pending() : interrupted(); }
inline void stop_if_pending() {
    if (stop_is_pending())
        throw Interrupted();
}

void rng_set(const char *name);
const char *rng_get();
void rng_set_seed(unsigned long seed);

// `quiet` for a scope, then as it was: autophases nest when the host's code
// inside one tracks again, and the inner one's end must not speak for the outer.
class QuietScope {
    const bool was = quiet;

public:
    QuietScope() { quiet = true; }
    ~QuietScope() { quiet = was; }
    QuietScope(const QuietScope &) = delete;
    QuietScope &operator=(const QuietScope &) = delete;
};

// Counts itself in n while it lasts: the passes, tracks or sums under way
// that Python code called inside them may not start again or undo.
template <class N> class Counted {
    N &n;

public:
    explicit Counted(N &count) : n(count) { ++n; }
    ~Counted() { --n; }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;
};

} // namespace HVX

#endif
