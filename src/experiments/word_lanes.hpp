#pragma once
// The vectors of 32-bit lanes that the counting kernels are written in, one
// loop for every vector unit: a kernel template on the vector's bytes (16 for
// SSE2, 32 for AVX2) is inlined into a function built for that unit, and the
// compiler emits the unit's instructions for the same operations.
#include <cstddef>
#include <cstdint>

namespace vesk::word_lanes {

typedef std::uint32_t U4 __attribute__((vector_size(16)));
typedef std::int32_t S4 __attribute__((vector_size(16)));
typedef float F4 __attribute__((vector_size(16)));
typedef std::uint32_t U8 __attribute__((vector_size(32)));
typedef std::int32_t S8 __attribute__((vector_size(32)));
typedef float F8 __attribute__((vector_size(32)));

template <std::size_t Bytes>
struct Lanes;
template <>
struct Lanes<16> {
    using U = U4;
    using S = S4;
    using F = F4;
    static constexpr std::size_t N = 4;
};
template <>
struct Lanes<32> {
    using U = U8;
    using S = S8;
    using F = F8;
    static constexpr std::size_t N = 8;
};

template <class U, std::size_t N>
[[gnu::always_inline]] inline std::uint32_t or_of_lanes(U v) noexcept {
    std::uint32_t r = 0;
    for (std::size_t l = 0; l < N; ++l) r |= v[l];
    return r;
}

template <class U, std::size_t N>
[[gnu::always_inline]] inline std::uint64_t sum_of_lanes(U v) noexcept {
    std::uint64_t r = 0;
    for (std::size_t l = 0; l < N; ++l) r += v[l];
    return r;
}

}  // namespace vesk::word_lanes
