#pragma once
// The read peer of the benchmarks: one pass over the words as fast as a core
// reads memory, with the widest vector unit that runs here and four
// independent sums so that no add waits on another.
#include <cstddef>
#include <cstdint>
#include <span>

#include <immintrin.h>

#include "platform/vector_unit.hpp"

namespace vesk::bench {

namespace detail {

__attribute__((target("avx2"))) inline std::uint32_t read_avx2(std::span<const std::uint32_t> words) {
    const std::uint32_t* p = words.data();
    const std::size_t n = words.size();
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a = _mm256_add_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_add_epi32(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
        c = _mm256_add_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 16)));
        d = _mm256_add_epi32(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 24)));
    }
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d));
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    std::uint32_t sum = 0;
    for (std::uint32_t l : lanes) sum += l;
    for (; i < n; ++i) sum += p[i];
    return sum;
}

inline std::uint32_t read_sse2(std::span<const std::uint32_t> words) {
    const std::uint32_t* p = words.data();
    const std::size_t n = words.size();
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a = _mm_add_epi32(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        b = _mm_add_epi32(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 4)));
        c = _mm_add_epi32(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8)));
        d = _mm_add_epi32(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12)));
    }
    const __m128i s = _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d));
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), s);
    std::uint32_t sum = 0;
    for (std::uint32_t l : lanes) sum += l;
    for (; i < n; ++i) sum += p[i];
    return sum;
}

}  // namespace detail

// A checksum of the words (their sum modulo 2^32), read at memory speed.
inline std::uint32_t read_words(std::span<const std::uint32_t> words) {
    static const bool avx2 = runs(VectorUnit::Avx2);
    return avx2 ? detail::read_avx2(words) : detail::read_sse2(words);
}

}  // namespace vesk::bench
