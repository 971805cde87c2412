#pragma once
// A file held with an exclusive advisory lock (flock), so that cooperating
// processes leave it alone, and its move to another name that is one step on
// every file system: a reader of the target's folder sees either no file or
// the whole one, and a failed move leaves the source as it was.
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/result.hpp"

namespace vesk::files {

class LockedFile {
public:
    LockedFile() = default;
    // Unlocks (only in the process that took the lock: a child made by fork
    // shares it and must not end the parent's) and closes.
    ~LockedFile();
    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Opens the regular file at `path` for reading and locks it without
    // waiting. EWOULDBLOCK: another holder has it; ENOENT also when the name
    // was given to another file while it was being locked; EISDIR for a
    // folder, EINVAL for anything else that is not a regular file. Where the
    // file system has no such locks the file is returned unlocked.
    static Result<LockedFile, int> try_lock(const std::string& path);
    // A new file at `path` (never an existing one), locked at once.
    static Result<LockedFile, int> create_exclusive(const std::string& path);

    bool is_open() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }
    // Whether `path()` still names this file.
    bool still_named() const noexcept;
    // Unlinks `path()` when it still names this file: 0 or the error.
    int unlink_if_named() noexcept;
    void release() noexcept;

private:
    friend int move_locked(LockedFile& file, const std::string& target, bool replace_unheld);
    int fd_ = -1;
    pid_t owner_ = 0;  // the process that took the lock; 0 when unlocked
    std::string path_;
};

// Gives the file at `from` the name `to` unless something has that name
// (then EEXIST): 0 or the system's error number.
int rename_exclusive(const std::string& from, const std::string& to);

// Moves `file` to `target` (a path in an existing folder) and keeps it locked
// there. On one file system a rename; across file systems (EXDEV) a copy to
// a hidden temporary name in the target's folder, locked, every write and the
// copied size checked, flushed to disk, then renamed to `target` without
// replacing anything, and only then the source unlinked. A file already at
// `target` stays, unless `replace_unheld` and nobody holds it (then it is
// replaced; a held one: EBUSY). Returns 0, or the error of the step that
// failed: then the source is whole under its name and no temporary file is
// left.
int move_locked(LockedFile& file, const std::string& target, bool replace_unheld);

// The hidden name a copy is made under in `folder`: "." + `name` + a random
// part + ".part".
std::string temporary_name(std::string_view folder, std::string_view name);

}  // namespace vesk::files
