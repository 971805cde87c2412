#include "experiments/spectroscopy/photon_counters.hpp"

#include <algorithm>
#include <bit>

namespace vesk::photon_counters {

namespace {

// The widest span of photon flags of any layout. fill takes a word's slot
// from the float exponent of (flags << 1) | 1, exact below 2^24.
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

// One word's counter and flags-several test.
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

// One loop for every unit: the compiler vectorises it for the unit of the
// function it is inlined into. With `wraps`, the counter wraps of the words
// are counted in the same pass (as count_wraps does), so the words are read
// from memory once.
template <Layout L, bool Wraps>
[[gnu::always_inline]] inline std::uint32_t fill_words(const FlagWindow& window, const std::uint32_t* __restrict w,
                                                       std::size_t n, std::uint32_t* __restrict at,
                                                       std::uint32_t previous, std::uint32_t* wraps) noexcept {
    const std::uint32_t shift = window.shift, mask = window.mask, second = window.second;
    std::uint32_t several = 0;
    if constexpr (Wraps) {
        std::uint32_t count = 0;
        if (n > 0) {
            at[0] = counter_of<L>(w[0], shift, mask, second, several);
            count = static_cast<std::int32_t>(w[0] & MACRO_COUNTER_MASK) < static_cast<std::int32_t>(previous) ? 1u : 0u;
        }
        for (std::size_t j = 1; j < n; ++j) {
            at[j] = counter_of<L>(w[j], shift, mask, second, several);
            count += static_cast<std::int32_t>(w[j] & MACRO_COUNTER_MASK) <
                             static_cast<std::int32_t>(w[j - 1] & MACRO_COUNTER_MASK)
                         ? 1u
                         : 0u;
        }
        *wraps = count;
    } else {
        for (std::size_t j = 0; j < n; ++j) at[j] = counter_of<L>(w[j], shift, mask, second, several);
    }
    return several;
}

template <Layout L>
std::uint32_t fill_sse2(const FlagWindow& window, const std::uint32_t* w, std::size_t n, std::uint32_t* at) noexcept {
    return fill_words<L, false>(window, w, n, at, 0, nullptr);
}

template <Layout L>
[[gnu::target("avx2")]] std::uint32_t fill_avx2(const FlagWindow& window, const std::uint32_t* w, std::size_t n,
                                                std::uint32_t* at) noexcept {
    return fill_words<L, false>(window, w, n, at, 0, nullptr);
}

template <Layout L>
std::uint32_t fill_wraps_sse2(const FlagWindow& window, const std::uint32_t* w, std::size_t n, std::uint32_t* at,
                              std::uint32_t previous, std::uint32_t* wraps) noexcept {
    return fill_words<L, true>(window, w, n, at, previous, wraps);
}

template <Layout L>
[[gnu::target("avx2")]] std::uint32_t fill_wraps_avx2(const FlagWindow& window, const std::uint32_t* w, std::size_t n,
                                                      std::uint32_t* at, std::uint32_t previous,
                                                      std::uint32_t* wraps) noexcept {
    return fill_words<L, true>(window, w, n, at, previous, wraps);
}

[[gnu::target("avx2")]] std::uint32_t wraps_avx2(const std::uint32_t* w, std::size_t n,
                                                 std::uint32_t previous) noexcept {
    return count_wraps(w, n, previous);
}

using Fill = std::uint32_t (*)(const FlagWindow&, const std::uint32_t*, std::size_t, std::uint32_t*) noexcept;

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

using FillWraps = std::uint32_t (*)(const FlagWindow&, const std::uint32_t*, std::size_t, std::uint32_t*,
                                    std::uint32_t, std::uint32_t*) noexcept;
constexpr FillWraps SSE2_FILL_WRAPS[] = {fill_wraps_sse2<Layout::Mhz80>,  fill_wraps_sse2<Layout::Mhz40>,
                                         fill_wraps_sse2<Layout::Mhz20>,  fill_wraps_sse2<Layout::Mhz10>,
                                         fill_wraps_sse2<Layout::Pico80>, fill_wraps_sse2<Layout::Pico40>};
constexpr FillWraps AVX2_FILL_WRAPS[] = {fill_wraps_avx2<Layout::Mhz80>,  fill_wraps_avx2<Layout::Mhz40>,
                                         fill_wraps_avx2<Layout::Mhz20>,  fill_wraps_avx2<Layout::Mhz10>,
                                         fill_wraps_avx2<Layout::Pico80>, fill_wraps_avx2<Layout::Pico40>};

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

std::uint32_t fill(Unit unit, Layout layout, const FlagWindow& window, const std::uint32_t* w, std::size_t n,
                   std::uint32_t* at) noexcept {
    const Fill* fills = unit == Unit::Avx2 ? AVX2_FILLS : SSE2_FILLS;
    return fills[layout_index(layout)](window, w, n, at);
}

std::uint32_t fill_with_wraps(Unit unit, Layout layout, const FlagWindow& window, const std::uint32_t* w,
                              std::size_t n, std::uint32_t* at, std::uint32_t previous, std::uint32_t* wraps) noexcept {
    const FillWraps* fills = unit == Unit::Avx2 ? AVX2_FILL_WRAPS : SSE2_FILL_WRAPS;
    return fills[layout_index(layout)](window, w, n, at, previous, wraps);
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

std::uint32_t wraps(Unit unit, const std::uint32_t* w, std::size_t n, std::uint32_t previous) noexcept {
    return unit == Unit::Avx2 ? wraps_avx2(w, n, previous) : count_wraps(w, n, previous);
}

}  // namespace vesk::photon_counters
