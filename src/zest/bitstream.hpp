#pragma once
// Loading the card's FPGA from a tagged bitstream file.
//
// The file is a byte stream of sections, each a tag byte 'a' to 'e' followed
// by a big-endian length and its content; any other byte outside a section is
// skipped. 'b' holds the part name, 'e' the configuration data; 'a', 'c' and
// 'd' hold texts that are checked and dropped. Reading stops once a part name
// and a data section have both been read. The data are sent to the card with
// a zero tail of 1024 to 2047 bytes that makes their length a multiple of 1024.
#include <cstdint>
#include <memory>

#include "common/errors.hpp"
#include "zest/zestsc3.hpp"

namespace vesk::zest {

inline constexpr std::uint32_t CONFIG_IMAGE_MAGIC = 0xDEADBEE0;

struct ConfigImage {
    std::uint32_t magic = CONFIG_IMAGE_MAGIC;
    std::unique_ptr<std::uint8_t[]> data;  // padded_length(data_length) bytes
    std::uint32_t data_length = 0;         // without the zero tail
    std::uint32_t part_type = 0;           // 1 for "7a35t"

    ~ConfigImage() { magic = 0; }
};

// (data length + 2047) with the low ten bits cleared; computed in 64 bits.
constexpr std::uint64_t padded_length(std::uint64_t data_length) noexcept {
    return (data_length + 2047) & ~std::uint64_t{1023};
}

// The part type whose text the part name contains; 0 when none.
std::uint32_t part_type_of(const char* part_name) noexcept;

// Reads and checks a bitstream file; touches no card. A path that is not a
// regular file (a FIFO, a device) is refused with FileError.
CardStatus LoadBitstreamFile(const char* path, std::unique_ptr<ConfigImage>* image) noexcept;

// Loads an image into the FPGA of an open card.
CardStatus ConfigureFromImage(ZestSC3Handle handle, const ConfigImage* image) noexcept;

}  // namespace vesk::zest
