#include "process/raw_capture.hpp"

#include <bit>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/fd_io.hpp"

namespace vesk {

// The file holds the words as they lie in memory.
static_assert(std::endian::native == std::endian::little, "raw capture files are little-endian");

namespace {

std::string os_error_text(int err) { return std::generic_category().message(err); }

}  // namespace

Result<RawCapture, std::string> RawCapture::create(const std::string& path) {
    if (path.find('\0') != std::string::npos) return Err(os_error_text(EINVAL));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(os_error_text(errno));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Err(os_error_text(errno));
    return RawCapture(fd);
}

RawCapture::RawCapture(RawCapture&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

RawCapture& RawCapture::operator=(RawCapture&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

RawCapture::~RawCapture() {
    if (fd_ >= 0) ::close(fd_);
}

Status<std::string> RawCapture::append(std::span<const std::uint32_t> words) {
    if (fd_ < 0) return Err(os_error_text(EBADF));
    const std::string_view bytes(reinterpret_cast<const char*>(words.data()), words.size_bytes());
    if (auto st = write_all(fd_, bytes); !st.ok()) {
        // Drop the part of the chunk that made it.
        if (::ftruncate(fd_, static_cast<off_t>(size_)) == 0) (void)::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
        return Err(st.error().message());
    }
    size_ += words.size_bytes();
    return ok_unit;
}

}  // namespace vesk
