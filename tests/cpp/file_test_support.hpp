#ifndef HALVEX_TESTS_FILE_TEST_SUPPORT_HPP
#define HALVEX_TESTS_FILE_TEST_SUPPORT_HPP

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "beam/stream.hpp"

namespace test_files {

using Bytes = std::vector<unsigned char>;

// A file name in /tmp that exists (empty) for the life of the object.
struct TempFile {
    TempFile() {
        char name[] = "/tmp/halvex_test_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd != -1)
            ::close(fd);
        path = name;
    }
    ~TempFile() { ::unlink(path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    Bytes contents() const {
        Bytes out;
        FILE *f = std::fopen(path.c_str(), "rb");
        for (int c; f && (c = std::fgetc(f)) != EOF;)
            out.push_back((unsigned char)c);
        if (f)
            std::fclose(f);
        return out;
    }
    void set_contents(const Bytes &b) const {
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    std::string path;
};

// Input from bytes in memory. It may claim more data than it holds, as a file
// truncated by someone else while it is read would; by default it cannot tell.
class MemoryIStream : public IStream {
public:
    explicit MemoryIStream(Bytes d, size_t claimed = unknown_size) : data(std::move(d)), claim(claimed) {}
    bool readable() const override { return true; }
    bool close() override { return true; }
    using IStream::read;
    size_t read(char *p, size_t n) override {
        const size_t k = std::min(n, data.size() - pos);
        std::memcpy(p, data.data() + pos, k);
        pos += k;
        return k;
    }
    size_t remaining() const override { return claim == unknown_size ? claim : claim - pos; }

private:
    Bytes data;
    size_t claim, pos = 0;
};

} // namespace test_files

#endif
