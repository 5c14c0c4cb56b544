#include "beam/replacement_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

} // namespace

bool ReplacementFile::open(const char *path, mode_t mode) {
    discard();
    struct stat old;
    const bool exists = ::stat(path, &old) == 0, absent = !exists && errno == ENOENT;
    target = path;
    const bool replaceable = (exists ? S_ISREG(old.st_mode) : absent) && follow_links(target);
    const std::string directory = directory_of(target), name = target.substr(directory.size());
    int fd = -1;
    if (!replaceable || name.empty() || name == "." || name == "..") {
        target.clear();
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    } else {
        // A hidden name that still shows whose file a leftover (after a crash) was.
        const std::string prefix = directory + "." + name.substr(0, 64) + ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            temporary = prefix + unique_suffix();
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd != -1 || errno != EEXIST)
                break;
        }
        if (fd == -1) {
            temporary.clear();
        } else if (exists) {
            // The owner first: changing it may clear the set-id bits that the
            // mode then restores.
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
                // not permitted: the file stays the process's own
            }
            if (::fchmod(fd, old.st_mode & 07777) != 0) {
                ::close(fd);
                fd = -1;
                ::unlink(temporary.c_str());
                temporary.clear();
            }
        }
    }
    out.descriptor = fd;
    out.bytes_written = 0;
    return fd != -1;
}

bool ReplacementFile::commit(bool complete) {
    if (!out.writable())
        return false;
    const bool closed = out.close();
    if (temporary.empty())
        return complete && closed;
    const bool replaced = complete && closed && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!replaced)
        ::unlink(temporary.c_str());
    temporary.clear();
    return replaced;
}

void ReplacementFile::discard() {
    out.close();
    if (!temporary.empty())
        ::unlink(temporary.c_str());
    temporary.clear();
}
