#include "experiments/record_file.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/fd_io.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {
constexpr std::string_view LOG_TARGET = "vesk_lib::experiments::record_file";
}

namespace {
// Buffers from this size on are mapped pages of their own.
constexpr std::size_t MAPPED_BYTES = std::size_t{2} << 20;
}  // namespace

void RecordBuffer::Release::operator()(std::uint8_t* p) const noexcept {
    if (mapped != 0) {
        ::munmap(p, mapped);
    } else {
        delete[] p;
    }
}

bool RecordBuffer::reserve(std::size_t bytes) {
    bytes_.reset();
    capacity_ = 0;
    if (bytes >= MAPPED_BYTES) {
        // Anonymous pages are backed only once written. Large pages where the
        // system offers them, as for the card's read buffers: records fill
        // their pages in order, and a fault per small page took some 40% of
        // a fast spectroscopy run.
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        (void)::madvise(p, bytes, MADV_HUGEPAGE);
        bytes_ = std::unique_ptr<std::uint8_t[], Release>(static_cast<std::uint8_t*>(p), Release{bytes});
    } else {
        bytes_ = std::unique_ptr<std::uint8_t[], Release>(new (std::nothrow) std::uint8_t[bytes == 0 ? 1 : bytes],
                                                          Release{0});
        if (!bytes_) return false;
    }
    capacity_ = bytes;
    return true;
}

void RecordBuffer::discard() noexcept {
    if (bytes_ && bytes_.get_deleter().mapped != 0) (void)::madvise(bytes_.get(), capacity_, MADV_DONTNEED);
}

RecordFile::~RecordFile() { close(); }

bool RecordFile::create(std::string path, std::string_view what, std::size_t capacity, Failures failures) {
    close();
    path_ = std::move(path);
    what_ = what;
    failed_ = false;
    failures_ = failures;
    error_ = {};
    written_ = 0;
    used = 0;
    flushed_at_ = std::chrono::steady_clock::now();
    int fd;
    do {
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = std::error_code(errno, std::system_category());
        return false;
    }
    if (!buffer.reserve(capacity)) {
        error_ = std::make_error_code(std::errc::not_enough_memory);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void RecordFile::fail(int error, std::string_view block) {
    error_ = std::error_code(error, std::system_category());
    const std::string message = error_.message();
    // Some of a block may have reached the file: cut back to whole records.
    struct stat st{};
    if ((record_bytes_ > 0 || record_length_) && !block.empty() && ::fstat(fd_, &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > written_) {
        const std::uint64_t reached =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) - written_, block.size());
        if (record_bytes_ > 0) {
            written_ += reached - reached % record_bytes_;
        } else {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
            std::uint64_t whole = 0;
            for (;;) {
                const std::size_t n = record_length_(bytes + whole);
                if (n == 0 || whole + n > reached) break;
                whole += n;
            }
            written_ += whole;
        }
    }
    int rc;
    do {
        rc = ::ftruncate(fd_, static_cast<off_t>(written_));
    } while (rc != 0 && errno == EINTR);
    if (failures_ == Failures::Printed) {
        console::err_line(fmt::format("Error writing {} {}: {}", what_, path_, message));
    }
    log::error(LOG_TARGET, fmt::format("writing {} {} failed: {}", what_, path_, message));
    failed_ = true;
    close();
    // A run may go on without this file: its room (up to a gigabyte of
    // written pages) is not kept for nothing.
    buffer.discard();
}

void RecordFile::write_bytes(std::string_view bytes) {
    if (!open()) return;
    if (auto st = write_all(fd_, bytes); !st) {
        fail(st.error().value(), bytes);
        return;
    }
    written_ += bytes.size();
}

void RecordFile::write_header(const Magic& magic, std::string_view header_json) {
    if (!open()) return;
    if (auto st = write_frame(fd_, magic, header_json); !st) {
        const std::string path = path_;
        fail(st.error().value());
        // Cut back to nothing: a file without its header is no file any
        // reader takes, and an empty one would be the newest of its kind.
        if (written_ == 0 && ::unlink(path.c_str()) == 0 && failures_ == Failures::Printed) {
            console::err_line(fmt::format("Removed the empty {} {}: its header could not be written", what_, path));
        }
        return;
    }
    written_ += 8 + header_json.size();
}

void RecordFile::flush() {
    write_bytes({reinterpret_cast<const char*>(buffer.data()), used});
    used = 0;
    flushed_at_ = std::chrono::steady_clock::now();
}

void RecordFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace vesk
