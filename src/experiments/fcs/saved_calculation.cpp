/*
 * Writes an FCS calculation as JSON into the per-user data folder under a name that carries a
 * random identifier, and reads one back. Loading goes through three stages in order:
 * read_whole_file bounds the file by a share of the series memory limit and reads it whole,
 * is_valid_utf8 checks the bytes, and parse_calculation builds the data. Each stage's failure
 * returns at once, with its own error kind.
 */
#include "experiments/fcs/saved_calculation.hpp"

#include <array>
#include <cerrno>
#include <new>
#include <random>

#include <unistd.h>

#include <fmt/format.h>

#include "common/user_folders.hpp"
#include "experiments/fcs/calculation_json.hpp"
#include "experiments/fcs/intensity_file.hpp"
#include "util/utf8.hpp"

namespace vesk::fcs {

namespace {

// The whole content of a file, or the failure with the path and the system's text.
Result<std::string, FcsError> read_whole_file(const std::string& path) {
    // open_regular_file's error is passed on unchanged; from here on, every return path closes fd
    // itself.
    auto opened = open_regular_file(path);
    if (!opened) return Err(std::move(opened).error());
    const int fd = opened->fd;
    // A file whose values would not fit in half the machine's memory is
    // refused, not tried: the process would not survive it.
    // Parsed, a text takes up to some 8 bytes per byte ("[]," is a vector).
    const std::uint64_t limit = default_series_memory_limit() / 8;
    const auto too_large = [&] {
        ::close(fd);
        return FcsError{FcsError::Kind::Invalid, fmt::format("{} is too large to be a calculation", path)};
    };
    if (opened->size > limit) return Err(too_large());
    std::string bytes;
    try {
        // A failed reservation is reported as a too-large file instead of letting bad_alloc leave
        // with fd still open.
        bytes.reserve(static_cast<std::size_t>(opened->size));
    } catch (const std::bad_alloc&) {
        return Err(too_large());
    }
    std::array<char, 65536> block;
    for (;;) {
        // The loop reads 64 KiB blocks until read returns 0. A read cut short by a signal (EINTR)
        // is retried, and for any other failure errno is saved before close can change it.
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n > 0) {
            if (bytes.size() + static_cast<std::size_t>(n) > limit) return Err(too_large());  // grew meanwhile
            bytes.append(block.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            return Err(os_error(error, fmt::format("Cannot read {}", path)));
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::string calculation_identifier() {
    // Each thread has its own generator, seeded once from eight random_device draws, so calls on
    // different threads share no state and need no lock.
    thread_local std::mt19937_64 random{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    // The first 64-bit draw fills the first three groups (its high 32, middle 16 and low 16 bits),
    // and the second draw fills the last two (its top 16 and low 48 bits).
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF,
                       low >> 48, low & 0xFFFFFFFFFFFFull);
}

Result<std::string, std::string> save_fcs_calculation(const FcsCalculationData& calculation) {
    auto folder = user_subfolder("data");
    if (!folder) return Err(std::move(folder).error().message);
    // The fresh identifier keeps two saves in the same second from sharing a name.
    const std::string prefix = fmt::format("{}_{}", CALCULATION_PREFIX, calculation_identifier());
    return write_dated_file(*folder, prefix, "json", calculation_json(calculation));
}

Result<FcsCalculationData, FcsError> load_fcs_calculation(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return Err(std::move(bytes).error());
    if (!is_valid_utf8(*bytes)) return Err(FcsError{FcsError::Kind::Io, "stream did not contain valid UTF-8"});
    auto calculation = parse_calculation(*bytes);
    if (!calculation) return Err(FcsError{FcsError::Kind::Json, std::move(calculation).error()});
    return std::move(calculation).value();
}

}  // namespace vesk::fcs
