#pragma once
// Offline conversion of the newest raw capture of the per-user "bin" folder
// into a time-tagger file in the "data" folder: one record per photon of an
// enabled channel and per pixel, line or frame marker, as live runs write
// them ("ITT1" from an intensity capture, "STT1" from a spectroscopy one).
//
// The input is read in pieces of 1 MiB and never held whole; the records are
// gathered in a 16 MiB buffer, written whole when the next record would not
// fit (by a writer thread of the call, while the next buffer fills). Nothing
// is printed and no lock of the system is taken, so a conversion may run
// beside a live run; it reads what the newest capture holds at the time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/errors.hpp"
#include "common/user_folders.hpp"
#include "experiments/channel_list.hpp"
#include "experiments/frequency_bits.hpp"
#include "util/result.hpp"

namespace vesk {

inline constexpr std::size_t RAW_READ_BYTES = 1'048'576;
inline constexpr std::size_t TIME_TAGGER_BUFFER_BYTES = 16'777'216;

// A newest capture that is not a regular file (a FIFO, a link to a device):
// reading it could wait for ever, so it is not read.
struct NotRegularFile {
    std::string path;
    friend bool operator==(const NotRegularFile&, const NotRegularFile&) = default;
};

// Why a conversion failed: a refused argument or no capture to convert
// (`Init` with a code text); a call of the operating system that failed while
// listing, reading or writing files; a per-user folder that cannot be made;
// or a capture that is not a regular file.
class TimeTaggerError {
public:
    TimeTaggerError(ProcessError e) : value_(std::move(e)) {}
    TimeTaggerError(std::error_code e) : value_(e) {}
    TimeTaggerError(FolderError e) : value_(std::move(e)) {}
    TimeTaggerError(NotRegularFile e) : value_(std::move(e)) {}

    const std::variant<ProcessError, std::error_code, FolderError, NotRegularFile>& value() const noexcept {
        return value_;
    }

    // What the user reads: the code text of a ProcessError ("ERR_INIT_" and
    // the code), the system's message of an I/O error, the folder failure's
    // message, "Not a regular file: {path}".
    std::string display_text() const;

    friend bool operator==(const TimeTaggerError&, const TimeTaggerError&) = default;

private:
    std::variant<ProcessError, std::error_code, FolderError, NotRegularFile> value_;
};

// The entry of the per-user "bin" folder (made when missing) whose name,
// taken as text, holds `word` (case-sensitive, anywhere) with the latest
// last-write time; of equal times the one listed last. Entries of every kind
// count; one whose metadata cannot be read is passed over. Nothing when no
// entry matches; an I/O error when the folder cannot be listed.
Result<std::optional<std::string>, TimeTaggerError> find_newest_raw_file(std::string_view word);

// The word layout and laser period a conversion decodes with.
struct TimeTaggerDecoding {
    Layout layout;
    double laser_period_ns;
    friend bool operator==(const TimeTaggerDecoding&, const TimeTaggerDecoding&) = default;
};
// Intensity captures: the 40 MHz layout, 25 ns.
TimeTaggerDecoding intensity_time_tagger_decoding();
// Spectroscopy captures: the period from the frequency as given, the layout
// from the snapped one; the 100 ps layout at 80 or 40 MHz when the channels
// are exactly [0], [1] or [0, 1] and the frequency exactly 80.0 or 40.0.
TimeTaggerDecoding spectroscopy_time_tagger_decoding(std::span<const std::uint32_t> enabled_channels,
                                                     double frequency_mhz);

// Converts the newest raw intensity capture ("intensity" in its name) into a
// new "time_tagger_intensity" file; returns its path. Errors in this order:
// Init BIN_WIDTH_OUT_OF_RANGE (outside 1 to 10,000,000), Init
// CHANNEL_OUT_OF_RANGE (a channel above 7), Init TOO_MANY_CHANNELS (more than
// MAX_CHANNEL_ENTRIES entries), all before any folder is touched; the listing's errors; Init NO_INTENSITY_TRACING_FILE_FOUND;
// NotRegularFile (the newest entry is neither a regular file nor a folder:
// nothing is read or made); the I/O errors of opening, reading and writing. Once the output exists it stays,
// with the whole blocks written before a failure (after a failed read, the
// records of every word read before it). 1 to 3 bytes after the last whole
// word of the input are dropped.
Result<std::string, TimeTaggerError> process_intensity_time_tagger(std::span<const std::uint32_t> enabled_channels,
                                                                   std::uint32_t bin_width_micros);

// The same for the newest raw spectroscopy capture ("spectroscopy"), into a
// "time_tagger_spectroscopy" file; no capture is NO_SPECTROSCOPY_FILE_FOUND.
Result<std::string, TimeTaggerError> process_spectroscopy_time_tagger(
    std::span<const std::uint32_t> enabled_channels, double frequency_mhz, std::uint32_t bin_width_micros);

}  // namespace vesk
