#pragma once
// Which card inputs carry a signal. The channel-detection firmware sends the
// level of every input in each data word; SMA inputs count as connected when
// high in any analysed word, USB inputs when they change at least twice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/detected_connections.hpp"
#include "experiments/word_collecting.hpp"

namespace vesk {

// Bit positions of one connector group in a data word.
struct ConnectionBits {
    std::optional<std::uint32_t> sync_out_bit;
    std::array<std::uint32_t, 8> channel_bits;  // by channel number
    std::uint32_t frame_bit;
    std::uint32_t line_bit;
    std::uint32_t pixel_bit;
    std::uint32_t sync_in_bit;
};

inline constexpr ConnectionBits SMA_CONNECTION_BITS{
    std::nullopt, {28, 27, 26, 25, 24, 23, 22, 21}, 31, 30, 29, 20};
inline constexpr ConnectionBits USB_CONNECTION_BITS{
    3, {12, 11, 10, 9, 8, 7, 6, 5}, 15, 14, 13, 4};

// Changes of each USB input seen so far in one analysis.
struct ConnectionChangeCounts {
    std::array<std::uint32_t, 8> channels{};  // by channel number
    std::uint32_t frame = 0;
    std::uint32_t line = 0;
    std::uint32_t pixel = 0;
    std::uint32_t sync_in = 0;
    std::uint32_t sync_out = 0;
};

class ChannelsDetectionExperiment final : public WordCollectingExperiment {
public:
    static constexpr std::size_t BUFFER_LEN = 1'000'000;
    static constexpr std::size_t CHUNK_LEN = 32;
    // Only the newest words are analysed: the inputs settle after the start.
    static constexpr std::size_t ANALYSED_WORDS = 500'000;

    ChannelsDetectionExperiment() : WordCollectingExperiment(BUFFER_LEN, CHUNK_LEN) {}

    void stop(MessageQueue& queue) override;
};

// The result over all words; `preceding` is taken as the word before the first.
DetectedConnectionsOutput analyse_connection_words(std::span<const std::uint32_t> words,
                                                   const ConnectionBits& sma, const ConnectionBits& usb,
                                                   ConnectionChangeCounts& counts, std::uint32_t preceding);

// The result of one word; updates the change counts.
DetectedConnectionsOutput analyse_connection_word(std::uint32_t word, const ConnectionBits& sma,
                                                  const ConnectionBits& usb, std::uint32_t preceding,
                                                  ConnectionChangeCounts& counts);

}  // namespace vesk
