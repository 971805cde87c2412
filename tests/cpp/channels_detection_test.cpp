#include "experiments/channels_detection/channels_detection.hpp"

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
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t bit(std::uint32_t b) { return 1u << b; }
constexpr std::uint32_t sma_channel(std::uint32_t j) { return bit(28 - j); }
constexpr std::uint32_t usb_channel(std::uint32_t j) { return bit(12 - j); }

// Feeds the words in chunks of 32 until process asks to end (or the words run
// out: a run cut short), then stop; returns the reported connections.
DetectedConnectionsOutput run(const Words& words, std::size_t* taken = nullptr) {
    ChannelsDetectionExperiment e;
    MessageQueue q;
    e.init(q);
    std::span<const std::uint32_t> rest(words);
    std::size_t fed = 0;
    while (!rest.empty()) {
        const auto n = std::min(e.chunk_len(), rest.size());
        fed += n;
        const bool done = e.process(rest.first(n), q);
        rest = rest.subspan(n);
        if (done) break;
    }
    if (taken) *taken = fed;
    EXPECT_TRUE(drain(q).empty());
    e.stop(q);
    auto msgs = drain(q);
    EXPECT_EQ(msgs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs.at(1)));
    return std::get<ChannelsDetected>(msgs.at(0)).connections;
}

DetectedConnectionsOutput analyse(const Words& words) {
    ConnectionChangeCounts counts;
    return analyse_connection_words(words, SMA_CONNECTION_BITS, USB_CONNECTION_BITS, counts, 0);
}

TEST(ChannelsDetection, OperationValues) {
    ChannelsDetectionExperiment e;
    EXPECT_EQ(e.buffer_len(), 1'000'000u);
    EXPECT_EQ(e.chunk_len(), 32u);
}

TEST(ChannelsDetection, NoWordsReportsNothingConnected) {
    EXPECT_EQ(run({}), DetectedConnectionsOutput{});
}

TEST(ChannelsDetection, SmaInputsByLevelInAnyWord) {
    // Channel 7 first, then 5 and 2 in the same word: listed as first met,
    // same-word channels in ascending number.
    const Words w = {0, sma_channel(7), 0, sma_channel(5) | sma_channel(2), sma_channel(7) | sma_channel(0)};
    EXPECT_EQ(analyse(w).sma_channels, (std::vector<std::uint32_t>{7, 2, 5, 0}));

    DetectedConnectionsOutput markers = analyse({bit(31), 0, bit(30) | bit(29), bit(20)});
    EXPECT_TRUE(markers.sma_frame);
    EXPECT_TRUE(markers.sma_line);
    EXPECT_TRUE(markers.sma_pixel);
    EXPECT_TRUE(markers.sma_laser_sync_in);
    EXPECT_FALSE(markers.usb_frame);
    EXPECT_TRUE(markers.usb_channels.empty());
    EXPECT_TRUE(markers.sma_channels.empty());
}

TEST(ChannelsDetection, UsbInputsNeedTwoChanges) {
    struct Case {
        const char* what;
        Words words;
        bool connected;
    };
    const std::uint32_t b = usb_channel(3);
    const Case cases[] = {
        {"high in every word: one change against the 0 before", Words(100, b), false},
        {"high then low: two changes", {b, b, 0, 0}, true},
        {"a single pulse: two changes", {0, b, 0}, true},
        {"low then high once: one change", {0, 0, b, b}, false},
        {"never high", Words(10, 0), false},
    };
    for (const auto& c : cases) {
        const auto r = analyse(c.words);
        EXPECT_EQ(r.usb_channels == std::vector<std::uint32_t>{3}, c.connected) << c.what;
        EXPECT_TRUE(r.sma_channels.empty()) << c.what;
    }

    // Marker and sync inputs follow the same rule; the SMA group has no sync-out.
    const std::uint32_t all = bit(15) | bit(14) | bit(13) | bit(4) | bit(3);
    const auto toggled = analyse({all, 0});
    EXPECT_TRUE(toggled.usb_frame && toggled.usb_line && toggled.usb_pixel);
    EXPECT_TRUE(toggled.usb_laser_sync_in && toggled.usb_laser_sync_out);
    const auto held = analyse({all, all, all});
    EXPECT_FALSE(held.usb_frame || held.usb_line || held.usb_pixel || held.usb_laser_sync_in ||
                 held.usb_laser_sync_out);
}

TEST(ChannelsDetection, UsbChannelsListedWhenTheySecondChange) {
    // Channel 6 toggles first but reaches its second change after channel 1.
    const Words w = {usb_channel(6), usb_channel(6) | usb_channel(1), usb_channel(6), usb_channel(6) | usb_channel(1), 0};
    EXPECT_EQ(analyse(w).usb_channels, (std::vector<std::uint32_t>{1, 6}));
}

TEST(ChannelsDetection, SingleWordAnalysisCarriesTheCounts) {
    ConnectionChangeCounts counts;
    const std::uint32_t b = usb_channel(0);
    auto first = analyse_connection_word(b, SMA_CONNECTION_BITS, USB_CONNECTION_BITS, 0, counts);
    EXPECT_TRUE(first.usb_channels.empty());
    EXPECT_EQ(counts.channels[0], 1u);
    auto second = analyse_connection_word(0, SMA_CONNECTION_BITS, USB_CONNECTION_BITS, b, counts);
    EXPECT_EQ(second.usb_channels, std::vector<std::uint32_t>{0});
    // Once reached, the count keeps the input reported in later quiet words.
    auto third = analyse_connection_word(0, SMA_CONNECTION_BITS, USB_CONNECTION_BITS, 0, counts);
    EXPECT_EQ(third.usb_channels, std::vector<std::uint32_t>{0});
}

TEST(ChannelsDetection, CountsKeepGrowingAfterAnInputIsReported) {
    // The frame marker toggles in all five words, channel 2 in the last three
    // (its first word equals the 0 taken as preceding). Every change counts,
    // also once the flag is set.
    const std::uint32_t frame = bit(15);
    const std::uint32_t ch2 = usb_channel(2);
    const Words w = {frame, 0, frame | ch2, 0, frame | ch2};
    ConnectionChangeCounts counts;
    const auto r = analyse_connection_words(w, SMA_CONNECTION_BITS, USB_CONNECTION_BITS, counts, 0);
    EXPECT_TRUE(r.usb_frame);
    EXPECT_EQ(r.usb_channels, std::vector<std::uint32_t>{2});
    EXPECT_EQ(counts.frame, 5u);
    EXPECT_EQ(counts.channels[2], 3u);
    EXPECT_EQ(counts.line, 0u);
}

TEST(ChannelsDetection, AnalysesOnlyTheLastHalfMillionWords) {
    struct Case {
        std::size_t held;
        std::size_t marked;  // word with SMA channel 4 set
        bool reported;
    };
    const Case cases[] = {
        {300'000, 0, true},         // cut short: all words count
        {700'000, 199'999, false},  // analysis covers 200,000 to 699,999
        {700'000, 200'000, true},
        {1'000'000, 499'999, false},
        {1'000'000, 500'000, true},
    };
    for (const auto& c : cases) {
        Words w(c.held, 0);
        w[c.marked] = sma_channel(4);
        const auto r = run(w);
        EXPECT_EQ(r.sma_channels == std::vector<std::uint32_t>{4}, c.reported) << c.held << " " << c.marked;
    }
}

TEST(ChannelsDetection, FirstHalfNeverInfluencesTheResult) {
    // Every input busy in the first half; in the second the USB group goes
    // high once and stays there (one change). The analysis compares its first
    // word with 0, not with the word before it, so nothing is connected.
    Words w(1'000'000, 0x0000FFFFu);
    for (std::size_t i = 0; i < 500'000; ++i) w[i] = (i % 2) ? 0xFFFFFFFFu : 0;
    w[499'999] = 0xFFFFFFFFu;
    w[500'000] = 0;
    w.insert(w.end(), 64, 0xFFFFFFFFu);  // past the end of the run: never taken
    std::size_t taken = 0;
    EXPECT_EQ(run(w, &taken), DetectedConnectionsOutput{});
    EXPECT_EQ(taken, 1'000'000u);
}

}  // namespace
}  // namespace vesk
