#pragma once
// Little-endian numbers put into record buffers: each returns the position
// after what it wrote.
#include <bit>
#include <cstdint>
#include <cstring>

namespace vesk::record_bytes {

static_assert(std::endian::native == std::endian::little,
              "records are copied from memory as little-endian numbers");

inline std::uint8_t* put_f64(std::uint8_t* out, double v) noexcept {
    std::memcpy(out, &v, 8);
    return out + 8;
}
inline std::uint8_t* put_u32(std::uint8_t* out, std::uint32_t v) noexcept {
    std::memcpy(out, &v, 4);
    return out + 4;
}

}  // namespace vesk::record_bytes
