#include "experiments/frequency_meter/frequency_meter.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/message_queue.hpp"
#include "support/run_checks.hpp"

namespace vesk {
namespace {

using testing::drain;

// Runs the experiment as the core does with a card: chunks of chunk_len words
// until process asks to end, then stop. Returns the messages of stop.
std::vector<ExperimentMessage> run(const std::vector<std::uint32_t>& words, std::size_t piece) {
    FrequencyMeterExperiment e;
    MessageQueue q;
    e.init(q);
    std::span<const std::uint32_t> rest(words);
    while (!rest.empty()) {
        const auto n = std::min(piece, rest.size());
        const bool done = e.process(rest.first(n), q);
        rest = rest.subspan(n);
        if (done) break;
        EXPECT_TRUE(drain(q).empty());
    }
    e.stop(q);
    return drain(q);
}

LaserFrequency frequency_of(const std::vector<ExperimentMessage>& msgs) {
    EXPECT_EQ(msgs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs.at(1)));
    return std::get<LaserFrequency>(msgs.at(0));
}

// Ten warm-up words of anything, then `measured` words of count n.
std::vector<std::uint32_t> words_with(std::uint32_t n, std::size_t measured = 20) {
    std::vector<std::uint32_t> w = {0, 1, 0xFFFFFFFF, 7, 0x1FFFFFF, 3, 99, 12345, 0, 42};
    w.insert(w.end(), measured, n);
    return w;
}

TEST(FrequencyMeter, OperationValues) {
    FrequencyMeterExperiment e;
    EXPECT_EQ(e.buffer_len(), 30u);
    EXPECT_EQ(e.chunk_len(), 10u);
}

TEST(FrequencyMeter, KnownFrequencies) {
    struct Case {
        std::uint32_t word;
        double mhz;
        double period_ns;
    };
    const Case cases[] = {
        {81919, 80.0, 12.5},
        {163839, 40.0, 25.0},
        {0xFE000000u | 81919, 80.0, 12.5},  // bits 25 to 31 carry no count
        {0x1FFFFFF, 0.1953125, 5120.0},     // largest count: 195,312.5 Hz
    };
    for (const auto& c : cases) {
        const auto f = frequency_of(run(words_with(c.word), 10));
        EXPECT_EQ(f.frequency_mhz, c.mhz) << c.word;
        EXPECT_EQ(f.period_ns, c.period_ns) << c.word;
    }
}

TEST(FrequencyMeter, AveragesWordsTenOnwardInArrivalOrder) {
    // Ten words at 80 MHz and ten at 40 MHz average to 60 MHz.
    auto w = words_with(81919, 10);
    w.insert(w.end(), 10, 163839);
    const auto f = frequency_of(run(w, 10));
    EXPECT_EQ(f.frequency_mhz, 60.0);
    EXPECT_EQ(f.period_ns, 1000.0 / 60.0);
}

TEST(FrequencyMeter, EndsAfterThirtyWordsWhateverThePieceSize) {
    // Fake replay hands pieces of 10 bytes, that is 2 words; words past the
    // 30th are never read.
    auto w = words_with(81919);
    w.insert(w.end(), 50, 1);
    for (std::size_t piece : {1u, 2u, 10u}) {
        EXPECT_EQ(frequency_of(run(w, piece)).frequency_mhz, 80.0) << piece;
    }
}

TEST(FrequencyMeter, RunCutShortAfterTwoChunksAveragesTenWords) {
    const auto f = frequency_of(run(words_with(163839, 10), 10));
    EXPECT_EQ(f.frequency_mhz, 40.0);
    EXPECT_EQ(f.period_ns, 25.0);
}

TEST(FrequencyMeter, NothingToAverageGivesZeroFrequencyAndInfinitePeriod) {
    for (std::size_t held : {0u, 1u, 9u, 10u}) {
        std::vector<std::uint32_t> w(held, 81919);
        const auto f = frequency_of(run(w, 10));
        EXPECT_EQ(f.frequency_mhz, 0.0) << held;
        EXPECT_FALSE(std::signbit(f.frequency_mhz)) << held;
        EXPECT_TRUE(std::isinf(f.period_ns) && f.period_ns > 0) << held;
    }
}

TEST(FrequencyMeter, EmptyPiecesAreAccepted) {
    FrequencyMeterExperiment e;
    MessageQueue q;
    EXPECT_FALSE(e.process({}, q));
    EXPECT_TRUE(drain(q).empty());
}

}  // namespace
}  // namespace vesk
