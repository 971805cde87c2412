#include "platform/locked_file.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <utility>

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fd_io.hpp"

namespace vesk::files {

namespace {

// Bytes read and written at a time by a copy.
constexpr std::size_t COPY_BYTES = std::size_t{1} << 20;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// Takes the lock on `fd` without waiting: 0, EWOULDBLOCK, or -1 when the
// file system has no such locks (the file is then used unlocked).
int lock(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    return errno == EWOULDBLOCK ? EWOULDBLOCK : -1;
}

// The name `target` made free for a new file: an unheld regular file there is
// removed; a held one gives EBUSY, anything else EEXIST.
int clear_target(const std::string& target) {
    auto there = LockedFile::try_lock(target);
    if (!there) {
        const int error = there.error();
        if (error == ENOENT) return 0;  // gone meanwhile
        return error == EWOULDBLOCK ? EBUSY : EEXIST;
    }
    const int error = there->unlink_if_named();
    return error == ENOENT ? 0 : error;
}

// Every byte of `from` (read from its start) written to `to`; EIO when the
// sizes do not agree afterwards (the source changed, or a write came up short).
int copy_bytes(int from, int to) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[COPY_BYTES]);
    if (!buffer) return ENOMEM;
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::pread(from, buffer.get(), COPY_BYTES, static_cast<off_t>(copied));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        if (auto written = write_all(to, {buffer.get(), static_cast<std::size_t>(n)}); !written) {
            return written.error().value();
        }
        copied += static_cast<std::uint64_t>(n);
    }
    struct stat source{}, copy{};
    if (::fstat(from, &source) != 0 || ::fstat(to, &copy) != 0) return errno;
    if (static_cast<std::uint64_t>(source.st_size) != copied || static_cast<std::uint64_t>(copy.st_size) != copied) {
        return EIO;
    }
    return 0;
}

void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);  // the names are made either way; this only makes them last
    ::close(fd);
}

}  // namespace

LockedFile::~LockedFile() { release(); }

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owner_(std::exchange(other.owner_, 0)), path_(std::move(other.path_)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        owner_ = std::exchange(other.owner_, 0);
        path_ = std::move(other.path_);
    }
    return *this;
}

void LockedFile::release() noexcept {
    if (fd_ < 0) return;
    // The lock belongs to the open file, which a child made by fork shares:
    // only the process that took it gives it up.
    if (owner_ != 0 && owner_ == ::getpid()) (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    owner_ = 0;
}

Result<LockedFile, int> LockedFile::try_lock(const std::string& path) {
    // Without waiting for a writer: a FIFO of that name is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(errno);
    LockedFile out;
    out.fd_ = fd;
    out.path_ = path;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Err(errno);
    if (S_ISDIR(st.st_mode)) return Err(EISDIR);
    if (!S_ISREG(st.st_mode)) return Err(EINVAL);
    const int locked = lock(fd);
    if (locked == EWOULDBLOCK) return Err(EWOULDBLOCK);
    if (locked == 0) out.owner_ = ::getpid();
    // Moved away and another file given its name meanwhile: not the one asked for.
    if (!out.still_named()) return Err(ENOENT);
    return out;
}

Result<LockedFile, int> LockedFile::create_exclusive(const std::string& path) {
    if (path.find('\0') != std::string::npos) return Err(EINVAL);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Err(errno);
    LockedFile out;
    out.fd_ = fd;
    out.path_ = path;
    if (lock(fd) == 0) out.owner_ = ::getpid();
    return out;
}

bool LockedFile::still_named() const noexcept {
    struct stat named{}, open{};
    return fd_ >= 0 && ::stat(path_.c_str(), &named) == 0 && ::fstat(fd_, &open) == 0 && same_file(named, open);
}

int LockedFile::unlink_if_named() noexcept {
    if (!still_named()) return ENOENT;
    return ::unlink(path_.c_str()) == 0 ? 0 : errno;
}

int rename_exclusive(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that rename: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

std::string temporary_name(std::string_view folder, std::string_view name) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    // Short enough for any file system's longest name.
    const std::string hidden = fmt::format(".{}.{:016x}.part", name.substr(0, 200), random());
    if (folder.empty()) return hidden;
    return folder.back() == '/' ? fmt::format("{}{}", folder, hidden) : fmt::format("{}/{}", folder, hidden);
}

int move_locked(LockedFile& file, const std::string& target, bool replace_unheld) {
    if (!file.is_open()) return EBADF;
    if (!file.still_named()) return ENOENT;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int error = rename_exclusive(file.path_, target);
        if (error == 0) {
            file.path_ = target;
            return 0;
        }
        if (error == EEXIST && replace_unheld) {
            if (const int cleared = clear_target(target); cleared != 0) return cleared;
            continue;
        }
        if (error != EXDEV) return error;

        // Another file system: a copy under a hidden name of the target's
        // folder (locked: no averaging takes it), whole and on disk before it
        // is given the target's name.
        const std::string folder = folder_of(target);
        Result<LockedFile, int> made = Err(EEXIST);
        for (int n = 0; n < 100 && !made && made.error() == EEXIST; ++n) {
            made = LockedFile::create_exclusive(temporary_name(folder, name_of(target)));
        }
        if (!made) return made.error();
        LockedFile& copy = *made;
        struct stat st{};
        if (::fstat(file.fd_, &st) == 0) (void)::fchmod(copy.fd_, st.st_mode & 07777);
        int failed = copy_bytes(file.fd_, copy.fd_);
        if (failed == 0 && ::fsync(copy.fd_) != 0) failed = errno;
        for (int n = 0; failed == 0; ++n) {
            failed = rename_exclusive(copy.path_, target);
            if (failed != EEXIST || !replace_unheld || n == 10) break;
            failed = clear_target(target);
        }
        if (failed != 0) {
            (void)copy.unlink_if_named();
            return failed;
        }
        copy.path_ = target;
        sync_folder(folder);
        // Only now the source goes. Should it stay, the copy goes instead:
        // one whole file under one name, never two.
        const int unlinked = file.unlink_if_named();
        if (unlinked != 0 && unlinked != ENOENT) {
            (void)copy.unlink_if_named();
            return unlinked;
        }
        file = std::move(copy);
        return 0;
    }
    return EEXIST;
}

}  // namespace vesk::files
