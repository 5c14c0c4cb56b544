#include "beam/bunch_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <string>
#include <unistd.h>

#include "beam/replacement_file.hpp"
#include "core/hvx.hpp"

namespace bunch_file {

namespace {
// The version text of the records this library writes; readers skip it.
constexpr char version_text[] = "2.5.2";
} // namespace

void advise_huge_pages(void *data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t huge = uintptr_t(1) << 21;
    const uintptr_t begin = (uintptr_t(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (uintptr_t(data) + bytes) & ~(huge - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

bool write_u64(OStream &s, uint64_t v) { return s.write((unsigned long)v) == 1; }

bool write_f64(OStream &s, double v) { return s.write(v) == 1; }

bool read_f64(IStream &s, double &v) {
    double tmp;
    if (s.read(tmp) != 1)
        return false;
    v = tmp;
    return true;
}

bool write_version(OStream &s) {
    const size_t n = sizeof version_text - 1;
    return write_u64(s, n) && s.write(version_text, n) == n;
}

uint64_t version_bytes() { return 8 + sizeof version_text - 1; }

bool read_version(IStream &s) {
    uint64_t length;
    if (!read_count(s, length, 1))
        return false;
    // A stream that cannot tell its size (a pipe, a device) could feed an
    // endless text: take no more than any real version text needs.
    constexpr uint64_t longest_unchecked_text = 4096;
    if (length > longest_unchecked_text && s.remaining() == IStream::unknown_size)
        return false;
    // The text is not compared with anything: skip it without allocating for it.
    char skip[256];
    while (length > 0) {
        const size_t k = size_t(std::min<uint64_t>(length, sizeof skip));
        if (s.read(skip, k) != k)
            return false;
        length -= k;
    }
    return true;
}

bool read_count(IStream &s, uint64_t &count, size_t min_bytes_each) {
    unsigned long n;
    if (s.read(n) != 1)
        return false;
    const size_t left = s.remaining();
    if (left != IStream::unknown_size && min_bytes_each > 0 && n > left / min_bytes_each)
        return false;
    count = n;
    return true;
}

bool save(const char *filename, uint64_t bytes, const std::function<bool(OStream &)> &write) {
    if (!filename)
        filename = ""; // a name that cannot be opened
    ReplacementFile file;
    if (!file.open(filename, 0644)) {
        HVX::error() << "cannot open output file '" << filename << "'\n";
        return false;
    }
    const bool written = file.reserve(bytes, true) && write(file.stream());
    const bool flushed = file.stream().flush();
    return file.finish(written && flushed, filename);
}

bool load(const char *filename, const std::function<bool(IStream &)> &read) {
    if (!filename)
        filename = "";
    const int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        HVX::error() << "file '" << filename << "' does not exist\n";
        return false;
    }
    File_IStream s(fd);
    if (!read(s)) {
        HVX::error() << "file '" << filename << "' is truncated or not a valid bunch file\n";
        return false;
    }
    return true;
}

} // namespace bunch_file
