/*
 * Sets up the process-wide state in one call: banner, random generator, FFTW threads, default
 * space-charge engine, thread count and update check. The order matters, since later steps use
 * what earlier ones prepare. The exit handler registered on the way frees the generator and FFTW's
 * thread data, but not the engine.
 */
#include "core/startup.hpp"
#include "core/hvx.hpp"
#include "collective_effects/space_charge_pic.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fftw3.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_version.h>
#include <iostream>
#include <sstream>

namespace {

std::string banner() {
    std::ostringstream b;
    b << "\n"
      << "Halvex, version " << HVX::version << "\n"
      << "\n"
      << "Copyright (C) the Halvex developers, 2015-2026.\n"
      << "\n"
      << "Contact:\n"
      << " The Halvex developers <halvex@example.invalid>\n"
      << " Beam Physics Group\n"
      << " Halvex project\n"
      << " (postal address on request)\n"
      << " (international collaboration)\n"
      << "\n"
      << "This is free software; see the licence for copying conditions.\n"
      << "There is NO warranty; not even for MERCHANTABILITY or FITNESS\n"
      << "FOR A PARTICULAR PURPOSE.\n"
      << "\n"
      << "The files COPYRIGHT and LICENSE in the download area state the terms of use;\n"
      << "the download area is given by the package index entry of Halvex.\n"
      << "\n"
      << "Halvex was compiled with GSL-" << GSL_VERSION << " and " << fftw_version << "\n";
    return b.str();
}

// The thread count can only be lowered; anything but a number is ignored
// with one warning instead of ending the import.
void apply_thread_count(const char *value) {
    // strtol reports overflow only through errno and does not clear it on success.
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(value, &end, 10);
    // The int bounds keep the cast below from wrapping: 4294967297 would become 1.
    if (end == value || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        HVX::warning() << "ignoring HALVEX_NUMBER_OF_THREADS='" << value << "': not a number\n";
        return;
    }
    // With 8 threads set, 4 lowers the count, while 16, 0 and -2 change nothing.
    if (n > 0 && int(n) < int(HVX::number_of_threads))
        HVX::number_of_threads = size_t(n);
}

} // namespace

void init_halvex(const std::string &frontend) {
    if (!std::getenv("HALVEX_NOSPLASH") && !std::getenv("HALVEX_NO_SPLASH"))
        std::puts(banner().c_str());

    // Reads GSL_RNG_TYPE and GSL_RNG_SEED into the defaults that the allocation below uses.
    gsl_rng_env_setup();
    HVX::rng = gsl_rng_alloc(gsl_rng_default);

    // Must come before the first threaded FFTW plan.
    fftw_init_threads();

    // Planned before the thread count is lowered: the default engine's
    // transforms use every CPU the process may use.
    auto *engine = new SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>();
    engine->init_pic(32, 32, 32);
    // The default engine is never freed: the holder below is leaked on purpose.
    static auto *default_engine = new std::shared_ptr<SpaceCharge>(engine);
    // A shared copy: assigning another engine later leaves the holder's reference, so
    // default_SC_engine stays valid for comparison.
    HVX::SC_engine = *default_engine;
    HVX::default_SC_engine = engine;

    std::atexit(cleanup_at_exit);
    // From here GSL failures come back as codes or null instead of aborting, which rng_set's null
    // check relies on.
    gsl_set_error_handler_off();

    if (const char *threads = std::getenv("HALVEX_NUMBER_OF_THREADS"))
        apply_thread_count(threads);

    // Only the exact value "1" skips the check; this returns early, so steps added below would be
    // skipped too.
    const char *no_check = std::getenv("HALVEX_NO_UPDATE_CHECK");
    if (no_check && std::string(no_check) == "1")
        return;
    check_for_updates(false, 2, frontend);
}

void cleanup_at_exit() {
    if (HVX::rng)
        gsl_rng_free(HVX::rng);
    // Null makes later rng_get and rng_set_seed calls harmless.
    HVX::rng = nullptr;
    fftw_cleanup_threads();
}
