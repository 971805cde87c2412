#include "experiments/channels_detection/channels_detection.hpp"

#include <algorithm>

#include "common/experiment_message.hpp"

namespace vesk {

namespace {

// A bit position past the word is never set.
bool bit_set(std::uint32_t word, std::uint32_t bit) { return bit < 32 && ((word >> bit) & 1u) != 0; }

// A USB input is connected once its level changed at least twice.
bool changed_twice(std::uint32_t changes, std::uint32_t& count, std::uint32_t bit) {
    if (bit_set(changes, bit)) ++count;
    return count >= 2;
}

// Lists channel j unless it is listed already.
void add_channel(std::vector<std::uint32_t>& list, std::uint32_t j) {
    if (std::find(list.begin(), list.end(), j) == list.end()) list.push_back(j);
}

// Adds what one word shows to `out`: channels not listed yet, in ascending
// number, and flags or-ed in. Added to an empty result this is the word's own
// result, so the single word and the whole list share one rule.
void add_word(DetectedConnectionsOutput& out, std::uint32_t word, const ConnectionBits& sma,
              const ConnectionBits& usb, std::uint32_t preceding, ConnectionChangeCounts& counts) {
    for (std::uint32_t j = 0; j < 8; ++j) {
        if (bit_set(word, sma.channel_bits[j])) add_channel(out.sma_channels, j);
    }
    if (bit_set(word, sma.frame_bit)) out.sma_frame = true;
    if (bit_set(word, sma.line_bit)) out.sma_line = true;
    if (bit_set(word, sma.pixel_bit)) out.sma_pixel = true;
    if (bit_set(word, sma.sync_in_bit)) out.sma_laser_sync_in = true;

    // Every count is updated, whatever the result already holds.
    const std::uint32_t changes = word ^ preceding;
    for (std::uint32_t j = 0; j < 8; ++j) {
        if (changed_twice(changes, counts.channels[j], usb.channel_bits[j])) add_channel(out.usb_channels, j);
    }
    if (changed_twice(changes, counts.frame, usb.frame_bit)) out.usb_frame = true;
    if (changed_twice(changes, counts.line, usb.line_bit)) out.usb_line = true;
    if (changed_twice(changes, counts.pixel, usb.pixel_bit)) out.usb_pixel = true;
    if (changed_twice(changes, counts.sync_in, usb.sync_in_bit)) out.usb_laser_sync_in = true;
    if (usb.sync_out_bit && changed_twice(changes, counts.sync_out, *usb.sync_out_bit)) {
        out.usb_laser_sync_out = true;
    }
}

}  // namespace

void ChannelsDetectionExperiment::stop(MessageQueue& queue) {
    std::span<const std::uint32_t> analysed = words();
    if (analysed.size() >= ANALYSED_WORDS) analysed = analysed.last(ANALYSED_WORDS);
    ConnectionChangeCounts counts;
    queue.push(ChannelsDetected{
        analyse_connection_words(analysed, SMA_CONNECTION_BITS, USB_CONNECTION_BITS, counts, 0)});
    queue.push(End{});
}

DetectedConnectionsOutput analyse_connection_words(std::span<const std::uint32_t> words,
                                                   const ConnectionBits& sma, const ConnectionBits& usb,
                                                   ConnectionChangeCounts& counts, std::uint32_t preceding) {
    DetectedConnectionsOutput out;
    out.sma_channels.reserve(8);
    out.usb_channels.reserve(8);
    for (const std::uint32_t w : words) {
        add_word(out, w, sma, usb, preceding, counts);
        preceding = w;
    }
    return out;
}

DetectedConnectionsOutput analyse_connection_word(std::uint32_t word, const ConnectionBits& sma,
                                                  const ConnectionBits& usb, std::uint32_t preceding,
                                                  ConnectionChangeCounts& counts) {
    DetectedConnectionsOutput out;
    add_word(out, word, sma, usb, preceding, counts);
    return out;
}

}  // namespace vesk
