#pragma once
// The raw capture file of a run: every data word handed to the experiment,
// 4 bytes little-endian each, no header: exactly the words processed, a
// run's last short chunk included.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/fd_io.hpp"
#include "util/result.hpp"

namespace vesk {

class RawCapture {
public:
    // Opens the file at `path` for writing, making it when missing. A file
    // that already holds data is refused, never emptied or removed: it is
    // another run's capture (callers make a new, uniquely named file for
    // each run). The error is the operating system's message.
    static Result<RawCapture, std::string> create(const std::string& path);

    RawCapture(RawCapture&& other) noexcept = default;
    RawCapture& operator=(RawCapture&& other) noexcept = default;

    // Appends the words in one write. On failure the file is cut back to the
    // chunks before, so it never ends in part of a chunk.
    Status<std::string> append(std::span<const std::uint32_t> words);

private:
    explicit RawCapture(Fd fd) noexcept : fd_(std::move(fd)) {}
    Fd fd_;
    std::uint64_t size_ = 0;  // bytes of whole chunks written
};

}  // namespace vesk
