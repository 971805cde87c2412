#include "experiments/intensity_tracing/channel_counts.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "experiments/event_blocks.hpp"

namespace vesk {
namespace {

std::vector<VectorUnit> units_here() {
    std::vector<VectorUnit> out{VectorUnit::Sse2};
    if (runs(VectorUnit::Avx2)) out.push_back(VectorUnit::Avx2);
    return out;
}

std::uint32_t flag(std::uint32_t channel) { return 1u << FREQUENCY_BITS_40MHZ.channel_bits[channel]; }

// The count word by word, by the decoding rules: what every unit must equal.
channel_counts::Counts count_plainly(const std::uint32_t* w, std::size_t n, std::uint32_t previous) {
    channel_counts::Counts out{};
    MacroTimeState state{0, previous};
    for (std::size_t j = 0; j < n; ++j) {
        for (std::uint32_t c = 0; c < 8; ++c) out.photons[c] += has_photon(w[j], FREQUENCY_BITS_40MHZ, c) ? 1 : 0;
        macro_time_ns(w[j], state, 25.0);
    }
    out.wraps = state.overflow_count;
    return out;
}

TEST(ChannelCounts, WorkedExample) {
    // Counters 10, 5 (a wrap), 5 (none), 9000 & 0x1FFF = 808, 7 (a wrap).
    const std::vector<std::uint32_t> words = {10 | flag(3), 5 | flag(3) | flag(7), 5, 9000, 7 | flag(0)};
    channel_counts::Counts want{};
    want.photons = {1, 0, 0, 2, 0, 0, 0, 1};
    want.wraps = 2;
    for (VectorUnit u : units_here()) {
        const auto got = channel_counts::count(u, words.data(), words.size(), 8);
        EXPECT_EQ(got.photons, want.photons) << vector_unit_name(u);
        EXPECT_EQ(got.wraps, want.wraps) << vector_unit_name(u);
    }
    // A previous counter above the first word's is one more wrap.
    for (VectorUnit u : units_here()) EXPECT_EQ(channel_counts::count(u, words.data(), words.size(), 11).wraps, 3u);
}

// Every unit against the word-by-word count: random words, words with every
// flag set (each in-lane field at its limit), and falling counters (a wrap
// per word), at lengths around the vector widths and the in-lane run.
TEST(ChannelCounts, EveryUnitEqualsTheWordByWordCount) {
    std::mt19937_64 rng(18);
    std::uint32_t all_flags = 0;
    for (std::uint32_t c = 0; c < 8; ++c) all_flags |= flag(c);
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 31, 124, 125, 247, 248, 249, 255, 256, 257, 1023, 1024, 5000};
    for (int pattern = 0; pattern < 3; ++pattern) {
        for (std::size_t n : lengths) {
            std::vector<std::uint32_t> words(n);
            for (std::size_t j = 0; j < n; ++j) {
                const auto r = static_cast<std::uint32_t>(rng());
                if (pattern == 0) words[j] = r;
                if (pattern == 1) words[j] = all_flags | (r & 0x1FFF);
                if (pattern == 2) words[j] = (r & ~0x1FFFu) | static_cast<std::uint32_t>(8191 - j % 8192);
            }
            for (std::uint32_t previous : {0u, 4096u, 8191u}) {
                const auto want = count_plainly(words.data(), n, previous);
                for (VectorUnit u : units_here()) {
                    const auto got = channel_counts::count(u, words.data(), n, previous);
                    EXPECT_EQ(got.photons, want.photons) << vector_unit_name(u) << " " << pattern << " " << n;
                    EXPECT_EQ(got.wraps, want.wraps) << vector_unit_name(u) << " " << pattern << " " << n;
                    EXPECT_EQ(got.wraps, count_wraps(words.data(), n, previous));
                }
            }
        }
    }
}

}  // namespace
}  // namespace vesk
