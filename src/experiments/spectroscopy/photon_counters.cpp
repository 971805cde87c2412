#include "experiments/spectroscopy/photon_counters.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "experiments/word_lanes.hpp"

namespace vesk::photon_counters {

namespace {

// The widest span of photon flags of any layout. A word's slot comes from the
// exponent of a float of its flags, exact below 2^24.
constexpr std::uint32_t widest_flags() {
    std::uint32_t widest = 0;
    for (Layout l : ALL_LAYOUTS) {
        std::uint32_t flags = 0;
        for (std::uint32_t c = 0; c < 8; ++c) flags |= photon_mask(frequency_bits(l), c);
        widest = std::max(widest, static_cast<std::uint32_t>(std::bit_width(flags >> std::countr_zero(flags))));
    }
    return widest;
}
static_assert(widest_flags() + 1 < 24);

constexpr std::uint32_t BINS = 256;

// How far ahead the words are asked for while a block is filled: the fill
// then waits for memory far less.
constexpr std::size_t PREFETCH_WORDS = 1024;

// A layout's micro-time bin as one formula for both rules: with
// mult = 2^MULT_SHIFT and coarse field c at `shift`, mult * (mask - c) mod 256
// is the complement of the field moved to its weight, so the bin is
// ~(word + (~(word >> (shift - MULT_SHIFT)) & FIELD)) & 255 (the fine field is
// the word's low byte; the 100 ps rule adds the whole word, whose low byte is
// all that counts).
template <Layout L>
struct BinRule {
    static constexpr FrequencyBits B = frequency_bits(L);
    static constexpr std::uint32_t MULT_SHIFT = static_cast<std::uint32_t>(std::countr_zero(B.coarse_multiplier));
    static constexpr std::uint32_t FIELD = B.coarse_mask << MULT_SHIFT;
    static constexpr std::uint32_t SHIFT = B.coarse_shift - MULT_SHIFT;
    static constexpr std::uint32_t SHIFT_2 = B.coarse_shift_2 - MULT_SHIFT;
};

template <Layout L>
constexpr bool rule_holds() {
    using R = BinRule<L>;
    constexpr FrequencyBits B = R::B;
    if (!std::has_single_bit(B.coarse_multiplier) || R::FIELD > 255) return false;
    if (B.coarse_mask * B.coarse_multiplier + B.coarse_multiplier != 256) return false;
    if (B.coarse_shift < R::MULT_SHIFT) return false;
    if (B.pico) return B.coarse_shift_2 >= R::MULT_SHIFT;
    return B.fine_mask == 255 && B.bin_max == 255 && B.bin_modulus == 256 && B.coarse_offset == B.coarse_mask;
}
static_assert(rule_holds<Layout::Mhz80>() && rule_holds<Layout::Mhz40>() && rule_holds<Layout::Mhz20>() &&
              rule_holds<Layout::Mhz10>() && rule_holds<Layout::Pico80>() && rule_holds<Layout::Pico40>());

// One word's counter and flags-several test, word by word (the tail of a
// block).
template <Layout L>
[[gnu::always_inline]] inline std::uint32_t counter_of(std::uint32_t word, std::uint32_t shift, std::uint32_t mask,
                                                       std::uint32_t second, std::uint32_t& several) noexcept {
    constexpr FrequencyBits B = frequency_bits(L);
    const std::uint32_t flags = (word >> shift) & mask;
    several |= flags & (flags - 1);
    // One flag k sets bit k + 1, the exponent of the float; none leaves 1.
    const float one_bit = static_cast<float>(static_cast<std::int32_t>((flags << 1) | 1u));
    const std::uint32_t slot = (std::bit_cast<std::uint32_t>(one_bit) >> 23) - 127u;
    std::uint32_t bin;
    if constexpr (B.pico) {
        bin = (flags & second) != 0 ? micro_bin_pico(word, B, B.coarse_shift_2) : micro_bin_pico(word, B, B.coarse_shift);
    } else {
        bin = micro_bin_normal(word, B);
    }
    return slot * BINS + bin;
}

using word_lanes::Lanes;
using word_lanes::or_of_lanes;
using word_lanes::sum_of_lanes;

// The counters of one vector of words, and the steps of their counters from
// the words before. A word's slot comes from the float of its flags scaled by
// 2^-126: one flag k gives the exponent field k + 1 and no mantissa, no flag
// gives 0, several flags leave mantissa bits (or-ed into `scaled_or`).
template <Layout L, std::size_t Bytes>
[[gnu::always_inline]] inline void vector_counters(typename Lanes<Bytes>::U x, typename Lanes<Bytes>::U before,
                                                   const FlagWindow& window, std::uint32_t* at,
                                                   typename Lanes<Bytes>::U& scaled_or,
                                                   typename Lanes<Bytes>::U& steps) noexcept {
    using U = typename Lanes<Bytes>::U;
    using S = typename Lanes<Bytes>::S;
    using F = typename Lanes<Bytes>::F;
    using R = BinRule<L>;
    steps += (x - before) & MACRO_COUNTER_MASK;
    U flags;
    if constexpr (Bytes == 32) {
        // A shift by a count per lane is one instruction on AVX2, by one
        // count for all lanes two.
        flags = (x >> (U{} + window.shift)) & window.mask;
    } else {
        flags = (x >> window.shift) & window.mask;
    }
    const F scaled_float = __builtin_convertvector((S)flags, F) * 0x1p-126f;
    const U scaled = (U)scaled_float;
    scaled_or |= scaled;
    U field = ~(x >> R::SHIFT) & R::FIELD;
    if constexpr (R::B.pico) {
        const U field_2 = ~(x >> R::SHIFT_2) & R::FIELD;
        const U first_field = (U)((flags & window.second) == 0);
        field = (field & first_field) | (field_2 & ~first_field);
    }
    const U bin = ~(x + field) & 0xFFu;
    const U counter = (scaled >> 15) + bin;
    std::memcpy(at, &counter, sizeof counter);
}

// One loop for every unit: the vector width is the unit's, the compiler
// emits the unit's instructions for the function it is inlined into. The
// counter wraps are counted from the steps of the counter (as channel_counts
// does), in the same pass.
template <Layout L, std::size_t Bytes>
[[gnu::always_inline]] inline std::uint32_t fill_lanes(const FlagWindow& window, const std::uint32_t* __restrict w,
                                                       std::size_t n, std::uint32_t* __restrict at,
                                                       std::uint32_t previous, std::uint32_t* wraps,
                                                       std::size_t readable) noexcept {
    using U = typename Lanes<Bytes>::U;
    constexpr std::size_t N = Lanes<Bytes>::N;

    U scaled_or = {};
    U steps = {};
    std::size_t j = 0;
    if (n >= N) {
        // The first vector's words before are `previous` and the words
        // shifted by one.
        U x, before;
        std::memcpy(&x, w, sizeof x);
        std::uint32_t first[N];
        first[0] = previous;
        std::memcpy(first + 1, w, (N - 1) * sizeof(std::uint32_t));
        std::memcpy(&before, first, sizeof before);
        vector_counters<L, Bytes>(x, before, window, at, scaled_or, steps);
        j = N;
    }
    for (; j + N <= n; j += N) {
        if (j % 16 == 0 && j + PREFETCH_WORDS < readable) __builtin_prefetch(w + j + PREFETCH_WORDS);
        U x, before;
        std::memcpy(&x, w + j, sizeof x);
        std::memcpy(&before, w + j - 1, sizeof before);
        vector_counters<L, Bytes>(x, before, window, at + j, scaled_or, steps);
    }
    std::uint32_t several = or_of_lanes<U, N>(scaled_or) & 0x7FFFFFu;
    std::uint64_t step_sum = sum_of_lanes<U, N>(steps);
    for (; j < n; ++j) {
        at[j] = counter_of<L>(w[j], window.shift, window.mask, window.second, several);
        step_sum += (w[j] - (j == 0 ? previous : w[j - 1])) & MACRO_COUNTER_MASK;
    }
    // The steps add up to the last counter less `previous`, plus 8192 a wrap.
    const std::uint32_t last = n == 0 ? previous : w[n - 1] & MACRO_COUNTER_MASK;
    *wraps = static_cast<std::uint32_t>((step_sum + previous - last) >> 13);
    return several;
}

template <Layout L>
std::uint32_t fill_sse2(const FlagWindow& window, const std::uint32_t* w, std::size_t n, std::uint32_t* at,
                        std::uint32_t previous, std::uint32_t* wraps, std::size_t readable) noexcept {
    return fill_lanes<L, 16>(window, w, n, at, previous, wraps, readable);
}

template <Layout L>
[[gnu::target("avx2")]] std::uint32_t fill_avx2(const FlagWindow& window, const std::uint32_t* w, std::size_t n,
                                                std::uint32_t* at, std::uint32_t previous, std::uint32_t* wraps,
                                                std::size_t readable) noexcept {
    return fill_lanes<L, 32>(window, w, n, at, previous, wraps, readable);
}

// One loop for every unit, as above. Records put the counts 8 bytes past a
// multiple of 8 KiB and more: the counts are stored at whole vectors of the
// output (a store across two cache lines costs two), the counters loaded from
// wherever those fall; the first and the last vector may overlap the others.
template <std::size_t Bytes>
[[gnu::always_inline]] inline void subtract_counts(const std::uint32_t* __restrict run,
                                                   const std::uint32_t* __restrict base,
                                                   std::uint8_t* __restrict out) noexcept {
    using U = typename Lanes<Bytes>::U;
    constexpr std::size_t N = Lanes<Bytes>::N;
    const auto one = [&](std::size_t k) {
        U r, b;
        std::memcpy(&r, run + k, sizeof r);
        std::memcpy(&b, base + k, sizeof b);
        const U v = r - b;
        std::memcpy(out + 4 * k, &v, sizeof v);
    };
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(out) % Bytes;
    if (misaligned % 4 != 0) {
        for (std::size_t k = 0; k < BINS; k += N) one(k);
        return;
    }
    const std::size_t first = misaligned == 0 ? 0 : (Bytes - misaligned) / 4;
    if (first != 0) one(0);
    for (std::size_t k = first; k + N <= BINS; k += N) one(k);
    if (first != 0) one(BINS - N);
}

void subtract_sse2(const std::uint32_t* run, const std::uint32_t* base, std::uint8_t* out) noexcept {
    subtract_counts<16>(run, base, out);
}

[[gnu::target("avx2")]] void subtract_avx2(const std::uint32_t* run, const std::uint32_t* base,
                                           std::uint8_t* out) noexcept {
    subtract_counts<32>(run, base, out);
}

using Fill = std::uint32_t (*)(const FlagWindow&, const std::uint32_t*, std::size_t, std::uint32_t*, std::uint32_t,
                               std::uint32_t*, std::size_t) noexcept;

// The tables below list the layouts in the order of ALL_LAYOUTS.
constexpr std::size_t layout_index(Layout l) { return static_cast<std::size_t>(l); }
static_assert([] {
    for (std::size_t i = 0; i < ALL_LAYOUTS.size(); ++i) {
        if (layout_index(ALL_LAYOUTS[i]) != i) return false;
    }
    return true;
}());

constexpr Fill SSE2_FILLS[] = {fill_sse2<Layout::Mhz80>, fill_sse2<Layout::Mhz40>,  fill_sse2<Layout::Mhz20>,
                               fill_sse2<Layout::Mhz10>, fill_sse2<Layout::Pico80>, fill_sse2<Layout::Pico40>};
constexpr Fill AVX2_FILLS[] = {fill_avx2<Layout::Mhz80>, fill_avx2<Layout::Mhz40>,  fill_avx2<Layout::Mhz20>,
                               fill_avx2<Layout::Mhz10>, fill_avx2<Layout::Pico80>, fill_avx2<Layout::Pico40>};

}  // namespace

FlagWindow flag_window(const FrequencyBits& bits, const std::uint32_t* channels, std::size_t n) noexcept {
    std::uint32_t flags = 0, second = 0;
    for (std::size_t i = 0; i < n; ++i) {
        flags |= photon_mask(bits, channels[i]);
        if (bits.pico && channels[i] != 0) second |= photon_mask(bits, channels[i]);
    }
    FlagWindow out;
    out.shift = flags == 0 ? 0 : static_cast<std::uint32_t>(std::countr_zero(flags));
    out.mask = flags >> out.shift;
    out.second = second >> out.shift;
    return out;
}

std::uint32_t slot_of(const FrequencyBits& bits, const FlagWindow& window, std::uint32_t channel,
                      std::uint32_t none) noexcept {
    const std::uint32_t m = photon_mask(bits, channel) >> window.shift;
    if (m == 0 || (m & window.mask) == 0) return none;
    return static_cast<std::uint32_t>(std::countr_zero(m)) + 1;
}

std::uint32_t slot_count(const FlagWindow& window) noexcept {
    return static_cast<std::uint32_t>(std::bit_width(window.mask)) + 1;
}

std::uint32_t fill_with_wraps(VectorUnit unit, Layout layout, const FlagWindow& window, const std::uint32_t* w,
                              std::size_t n, std::uint32_t* at, std::uint32_t previous, std::uint32_t* wraps,
                              std::size_t readable) noexcept {
    const Fill* fills = unit == VectorUnit::Avx2 ? AVX2_FILLS : SSE2_FILLS;
    return fills[layout_index(layout)](window, w, n, at, previous, wraps, std::max(readable, n));
}

void count_word(const FrequencyBits& bits, const FlagWindow& window, std::uint32_t word,
                std::uint32_t* counts) noexcept {
    std::uint32_t flags = (word >> window.shift) & window.mask;
    if (flags == 0) return;
    const std::uint32_t b0 = micro_bin(word, bits, 0);
    const std::uint32_t b1 = bits.pico ? micro_bin_pico(word, bits, bits.coarse_shift_2) : b0;
    for (; flags != 0; flags &= flags - 1) {
        const auto k = static_cast<std::uint32_t>(std::countr_zero(flags));
        counts[(k + 1) * BINS + (((window.second >> k) & 1u) != 0 ? b1 : b0)] += 1;
    }
}

void bin_counts(VectorUnit unit, const std::uint32_t* run, const std::uint32_t* base, std::uint8_t* out) noexcept {
    if (unit == VectorUnit::Avx2) {
        subtract_avx2(run, base, out);
    } else {
        subtract_sse2(run, base, out);
    }
}

}  // namespace vesk::photon_counters
