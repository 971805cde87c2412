#include "process/raw_capture.hpp"

#include <bit>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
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
    // Not blocking: a FIFO at the path must not hold the start.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd.valid()) return Err(os_error_text(errno));
    struct stat st{};
    int refusal = 0;
    if (::fstat(fd.get(), &st) != 0) refusal = errno;
    else if (!S_ISREG(st.st_mode)) refusal = EINVAL;
    else if (st.st_size != 0) refusal = EEXIST;
    else if (::fcntl(fd.get(), F_SETFL, 0) != 0) refusal = errno;
    if (refusal != 0) return Err(os_error_text(refusal));
    return RawCapture(std::move(fd));
}

Status<std::string> RawCapture::append(std::span<const std::uint32_t> words) {
    if (!fd_.valid()) return Err(os_error_text(EBADF));
    const std::string_view bytes(reinterpret_cast<const char*>(words.data()), words.size_bytes());
    if (auto st = write_all(fd_.get(), bytes); !st.ok()) {
        // Drop the part of the chunk that made it.
        if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) == 0) {
            (void)::lseek(fd_.get(), static_cast<off_t>(size_), SEEK_SET);
        }
        return Err(st.error().message());
    }
    size_ += words.size_bytes();
    return ok_unit;
}

}  // namespace vesk
