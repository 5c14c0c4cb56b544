/*
 * Checks that typed stream operations move the exact in-memory bytes of scalars and arrays, and
 * that their counts stay true when a transfer falls short. Most cases open a temporary file, write
 * through File_OStream, then inspect the file or read it back through File_IStream. Values are
 * mostly compared as byte images rather than with ==. Further cases cover a device that refuses
 * data, closed streams, borrowed descriptors, values cut off by the end of the file, and a pipe.
 * The last case replaces the file by a memory buffer and counts the raw calls behind the typed
 * ones.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "beam/stream.hpp"
#include "tests/cpp/file_test_support.hpp"

namespace {

using test_files::Bytes;

// Hands out raw descriptors and keeps no record of them, so whoever takes one must close it or
// pass it to a stream that does.
struct TempFile : test_files::TempFile {
    // Without O_CREAT the file must already exist; O_TRUNC empties it, so later size checks count
    // only the new bytes.
    int open_write() const { return ::open(path.c_str(), O_WRONLY | O_TRUNC); }
    int open_read() const { return ::open(path.c_str(), O_RDONLY); }
};

// fcntl fails with -1 when the number names no open descriptor. The answer means something only
// while no other open has been given the same number.
bool descriptor_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Copies the whole object, padding included. Comparing images lets a NaN match itself and tells
// -0.0 from 0.0, which == would not.
template <class T> Bytes image(const T &v) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

struct Encoding {
    const char *name;
    // Returns the number of values the stream reports, not the number of bytes.
    std::function<size_t(OStream &)> write;
    Bytes expected;
};
// GoogleTest finds this by argument lookup and prints the name instead of a byte dump of the
// struct.
void PrintTo(const Encoding &e, std::ostream *os) { *os << e.name; }

class StreamEncoding : public ::testing::TestWithParam<Encoding> {};

// The bytes that reach the file are the little-endian in-memory image.
TEST_P(StreamEncoding, FileHoldsValueImage) {
    const Encoding &e = GetParam();
    TempFile f;
    File_OStream s(f.open_write());
    ASSERT_TRUE(s.writable());
    EXPECT_EQ(e.write(s), 1u);
    // The two counts differ in unit: for the double case write() returns 1 while bytes_written is
    // 8.
    EXPECT_EQ(s.bytes_written, e.expected.size());
    // Closed before the file is read back, so the comparison does not depend on when the bytes are
    // handed over.
    EXPECT_TRUE(s.close());
    EXPECT_EQ(f.contents(), e.expected);
}

long double one_ld() {
    long double v;
    std::memset(&v, 0xA5, sizeof v); // padding bytes must be copied as they are
    v = 1.0L;
    return v;
}
// One object for the write and the expected image: a copy of a value need
// not keep its padding, which differs between builds.
const long double &stored_one_ld() {
    static const long double v = one_ld();
    return v;
}

// Expected bytes run from the lowest up: 1.0 is 0x3FF0000000000000, so F0 and 3F come last. The
// ulong and long rows expect eight bytes and thus need a platform with a 64-bit long.
INSTANTIATE_TEST_SUITE_P(
    Types, StreamEncoding,
    ::testing::Values(
        Encoding{"double", [](OStream &s) { return s.write(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        Encoding{"ulong", [](OStream &s) { return s.write(5ul); }, {5, 0, 0, 0, 0, 0, 0, 0}},
        Encoding{"bool", [](OStream &s) { return s.write(true); }, {1}},
        Encoding{"char", [](OStream &s) { return s.write('P'); }, {0x50}},
        Encoding{"int", [](OStream &s) { return s.write(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        Encoding{"short", [](OStream &s) { return s.write(short(0x1234)); }, {0x34, 0x12}},
        Encoding{"ushort", [](OStream &s) { return s.write((unsigned short)0xFFFE); }, {0xFE, 0xFF}},
        Encoding{"uint", [](OStream &s) { return s.write(0x01020304u); }, {4, 3, 2, 1}},
        Encoding{"long", [](OStream &s) { return s.write(-1l); }, Bytes(8, 0xFF)},
        Encoding{"float", [](OStream &s) { return s.write(1.0f); }, {0, 0, 0x80, 0x3F}},
        Encoding{"longdouble", [](OStream &s) { return s.write(stored_one_ld()); }, image(stored_one_ld())}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StreamEncoding, LongDoubleCarriesX87ValueInFirstTenBytes) {
    const Bytes b = image(one_ld());
    ASSERT_EQ(b.size(), 16u);
    // In the x87 format 1.0 has the significand 0x8000000000000000, whose leading bit is stored,
    // followed by 0x3FFF for sign and exponent. That fills ten bytes; the other six are padding
    // and are left out of the comparison.
    const Bytes head(b.begin(), b.begin() + 10);
    EXPECT_EQ(head, (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}));
}

// Every scalar type survives a round trip, single values and arrays alike.
template <class T, size_t N> void round_trip(const T (&values)[N]) {
    TempFile f;
    {
        // The inner block destroys the writer, which closes its descriptor, before the reader
        // opens the file.
        File_OStream out(f.open_write());
        EXPECT_EQ(out.write(values, N), N);
        for (const T &v : values)
            EXPECT_EQ(out.write(v), 1u);
        // The array and then the same values one by one give 2 * N values: three doubles make 48
        // bytes.
        EXPECT_EQ(out.bytes_written, 2 * N * sizeof(T));
    }
    File_IStream in(f.open_read());
    // Read back in the order of writing, first N values as an array and then N singly.
    T a[N], b[N];
    EXPECT_EQ(in.read(a, N), N);
    for (T &v : b)
        EXPECT_EQ(in.read(v), 1u);
    for (size_t i = 0; i < N; ++i) {
        EXPECT_EQ(image(a[i]), image(values[i]));
        EXPECT_EQ(image(b[i]), image(values[i]));
    }
    // Nothing may be left over: a read at the end of the file reports 0 values.
    T extra{};
    EXPECT_EQ(in.read(extra), 0u);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(StreamRoundTrip, EveryScalarType) {
    round_trip<bool>({true, false, true});
    round_trip<float>({1.5f, -0.0f, 3e38f});
    // The NaN passes only because round_trip compares images; with == it would differ even from
    // itself.
    round_trip<double>({1.0, -2.5e-300, __builtin_nan("")});
    round_trip<long double>({one_ld(), one_ld()});
    round_trip<short>({-32768, 7});
    round_trip<int>({-1, 1 << 30});
    round_trip<long>({-1234567890123l, 42});
    round_trip<unsigned short>({65535, 1});
    round_trip<unsigned int>({4000000000u, 0});
    round_trip<unsigned long>({~0ul, 5});
}

TEST(FileOStream, EmptyArrayWritesNothing) {
    TempFile f;
    File_OStream s(f.open_write());
    // A null pointer is acceptable as long as the count is zero.
    const double *none = nullptr;
    EXPECT_EQ(s.write(none, 0), 0u);
    EXPECT_EQ(s.write("", 0), 0u);
    EXPECT_EQ(s.bytes_written, 0u);
    s.close();
    EXPECT_TRUE(f.contents().empty());
}

TEST(FileOStream, BytesWrittenIsFileSize) {
    TempFile f;
    File_OStream s(f.open_write());
    const std::vector<double> v(1000, 0.25);
    s.write(5ul);
    // The text goes out as its five characters, with neither a length nor a terminating zero, so
    // the total is 8 + 5 + 8000 + 1 = 8014 bytes.
    s.write("2.5.2", 5);
    s.write(v.data(), v.size());
    s.write(true);
    s.close();
    EXPECT_EQ(f.contents().size(), 8u + 5u + 8000u + 1u);
    EXPECT_EQ(s.bytes_written, 8u + 5u + 8000u + 1u);
}

// A device that refuses data: the counts say so, and bytes_written stays honest.
TEST(FileOStream, RefusedWriteReturnsZero) {
    // On Linux /dev/full can be opened for writing but fails each write with ENOSPC, so the stream
    // counts as writable although nothing gets through.
    File_OStream s(::open("/dev/full", O_WRONLY));
    ASSERT_TRUE(s.writable());
    EXPECT_EQ(s.write(1.0), 0u);
    EXPECT_EQ(s.write('x'), 0u);
    EXPECT_EQ(s.write(true), 0u);
    const int v[3] = {1, 2, 3};
    EXPECT_EQ(s.write(v, 3), 0u);
    EXPECT_EQ(s.bytes_written, 0u);
    EXPECT_TRUE(s.writable()); // failures do not change the predicate
}

TEST(FileStreams, ClosedStreamRefusesEverything) {
    TempFile f;
    File_OStream out(f.open_write());
    EXPECT_TRUE(static_cast<bool>(out));
    EXPECT_TRUE(out.close());
    EXPECT_FALSE(out.writable());
    EXPECT_FALSE(static_cast<bool>(out));
    EXPECT_TRUE(out.close()); // a second close does nothing
    EXPECT_EQ(out.write(2.0), 0u);

    File_IStream in(f.open_read());
    EXPECT_TRUE(static_cast<bool>(in));
    EXPECT_TRUE(in.close());
    EXPECT_FALSE(in.readable());
    EXPECT_FALSE(static_cast<bool>(in));
    EXPECT_TRUE(in.close());
    // A refused read must leave its target alone, so the 7.0 set here has to survive.
    double d = 7.0;
    EXPECT_EQ(in.read(d), 0u);
    EXPECT_EQ(d, 7.0);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(FileStreams, StreamsOwnTheirDescriptor) {
    TempFile f;
    int wfd = f.open_write(), rfd = f.open_read();
    {
        File_OStream out(wfd);
        File_IStream in(rfd);
    }
    // Checked right after the block, before anything else could open a file and receive the same
    // descriptor numbers.
    EXPECT_FALSE(descriptor_is_open(wfd));
    EXPECT_FALSE(descriptor_is_open(rfd));
}

TEST(FileStreams, KeepOpenLeavesDescriptorToItsOwner) {
    TempFile f;
    const int wfd = f.open_write(), rfd = f.open_read();
    {
        // The second argument keeps the descriptor open: close() makes the stream forget the
        // number, setting its own copy to -1, but the file stays open and the test must close it
        // at the end.
        File_OStream out(wfd, true);
        EXPECT_TRUE(out.close());
        EXPECT_EQ(out.descriptor, -1);
        // Wrapping the same number again works because the first stream left it open; this one
        // covers the destructor's path.
        File_OStream again(wfd, true); // destroyed without close
        File_IStream in(rfd, true);
        in.close();
        EXPECT_EQ(in.descriptor, -1);
    }
    EXPECT_TRUE(descriptor_is_open(wfd));
    EXPECT_TRUE(descriptor_is_open(rfd));
    ::close(wfd);
    ::close(rfd);
}

// A value only partly read keeps the bytes that did not arrive.
struct ShortRead {
    size_t bytes_in_file;
    // Counts whole doubles, so it is 0 for any file shorter than eight bytes.
    size_t expected_count;
};
void PrintTo(const ShortRead &r, std::ostream *os) { *os << r.bytes_in_file << "_bytes"; }

class FileIStreamShortRead : public ::testing::TestWithParam<ShortRead> {};

TEST_P(FileIStreamShortRead, PartialDoubleKeepsUnreadBytes) {
    const ShortRead c = GetParam();
    TempFile f;
    f.set_contents(Bytes(c.bytes_in_file, 0x11));
    File_IStream in(f.open_read());
    EXPECT_EQ(in.remaining(), c.bytes_in_file);
    double d;
    // A filler unlike the file's 0x11 shows which bytes arrived: with three bytes in the file,
    // bytes 0 to 2 become 0x11 and bytes 3 to 7 stay 0x77.
    std::memset(&d, 0x77, sizeof d);
    EXPECT_EQ(in.read(d), c.expected_count);
    const Bytes got = image(d);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(got[i], i < c.bytes_in_file ? 0x11 : 0x77) << "byte " << i;
    // The bytes of an incomplete value are consumed even though the count was 0.
    EXPECT_EQ(in.remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileIStreamShortRead,
                         ::testing::Values(ShortRead{0, 0}, ShortRead{3, 0}, ShortRead{7, 0},
                                           ShortRead{8, 1}),
                         [](const auto &info) { return std::to_string(info.param.bytes_in_file) + "_bytes"; });

TEST(FileIStream, ArrayReadCountsWholeValues) {
    TempFile f;
    // 21 bytes: two whole doubles and five bytes of a third.
    f.set_contents(Bytes(8 * 2 + 5, 0));
    File_IStream in(f.open_read());
    double v[4] = {9, 9, 9, 9};
    EXPECT_EQ(in.read(v, 0), 0u);
    EXPECT_EQ(in.remaining(), 21u);
    EXPECT_EQ(in.read(v, 4), 2u);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 0.0);
    // v[2] is not checked, as the five stray bytes may have landed in it; v[3] lies beyond them
    // and must be untouched.
    EXPECT_EQ(v[3], 9.0);
}

TEST(FileIStream, SingleBytesAndEndOfFile) {
    TempFile f;
    f.set_contents({0x41, 0x02});
    File_IStream in(f.open_read());
    char c = 0;
    EXPECT_TRUE(in.read(c));
    EXPECT_EQ(c, 'A');
    bool b = false;
    EXPECT_EQ(in.read(b), 1u);
    EXPECT_TRUE(b);
    EXPECT_FALSE(in.read(c));
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(in.read(b), 0u);
    EXPECT_TRUE(in.readable()); // end of file leaves the stream open
}

TEST(FileIStream, RemainingUnknownOnPipe) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "abc", 3), 3);
    ::close(p[1]);
    // The write end is already closed, so asking for eight bytes ends after three instead of
    // waiting for more.
    File_IStream in(p[0]);
    EXPECT_EQ(in.remaining(), IStream::unknown_size);
    char buf[8];
    EXPECT_EQ(in.read(buf, 8), 3u);
}

// A stream that replaces the raw operation sees every typed operation.
class MemoryOStream : public OStream {
public:
    Bytes data;
    size_t raw_calls = 0;
    bool writable() const override { return true; }
    bool flush() override { return true; }
    bool close() override { return true; }
    using OStream::write;
    // Declaring this overload would hide the inherited typed ones; the using declaration above
    // keeps them callable.
    size_t write(const char *p, size_t n) override {
        ++raw_calls;
        data.insert(data.end(), p, p + n);
        return n;
    }
};

using test_files::MemoryIStream;

TEST(DerivedStreams, TypedOperationsUseTheRawOperation) {
    MemoryOStream out;
    const short arr[2] = {1, -1};
    out.write(1.0);
    out.write(3u);
    out.write('z');
    out.write(true);
    out.write(arr, 2);
    // The array of two shorts goes out in one raw call, so five typed writes make five calls, not
    // six.
    EXPECT_EQ(out.raw_calls, 5u);
    ASSERT_EQ(out.data.size(), 8u + 4 + 1 + 1 + 4);

    MemoryIStream in(out.data);
    double d;
    unsigned u;
    char c;
    bool b;
    short s[2];
    EXPECT_EQ(in.read(d), 1u);
    EXPECT_EQ(in.read(u), 1u);
    EXPECT_TRUE(in.read(c));
    EXPECT_EQ(in.read(b), 1u);
    EXPECT_EQ(in.read(s, 2), 2u);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(u, 3u);
    EXPECT_EQ(c, 'z');
    EXPECT_TRUE(b);
    EXPECT_EQ(s[1], -1);
    EXPECT_EQ(in.remaining(), IStream::unknown_size);
}

} // namespace
