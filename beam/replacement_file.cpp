#include "beam/replacement_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/hvx.hpp"

namespace {

// The part of path up to and including its last '/': what a relative link
// found there is relative to.
std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The links of /proc (/dev/stdout, /dev/fd/N) name an open file, not a place
// in a directory: replacing the file they lead to would cut off whoever holds it.
bool on_procfs(const std::string &directory) {
    struct statfs fs;
    return ::statfs(directory.empty() ? "." : directory.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Follows the symbolic links that name path's last part, as open() does, so
// that the new file is made beside the file itself and the links stay. The
// directories on the way need no resolving: the name leads through them to
// the same place. False for a link that cannot be followed this way.
bool follow_links(std::string &path) {
    for (int hops = 0; hops < 40; ++hops) { // the kernel's limit
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT; // a new file, maybe named by a dangling link
        if (!S_ISLNK(st.st_mode))
            return true;
        const std::string directory = directory_of(path);
        char text[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
        if (n <= 0 || size_t(n) == sizeof text || on_procfs(directory))
            return false;
        path = text[0] == '/' ? std::string(text, size_t(n)) : directory + std::string(text, size_t(n));
    }
    return false;
}

// Eight letters that differ between processes and calls; O_EXCL, not the
// name, keeps two writers apart, so rarity is all they need.
std::string unique_suffix() {
    static std::atomic<uint64_t> calls{0};
    uint64_t x = (uint64_t(::getpid()) << 40) ^ calls.fetch_add(1) ^
                 uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    std::string s(8, 'a');
    for (char &c : s) {
        c = "abcdefghijklmnopqrstuvwxyz234567"[x & 31];
        x >>= 5;
    }
    return s;
}

// Errors of a disk that lacks room or fails. They are never a reason to write
// in place: the same error would then cost the old file.
bool scarce(int error) {
    return error == ENOSPC || error == EDQUOT || error == EIO || error == EFBIG || error == ENOMEM || error == EMFILE ||
           error == ENFILE;
}

// A write past the process's file-size limit fails, after a SIGXFSZ that ends
// a process which does not ignore it: room beyond the limit is refused before.
bool within_size_limit(uint64_t end) {
    struct rlimit limit;
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || end <= limit.rlim_cur;
}

// Makes room for `bytes` bytes from the start of fd, a file written in place,
// without cutting what it holds; false, with its bytes as they were, when the
// file-size limit, the disk or a quota lacks the room.
bool make_room(int fd, uint64_t bytes) {
    if (!within_size_limit(bytes))
        return false;
    if (bytes == 0)
        return true;
    int r;
    do
        r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(bytes));
    while (r != 0 && errno == EINTR);
    if (r == 0 || scarce(errno))
        return r == 0;
    // A file system without fallocate: the old length is the file's own room
    // already, so only the growth is made, as zeros past the old end, synced
    // (a network file system reports a full disk only then), and cut off again
    // when it does not fit.
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    static const char zeros[1 << 16] = {};
    bool made = true;
    for (uint64_t at = uint64_t(st.st_size); made && at < bytes;) {
        const ssize_t n = ::pwrite(fd, zeros, size_t(std::min<uint64_t>(sizeof zeros, bytes - at)), off_t(at));
        made = n > 0 || (n < 0 && errno == EINTR);
        at += uint64_t(std::max<ssize_t>(n, 0));
    }
    made = made && (uint64_t(st.st_size) >= bytes || ::fdatasync(fd) == 0);
    if (!made)
        (void)::ftruncate(fd, st.st_size);
    return made;
}

// Copies the first `size` bytes of `from` to the start of `to`, a file open at
// its start, inside the kernel where it can: copy_file_range within a file
// system, sendfile from the in-memory output to a file on another. Only where
// both refuse from the first byte do the bytes pass through a buffer here.
bool copy_data(int from, File_OStream &to, uint64_t size) {
    constexpr uint64_t most = uint64_t(1) << 30; // bytes a call takes, below what either accepts
    uint64_t at = 0;
    for (int way = 0; way < 2 && at < size;) {
        const size_t n = size_t(std::min(size - at, most));
        loff_t in = loff_t(at), out = loff_t(at);
        off_t sent = off_t(at);
        const ssize_t r = way == 0 ? ::copy_file_range(from, &in, to.descriptor, &out, n, 0)
                                   : ::sendfile(to.descriptor, from, &sent, n); // at to's offset, moved on
        if (r > 0)
            at += uint64_t(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else if (r < 0 && at == 0 && !scarce(errno)) // EXDEV, EINVAL, ENOSYS: this kernel or file system declines
            ++way;
        else
            return false; // a full disk, an I/O error, or a source shorter than its size
    }
    if (at == size)
        return true;
    std::vector<char> buffer(size_t(1) << 20);
    while (at < size) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || to.write(buffer.data(), size_t(n)) != size_t(n))
            return false;
        at += uint64_t(n);
    }
    return true;
}

// A single file bind-mounted into place is the root of a mount: no rename
// reaches it.
bool mount_point(const char *path) {
    struct statx sx;
    return ::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &sx) == 0 &&
           (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The names of fd's extended attributes, each ended by a NUL; 0 or the error.
int attribute_names(int fd, std::string &names) {
    for (;;) {
        const ssize_t n = ::flistxattr(fd, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP ? (names.clear(), 0) : errno; // a file system without them
        names.resize(size_t(n));
        if (n == 0)
            return 0;
        const ssize_t m = ::flistxattr(fd, names.data(), names.size());
        if (m >= 0) {
            names.resize(size_t(m));
            return 0;
        }
        if (errno != ERANGE) // ERANGE: the list grew in between
            return errno;
    }
}

int attribute_value(int fd, const char *name, std::string &value) {
    for (;;) {
        const ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
        if (n < 0)
            return errno;
        value.resize(size_t(n));
        const ssize_t m = n == 0 ? 0 : ::fgetxattr(fd, name, value.data(), value.size());
        if (m >= 0) {
            value.resize(size_t(m));
            return 0;
        }
        if (errno != ERANGE)
            return errno;
    }
}

// Calls f(name) for each name of a list that attribute_names made, until f
// returns an error; that error, or 0.
template <class F> int each_name(const std::string &names, F f) {
    for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1)
        if (const int e = f(names.c_str() + at); e != 0)
            return e;
    return 0;
}

bool listed(const std::string &names, const char *name) {
    return each_name(names, [name](const char *n) { return std::strcmp(n, name) == 0 ? 1 : 0; }) != 0;
}

// Gives `to` the extended attributes of `from` (access-control lists are
// attributes too), and no others; 0 or the error that stopped it.
int copy_attributes(int from, int to) {
    std::string names, present, value, now;
    if (const int e = attribute_names(from, names); e != 0)
        return e;
    if (const int e = attribute_names(to, present); e != 0)
        return e;
    // What the new file was born with and the old one lacks: a directory's
    // default access-control list.
    if (const int e = each_name(present, [&](const char *name) {
            return listed(names, name) || ::fremovexattr(to, name) == 0 ? 0 : errno;
        });
        e != 0)
        return e;
    return each_name(names, [&](const char *name) {
        if (const int e = attribute_value(from, name, value); e != 0)
            return e;
        // A security label the new file already carries is not set again:
        // setting one may take a privilege that its owner lacks.
        if (attribute_value(to, name, now) == 0 && now == value)
            return 0;
        return ::fsetxattr(to, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
    });
}

// Makes the new file fd what the old one (open as `from`, status old) is,
// apart from its data: on the same file system, with its owner and group,
// attributes and mode. 0 or the error that stopped it.
int take_identity(int fd, const struct stat &old, int from) {
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return errno;
    if (now.st_dev != old.st_dev) // a file mounted from elsewhere
        return EXDEV;
    // The owner first: changing it may clear the set-id bits that the mode then restores.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return errno;
    if (const int e = copy_attributes(from, fd); e != 0)
        return e;
    return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

} // namespace

bool ReplacementFile::open(const char *path, mode_t mode) {
    discard();
    failed = false;
    out.bytes_written = 0;
    new_file_mode = mode;
    struct stat old;
    const bool exists = ::stat(path, &old) == 0, absent = !exists && errno == ENOENT;
    target = path;
    const bool replaceable = (exists ? S_ISREG(old.st_mode) : absent) && follow_links(target);
    const std::string directory = directory_of(target), name = target.substr(directory.size());
    if (!replaceable || name.empty() || name == "." || name == "..")
        return write_in_place(path, mode);
    if (exists) {
        // Only what could be written in place is replaced; this descriptor
        // takes the output wherever the replacement cannot be made.
        old_file = ::open(path, O_WRONLY | O_CLOEXEC);
        if (old_file == -1) {
            target.clear();
            return false;
        }
        if (old.st_nlink > 1 || mount_point(path))
            return write_in_place(path, mode);
    }
    // A hidden name that still shows whose file a leftover (after a crash) was.
    const std::string prefix = directory + "." + name.substr(0, 64) + ".";
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = prefix + unique_suffix();
        // Readable too: a rename that fails copies the data into the old file.
        fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd != -1 || errno != EEXIST)
            break;
    }
    const int error = fd == -1 ? errno : exists ? take_identity(fd, old, old_file) : 0;
    if (error == 0) {
        out.descriptor = fd;
        return true;
    }
    if (fd != -1) {
        ::close(fd);
        ::unlink(temporary.c_str());
    }
    temporary.clear();
    if (!scarce(error))
        return write_in_place(path, mode);
    if (!exists) { // as an open() that creates the file would have failed
        target.clear();
        return false;
    }
    failed = true; // the old file stays, and the save fails as a write would
    return true;
}

bool ReplacementFile::write_in_place(const char *path, mode_t mode) {
    target.clear();
    const int fd = old_file != -1 ? std::exchange(old_file, -1) : ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    struct stat st;
    if (fd == -1 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) { // a pipe or a device holds nothing to lose
        out.descriptor = fd;
        return fd != -1;
    }
    // A file keeps its bytes until the whole output exists, in memory, and the
    // room for it is made in the file: commit() copies it there.
    old_file = fd;
    out.descriptor = ::memfd_create("halvex output", MFD_CLOEXEC);
    failed = out.descriptor == -1; // the save fails as a write would, and the file stays
    return true;
}

bool ReplacementFile::reserve(uint64_t bytes, bool whole) {
    if (failed || !out.writable())
        return false;
    if (!within_size_limit(out.bytes_written + bytes)) {
        failed = true;
        return false;
    }
    // Once the file has room for all of it, nothing but an I/O error can stop
    // the output half-way: a pass through memory would only double its cost.
    if (whole && temporary.empty() && old_file != -1 && out.bytes_written == 0) {
        if (!make_room(old_file, bytes)) {
            failed = true;
            return false;
        }
        ::close(std::exchange(out.descriptor, std::exchange(old_file, -1)));
        straight_in_place = true;
        return true;
    }
    // The in-memory output of a save written in place takes its pages as the
    // data comes (reserving them would zero each first, a pass of its own); a
    // shortage fails a write before the old file is touched.
    if (bytes == 0 || (temporary.empty() && old_file != -1))
        return true;
    int r;
    do
        r = ::fallocate(out.descriptor, FALLOC_FL_KEEP_SIZE, off_t(out.bytes_written), off_t(bytes));
    while (r != 0 && errno == EINTR);
    // Where reserving is not offered (a pipe, a file system without it) the
    // blocks come as the data does.
    if (r == 0 || !scarce(errno))
        return true;
    failed = true;
    return false;
}

bool ReplacementFile::commit(bool complete) {
    if (failed || !out.writable()) {
        discard();
        return false;
    }
    if (temporary.empty() && old_file == -1) { // a pipe, a device, or the old file itself
        bool done = complete;
        if (done && std::exchange(straight_in_place, false)) // a longer old file's tail goes only now
            done = ::ftruncate(out.descriptor, off_t(out.bytes_written)) == 0;
        return out.close() && done;
    }
    // A second descriptor of the output reads it back into the old file.
    const int data = complete ? ::fcntl(out.descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    bool done = out.close() && complete;
    if (done && temporary.empty())
        done = copy_into_target(data);
    else if (done && ::rename(temporary.c_str(), target.c_str()) == 0)
        temporary.clear();
    else if (done) // a bind-mounted file, another file system, a sticky directory
        done = !scarce(errno) && copy_into_target(data);
    if (data != -1)
        ::close(data);
    discard();
    return done;
}

bool ReplacementFile::finish(bool complete, const char *filename) {
    if (commit(complete))
        return true;
    HVX::error() << "cannot write output file '" << filename << "'\n";
    return false;
}

bool ReplacementFile::copy_into_target(int from) {
    struct stat st;
    if (from == -1 || ::fstat(from, &st) != 0)
        return false;
    bool created = false;
    if (old_file == -1 && !target.empty()) { // a new file, as an open() that creates it would write it
        old_file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
        created = old_file != -1;
    }
    if (old_file == -1)
        return false;
    const uint64_t size = uint64_t(st.st_size);
    File_OStream into(std::exchange(old_file, -1));
    bool done = make_room(into.descriptor, size) && copy_data(from, into, size);
    // Cut only now: a longer old file keeps its length until the new data is in.
    done = done && ::ftruncate(into.descriptor, off_t(size)) == 0;
    done = into.close() && done;
    if (!done && created)
        ::unlink(target.c_str());
    return done;
}

void ReplacementFile::discard() {
    out.close();
    if (!temporary.empty())
        ::unlink(temporary.c_str());
    temporary.clear();
    if (old_file != -1)
        ::close(old_file);
    old_file = -1;
}
