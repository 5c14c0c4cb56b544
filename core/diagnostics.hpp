#ifndef HALVEX_CORE_DIAGNOSTICS_HPP
#define HALVEX_CORE_DIAGNOSTICS_HPP

#include <atomic>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>

// Drops a line that equals, byte for byte, the line forwarded just before it.
// It keeps no put area, so every character arrives through xsputn or overflow;
// worker threads write diagnostics too, so each thread assembles its own lines
// and the comparison with the last forwarded line is made under a lock.
// Forgetting the last line takes no lock: every call from Python does it.
class FilteringStreamBuf : public std::streambuf {
public:
    explicit FilteringStreamBuf(std::ostream &os);
    ~FilteringStreamBuf() override;
    FilteringStreamBuf(const FilteringStreamBuf &) = delete;
    FilteringStreamBuf &operator=(const FilteringStreamBuf &) = delete;

    void forget_last_line();
    std::string get_last_line();

protected:
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int_type overflow(int_type c) override;

private:
    void put_char(char c, std::string &line);
    void catch_up();

    std::streambuf *target_buffer;
    std::ostream *stream;
    std::string last_line;
    // last_line is forgotten when `forgotten` moves past `seen`
    std::atomic<unsigned> forgotten{0};
    unsigned seen = 0;
    std::unordered_map<std::thread::id, std::string> current_lines;
    std::mutex mutex;
};

class NullStreamBuf : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return c; }
};

namespace HVX {
FilteringStreamBuf *stderr_filter();
}

#endif
