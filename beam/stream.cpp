/*
 * Moves raw bytes between memory and POSIX descriptors, looping over short transfers and retrying
 * interrupted calls. Typed arrays reach these functions from the base classes as byte blocks, and
 * the base divides the returned count by the value size, so 20 bytes of doubles count as 2 values.
 * A descriptor of -1 marks a stream with nothing left to close.
 */
#include "beam/stream.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// EINTR is retried: a signal arriving during a save must not cut the file short.
ssize_t write_some(int fd, const char *data, size_t n) {
    ssize_t r;
    do
        r = ::write(fd, data, n);
    while (r == -1 && errno == EINTR);
    return r;
}

ssize_t read_some(int fd, char *data, size_t n) {
    ssize_t r;
    do
        r = ::read(fd, data, n);
    while (r == -1 && errno == EINTR);
    return r;
}

// The descriptor becomes -1 even when the close fails, so a second call returns true and the
// destructor closes nothing.
bool release(int &descriptor, bool keep_open) {
    bool ok = true;
    if (descriptor != -1 && !keep_open)
        ok = ::close(descriptor) == 0; // not retried: the descriptor is gone either way on Linux
    descriptor = -1;
    return ok;
}

} // namespace

File_OStream::~File_OStream() {
    if (descriptor != -1 && !keep_open)
        ::close(descriptor);
}

bool File_OStream::close() { return release(descriptor, keep_open); }

size_t File_OStream::write(const char *data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = write_some(descriptor, data + done, n - done);
        if (r < 0)
            break;
        done += size_t(r);
    }
    // Bytes sent before an error count too, so the total can include part of a value.
    bytes_written += done;
    return done;
}

size_t File_OStream::write(const char &c) {
    ssize_t r;
    while ((r = write_some(descriptor, &c, 1)) == 0) {
    }
    if (r < 0)
        return 0;
    bytes_written += 1;
    return 1;
}

size_t File_OStream::write(const bool &b) {
    const char c = b ? 1 : 0;
    return File_OStream::write(c);
}

File_IStream::~File_IStream() {
    if (descriptor != -1 && !keep_open)
        ::close(descriptor);
}

bool File_IStream::close() { return release(descriptor, keep_open); }

size_t File_IStream::read(char *data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = read_some(descriptor, data + done, n - done);
        // Zero is the end of the data and -1 an error; either way the bytes already read are
        // reported.
        if (r <= 0)
            break;
        done += size_t(r);
    }
    return done;
}

bool File_IStream::read(char &c) { return read_some(descriptor, &c, 1) == 1; }

size_t File_IStream::read(bool &b) {
    char c;
    if (read_some(descriptor, &c, 1) != 1)
        return 0;
    b = c != 0; // a bool may only hold 0 or 1
    return 1;
}

size_t File_IStream::remaining() const {
    struct stat st;
    if (descriptor == -1)
        return 0;
    if (::fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode))
        return unknown_size;
    const off_t pos = ::lseek(descriptor, 0, SEEK_CUR);
    if (pos < 0)
        return unknown_size;
    // At position 40 of 100 bytes this gives 60; at 120 it gives 0, where the converted negative
    // difference would be huge.
    return st.st_size > pos ? size_t(st.st_size - pos) : 0;
}
