/*
 * Reads a bitstream file made of tagged sections into a ConfigImage and sends it to a card. load()
 * walks the file one tag byte at a time. Sections 'a', 'c' and 'd' are checked and skipped, 'b'
 * gives the part name and 'e' gives the configuration data, padded with zeros. Any other byte is
 * skipped on its own. It stops once both a name and data are read, then maps the name to a part
 * type. ConfigureFromImage announces the padded length to the card, resets the pipes, streams the
 * data and asks the card for the outcome. ZestSC3ConfigureFromFile chains the two steps and
 * reports any failure.
 */
#include "zest/bitstream.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zest/zestsc3_internal.hpp"

namespace vesk::zest {

namespace {

struct PartName {
    std::string_view text;
    std::uint32_t type;
};
// part_type_of matches a name that contains this text anywhere; for example, "7a35tcsg324" gives
// type 1.
constexpr std::array<PartName, 1> PART_NAMES{{{"7a35t", 1}}};

constexpr std::size_t MAX_PART_NAME = 16;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads an unsigned big-endian number of `width` bytes; false at the end of the file.
bool read_be(std::FILE* f, int width, std::uint64_t& out) {
    // For example, the bytes 0x01 0x02 at width 2 give 0x0102 = 258. At the end of the file, out
    // is left unchanged.
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        const int c = std::getc(f);
        if (c == EOF) return false;
        v = (v << 8) | static_cast<std::uint8_t>(c);
    }
    out = v;
    return true;
}

// Opens for reading without waiting: a FIFO with no writer would block in open().
CardStatus open_regular_file(const char* path, File& file, std::uint64_t& size) {
    // The descriptor stays non-blocking after opening, which does not affect reads of a regular
    // file.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return CardStatus::FileNotFound;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return CardStatus::FileError;  // no size to read: a pipe, a device, a folder
    }
    // Once fdopen succeeds, the FILE owns the descriptor, and File's fclose closes it.
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return CardStatus::FileNotFound;
    }
    file.reset(f);
    size = static_cast<std::uint64_t>(st.st_size);
    return CardStatus::Success;
}

CardStatus load(const char* path, std::unique_ptr<ConfigImage>* out) {
    if (path == nullptr || out == nullptr) return CardStatus::NullParameter;
    File file;
    std::uint64_t file_size = 0;
    if (const CardStatus st = open_regular_file(path, file, file_size); st != CardStatus::Success) return st;
    std::FILE* f = file.get();

    std::unique_ptr<ConfigImage> image(new (std::nothrow) ConfigImage);
    if (!image) return CardStatus::OutOfMemory;

    std::array<char, MAX_PART_NAME + 1> name{};
    bool have_name = false, have_data = false;
    // If the file ends before both a name and data are seen, load returns IllegalFile. A repeated
    // 'b' or 'e' section seen before the loop ends replaces the earlier one.
    while (!(have_name && have_data)) {
        const int tag = std::getc(f);
        if (tag == EOF) return CardStatus::IllegalFile;
        switch (tag) {
            case 'a':
            case 'c':
            case 'd': {
                std::uint64_t len = 0;
                // Each byte but the last must be non-zero; a zero byte before the end makes the
                // file illegal.
                if (!read_be(f, 2, len) || len > file_size) return CardStatus::IllegalFile;
                for (std::uint64_t i = 0; i < len; ++i) {
                    const int c = std::getc(f);
                    if (c == EOF || (c == 0 && i + 1 < len)) return CardStatus::IllegalFile;
                }
                break;
            }
            case 'b': {
                std::uint64_t len = 0;
                // The length must be 1 to 16, so the 17-byte buffer always keeps a final 0 after
                // the name.
                if (!read_be(f, 2, len) || len > MAX_PART_NAME || len == 0) return CardStatus::IllegalFile;
                // Read as a line of at most len - 1 bytes; the rest of the
                // section (normally its final 0) is scanned as ordinary bytes.
                name.fill(0);
                std::size_t n = 0;
                // Reads at most len - 1 bytes and stops early after a newline. For example, with
                // len 6 for "7a35t\0", it reads "7a35t" and leaves the final 0 to be taken as the
                // next tag, which the default case skips.
                while (n + 1 < len) {
                    const int c = std::getc(f);
                    if (c == EOF) break;
                    name[n++] = static_cast<char>(c);
                    if (c == '\n') break;
                }
                // With len 1 nothing is read, and the name stays empty, which later gives part
                // type 0.
                if (n == 0 && len > 1) return CardStatus::IllegalFile;  // nothing read
                have_name = true;
                break;
            }
            case 'e': {
                std::uint64_t len = 0;
                if (!read_be(f, 4, len) || len > file_size) return CardStatus::IllegalFile;
                const std::uint64_t padded = padded_length(len);
                // data_length is stored in 32 bits, so the padded size must fit in 32 bits as
                // well.
                if (padded > std::numeric_limits<std::uint32_t>::max()) return CardStatus::IllegalFile;
                std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[padded]);
                // Here a failed allocation is reported as IllegalFile, not OutOfMemory.
                if (!data) return CardStatus::IllegalFile;
                if (std::fread(data.get(), 1, len, f) != len) return CardStatus::IllegalFile;
                // Zeroes the padding bytes after the data.
                std::memset(data.get() + len, 0, padded - len);
                image->data = std::move(data);
                image->data_length = static_cast<std::uint32_t>(len);
                have_data = true;
                break;
            }
            default: break;
        }
    }
    image->part_type = part_type_of(name.data());
    // If the name holds no known part text, load returns InvalidPartType and *out is left
    // untouched.
    if (image->part_type == 0) return CardStatus::InvalidPartType;
    *out = std::move(image);
    return CardStatus::Success;
}

}  // namespace

std::uint32_t part_type_of(const char* part_name) noexcept {
    if (part_name == nullptr) return 0;
    const std::string_view name(part_name);  // up to its first 0 byte
    for (const PartName& p : PART_NAMES)
        if (name.find(p.text) != std::string_view::npos) return p.type;
    return 0;
}

CardStatus LoadBitstreamFile(const char* path, std::unique_ptr<ConfigImage>* image) noexcept {
    try {
        return load(path, image);
    } catch (...) {
        // Any exception from load, such as std::bad_alloc, is reported as OutOfMemory.
        return CardStatus::OutOfMemory;
    }
}

CardStatus ConfigureFromImage(ZestSC3Handle handle, const ConfigImage* image) noexcept {
    auto rec = detail::find(handle);
    if (!rec) return CardStatus::IllegalHandle;
    if (image == nullptr || image->magic != CONFIG_IMAGE_MAGIC || !image->data) return CardStatus::IllegalImageHandle;
    const std::uint64_t padded64 = padded_length(image->data_length);
    if (padded64 > std::numeric_limits<std::uint32_t>::max()) return CardStatus::IllegalImageHandle;
    const auto padded = static_cast<std::uint32_t>(padded64);

    std::array<std::uint8_t, 2> reply{};
    // Sends the padded length in two 16-bit halves, low half first; for example, 0x00012340 goes
    // as 0x2340 and 0x0001. A non-zero second reply byte is taken as a timeout.
    CardStatus st = detail::vendor_request(*rec, REQ_BEGIN_CONFIG, static_cast<std::uint16_t>(padded & 0xFFFF),
                                           static_cast<std::uint16_t>(padded >> 16), reply.data(), 2);
    if (st != CardStatus::Success) return st;
    if (reply[1] != 0) return CardStatus::Timeout;

    if (st = detail::reset_pipes(*rec); st != CardStatus::Success) return st;

    const TransferResult sent = detail::pipe_transfer(*rec, PIPE_CONFIG_OUT, image->data.get(), padded);
    if (sent.status != CardStatus::Success) return sent.status;
    // A short transfer with a success status still counts as a failure.
    if (sent.transferred < padded) return CardStatus::InternalError;

    reply = {};
    st = detail::vendor_request(*rec, REQ_CONFIG_STATUS, 0, 0, reply.data(), 2);
    if (st != CardStatus::Success) return st;
    // The second status byte is 0 for success and 1 for a timeout; any other value is an internal
    // error.
    switch (reply[1]) {
        case 0: return CardStatus::Success;
        case 1: return CardStatus::Timeout;
        default: return CardStatus::InternalError;
    }
}

CardStatus ZestSC3ConfigureFromFile(ZestSC3Handle handle, const char* path) noexcept {
    std::unique_ptr<ConfigImage> image;
    // The file is read before the handle is looked at.
    CardStatus st = LoadBitstreamFile(path, &image);
    if (st == CardStatus::Success) st = ConfigureFromImage(handle, image.get());
    // The image is freed before any error is reported.
    image.reset();
    // report_error is called for every failure, whether from loading or from configuring, with
    // this function's name and the handle.
    if (st != CardStatus::Success) report_error("ZestSC3ConfigureFromFile", handle, st);
    return st;
}

}  // namespace vesk::zest
