#ifndef HALVEX_BEAM_REPLACEMENT_FILE_HPP
#define HALVEX_BEAM_REPLACEMENT_FILE_HPP

#include <string>
#include <sys/types.h>

#include "beam/stream.hpp"

// Output that takes a file's place only once it is whole, so that a full disk,
// a quota or an I/O error never costs the file that was there: the data goes
// to a new file beside the target, renamed over it when every byte was written
// and the file closed, removed otherwise. A symbolic link stays as it is and
// the file it names is replaced. What is not a regular file (a pipe, a device,
// an open file named through /proc) cannot be replaced and is written in place.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;
    // An output not committed is removed; the target keeps what it held.
    ~ReplacementFile() { discard(); }

    // Opens the output for path. A new file gets mode less the umask, as from
    // open(); a replaced one keeps the old file's permission bits and, where
    // the process may, its owner. False, with nothing created, when the output
    // cannot be opened.
    bool open(const char *path, mode_t mode);
    OStream &stream() { return out; }
    // Closes the output; when it is complete and closed without error it takes
    // the target's place. True when the target now holds the output.
    bool commit(bool complete);

private:
    void discard();

    File_OStream out;
    std::string temporary; // empty while writing in place
    std::string target;    // what the temporary file replaces
};

#endif
