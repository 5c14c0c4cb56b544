#ifndef HALVEX_BEAM_STREAM_HPP
#define HALVEX_BEAM_STREAM_HPP

#include <cstddef>
#include <cstdint>

// Binary streams of the bunch and beam files. A value travels as its
// in-memory image (native byte order, no tags, no lengths), so a file holds
// exactly the bytes of the values in the order they were written. Every
// operation returns the number of whole values (bytes for the raw ones) that
// were transferred; nothing throws, prints or keeps an error flag.

#define HVX_STREAM_SCALAR_TYPES(X)                                                                  \
    X(bool) X(float) X(double) X(long double) X(short) X(int) X(long) X(unsigned short)           \
        X(unsigned int) X(unsigned long)

class OStream {
public:
    virtual bool writable() const = 0;
    virtual ~OStream() = default;
    virtual explicit operator bool() const { return writable(); }
    // Both report whether everything written so far reached its destination.
    virtual bool flush() = 0;
    virtual bool close() = 0;

    virtual size_t write(const char *data, size_t n) = 0;
    virtual size_t write(const char &c) { return write(&c, 1); }

    // Typed operations go through the virtual raw write, so a stream that
    // replaces the raw operation receives every typed write as well.
#define HVX_OSTREAM_TYPED(T)                                                                        \
    virtual size_t write(const T *p, size_t n) { return write_array(p, n); }                      \
    virtual size_t write(const T &v) { return write_array(&v, 1); }
    HVX_STREAM_SCALAR_TYPES(HVX_OSTREAM_TYPED)
#undef HVX_OSTREAM_TYPED

private:
    template <class T> size_t write_array(const T *p, size_t n) {
        if (n == 0 || n > SIZE_MAX / sizeof(T))
            return 0;
        return write(reinterpret_cast<const char *>(p), n * sizeof(T)) / sizeof(T);
    }
};

class IStream {
public:
    virtual bool readable() const = 0;
    virtual ~IStream() = default;
    virtual explicit operator bool() const { return readable(); }
    virtual bool close() = 0;

    // Reads up to n bytes; fewer at the end of the data or on an error.
    virtual size_t read(char *data, size_t n) = 0;
    virtual bool read(char &c) { return read(&c, 1) == 1; }

    // A value only partly read has its first bytes replaced and keeps the rest.
#define HVX_ISTREAM_TYPED(T)                                                                        \
    virtual size_t read(T *p, size_t n) { return read_array(p, n); }                              \
    virtual size_t read(T &v) { return read_array(&v, 1); }
    HVX_STREAM_SCALAR_TYPES(HVX_ISTREAM_TYPED)
#undef HVX_ISTREAM_TYPED

    // Bytes that are still to come, so that readers can refuse a count the
    // data cannot hold before they allocate for it; unknown_size when the
    // stream cannot tell.
    static constexpr size_t unknown_size = SIZE_MAX;
    virtual size_t remaining() const { return unknown_size; }

private:
    template <class T> size_t read_array(T *p, size_t n) {
        if (n == 0 || n > SIZE_MAX / sizeof(T))
            return 0;
        return read(reinterpret_cast<char *>(p), n * sizeof(T)) / sizeof(T);
    }
};

#undef HVX_STREAM_SCALAR_TYPES

// Output on a POSIX file descriptor, each write handed to the operating system
// at once (bulk writers pass large blocks, so no buffer is kept here).
class File_OStream : public OStream {
public:
    int descriptor = -1;
    uint64_t bytes_written = 0;
    // The descriptor belongs to someone else: close() only lets go of it.
    bool keep_open = false;

    explicit File_OStream(int fd = -1, bool keep_open_ = false) : descriptor(fd), keep_open(keep_open_) {}
    File_OStream(const File_OStream &) = delete;
    File_OStream &operator=(const File_OStream &) = delete;
    ~File_OStream() override;

    bool writable() const override { return descriptor != -1; }
    bool flush() override { return descriptor != -1; }
    bool close() override;

    using OStream::write;
    size_t write(const char *data, size_t n) override;
    size_t write(const char &c) override;
    size_t write(const bool &b) override;
};

class File_IStream : public IStream {
public:
    int descriptor = -1;
    bool keep_open = false;

    explicit File_IStream(int fd = -1, bool keep_open_ = false) : descriptor(fd), keep_open(keep_open_) {}
    File_IStream(const File_IStream &) = delete;
    File_IStream &operator=(const File_IStream &) = delete;
    ~File_IStream() override;

    bool readable() const override { return descriptor != -1; }
    bool close() override;

    using IStream::read;
    size_t read(char *data, size_t n) override;
    bool read(char &c) override;
    size_t read(bool &b) override;

    // Size minus position for a regular file; unknown for pipes and the like.
    size_t remaining() const override;
};

#endif
