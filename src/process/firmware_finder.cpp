/*
 * Resolves a firmware name to the path of a local file. resolve_firmware_advised first takes the
 * name itself if it is a regular file, then joins it to a root (FIRMWARES_ROOT, or the home
 * folder's USER_FOLDER_NAME/firmwares), creates the containing folders and returns the target if
 * it exists. Otherwise, for a name that downloadable() accepts, download() fetches the base URL
 * plus the encoded name into a TempFile beside the target, runs the optional check, and renames it
 * into place. Each failure pairs a FirmwareError with advice that not_found_advice builds from a
 * Lookup; resolve_firmware keeps only the error.
 */
#include "process/firmware_finder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/http.hpp"
#include "common/user_folders.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "platform/fd_io.hpp"

namespace vesk {

namespace {

// Target of the debug lines that download() logs for each failure.
constexpr std::string_view LOG_TARGET = "vesk_lib::process::firmware_finder";

bool is_regular_file(const std::string& path) {
    // An empty path or one holding a NUL is refused before stat, since c_str() would end the path
    // at the NUL; stat follows links, so a link to a regular file counts.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> text_setting(const char* name) {
    auto v = env::get(name);
    // An empty or non-UTF-8 value counts as unset, so callers fall back to their defaults.
    if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// The folder holding `path`, "" for a bare relative name (the current folder),
// nothing for a root.
std::optional<std::string> containing_folder(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are stripped first, so "a/b//" becomes "a/b", while "/" or "///" stays "/"
    // and has no containing folder.
    if (path.empty() || path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    // A bare name such as "fw.bit" yields "", which stands for the current folder.
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // "/fw.bit" leaves an empty parent and yields "/"; "a//b" gives the parent "a/", which is
    // trimmed to "a".
    return std::string(parent.empty() ? std::string_view("/") : parent);
}

// Only a name that stays inside the firmware folder is fetched and written.
bool downloadable(std::string_view name) {
    // Absolute names are never fetched.
    if (name.empty() || name.front() == '/') return false;
    std::string_view last;
    // Walks the segments between slashes; any ".." segment refuses the name, so "a/../b" is
    // rejected, while empty or "." segments in the middle pass.
    for (std::size_t start = 0;;) {
        const auto slash = name.find('/', start);
        last = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (last == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The last segment must name a file: "a/" (empty last segment) and "a/." are refused.
    return !last.empty() && last != ".";
}

// The name goes into the URL path as it is, its "/" separating segments; other
// bytes that a URL cannot carry literally are percent-encoded.
std::string url_path(std::string_view name) {
    // Unreserved characters, sub-delimiters, ':', '@' and '/' pass through unchanged.
    static constexpr std::string_view keep = "-._~/!$&'()*+,;=:@";
    std::string out;
    for (unsigned char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            // Iterating as unsigned char keeps bytes above 0x7F positive, so a space becomes "%20"
            // and the byte 0xC3 becomes "%C3".
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string file_part(std::string_view path) {
    const auto slash = path.rfind('/');
    // "a/b.bit" gives "b.bit"; a name without a slash is returned whole.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}


// A download in progress: a file beside its final place, under a name no
// resolution looks for, removed unless it was renamed into place.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        // path_ is cleared only by a successful rename, so every other exit removes the partial
        // download.
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool create(const std::string& folder, std::string final_name) {
        // The added ".", ".download-" and 12 hex digits take 23 bytes, so a name is at most 87
        // bytes.
        final_name.resize(std::min<std::size_t>(final_name.size(), 64));  // stays within NAME_MAX
        std::random_device rd;
        // Two random_device draws and the process id seed the suffix generator.
        std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid()));
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate =
                join_path(folder, fmt::format(".{}.download-{:012x}", final_name, gen() & 0xFFFFFFFFFFFFull));
            // O_EXCL makes an existing name fail with EEXIST, which draws a new 48-bit suffix, up
            // to 100 times; any other error gives up with errno left for the caller's message.
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(candidate);
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }

    // Everything on disk before the rename, so a crash cannot leave a short file
    // under the final name.
    bool write_and_close(const std::string& data) {
        bool ok = write_all(fd_, data).ok() && ::fsync(fd_) == 0;
        // The descriptor is closed even when the write or fsync failed, and fd_ is reset so the
        // destructor does not close it twice.
        ok = (::close(fd_) == 0) && ok;
        fd_ = -1;
        return ok;
    }

    bool rename_to(const std::string& target) {
        // The temporary file lies in the target's own folder, so rename replaces the target in one
        // step; on failure path_ is kept and the destructor removes the file.
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Why a download gave no file.
struct DownloadFailure {
    FirmwareError error;
    std::string why;
};

Result<std::string, DownloadFailure> download(const std::string& name, const std::string& target,
                                              const std::string& folder, const FirmwareCheck& check) {
    // The base is prepended as is, so it must end in '/', as the default does.
    const std::string url = firmware_base_url() + url_path(name);
    const auto failed = [&](FirmwareError error, std::string why) {
        log::debug(LOG_TARGET, why);
        return Err(DownloadFailure{error, std::move(why)});
    };
    http::Options options;
    options.timeout_ms = FIRMWARE_DOWNLOAD_TIMEOUT_MS;
    options.max_body = FIRMWARE_MAX_BYTES;
    // No CA file when the setting is unset, empty or not UTF-8.
    options.ca_file = text_setting(FIRMWARE_CA_FILE_VAR);

    auto got = http::get(url, options);
    if (!got) {
        // A transport failure and a non-2xx status such as 404 both give NotDownloadable.
        return failed(FirmwareError::NotDownloadable, fmt::format("no download from {}: {}", url, got.error().message));
    }
    const http::Response& response = *got;
    if (response.status < 200 || response.status > 299) {
        return failed(FirmwareError::NotDownloadable, fmt::format("no download: {} answered {}", url, response.status));
    }

    TempFile tmp;
    const auto unwritable = [&](FirmwareError error) {
        // errno still holds the error of the call that just failed.
        return failed(error, fmt::format("the download from {} could not be written into {}: {}", url,
                                         quoted_literal(folder), std::strerror(errno)));
    };
    if (!tmp.create(folder, file_part(target))) return unwritable(FirmwareError::ErrorCreatingFile);
    // This and every later early return leave the removal of the created temporary file to
    // TempFile's destructor.
    if (response.body_failure) {
        return failed(FirmwareError::ErrorDownloading,
                      fmt::format("the download from {} broke off: {}", url, response.body_message));
    }
    if (!tmp.write_and_close(response.body)) return unwritable(FirmwareError::ErrorCopying);
    // An empty check accepts every download; a refusal passes the check's own error on.
    if (check) {
        if (auto checked = check(tmp.path()); !checked) {
            return failed(checked.error(), fmt::format("what {} sent is not a firmware file, so it was not kept", url));
        }
    }
    if (!tmp.rename_to(target)) return unwritable(FirmwareError::ErrorCreatingFile);
    return target;
}

// Where a resolution looked, for the advice of a failure.
struct Lookup {
    // The name as given and the full path looked at.
    std::string name;
    std::string target;
    bool root_from_setting = false;
};

std::string current_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // Falls back to "." when the current folder cannot be read.
    return ec ? std::string(".") : cwd.string();
}

// "Firmware file "x" not found: looked for ...; {why}. {how to get one}"
std::string not_found_advice(const Lookup& at, std::string_view why) {
    const std::string place =
        fmt::format("in the firmware folder ({}), {}",
                    at.root_from_setting ? "FIRMWARES_ROOT" : "~/.veskara/firmwares; FIRMWARES_ROOT names another",
                    quoted_literal(at.target));
    // For an absolute name, only that path is reported; a relative name reports both the
    // current-folder path and the firmware-folder path.
    const bool absolute = !at.name.empty() && at.name.front() == '/';
    const std::string looked =
        absolute ? quoted_literal(at.target)
                 : fmt::format("{} and, {}", quoted_literal(join_path(current_folder(), at.name)), place);
    return fmt::format(
        "Firmware file {} not found: looked for {}; {}. Put the card's firmware file into the firmware folder, point "
        "FIRMWARES_ROOT at a folder that holds it, or give its path; for the simulated cards and fake mode, "
        "vesk-firmware {} makes one (see the README, \"Fake mode step by step\")",
        quoted_literal(at.name), looked, why, quoted_literal(at.target));
}

}  // namespace

std::string firmware_base_url() {
    return text_setting(FIRMWARE_BASE_URL_VAR).value_or(std::string(FIRMWARE_BASE_URL_DEFAULT));
}

// Built once on the first call; the HTTP library's proxy variable names are appended.
const std::vector<const char*>& firmware_env_names() {
    static const std::vector<const char*> names = [] {
        std::vector<const char*> v{"HOME", FIRMWARES_ROOT_VAR, FIRMWARE_BASE_URL_VAR, FIRMWARE_CA_FILE_VAR};
        const auto& proxy = http::env_names();
        v.insert(v.end(), proxy.begin(), proxy.end());
        return v;
    }();
    return names;
}

Result<std::string, FirmwareError> resolve_firmware(std::string name, const FirmwareCheck& check) {
    auto resolved = resolve_firmware_advised(std::move(name), check);
    if (!resolved) return Err(resolved.error().error);
    return std::move(resolved).value();
}

Result<std::string, FirmwareFailure> resolve_firmware_advised(std::string name, const FirmwareCheck& check) {
    // A name that already names a regular file, relative to the current folder or absolute, wins
    // over any root.
    if (is_regular_file(name)) return name;

    Lookup at;
    std::string root;
    if (auto configured = text_setting(FIRMWARES_ROOT_VAR)) {
        root = std::move(*configured);
        at.root_from_setting = true;
    } else {
        // Without a known home folder, the root is taken from the current folder ".".
        const std::string home = home_folder().value_or(".");
        if (!is_valid_utf8(home)) {
            return Err(FirmwareFailure{
                FirmwareError::ErrorConvertingPath,
                fmt::format("Firmware file {} cannot be looked for: the home folder {} is not valid UTF-8 text; set "
                            "FIRMWARES_ROOT to the folder that holds the file",
                            quoted_literal(name), quoted_literal(home))});
        }
        // With home /h, the root becomes /h/<USER_FOLDER_NAME>/firmwares.
        root = join_path(join_path(home, USER_FOLDER_NAME), "firmwares");
    }
    at.name = std::move(name);

    // An absolute name replaces the root.
    at.target = (!at.name.empty() && at.name.front() == '/') ? at.name : join_path(root, at.name);
    // The name and root are checked as one path, since either may carry invalid UTF-8 or a NUL.
    if (!is_valid_utf8(at.target) || at.target.find('\0') != std::string::npos) {
        return Err(FirmwareFailure{
            FirmwareError::ErrorConvertingPath,
            fmt::format("Firmware file {} cannot be looked for: {} is not valid UTF-8 text; give the name and "
                        "FIRMWARES_ROOT in UTF-8",
                        quoted_literal(at.name), quoted_literal(at.target))});
    }
    const std::optional<std::string> folder = containing_folder(at.target);
    // Only a target such as "/" has no containing folder.
    if (!folder) {
        return Err(FirmwareFailure{
            FirmwareError::ImpossibleToResolve,
            fmt::format("Firmware file {} cannot be looked for: {} names no file; give the name or path of a "
                        "firmware file",
                        quoted_literal(at.name), quoted_literal(at.target))});
    }

    const bool fetchable = downloadable(at.name);
    // Folders are made only on the way to a download's place, never outside
    // the firmware folder.
    if (fetchable && !folder->empty()) {
        // An empty folder is the current one, so there is nothing to create.
        if (auto made = create_folders(*folder); !made) {
            const std::string why = fmt::format("the folder {} cannot be created", quoted_literal(*folder));
            return Err(FirmwareFailure{made.error(), not_found_advice(at, why)});
        }
    }
    // An existing file at the target is returned without a download or a check.
    if (is_regular_file(at.target)) return at.target;
    if (!fetchable) {
        return Err(FirmwareFailure{FirmwareError::NotDownloadable,
                                   not_found_advice(at, "only a plain name inside the firmware folder is downloaded")});
    }
    // The folder is passed so that the temporary file is created beside the target.
    auto fetched = download(at.name, at.target, *folder, check);
    if (!fetched) return Err(FirmwareFailure{fetched.error().error, not_found_advice(at, fetched.error().why)});
    return std::move(fetched).value();
}

}  // namespace vesk
