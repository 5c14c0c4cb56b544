#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <new>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "beam/bunch_export.hpp"
#include "beam/bunch_file.hpp"
#include "core/hvx.hpp"
#include "tests/cpp/file_test_support.hpp"
#include "tests/cpp/thread_test_support.hpp"

namespace {
// Renames fail with this error while it is not 0, as the system refuses a
// rename over a bind-mounted file or from another file system once a save's
// data is written.
int failing_rename = 0;
// The file-size limit that a refused rename sets, as a disk that fills up
// meanwhile would: the data is then written, but the old file cannot take it.
rlim_t limit_after_refusal = RLIM_INFINITY;
} // namespace

extern "C" int rename(const char *from, const char *to) noexcept {
    if (failing_rename != 0) {
        const rlimit limit{limit_after_refusal, limit_after_refusal};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        errno = failing_rename;
        return -1;
    }
    return int(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace {

using test_files::Bytes;
using TempPath = test_files::TempFile;

template <class T> void append(Bytes &b, T v) {
    const auto *p = reinterpret_cast<const unsigned char *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

struct Item {
    double value;
    int32_t id = -1;
};

bool read_items(IStream &s, std::vector<Item> &out) {
    uint64_t n;
    return bunch_file::read_version(s) && bunch_file::read_count(s, n, bunch_file::particle_record_size) &&
           bunch_file::read_particles(s, n, out, [](const bunch_file::ParticleRecord &r, Item &it) {
               it.value = r.values[3];
               it.id = r.id;
           });
}

bool read_items(const std::string &path, std::vector<Item> &out) {
    return bunch_file::load(path.c_str(), [&out](IStream &s) { return read_items(s, out); });
}

// The hidden files that saves of path left beside it.
size_t leftovers_of(const std::string &path) {
    const std::string leftover = "." + path.substr(path.rfind('/') + 1) + ".";
    DIR *directory = ::opendir(path.substr(0, path.rfind('/')).c_str());
    size_t n = 0;
    for (const dirent *e; directory && (e = ::readdir(directory));)
        n += std::string(e->d_name).rfind(leftover, 0) == 0;
    if (directory)
        ::closedir(directory);
    return n;
}

bool write_items(const std::string &path, size_t n) {
    return bunch_file::save(path.c_str(), bunch_file::version_bytes() + 8 + n * bunch_file::particle_record_size,
                            [n](OStream &s) {
        return bunch_file::write_version(s) && bunch_file::write_u64(s, n) &&
               bunch_file::write_particles(s, n, [](size_t i, bunch_file::ParticleRecord &r) {
                   for (int k = 0; k < 10; ++k)
                       r.values[k] = 100.0 * double(i) + k;
                   r.id = int32_t(i);
                   r.pdg_id = -int32_t(i);
               });
    });
}

// Record layout: version string, count, then 88 bytes per record with the
// two identifiers in the last 8 bytes; more records than one block.
TEST(BunchFile, RecordsRoundTripAcrossBlocks) {
    TempPath f;
    const size_t n = bunch_file::records_per_block + 3;
    ASSERT_TRUE(write_items(f.path, n));
    const Bytes bytes = f.contents();
    ASSERT_EQ(bytes.size(), 13 + 8 + 88 * n);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 13), "2.5.2");
    double v;
    int32_t pdg;
    std::memcpy(&v, bytes.data() + 21 + 88 * 5 + 8 * 9, 8);
    std::memcpy(&pdg, bytes.data() + 21 + 88 * 5 + 84, 4);
    EXPECT_EQ(v, 509.0);
    EXPECT_EQ(pdg, -5);

    std::vector<Item> items;
    ASSERT_TRUE(read_items(f.path, items));
    ASSERT_EQ(items.size(), n);
    EXPECT_EQ(items[n - 1].value, 100.0 * double(n - 1) + 3);
    EXPECT_EQ(items[n - 1].id, int32_t(n - 1));
}

// A new target is filled block by block, the next block read on a worker
// while this one is stored: every record lands in its own place, from a
// source that tells its size and from one that cannot, at one thread and at
// several; data that ends inside a later block leaves the target as it was.
class BunchFileLargeRead : public RestoresThreadCount {};

TEST_F(BunchFileLargeRead, EveryRecordInItsPlaceOrNone) {
    TempPath f;
    const size_t block = bunch_file::records_per_read_block, n = 2 * block + 5;
    ASSERT_TRUE(write_items(f.path, n));
    const Bytes bytes = f.contents();
    for (const size_t threads : {size_t(1), size_t(4)})
        for (const bool size_known : {true, false}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, size known: " << size_known);
            HVX::number_of_threads = std::min(threads, HVX::max_number_of_threads);
            auto read = [&](size_t size, std::vector<Item> &out) {
                test_files::MemoryIStream in(Bytes(bytes.begin(), bytes.begin() + size),
                                             size_known ? bytes.size() : IStream::unknown_size);
                return read_items(in, out);
            };
            std::vector<Item> items;
            ASSERT_TRUE(read(bytes.size(), items));
            ASSERT_EQ(items.size(), n);
            for (size_t i = 0; i < n; ++i)
                ASSERT_TRUE(items[i].value == 100.0 * double(i) + 3 && items[i].id == int32_t(i)) << "record " << i;

            for (const size_t records : {block + 7, 2 * block + 4}) {
                std::vector<Item> kept(2, Item{7.0, 7});
                EXPECT_FALSE(read(21 + 88 * records + 40, kept)) << records;
                ASSERT_EQ(kept.size(), 2u);
                EXPECT_TRUE(kept[0].value == 7.0 && kept[1].id == 7);
            }
        }
}

// A damaged file never changes the target and never allocates for a count
// the file cannot hold.
struct Damage {
    const char *name;
    Bytes (*make)();
};
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

Bytes version(uint64_t length) {
    Bytes b;
    append(b, length);
    for (uint64_t i = 0; i < length && i < 5; ++i)
        b.push_back("2.5.2"[i]);
    return b;
}

class BunchFileDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(BunchFileDamage, LoadFailsAndKeepsTarget) {
    TempPath f;
    f.set_contents(GetParam().make());
    std::vector<Item> items(2, Item{7.0, 7});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_items(f.path, items));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(f.path), std::string::npos) << err;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].value, 7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BunchFileDamage,
    ::testing::Values(Damage{"empty", [] { return Bytes{}; }},
                      Damage{"short_version_length", [] { return Bytes{5, 0, 0}; }},
                      Damage{"huge_version_length", [] { return version(uint64_t(1) << 62); }},
                      Damage{"version_past_end", [] { return version(6); }},
                      Damage{"missing_count",
                             [] {
                                 Bytes b = version(5);
                                 b.push_back(1);
                                 return b;
                             }},
                      Damage{"huge_count",
                             [] {
                                 Bytes b = version(5);
                                 append(b, ~uint64_t(0));
                                 return b;
                             }},
                      Damage{"count_one_more_than_records",
                             [] {
                                 Bytes b = version(5);
                                 append(b, uint64_t(3));
                                 b.resize(b.size() + 2 * 88 + 87);
                                 return b;
                             }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BunchFile, EmptyVersionTextIsAccepted) {
    TempPath f;
    Bytes b = version(0);
    append(b, uint64_t(1));
    b.resize(b.size() + 88, 0);
    f.set_contents(b);
    std::vector<Item> items;
    EXPECT_TRUE(read_items(f.path, items));
    EXPECT_EQ(items.size(), 1u);
}

// A source of unknown size that never ends (a device, a pipe fed by a runaway
// writer), here 0xFF bytes: the readers give up after the first few.
class EndlessIStream : public IStream {
public:
    size_t consumed = 0;
    bool readable() const override { return true; }
    bool close() override { return true; }
    using IStream::read;
    size_t read(char *p, size_t n) override {
        n = std::min(n, size_t(1) << 30 > consumed ? (size_t(1) << 30) - consumed : 0); // give up after 1 GiB
        std::memset(p, 0xFF, n);
        consumed += n;
        return n;
    }
};

TEST(BunchFile, EndlessSourceIsRefusedAtOnce) {
    EndlessIStream in;
    EXPECT_FALSE(bunch_file::read_version(in));
    EXPECT_LT(in.consumed, 1u << 20);
}

TEST(BunchFile, MissingFileReportsItsName) {
    std::vector<Item> items(1, Item{3.0});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_items("/nonexistent/halvex.dat", items));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: file '/nonexistent/halvex.dat' does not exist\n");
    EXPECT_EQ(items.size(), 1u);
}

TEST(BunchFile, SaveTruncatesLongerFile) {
    TempPath f;
    ASSERT_TRUE(write_items(f.path, 10));
    ASSERT_TRUE(write_items(f.path, 1));
    EXPECT_EQ(f.contents().size(), 21u + 88u);
}

TEST(BunchFile, SaveReportsFailures) {
    EXPECT_FALSE(write_items("/nonexistent/dir/file.dat", 1));
    EXPECT_FALSE(write_items("/dev/full", 1));
    EXPECT_FALSE(bunch_file::save(nullptr, 0, [](OStream &) { return true; }));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bunch_file::load(nullptr, [](IStream &) { return true; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: file '' does not exist\n");
}

// A writer that gives up, or throws, after part of its data: the file keeps
// what it held and nothing is left beside it. Only a failing disk makes a
// save fail from Python, and nothing there throws.
TEST(BunchFile, AbandonedSaveKeepsTheOldFile) {
    TempPath f;
    f.set_contents({1, 2, 3});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bunch_file::save(f.path.c_str(), 13, [](OStream &s) { return !bunch_file::write_version(s); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: cannot write output file '" + f.path + "'\n");
    EXPECT_THROW(bunch_file::save(f.path.c_str(), 13,
                                  [](OStream &s) -> bool {
                                      bunch_file::write_version(s);
                                      throw std::bad_alloc();
                                  }),
                 std::bad_alloc);
    EXPECT_EQ(f.contents(), (Bytes{1, 2, 3}));
    EXPECT_EQ(leftovers_of(f.path), 0u);
}

// A rename refused once the data is written: where the refusal means that a
// replacement cannot be made, the data goes into the old file in place, as
// before there were replacements; a full disk or an I/O error fails and keeps
// the old file.
TEST(BunchFile, RefusedRenameWritesInPlace) {
    TempPath expected;
    ASSERT_TRUE(write_items(expected.path, 3000));
    for (const int error : {EBUSY, EXDEV, EPERM, ENOSPC, EDQUOT, EIO}) {
        TempPath f;
        f.set_contents({1, 2, 3});
        struct stat before, after;
        ASSERT_EQ(::stat(f.path.c_str(), &before), 0);
        failing_rename = error;
        testing::internal::CaptureStderr();
        const bool saved = write_items(f.path, 3000);
        const std::string err = testing::internal::GetCapturedStderr();
        failing_rename = 0;
        const bool in_place = error != ENOSPC && error != EDQUOT && error != EIO;
        EXPECT_EQ(saved, in_place) << error;
        EXPECT_EQ(err, in_place ? "" : "error: cannot write output file '" + f.path + "'\n") << error;
        EXPECT_EQ(f.contents(), in_place ? expected.contents() : Bytes({1, 2, 3})) << error;
        ASSERT_EQ(::stat(f.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << error;
        EXPECT_EQ(leftovers_of(f.path), 0u) << error;
    }
}

// A rename refused, with and without an old file and with and without room
// for the data after the refusal, in a child that ignores SIGXFSZ as Python
// does: an old file without room keeps every byte; a new target is written
// directly and is not left behind when it cannot hold the data.
TEST(BunchFile, RefusedRenameWithoutRoomKeepsTheOldFile) {
    TempPath expected, log;
    ASSERT_TRUE(write_items(expected.path, 3000)); // 264 kB
    for (const bool old : {true, false})
        for (const bool room : {true, false}) {
            SCOPED_TRACE(testing::Message() << "old file " << old << ", room " << room);
            TempPath f;
            if (old)
                f.set_contents({1, 2, 3});
            else
                ::unlink(f.path.c_str());
            std::fflush(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
                std::freopen(log.path.c_str(), "w", stderr);
                std::signal(SIGXFSZ, SIG_IGN);
                failing_rename = EXDEV;
                limit_after_refusal = room ? RLIM_INFINITY : 8192;
                const bool saved = write_items(f.path, 3000);
                std::fflush(nullptr);
                ::_exit(saved ? 0 : 1);
            }
            int status = -1;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), room ? 0 : 1);
            const Bytes err = log.contents();
            EXPECT_EQ(std::string(err.begin(), err.end()),
                      room ? "" : "error: cannot write output file '" + f.path + "'\n");
            EXPECT_EQ(::access(f.path.c_str(), F_OK) == 0, old || room);
            EXPECT_EQ(f.contents(), room ? expected.contents() : old ? Bytes({1, 2, 3}) : Bytes());
            EXPECT_EQ(leftovers_of(f.path), 0u);
        }
}

struct Escape {
    const char *name, *in, *out;
};
void PrintTo(const Escape &e, std::ostream *os) { *os << e.name; }

class SddsEscape : public ::testing::TestWithParam<Escape> {};

TEST_P(SddsEscape, KeepsQuotedStringValid) {
    EXPECT_EQ(bunch_export::sdds_escape(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Texts, SddsEscape,
                         ::testing::Values(Escape{"plain", "plain text", "plain text"},
                                           Escape{"quotes", "a \"b\"", "a \\\"b\\\""},
                                           Escape{"backslash", "C:\\dir", "C:\\\\dir"},
                                           Escape{"line_breaks", "two\nlines\r", "two\\nlines\\r"},
                                           Escape{"empty", "", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// SDDS numbers: the characters of printf's "%16.9e" in the C locale (the test
// process never changes its locale), for special values and random bit patterns.
TEST(SddsNumber, LikePrintfInTheCLocale) {
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 4.9406564584124654e-324, 2.2250738585072014e-308,
                                  1.7976931348623157e308, -1.7976931348623157e308, 9.9999999995e9, 9.99999999949,
                                  0.0000000000125, 123456789.0, 1e100, 1e-100, HUGE_VAL, -HUGE_VAL, std::nan(""),
                                  -std::nan("")};
    uint64_t bits = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200000; ++i) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    for (const double v : values) {
        char want[64], got[64];
        const int n = std::snprintf(want, sizeof want, "%16.9e", v);
        const size_t k = bunch_export::format_e16_9(v, got);
        ASSERT_EQ(std::string(got, k), std::string(want, size_t(n))) << "value " << v;
    }
}

TEST(DstFrequencyText, LikeDefaultStreamNumber) {
    EXPECT_EQ(bunch_export::frequency_text(2998.5), "2998.5");
    EXPECT_EQ(bunch_export::frequency_text(1e7), "1e+07");
    EXPECT_EQ(bunch_export::frequency_text(0.1), "0.1");
    EXPECT_EQ(bunch_export::frequency_text(1234567.0), "1.23457e+06");
}

TEST(DstWriter, ZeroFrequencyTouchesNoFile) {
    TempPath f;
    f.set_contents({1, 2, 3});
    bool asked = false;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bunch_export::write_dst(
        f.path.c_str(), -0.0,
        [&] {
            asked = true;
            return MatrixNd();
        },
        [] { return 1.0; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: frequency must be != 0.0\n");
    EXPECT_FALSE(asked);
    EXPECT_EQ(f.contents().size(), 3u);
}

} // namespace
