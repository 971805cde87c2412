#pragma once
// Reading one intensity-tracing ("IT02") file into count series: one per
// count slot of its records, on the bins of the file's own width.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "experiments/fcs/intensity_input.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

// The series of each channel number of the header's "channels", in slot order.
using ChannelSeries = std::unordered_map<std::uint8_t, std::vector<std::vector<std::uint64_t>>>;

// What reading a file may take, and the bin width it must have.
struct ReadLimits {
    // Bytes of memory that may still be taken: by the parsed header, and by
    // the series together with `work`.
    std::uint64_t available = 0;
    // Which limit leaves them, for the refusal ("under the ... limit ...").
    std::string where;
    // The width (us) the file's bins must have, when given.
    std::optional<std::uint32_t> bin_width;
    WorkBytes work;
    // Run once the memory check has passed, before the series are made; it
    // gives the threads the rest of the reading may take.
    PrepareSeries prepare;
    // Set, it ends the reading (Stopped), looked at every mebibyte or so.
    const std::atomic<bool>* stop = nullptr;
};

// Reads `path` (see retrieve_intensities for what is refused). The records
// are read twice: first for the span of bins, so that the memory is checked
// and the series are made at their final length before any count is taken.
Result<ChannelSeries, FcsError> read_intensity_file(const std::string& path, const ReadLimits& limits);

// Half the machine's memory: a bound for files read whole.
std::uint64_t default_series_memory_limit();

// A failed operation on a file or folder: NotFound for a missing one, else
// Io; the text is `what`, ": " and the system's message for `error`.
FcsError os_error(int error, const std::string& what);

// A descriptor of `path` opened for reading, with its size. Opened without
// waiting for a writer, and only a regular file is taken: a FIFO of that name
// would hold the call for ever. A folder fails as reading one does.
struct OpenedFile {
    int fd = -1;
    std::uint64_t size = 0;
};
Result<OpenedFile, FcsError> open_regular_file(const std::string& path);

}  // namespace vesk::fcs
