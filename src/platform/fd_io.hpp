#pragma once
// File descriptors: an owner that closes one on every path, and whole writes
// that retry short writes and interruptions.
#include <string_view>
#include <system_error>
#include <utility>

#include "util/result.hpp"

namespace vesk {

// Owns an open file descriptor (or none: -1) and closes it when let go.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { close(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it (to see the
    // outcome of close, which can report a write that failed late).
    int release() noexcept { return std::exchange(fd_, -1); }
    void close() noexcept;

private:
    int fd_ = -1;
};

Status<std::error_code> write_all(int fd, std::string_view bytes) noexcept;

}  // namespace vesk
