#include "experiments/fcs/intensity_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/user_folders.hpp"
#include "experiments/fcs/call_error.hpp"
#include "experiments/fcs/intensity_file.hpp"
#include "platform/console.hpp"
#include "platform/memory.hpp"
#include "util/utf8.hpp"

namespace vesk::fcs {

namespace {

namespace fs = std::filesystem;

// The last component of a path; empty when it has none ("/", "a/", "..").
std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name == "." || name == ".." ? std::string_view() : name;
}

// Held from the listing of the data folder until the file read is moved away
// (and while "fcs-intensity" is deleted, and while a trace is put back), so
// that runs at once in this process each take a file of their own, and none
// moves into a folder being deleted. Recursive: a trace is registered while
// its file is being claimed.
std::recursive_mutex& intensity_files_mutex() {
    static std::recursive_mutex* const mutex = new std::recursive_mutex;  // background jobs may run during exit
    return *mutex;
}

// Paths in "fcs-intensity" whose runs still hold them, under the mutex above.
std::set<std::string>& held_traces() {
    static std::set<std::string>* const held = new std::set<std::string>;
    return *held;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Into "fcs-intensity" as `target`, replacing a file of the same name there:
// renamed where it can be (one step, nothing copied), else copied and
// deleted. Each failure is reported on standard error and the call goes on.
// True when the file is now there and no longer at `path`.
bool move_to_processed(const std::string& path, const std::string& target) {
    const auto report = [](const std::string& text) {
        console::err_line(fmt::format("Error during intensity tracing bin file removal: {}", text));
    };
    const std::string processed = std::string(fs::path(target).parent_path());
    if (!exists(processed) && ::mkdir(processed.c_str(), 0777) != 0) {
        report(os_error(errno, fmt::format("Cannot create {}", processed)).text);
        return false;
    }
    struct stat st;
    // A folder in the way is not replaced (a rename would take an empty one).
    const bool folder_in_way = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!folder_in_way && ::rename(path.c_str(), target.c_str()) == 0) return true;
    std::error_code ec;
    fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        report(fmt::format("Cannot copy {} into {}: {}", path, processed, ec.message()));
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        report(os_error(errno, fmt::format("Cannot delete {}", path)).text);
        return false;
    }
    return true;
}

}  // namespace

Result<std::string, FcsError> fcs_data_folder() {
    const auto home = home_folder();
    if (!home) return Err(FcsError{FcsError::Kind::NotFound, "User profile directory not found"});
    return join_path(join_path(*home, USER_FOLDER_NAME), "data");
}

Result<std::vector<std::string>, FcsError> list_folder(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return Err(os_error(errno, fmt::format("Cannot list {}", folder)));
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return Err(os_error(error, fmt::format("Cannot list {}", folder)));
            return out;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        out.push_back(join_path(folder, name));
    }
}

std::vector<std::string> intensity_tracing_files(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        const std::string_view name = file_name(p);
        if (!name.empty() && is_valid_utf8(name) && name.starts_with(INTENSITY_TRACING_PREFIX)) out.push_back(p);
    }
    return out;
}

void newest_first(std::vector<std::string>& paths) {
    if (paths.size() < 2) return;
    // Each time read once, so the order is consistent even while files change.
    std::vector<std::pair<std::int64_t, std::string>> timed;
    timed.reserve(paths.size());
    for (std::string& p : paths) {
        struct stat st;
        const std::int64_t t = ::stat(p.c_str(), &st) == 0
                                   ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec
                                   : std::numeric_limits<std::int64_t>::min();
        timed.emplace_back(t, std::move(p));
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
    for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = std::move(timed[i].second);
}

std::vector<std::uint8_t> channel_numbers(const nlohmann::json& values) {
    std::vector<std::uint8_t> out;
    if (!values.is_array()) return out;
    for (const auto& v : values) {
        if (v.is_number_unsigned()) {
            out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>() & 0xFF));
        } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
            out.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>() & 0xFF));
        }
    }
    return out;
}

ProcessedTrace::ProcessedTrace(std::string original, std::string processed)
    : original_(std::move(original)), processed_(std::move(processed)) {
    std::lock_guard lock(intensity_files_mutex());
    held_traces().insert(processed_);
}

ProcessedTrace::~ProcessedTrace() { let_go(); }

void ProcessedTrace::let_go() noexcept {
    std::lock_guard lock(intensity_files_mutex());
    if (held_) held_traces().erase(processed_);
    held_ = false;
}

std::string ProcessedTrace::put_back() {
    int error = 0;
    {
        std::lock_guard lock(intensity_files_mutex());
        if (!held_) return fmt::format("Intensity-tracing file no longer held: {}", processed_);
        error = rename_exclusive(processed_, original_);
        if (error == EXDEV) {
            // Another file system: copied, never over a file that is there.
            std::error_code ec;
            fs::copy_file(processed_, original_, fs::copy_options::none, ec);
            error = ec ? ec.value() : (::unlink(processed_.c_str()) == 0 ? 0 : errno);
        }
        // One that stays is held for good: no deletion of this process takes it.
        if (error == 0) held_traces().erase(processed_);
        held_ = false;
    }
    if (error == 0) return fmt::format("Intensity-tracing file put back for a later run: {}", original_);
    return fmt::format("Intensity-tracing file kept in {}: it cannot be put back as {}: {}", processed_, original_,
                       std::generic_category().message(error));
}

Result<FcsIntensities, FcsError> retrieve_intensities(std::uint32_t bin_width, std::uint32_t acquisition_time,
                                                      const WorkBytes& work, std::optional<memory::Headroom> headroom,
                                                      const PrepareSeries& prepare) {
    if (bin_width == 0) return Err(FcsError{FcsError::Kind::Invalid, "Invalid bin_width: 0 (it must be at least 1)"});
    auto folder = fcs_data_folder();
    if (!folder) return Err(std::move(folder).error());
    std::lock_guard claim(intensity_files_mutex());
    auto entries = list_folder(*folder);
    if (!entries) return Err(std::move(entries).error());
    std::vector<std::string> candidates = intensity_tracing_files(*entries);
    newest_first(candidates);

    FcsIntensities out;
    out.intensities_length = std::uint64_t{acquisition_time} * 1000 / bin_width;
    if (candidates.empty()) return out;
    const std::string& newest = candidates.front();
    if (!headroom) headroom = memory::headroom();
    ReadLimits limits;
    // Where nothing can be read, the reading is not bounded here.
    limits.available = headroom ? headroom->bytes : std::numeric_limits<std::uint64_t>::max();
    if (headroom) limits.where = memory::describe(*headroom);
    limits.bin_width = bin_width;
    limits.work = work;
    limits.prepare = prepare;
    limits.stop = &fcs_stop_flag();
    auto series = read_intensity_file(newest, limits);
    if (!series) return Err(std::move(series).error());
    out.intensities = std::move(series).value();
    out.file = newest;
    const std::string_view name = file_name(newest);
    if (name.empty()) {
        console::err_line("Error during intensity tracing bin file removal: Missing file name");
        return out;
    }
    // Held before it is moved: nothing of this process deletes it meanwhile.
    auto trace = std::make_shared<ProcessedTrace>(newest, join_path(join_path(*folder, FCS_INTENSITY_FOLDER), name));
    if (move_to_processed(newest, trace->processed())) out.trace = std::move(trace);
    return out;
}

Status<FcsError> remove_fcs_intensity_folder() {
    auto folder = fcs_data_folder();
    if (!folder) return Err(std::move(folder).error());
    const std::string processed = join_path(*folder, FCS_INTENSITY_FOLDER);
    std::lock_guard claim(intensity_files_mutex());
    if (!exists(processed)) return ok_unit;
    std::error_code ec;
    if (held_traces().empty()) {
        fs::remove_all(processed, ec);
    } else {
        // The traces of runs not yet saved stay, with the folder.
        std::vector<fs::path> others;
        for (fs::directory_iterator it(processed, ec), end; !ec && it != end; it.increment(ec)) {
            if (held_traces().count(join_path(processed, it->path().filename().string())) == 0) {
                others.push_back(it->path());
            }
        }
        for (std::size_t i = 0; !ec && i < others.size(); ++i) fs::remove_all(others[i], ec);
    }
    if (ec) return Err(FcsError{FcsError::Kind::Io, fmt::format("Cannot delete {}: {}", processed, ec.message())});
    return ok_unit;
}

}  // namespace vesk::fcs
