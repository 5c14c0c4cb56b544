#ifndef HALVEX_BEAM_REPLACEMENT_FILE_HPP
#define HALVEX_BEAM_REPLACEMENT_FILE_HPP

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "beam/stream.hpp"

// Output that takes a file's place only once it is whole, so that a full disk,
// a quota or an I/O error never costs the file that was there: the data goes
// to a new file beside the target, renamed over it when every byte was written
// and the file closed, removed otherwise. A symbolic link stays as it is and
// the file it names is replaced.
//
// Only a file that could have been written in place is replaced, and only
// where the new file can be made the same as the old one: the same owner and
// group, mode and extended attributes (access-control lists included), the
// only link to its data. Everything else is written in place: what is not a
// regular file (a pipe, a device, an open file named through /proc), a file
// with more links, an owner, group or attribute that the new file cannot be
// given, a directory that cannot take the new file, a bind-mounted file or a
// rename that fails. A regular file written in place keeps its bytes until the
// room for the whole output is made in it without cutting it, and until the
// output exists: an output whose size is known before its first byte is then
// written straight into the file, any other is first made whole (in memory,
// or in the file that could not be renamed) and copied in; only then is the
// file cut to its new length. A full disk, a quota, the file-size limit
// or an I/O error is never a reason to write in place: it is a failure that
// leaves the old file as it was. An I/O error in the middle of the copy into
// the old file, or a kill or a crash before the copy ends, is what remains.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;
    // An output not committed is removed; the target keeps what it held.
    ~ReplacementFile() { discard(); }

    // Opens the output for path. A new file gets mode less the umask, as from
    // open(). False, with nothing created or changed, when the target cannot be
    // opened for writing. A replacement that the disk cannot hold still opens:
    // reserve() and commit() then fail, and the old file stays.
    bool open(const char *path, mode_t mode);
    OStream &stream() { return out; }
    // The output's descriptor (-1 after a failure), for writers of their own.
    int descriptor() const { return out.descriptor; }
    // Reserves the next `bytes` bytes of the output where the file system can,
    // so that its blocks are allocated while it is written (a rename over a
    // file then waits for no writeback) and a disk without room fails before
    // the data is made. False when the disk, a quota or the file-size limit
    // lacks the room; the output is then lost and commit() fails.
    // `whole`: the output is these bytes and no more, so a file written in
    // place can take them directly once their room is made in it.
    bool reserve(uint64_t bytes, bool whole = false);
    // Closes the output; when it is complete and closed without error it takes
    // the target's place. True when the target now holds the output.
    bool commit(bool complete);
    // commit(), and on a failure the message that every save gives, naming
    // the file as the caller did.
    bool finish(bool complete, const char *filename);

private:
    bool write_in_place(const char *path, mode_t mode);
    // Writes the finished output, open as `from`, into the old file, or into
    // a new one where a rename of a new file failed.
    bool copy_into_target(int from);
    void discard();

    File_OStream out;
    std::string temporary; // empty while writing in place
    std::string target;    // what the temporary file replaces
    int old_file = -1;     // the target open for writing: where the output goes if it cannot replace it
    mode_t new_file_mode = 0; // of a target created where a rename failed
    bool failed = false;   // the disk could not hold the replacement
    bool straight_in_place = false; // `out` is the old file itself, cut at commit
};

#endif
