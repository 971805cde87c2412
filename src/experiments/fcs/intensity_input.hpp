#pragma once
// The intensity input of FCS: the newest "IT02" file of the per-user data
// folder read into one count series per channel and bin, then moved into the
// sub-folder "fcs-intensity"; and the folder services the averaging shares.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/locked_file.hpp"
#include "platform/memory.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

inline constexpr const char* FCS_INTENSITY_FOLDER = "fcs-intensity";
inline constexpr const char* INTENSITY_TRACING_PREFIX = "intensity-tracing";

// A failed file or folder operation, or a header the JSON reader refused;
// `text` is what callers show. Stopped: the FCS stop was requested.
struct FcsError {
    enum class Kind { NotFound, Io, Json, Invalid, Stopped };
    Kind kind = Kind::Io;
    std::string text;
    friend bool operator==(const FcsError&, const FcsError&) = default;
};

// The intensity-tracing file a run read, moved into "fcs-intensity", while
// the run's calculation is not yet saved: it is held with an advisory lock,
// and deleting the folder's files (the averaging, in this process or any
// other) leaves it there. A calculation that fails puts it back where it was
// read (`put_back`); once saved, or when the run is stopped, it is let go
// (`let_go`, also on destruction) and is the averaging's to delete.
class ProcessedTrace {
public:
    // Held in this process from now on; `hold` adds the lock on the file.
    ProcessedTrace(std::string original, std::string processed);
    ~ProcessedTrace();
    ProcessedTrace(const ProcessedTrace&) = delete;
    ProcessedTrace& operator=(const ProcessedTrace&) = delete;

    // The file at `processed()`, locked.
    void hold(files::LockedFile file);
    // Moves it back to where it was read, never replacing a file there, and
    // in one step (see files::move_locked); one line says where the trace is
    // now. One that cannot be put back stays where it is, whole, and stays
    // held while this process lives: no averaging deletes it.
    std::string put_back();
    void let_go() noexcept;
    const std::string& original() const { return original_; }
    const std::string& processed() const { return processed_; }

private:
    std::string original_;
    std::string processed_;
    files::LockedFile file_;
    bool held_ = true;
};

struct FcsIntensities {
    std::unordered_map<std::uint8_t, std::vector<std::vector<std::uint64_t>>> intensities;
    std::uint64_t intensities_length = 0;
    // The file the series were read from; empty when there was none.
    std::string file;
    // That file in "fcs-intensity"; none when it could not be moved there.
    std::shared_ptr<ProcessedTrace> trace;
};

// What the series of a file will be, known before they are made.
struct SeriesShape {
    std::uint64_t bins = 0;              // the length of every series
    std::vector<std::uint8_t> channels;  // the channel of each series, in slot order
};

// Bytes a caller will need beside series of a given shape (the correlation's work).
using WorkBytes = std::function<double(const SeriesShape&)>;
// What a caller makes once the memory is known to be there, before the
// series are made and the file is moved (the transforms' plans); a failure
// refuses the file, which stays where it is. It gives the threads that the
// rest of the reading may take (0: as many as the machine has), the ones
// that fit in the memory beside the caller's.
using PrepareSeries = std::function<Result<std::size_t, FcsError>(const SeriesShape&)>;

// "<home>/.veskara/data", neither created nor checked; NotFound
// "User profile directory not found" without a home folder.
Result<std::string, FcsError> fcs_data_folder();
// Every entry of `folder`, in the order of the listing.
Result<std::vector<std::string>, FcsError> list_folder(const std::string& folder);
// The entries whose file name is valid text and begins with "intensity-tracing".
std::vector<std::string> intensity_tracing_files(const std::vector<std::string>& paths);
// Stable sort by last-write time, newest first. Each time is read once, before
// sorting; an entry whose time cannot be read (gone meanwhile) goes last.
void newest_first(std::vector<std::string>& paths);
// Non-negative integers of `values`, cut to their low 8 bits; others skipped.
std::vector<std::uint8_t> channel_numbers(const nlohmann::json& values);

// Reads the newest intensity-tracing file of the data folder into one series
// per channel (bins of the file's own width, from its first record's bin to
// its last) and moves it into "fcs-intensity"; intensities_length is
// acquisition_time * 1000 / bin_width. A file that another run (of any
// process) holds is passed over for the next newest. A bin width of 0 is
// refused (Invalid) before any file is read or moved. A file that ends inside
// a record counts up to its last whole record. Refused as Invalid, and not
// moved: a file with channels whose bins are not `bin_width` wide (a header
// without a bin width has bins of 1000 us), a file whose last record lies in a
// bin before its first, and one whose series and `work` together would take
// more memory than `headroom` (by default the tightest limit that applies to
// the process, memory::headroom()). A stop request (`FCS_STOP`) ends the
// reading: Stopped, and the file is not moved. `prepare` runs after the
// memory check, before the series are made.
Result<FcsIntensities, FcsError> retrieve_intensities(std::uint32_t bin_width, std::uint32_t acquisition_time,
                                                      const WorkBytes& work = {},
                                                      std::optional<memory::Headroom> headroom = std::nullopt,
                                                      const PrepareSeries& prepare = {});
// Deletes "fcs-intensity" of the data folder with everything in it, except
// the traces that runs of this or another process still hold (the folder
// then stays with those); nothing to do when it does not exist.
Status<FcsError> remove_fcs_intensity_folder();

// Has every child made by fork start with the intensity files' lock free and
// no trace held, and with background jobs of its own: a lock held by another
// thread at the fork would stay held in the child for ever. Called where the
// process lock's fork handler is registered.
void renew_fcs_state_in_forked_children();

}  // namespace vesk::fcs
