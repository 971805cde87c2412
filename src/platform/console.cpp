/*
 * Writes console text to descriptors 1 and 2 through write_all, and fills closed standard
 * descriptors with the null device.
 */
#include "platform/console.hpp"

#include "platform/fd_io.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace vesk::console {

namespace {

void line(int fd, std::string_view text) {
    // Text and newline go to write_all as one buffer rather than in two calls.
    std::string buf;
    buf.reserve(text.size() + 1);
    buf.append(text);
    buf.push_back('\n');
    (void)write_all(fd, buf);  // nowhere to report a failed console write
}

}  // namespace

void out_line(std::string_view text) { line(1, text); }
void err_line(std::string_view text) { line(2, text); }
void out_raw(std::string_view text) { (void)write_all(1, text); }
void err_raw(std::string_view text) { (void)write_all(2, text); }

void ensure_standard_descriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // Skips a descriptor that is open, or whose check fails for a reason other than EBADF.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Inherited by child processes like any standard descriptor.
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) return;
        // The descriptors are checked from 0 up, and open takes the lowest free number, so the
        // null device often lands on fd itself and is then kept.
        if (null != fd) {
            (void)::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace vesk::console
