/*
 * Gives a test a scratch file of its own: the constructor creates it under a unique name and keeps
 * only the path, and the destructor removes it. Reading and writing open and close the file on
 * each call, so no handle stays open in between.
 */
#ifndef HALVEX_TESTS_TEMP_FILE_HPP
#define HALVEX_TESTS_TEMP_FILE_HPP

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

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
    // A copy would hold the same path, and the first of the two destroyed would remove the file
    // under the other.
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

} // namespace test_files

#endif
