#pragma once
// The read peer of the benchmarks: one pass over the words as fast as a core
// reads memory, with the widest vector unit that runs here and four
// independent sums so that no add waits on another.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "experiments/word_lanes.hpp"
#include "platform/vector_unit.hpp"

namespace vesk::bench {

namespace detail {

// One loop for every unit: the vector width is the unit's (word_lanes.hpp).
template <std::size_t Bytes>
[[gnu::always_inline]] inline std::uint32_t read_lanes(std::span<const std::uint32_t> words) {
    using U = typename word_lanes::Lanes<Bytes>::U;
    constexpr std::size_t N = word_lanes::Lanes<Bytes>::N;
    const std::uint32_t* p = words.data();
    const std::size_t n = words.size();
    U a{}, b{}, c{}, d{};
    std::size_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N) {
        U x, y, z, t;
        std::memcpy(&x, p + i, sizeof x);
        std::memcpy(&y, p + i + N, sizeof y);
        std::memcpy(&z, p + i + 2 * N, sizeof z);
        std::memcpy(&t, p + i + 3 * N, sizeof t);
        a += x;
        b += y;
        c += z;
        d += t;
    }
    auto sum = static_cast<std::uint32_t>(word_lanes::sum_of_lanes<U, N>((a + b) + (c + d)));
    for (; i < n; ++i) sum += p[i];
    return sum;
}

[[gnu::target("avx2")]] inline std::uint32_t read_avx2(std::span<const std::uint32_t> words) {
    return read_lanes<32>(words);
}

inline std::uint32_t read_sse2(std::span<const std::uint32_t> words) { return read_lanes<16>(words); }

}  // namespace detail

// A checksum of the words (their sum modulo 2^32), read at memory speed.
inline std::uint32_t read_words(std::span<const std::uint32_t> words) {
    static const bool avx2 = runs(VectorUnit::Avx2);
    return avx2 ? detail::read_avx2(words) : detail::read_sse2(words);
}

}  // namespace vesk::bench
