/*
 * Holds the process-wide settings and the diagnostic streams. Warnings and errors go to std::cerr,
 * whose buffer is replaced at load by a filter that drops a line repeated directly after itself;
 * info goes to std::cout and is not filtered. With quiet set, these three write to a stream that
 * discards everything, while refusal still prints.
 */
#include "core/hvx.hpp"
#include "core/diagnostics.hpp"
#include "core/usable_cpus.hpp"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

FilteringStreamBuf::FilteringStreamBuf(std::ostream &os)
    : target_buffer(os.rdbuf()), stream(&os) {
    // The old buffer was saved above, before this replaces it; the destructor puts it back so the
    // stream does not keep a pointer to a dead filter.
    os.rdbuf(this);
}

FilteringStreamBuf::~FilteringStreamBuf() { stream->rdbuf(target_buffer); }

void FilteringStreamBuf::forget_last_line() { forgotten.fetch_add(1, std::memory_order_relaxed); }

// Under the lock, before last_line is read.
void FilteringStreamBuf::catch_up() {
    // Relaxed order is enough because the counter publishes no other data. Several calls between
    // two writes lead to one clear.
    const unsigned now = forgotten.load(std::memory_order_relaxed);
    if (now != seen) {
        last_line.clear();
        seen = now;
    }
}

std::string FilteringStreamBuf::get_last_line() {
    std::lock_guard<std::mutex> lock(mutex);
    catch_up();
    return last_line;
}

// The caller holds the lock. Text waits here until its newline, and a flush does not push it out.
// The lines a, a, b, a come out as a, b, a, since only the last forwarded line is compared.
void FilteringStreamBuf::put_char(char c, std::string &line) {
    line.push_back(c);
    if (c != '\n')
        return;
    if (line != last_line) {
        last_line = line;
        target_buffer->sputn(line.data(), std::streamsize(line.size()));
    }
    line.clear();
}

std::streamsize FilteringStreamBuf::xsputn(const char *s, std::streamsize n) {
    if (n <= 0)
        return n;
    std::lock_guard<std::mutex> lock(mutex);
    catch_up();
    std::string &line = current_lines[std::this_thread::get_id()];
    for (std::streamsize i = 0; i < n; ++i)
        put_char(s[i], line);
    return n;
}

FilteringStreamBuf::int_type FilteringStreamBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::eof();
    std::lock_guard<std::mutex> lock(mutex);
    catch_up();
    put_char(traits_type::to_char_type(c), current_lines[std::this_thread::get_id()]);
    return c;
}

namespace HVX {

std::string version = "2.5.2";
size_t max_number_of_threads = std::thread::hardware_concurrency();
// The CPUs the process may use, where the platform tells them.
size_t number_of_threads = [] {
    const size_t cpus = usable_cpus();
    return cpus ? std::min(cpus, max_number_of_threads) : max_number_of_threads;
}();
bool quiet = false;
gsl_rng *rng = nullptr;
// The pointer lives on the heap and is not deleted, so static destruction at exit does not destroy
// the engine through it.
std::shared_ptr<SpaceCharge> &SC_engine = *new std::shared_ptr<SpaceCharge>();
const SpaceCharge *default_SC_engine = nullptr;
bool (*stop_requested)() = nullptr;
bool (*stop_pending)() = nullptr;

namespace {
// Built at load, before any module code runs, and installed on std::cerr.
std::ios_base::Init stream_init;
FilteringStreamBuf cerr_filter(std::cerr);
NullStreamBuf null_buffer;
// Declared after its buffer, so it is destroyed before it.
std::ostream null_stream(&null_buffer);
} // namespace

FilteringStreamBuf *stderr_filter() { return &cerr_filter; }

std::ostream &info() {
    if (quiet)
        return null_stream;
    return std::cout << "info: ";
}

std::ostream &warning() {
    if (quiet)
        return null_stream;
    return std::cerr << "warning: ";
}

std::ostream &error() {
    if (quiet)
        return null_stream;
    return refusal();
}

std::ostream &refusal() { return std::cerr << "error: "; }

// Prints nothing; it lets the next message through even if it equals the last one.
void warning(int) { cerr_filter.forget_last_line(); }
void error(int) { cerr_filter.forget_last_line(); }

void progressbar(int current, int total, int width) {
    // The 11 columns are the two brackets with their spaces (4), the number (5) and the percent
    // sign with its space (2). Width 61 at 1 of 4 gives 12 marks, 38 dots and 25.0 %.
    const int bar = width - 11;
    double percentage = 0.0;
    int filled = 0;
    if (total != 0) {
        percentage = current * 100.0 / total;
        filled = (current * bar) / total;
    }
    std::ostringstream text;
    // The clamps keep a negative count, as from a width below 11, from becoming a huge size_t.
    // Formatting in a separate stream leaves the flags of std::cout alone.
    text << "\033[2K\r [" << std::string(size_t(std::max(filled, 0)), '#')
         << std::string(size_t(std::max(bar - filled, 0)), '.') << "] " << std::fixed
         << std::setprecision(1) << std::setw(5) << percentage << " %";
    std::cout << text.str() << std::flush;
    if (total != 0 && current == total)
        std::cout << '\n' << std::flush;
}

} // namespace HVX
