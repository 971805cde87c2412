#include "platform/console.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace vesk::console {

namespace {

void write_all(int fd, std::string_view s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failed console write
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void line(int fd, std::string_view text) {
    std::string buf;
    buf.reserve(text.size() + 1);
    buf.append(text);
    buf.push_back('\n');
    write_all(fd, buf);
}

}  // namespace

void out_line(std::string_view text) { line(1, text); }
void err_line(std::string_view text) { line(2, text); }
void out_raw(std::string_view text) { write_all(1, text); }
void err_raw(std::string_view text) { write_all(2, text); }

}  // namespace vesk::console
