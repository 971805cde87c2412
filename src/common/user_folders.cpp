/*
 * Finds the per-user folder and creates dated files in it; the home folder comes from HOME, or
 * else from the password database, and folders are made on demand. claim_dated_name tries
 * "{prefix}_{stamp}.{ext}", then "_2", "_3" and so on until a claim succeeds. create_dated_file
 * claims a name by creating an empty file exclusively, while write_dated_file writes and syncs a
 * hidden temporary file and then renames it onto the name. create_folders builds a path one
 * component at a time.
 */
#include "common/user_folders.hpp"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/fd_io.hpp"
#include "platform/locked_file.hpp"
#include "util/utf8.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// "Nothing exists there": its metadata (links followed) cannot be read.
bool nothing_at(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0;
}

std::optional<std::string> password_db_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may report no limit as -1; the buffer then starts at 4096 bytes.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small, so it doubles (4096, 8192, 16384, ...) until it
        // reaches 1 MiB, after which ERANGE counts as a failure.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // No entry, a lookup error or an empty home directory all give no home.
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

Result<std::string, FolderError> ensure_folder(std::string path) {
    // A NUL inside the string would cut the path short for the C calls that read it, so it is
    // refused up front.
    if (path.find('\0') != std::string::npos) {
        return Err(FolderError{fmt::format("Invalid folder path: {}", path)});
    }
    if (nothing_at(path)) {
        std::error_code ec;
        fs::create_directories(path, ec);
        // Another thread or process may have made it meanwhile; that counts.
        if (ec && nothing_at(path)) {
            return Err(FolderError{fmt::format("Cannot create folder {}: {}", path, ec.message()), ec});
        }
    }
    return path;
}

}  // namespace

std::optional<std::string> home_folder() {
    // An unset or empty HOME falls back to the password database.
    if (auto h = env::get("HOME"); h && !h->empty()) return h;
    return password_db_home();
}

std::string join_path(std::string_view a, std::string_view b) {
    std::string out(a);
    // Exactly one slash goes between the parts: ("a", "b") and ("a/", "b") both give "a/b", and an
    // empty first part gives b unchanged.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

Result<std::string, FolderError> user_folder() {
    // With no home at all, the folder is made under the current directory.
    std::string home = home_folder().value_or(".");
    // This check runs before any folder is created, so a bad home path makes nothing.
    if (!is_valid_utf8(home)) {
        return Err(FolderError{fmt::format("Home folder is not valid UTF-8 text: {}", home)});
    }
    return ensure_folder(join_path(home, USER_FOLDER_NAME));
}

Result<std::string, FolderError> user_subfolder(std::string_view name) {
    auto base = user_folder();
    if (!base) return Err(std::move(base).error());
    return ensure_folder(join_path(*base, name));
}

namespace {

std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Year-month-day_hour-minute-second, with no colons, so the text can stand in a file name.
    return fmt::format("{:%Y-%m-%d_%H-%M-%S}", local);
}

}  // namespace

std::string timestamped_file_name(std::string_view prefix, std::string_view extension) {
    return fmt::format("{}_{}.{}", prefix, local_time_text(), extension);
}

namespace {

// The first dated name in `folder` that `claim` takes: claim(path) returns 0
// when it took the name, or an errno; EEXIST moves on to the next name.
template <class Claim>
Result<std::string, FolderError> claim_dated_name(std::string_view folder, std::string_view prefix,
                                                  std::string_view extension, Claim&& claim) {
    // The stamp is taken once, so every attempt shares the same second and only the counter
    // changes.
    const std::string stamp = local_time_text();
    // Far more names than one second can use; the bound only ends a loop
    // that could not succeed.
    constexpr int MAX_ATTEMPTS = 100000;
    for (int n = 1; n <= MAX_ATTEMPTS; ++n) {
        // The first name has no number; later ones add it before the extension, starting at _2.
        const std::string name = n == 1 ? fmt::format("{}_{}.{}", prefix, stamp, extension)
                                        : fmt::format("{}_{}_{}.{}", prefix, stamp, n, extension);
        std::string path = join_path(folder, name);
        if (path.find('\0') != std::string::npos) {
            return Err(FolderError{fmt::format("Invalid file path: {}", path)});
        }
        const int error = claim(path);
        if (error == 0) return path;
        // Any error other than EEXIST stops the search at once and reports the path it failed on.
        if (error != EEXIST) {
            const std::error_code ec(error, std::system_category());
            return Err(FolderError{fmt::format("Cannot create file {}: {}", path, ec.message()), ec});
        }
    }
    return Err(FolderError{fmt::format("Cannot create file in {}: every name for {} is taken", folder, prefix),
                           std::make_error_code(std::errc::file_exists)});
}

}  // namespace

int rename_exclusive(const std::string& from, const std::string& to) { return files::rename_exclusive(from, to); }

Result<std::string, FolderError> create_dated_file(std::string_view folder, std::string_view prefix,
                                                   std::string_view extension) {
    return claim_dated_name(folder, prefix, extension, [](const std::string& candidate) {
        // O_EXCL makes the create fail with EEXIST when the name exists, so an existing file is
        // never opened or truncated.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    });
}

Result<std::string, std::string> write_dated_file(std::string_view folder, std::string_view prefix,
                                                  std::string_view extension, std::string_view bytes) {
    // A hidden name no reader of the folder looks for, created with the usual
    // permissions (0666 less the umask).
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string temp;
    int fd = -1;
    // A name clash draws a new random name, up to 100 times; any other open error ends the loop.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The prefix is cut to 64 bytes and the random part is printed as 16 hex digits.
        temp = join_path(folder, fmt::format(".{}.{:016x}.part", prefix.substr(0, 64), random()));
        if (temp.find('\0') != std::string::npos) return Err(fmt::format("Invalid file path: {}", temp));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // errno still holds the last open failure here.
        return Err(fmt::format("Cannot create file {}: {}", temp, std::system_category().message(errno)));
    }
    // Whole on disk before it gets its name, so that not even a crash leaves a short file there.
    auto written = write_all(fd, bytes);
    // The first error wins: a write error, then fsync's, then close's; close runs in every case.
    int error = written ? 0 : written.error().value();
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return Err(fmt::format("Cannot write file {}: {}", temp, std::system_category().message(error)));
    }
    // Renaming the finished temporary file is the claim, so the dated name appears with the file
    // already whole.
    auto path = claim_dated_name(folder, prefix, extension,
                                 [&](const std::string& candidate) { return rename_exclusive(temp, candidate); });
    // Whatever the reason for the failure, the temporary file is removed and only the message text
    // is returned.
    if (!path) {
        ::unlink(temp.c_str());
        return Err(std::move(path).error().message);
    }
    return std::move(path).value();
}

Result<std::string, FolderError> create_user_file(std::string_view prefix, std::string_view sub,
                                                  std::string_view extension) {
    auto folder = user_subfolder(sub);
    if (!folder) return Err(std::move(folder).error());
    return create_dated_file(*folder, prefix, extension);
}

Result<std::string, FolderError> user_file_path(std::string_view prefix, std::string_view sub,
                                                std::string_view extension) {
    auto folder = user_subfolder(sub);
    if (!folder) return Err(std::move(folder).error());
    // Only builds the path: no file is created and the name is not checked for a clash.
    return join_path(*folder, timestamped_file_name(prefix, extension));
}

Status<FirmwareError> create_folders(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return Err(FirmwareError::ErrorCreatingFolder);
    fs::path built;
    // Each iteration extends the built path by one component, so "a/b" tries "a" and then "a/b".
    for (const fs::path& part : fs::path(path)) {
        built /= part;
        const std::string step = built.string();
        if (!nothing_at(step)) continue;  // a file in the way is passed over; the next step fails
        // One folder at a time: its parents were handled by the earlier steps.
        if (::mkdir(step.c_str(), 0777) != 0) {
            // Made by someone else meanwhile: that counts.
            std::error_code ec;
            // Only EEXIST with a directory now in place is accepted; any other mkdir failure is
            // ErrorCreatingFolder.
            if (!(errno == EEXIST && fs::is_directory(step, ec))) return Err(FirmwareError::ErrorCreatingFolder);
        }
    }
    return ok_unit;
}

}  // namespace vesk
