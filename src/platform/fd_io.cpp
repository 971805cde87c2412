#include "platform/fd_io.hpp"

#include <cerrno>
#include <unistd.h>

namespace vesk {

void Fd::close() noexcept {
    // Not retried on EINTR: Linux frees the descriptor whatever close returns.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status<std::error_code> write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(std::error_code(errno, std::system_category()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_unit;
}

}  // namespace vesk
