#pragma once
// Reading one intensity-tracing ("IT02") file into count series: one per
// count slot of its records, on the bins of the file's own width.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "experiments/fcs/intensity_input.hpp"
#include "util/result.hpp"

namespace vesk::fcs {

// The series of each channel number of the header's "channels", in slot order.
using ChannelSeries = std::unordered_map<std::uint8_t, std::vector<std::vector<std::uint64_t>>>;

// Reads `path` (see retrieve_intensities for what is refused). `memory_limit`
// bounds the bytes all series together may take.
Result<ChannelSeries, FcsError> read_intensity_file(const std::string& path, std::uint64_t memory_limit);

// Half the machine's memory: series beyond it are refused rather than tried.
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
