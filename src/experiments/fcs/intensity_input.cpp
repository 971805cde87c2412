#include "experiments/fcs/intensity_input.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/user_folders.hpp"
#include "experiments/fcs/background_jobs.hpp"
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
// its file is being claimed. Other processes are kept off by the files' locks.
// Never destroyed (background jobs may run during exit); a child made by fork
// gets a new one.
std::atomic<std::recursive_mutex*> files_mutex{new std::recursive_mutex};

std::recursive_mutex& intensity_files_mutex() { return *files_mutex.load(std::memory_order_acquire); }

// Paths in "fcs-intensity" whose runs in this process still hold them, under
// the mutex above (also where a file system has no locks).
std::atomic<std::multiset<std::string>*> held_paths{new std::multiset<std::string>};

// A multiset: a trace kept for good and a later one of the same name are
// each held.
std::multiset<std::string>& held_traces() { return *held_paths.load(std::memory_order_acquire); }

void unhold(const std::string& path) {
    auto& held = held_traces();
    if (const auto it = held.find(path); it != held.end()) held.erase(it);
}

// Traces that could not be put back: held while the process lives.
std::vector<files::LockedFile>& kept_for_good() {
    static auto* const kept = new std::vector<files::LockedFile>;
    return *kept;
}

void renew_in_child() noexcept {
    // The old ones are left alone: another thread may have held them at the fork.
    auto* mutex = new (std::nothrow) std::recursive_mutex;
    auto* held = new (std::nothrow) std::multiset<std::string>;
    if (mutex != nullptr) files_mutex.store(mutex, std::memory_order_release);
    if (held != nullptr) held_paths.store(held, std::memory_order_release);
    renew_background_jobs_in_child();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string error_text(int error) {
    if (error == EBUSY) return "a file of that name there is held by another run";
    return std::generic_category().message(error);
}

// Into "fcs-intensity" as `target`, replacing a file of the same name there
// that no run holds, in one step (files::move_locked). A failure is reported
// on standard error and the call goes on. True when the file is now there
// (and `file` names it) and no longer at its path.
bool move_to_processed(files::LockedFile& file, const std::string& target) {
    const auto report = [](const std::string& text) {
        console::err_line(fmt::format("Error during intensity tracing bin file removal: {}", text));
    };
    const std::string processed = std::string(fs::path(target).parent_path());
    if (!exists(processed) && ::mkdir(processed.c_str(), 0777) != 0 && errno != EEXIST) {
        report(os_error(errno, fmt::format("Cannot create {}", processed)).text);
        return false;
    }
    const std::string source = file.path();
    if (const int error = files::move_locked(file, target, true); error != 0) {
        report(fmt::format("Cannot move {} into {}: {}", source, processed, error_text(error)));
        return false;
    }
    return true;
}

// The newest of `candidates` that no other run holds, locked; none when each
// is held or gone. A file that cannot be opened is returned unlocked (with
// its path), for the reading to fail on it with its own text.
std::optional<std::pair<std::string, files::LockedFile>> claim_newest(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        auto locked = files::LockedFile::try_lock(path);
        if (locked) return std::pair{path, std::move(locked).value()};
        // Held by a run of another process, or moved away meanwhile.
        if (locked.error() == EWOULDBLOCK || locked.error() == ENOENT) continue;
        return std::pair{path, files::LockedFile()};
    }
    return std::nullopt;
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

void ProcessedTrace::hold(files::LockedFile file) {
    std::lock_guard lock(intensity_files_mutex());
    file_ = std::move(file);
}

void ProcessedTrace::let_go() noexcept {
    std::lock_guard lock(intensity_files_mutex());
    if (held_) unhold(processed_);
    held_ = false;
    file_.release();
}

std::string ProcessedTrace::put_back() {
    int error = 0;
    {
        std::lock_guard lock(intensity_files_mutex());
        if (!held_) return fmt::format("Intensity-tracing file no longer held: {}", processed_);
        // In one step on any file system, never over a file that is there.
        error = file_.is_open() ? files::move_locked(file_, original_, false) : ENOENT;
        held_ = false;
        if (error == 0) {
            unhold(processed_);
            file_.release();  // free for the next run
        } else if (file_.is_open()) {
            // One that stays is held for good: no averaging takes it.
            try {
                kept_for_good().push_back(std::move(file_));
            } catch (const std::bad_alloc&) {
                // Still held by this process's own list of traces.
            }
        }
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
    // Held by this run from here until its calculation is saved or it is put back.
    auto claimed = claim_newest(candidates);
    if (!claimed) return out;
    const std::string& newest = claimed->first;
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
    if (!claimed->second.is_open()) {
        console::err_line(fmt::format("Error during intensity tracing bin file removal: Cannot open {}", newest));
        return out;
    }
    // Held before it is moved: nothing of this process deletes it meanwhile.
    auto trace = std::make_shared<ProcessedTrace>(newest, join_path(join_path(*folder, FCS_INTENSITY_FOLDER), name));
    if (move_to_processed(claimed->second, trace->processed())) {
        trace->hold(std::move(claimed->second));
        out.trace = std::move(trace);
    }
    return out;
}

Status<FcsError> remove_fcs_intensity_folder() {
    auto folder = fcs_data_folder();
    if (!folder) return Err(std::move(folder).error());
    const std::string processed = join_path(*folder, FCS_INTENSITY_FOLDER);
    const auto failure = [&](int error) {
        return Err(FcsError{FcsError::Kind::Io,
                            fmt::format("Cannot delete {}: {}", processed, std::generic_category().message(error))});
    };
    std::lock_guard claim(intensity_files_mutex());
    struct stat st;
    if (::lstat(processed.c_str(), &st) != 0) return ok_unit;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(processed.c_str()) != 0 && errno != ENOENT) return failure(errno);
        return ok_unit;
    }
    auto entries = list_folder(processed);
    if (!entries) return Err(std::move(entries).error());
    bool kept = false;
    for (const std::string& entry : *entries) {
        // The traces of runs not yet saved stay, with the folder: this
        // process's, and those another process holds locked.
        if (held_traces().count(entry) != 0) {
            kept = true;
            continue;
        }
        if (::lstat(entry.c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
            std::error_code ec;
            fs::remove_all(entry, ec);
            if (ec) return failure(ec.value());
            continue;
        }
        auto locked = files::LockedFile::try_lock(entry);
        int error = 0;
        if (locked) {
            error = locked->unlink_if_named();
        } else if (locked.error() == EWOULDBLOCK) {
            kept = true;
            continue;
        } else {
            // Not a file a run takes (or not readable): deleted as it is.
            error = ::unlink(entry.c_str()) == 0 ? 0 : errno;
        }
        if (error != 0 && error != ENOENT) return failure(error);
    }
    // A file moved in meanwhile by another process keeps the folder too, as
    // does a file system mounted there.
    if (!kept && ::rmdir(processed.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST &&
        errno != EBUSY) {
        return failure(errno);
    }
    return ok_unit;
}

void renew_fcs_state_in_forked_children() {
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, &renew_in_child) == 0; }();
    (void)registered;
}

}  // namespace vesk::fcs
