#pragma once
// Paths and environment values count as text only when they are valid UTF-8;
// names that are not are read with replacement characters where asked.
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

namespace utf8_detail {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// the length of the well-formed sequence at p[0..n) (n > 0), or, when there
// is none, minus the length of its longest beginning that a sequence could
// have (at least 1).
inline std::ptrdiff_t sequence_at(const unsigned char* p, std::size_t n) noexcept {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const bool fits = k < n && (k == 1 ? p[k] >= lo && p[k] <= hi : (p[k] & 0xC0) == 0x80);
        if (!fits) return -static_cast<std::ptrdiff_t>(k);
    }
    return static_cast<std::ptrdiff_t>(len);
}

}  // namespace utf8_detail

inline bool is_valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const std::ptrdiff_t len = utf8_detail::sequence_at(p + i, s.size() - i);
        if (len < 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// Bytes taken as text: each ill-formed part (the longest beginning of a
// sequence that cannot be completed, or a single byte that begins none)
// becomes U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const std::ptrdiff_t len = utf8_detail::sequence_at(p + i, s.size() - i);
        if (len > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-len);
        }
    }
    return out;
}

}  // namespace vesk
