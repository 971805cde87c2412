#include "process/fake_replay.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <span>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/console.hpp"
#include "util/poison_mutex.hpp"
#include "util/utf8.hpp"

namespace vesk {

namespace {

std::string os_error_text(int err) { return std::generic_category().message(err); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The path as typed in C: line ends and other control characters made
// visible, so a stray one shows in the message.
std::string escaped_path(const std::string& path) {
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += ch;
        }
    }
    return out;
}

// O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
int open_for_reading(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// How often a reader blocked on a pipe looks at the stop request.
constexpr int STOP_POLL_MS = 20;

// Waits until the capture can be read without blocking. False: a stop was
// requested while waiting (a pipe whose writer sends nothing must not keep the
// run, and a stop waiting for it, going for ever).
bool wait_readable(int fd, const std::atomic<bool>& stop_requested) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, STOP_POLL_MS);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // let the read report it
        if (stop_requested.load()) return false;
    }
}

void replay(int fd, bool blocking_source, Experiment& exp, FakeReaderInputs& in) {
    const std::size_t c = exp.chunk_len();
    console::out_line(fmt::format("[FAKE] Chunk size: {}", c));
    const std::size_t p = c - c % 4;
    console::out_line(fmt::format("[FAKE] Chunk size rounded down to whole words: {}", p));

    std::vector<std::uint32_t> words(p / 4);
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    // Bytes of a word split across two reads wait here for the rest, so a
    // short read never shifts the words after it.
    std::size_t carry = 0;

    for (;;) {
        if (blocking_source && carry < p && !wait_readable(fd, *in.stop_requested)) {
            console::out_line("[FAKE] Stop requested, breaking..");
            return;
        }
        ssize_t n = ::read(fd, bytes + carry, p - carry);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return;
        }
        if (n == 0) {
            console::out_line("[FAKE] Bytes read is 0, breaking");
            return;
        }
        const std::size_t total = carry + static_cast<std::size_t>(n);
        const std::size_t count = total / 4;
        carry = total % 4;
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(words[i]);
        }
        const bool done = exp.process(std::span<const std::uint32_t>(words.data(), count), *in.queue);
        if (carry != 0) std::memmove(bytes, bytes + count * 4, carry);
        if (done || in.stop_requested->load()) {
            console::out_line("[FAKE] Stop requested, breaking..");
            return;
        }
    }
}

}  // namespace

Result<std::string, std::string> read_fake_config(const std::string& path) {
    Fd fd(open_for_reading(path));
    if (!fd.valid()) return Err(os_error_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Err(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return Err(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Err(std::string("not a regular file"));

    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(os_error_text(errno));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(content)) return Err(std::string("stream did not contain valid UTF-8"));
    return content;
}

void run_fake_reader(FakeReaderInputs in) {
    console::out_line("[FAKE] Starting reader thread");
    std::exception_ptr failure;
    {
        PoisonGuard guard(in.experiment->lock);
        Experiment& exp = *in.experiment->experiment;
        console::out_line("[FAKE] Experiment locked");

        Fd fd(open_for_reading(in.capture_path));
        int open_error = fd.valid() ? 0 : errno;
        // A folder opens for reading but holds no capture.
        if (struct stat st{}; fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fd.close();
            open_error = EISDIR;
        }
        if (!fd.valid()) {
            // Without this line a path with a stray line end (echo path > fake.txt)
            // would end the run with no data and no word said.
            console::out_line(fmt::format("[FAKE] Cannot open capture file \"{}\": {}",
                                          escaped_path(in.capture_path), os_error_text(open_error)));
        } else {
            console::out_line("[FAKE] File opened");
            try {
                struct stat st{};
                const bool blocking_source = ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode);
                replay(fd.get(), blocking_source, exp, in);
            } catch (...) {
                failure = std::current_exception();
            }
        }

        console::out_line("[FAKE] Done reading, setting active to false");
        in.active->store(false);
        console::out_line("[FAKE] Calling experiment stop event");
        try {
            exp.stop(*in.queue);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        console::out_line("[FAKE] End of reader thread");
        fd.close();
        // An experiment that threw is left marked broken.
        if (failure) guard.poison();
    }
    in.experiment.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk
