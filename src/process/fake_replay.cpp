#include "process/fake_replay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "common/errors.hpp"
#include "platform/console.hpp"
#include "platform/fd_io.hpp"
#include "util/poison_mutex.hpp"
#include "util/utf8.hpp"

namespace vesk {

namespace {

std::string os_error_text(int err) { return std::generic_category().message(err); }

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

// Pieces read ahead: reading overlaps the experiment's work on the pieces
// before. 8 MiB for the experiments' pieces of 1 MiB: room for either thread
// to go on while the other waits for a processor on a loaded machine, and
// little enough to stay in the processor's cache, where the experiment finds
// what was just read (16 measured slower, 4 as fast).
constexpr std::size_t READ_AHEAD = 8;

// The piece buffers, one block of memory: large pages where the system
// offers them, so the pages of a replay's 8 MiB are made in a few steps
// rather than thousands. Not cleared: every byte handed out is read into it
// first.
class Ring {
public:
    Ring() = default;
    ~Ring() {
        if (words_ != nullptr) ::munmap(words_, bytes_);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Throws std::bad_alloc when the memory cannot be had.
    void reserve(std::size_t words) {
        bytes_ = std::max<std::size_t>(words, 1) * 4;
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        (void)::madvise(p, bytes_, MADV_HUGEPAGE);
        words_ = static_cast<std::uint32_t*>(p);
    }
    std::uint32_t* words() noexcept { return words_; }

private:
    std::uint32_t* words_ = nullptr;
    std::size_t bytes_ = 0;
};

// What the read-ahead thread hands over, in file order.
struct Piece {
    enum class Kind : std::uint8_t { Words, EndOfFile, ReadFailed, Stopped };
    Kind kind = Kind::Words;
    std::size_t count = 0;                 // whole words
    const std::uint32_t* words = nullptr;  // where they are
};

// Hands over the capture on a thread of its own, piece by piece, as one
// sequential loop of reads would cut it: at most p bytes a read, after the 1
// to 3 bytes of a word the read before cut short, so the experiment sees the
// same pieces in the same order. Every byte of the file is read once, into a
// ring of buffers the reader owns: the experiment and every file of the run
// get the same bytes whatever another program does to the capture meanwhile
// (a capture cut short ends the replay as its end does). The caller takes
// the pieces in turn and gives each back once processed; the reader never
// reuses a buffer still handed out.
class PieceReader {
public:
    PieceReader(int fd, bool blocking_source, std::size_t piece_bytes, const std::atomic<bool>& stop_requested)
        : fd_(fd), blocking_(blocking_source), p_(piece_bytes), stop_requested_(stop_requested) {
        ring_.reserve(READ_AHEAD * (p_ / 4));
        thread_ = std::thread([this] { run(); });
    }
    ~PieceReader() {
        {
            std::lock_guard lk(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // Waits for the next piece; its words stay valid until release().
    Piece next() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return filled_ > taken_; });
        return pieces_[taken_ % READ_AHEAD];
    }
    void release() {
        {
            std::lock_guard lk(m_);
            ++taken_;
        }
        cv_.notify_all();
    }

private:
    // Waits until piece i may be read (the one READ_AHEAD before it is given
    // back); false when the reader is to quit.
    bool wait_for_room(std::size_t i) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return quit_ || i - taken_ < READ_AHEAD; });
        return !quit_;
    }
    void hand_over(std::size_t i, const Piece& piece) {
        {
            std::lock_guard lk(m_);
            pieces_[i % READ_AHEAD] = piece;
            ++filled_;
        }
        cv_.notify_all();
    }

    // The buffer of piece i.
    std::uint32_t* slot(std::size_t i) noexcept { return ring_.words() + (i % READ_AHEAD) * (p_ / 4); }

    void run() {
        std::size_t carry = 0;
        std::size_t before = 0;  // the words handed out of the piece before
        for (std::size_t i = 0;; ++i) {
            if (!wait_for_room(i)) return;
            auto* bytes = reinterpret_cast<unsigned char*>(slot(i));
            if (carry != 0) {
                // The slot before may be in the experiment's hands: only its
                // bytes after the words handed out are read here.
                const auto* prior = reinterpret_cast<const unsigned char*>(slot(i + READ_AHEAD - 1));
                std::memcpy(bytes, prior + before * 4, carry);
            }
            Piece piece = read_piece(bytes, carry);
            if (piece.kind == Piece::Kind::Words) {
                std::uint32_t* w = slot(i);
                if (std::endian::native == std::endian::big) {
                    for (std::size_t k = 0; k < piece.count; ++k) w[k] = __builtin_bswap32(w[k]);
                }
                piece.words = w;
                before = piece.count;
            }
            hand_over(i, piece);
            if (piece.kind != Piece::Kind::Words) return;
        }
    }

    // One read after the carried bytes; carry becomes the new stray bytes.
    Piece read_piece(unsigned char* bytes, std::size_t& carry) {
        for (;;) {
            if (blocking_ && carry < p_ && !wait_readable()) return {Piece::Kind::Stopped};
            const ssize_t n = ::read(fd_, bytes + carry, p_ - carry);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return {Piece::Kind::ReadFailed};
            }
            if (n == 0) return {Piece::Kind::EndOfFile};
            const std::size_t total = carry + static_cast<std::size_t>(n);
            carry = total % 4;
            return {Piece::Kind::Words, total / 4};
        }
    }

    // Waits until the capture can be read without blocking. False: a stop was
    // requested, or the replay ended, while waiting (a pipe whose writer sends
    // nothing must not keep the run, and a stop waiting for it, going for ever).
    bool wait_readable() {
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            const int r = ::poll(&pfd, 1, STOP_POLL_MS);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return true;  // let the read report it
            if (stop_requested_.load()) return false;
            std::lock_guard lk(m_);
            if (quit_) return false;
        }
    }

    const int fd_;
    const bool blocking_;
    const std::size_t p_;
    const std::atomic<bool>& stop_requested_;
    Ring ring_;
    std::array<Piece, READ_AHEAD> pieces_{};  // handed over, by piece number
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t filled_ = 0, taken_ = 0;  // pieces read and pieces given back
    bool quit_ = false;
    std::thread thread_;  // last: started once everything above is made
};

void replay(int fd, bool blocking_source, Experiment& exp, FakeReaderInputs& in) {
    const std::size_t c = exp.chunk_len();
    console::out_line(fmt::format("[FAKE] Chunk size: {}", c));
    const std::size_t p = c - c % 4;
    console::out_line(fmt::format("[FAKE] Chunk size rounded down to whole words: {}", p));

    PieceReader reader(fd, blocking_source, p, *in.stop_requested);
    for (;;) {
        const Piece piece = reader.next();
        switch (piece.kind) {
            case Piece::Kind::ReadFailed: return;
            case Piece::Kind::EndOfFile: console::out_line("[FAKE] Bytes read is 0, breaking"); return;
            case Piece::Kind::Stopped: console::out_line("[FAKE] Stop requested, breaking.."); return;
            case Piece::Kind::Words: break;
        }
        const bool done = exp.process({piece.words, piece.count}, *in.queue);
        reader.release();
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
    // It holds one path: a larger file is most likely the capture itself,
    // which would be read whole into memory and printed.
    const auto too_large = [](std::uint64_t size, const char* more) {
        return Err(fmt::format("the file holds {} bytes{}, more than the {} a path can have: it must hold the path of "
                               "the capture file, not the capture",
                               size, more, FAKE_CONFIG_MAX_BYTES));
    };
    if (static_cast<std::uint64_t>(st.st_size) > FAKE_CONFIG_MAX_BYTES) {
        return too_large(static_cast<std::uint64_t>(st.st_size), "");
    }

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
        // Grown since, or a file that tells no size (as in /proc).
        if (content.size() > FAKE_CONFIG_MAX_BYTES) return too_large(content.size(), " or more");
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
            console::out_line(fmt::format("[FAKE] Cannot open capture file {}: {}",
                                          quoted_literal(in.capture_path), os_error_text(open_error)));
        } else {
            console::out_line("[FAKE] File opened");
            try {
                struct stat st{};
                const bool blocking_source = ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode);
                // Read once from start to end: the system may read further ahead.
                if (!blocking_source) (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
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
