#include "experiments/channels_detection/channels_detection.hpp"

#include <algorithm>

#include "process/experiment_message.hpp"

namespace vesk {

namespace {

// A bit position past the word is never set.
bool bit_set(std::uint32_t word, std::uint32_t bit) { return bit < 32 && ((word >> bit) & 1u) != 0; }

// One word's result without lists, so the per-word loop allocates nothing.
// Channel masks have bit j for channel number j.
struct WordConnections {
    std::uint8_t sma_channels = 0;
    std::uint8_t usb_channels = 0;
    bool sma_frame = false;
    bool usb_frame = false;
    bool sma_line = false;
    bool usb_line = false;
    bool sma_pixel = false;
    bool usb_pixel = false;
    bool sma_laser_sync_in = false;
    bool usb_laser_sync_in = false;
    bool usb_laser_sync_out = false;
};

// A USB input is connected once its level changed at least twice.
bool changed_twice(std::uint32_t changes, std::uint32_t& count, std::uint32_t bit) {
    if (bit_set(changes, bit)) ++count;
    return count >= 2;
}

WordConnections analyse_word(std::uint32_t word, const ConnectionBits& sma, const ConnectionBits& usb,
                             std::uint32_t preceding, ConnectionChangeCounts& counts) {
    WordConnections r;
    for (std::uint32_t j = 0; j < 8; ++j) {
        if (bit_set(word, sma.channel_bits[j])) r.sma_channels |= static_cast<std::uint8_t>(1u << j);
    }
    r.sma_frame = bit_set(word, sma.frame_bit);
    r.sma_line = bit_set(word, sma.line_bit);
    r.sma_pixel = bit_set(word, sma.pixel_bit);
    r.sma_laser_sync_in = bit_set(word, sma.sync_in_bit);

    const std::uint32_t changes = word ^ preceding;
    for (std::uint32_t j = 0; j < 8; ++j) {
        if (changed_twice(changes, counts.channels[j], usb.channel_bits[j])) {
            r.usb_channels |= static_cast<std::uint8_t>(1u << j);
        }
    }
    r.usb_frame = changed_twice(changes, counts.frame, usb.frame_bit);
    r.usb_line = changed_twice(changes, counts.line, usb.line_bit);
    r.usb_pixel = changed_twice(changes, counts.pixel, usb.pixel_bit);
    r.usb_laser_sync_in = changed_twice(changes, counts.sync_in, usb.sync_in_bit);
    if (usb.sync_out_bit) r.usb_laser_sync_out = changed_twice(changes, counts.sync_out, *usb.sync_out_bit);
    return r;
}

// Appends the channels of the mask not listed yet, in ascending number.
void add_channels(std::vector<std::uint32_t>& list, std::uint8_t mask) {
    for (std::uint32_t j = 0; j < 8; ++j) {
        if ((mask >> j) & 1u && std::find(list.begin(), list.end(), j) == list.end()) list.push_back(j);
    }
}

void merge(DetectedConnectionsOutput& out, const WordConnections& r) {
    add_channels(out.sma_channels, r.sma_channels);
    add_channels(out.usb_channels, r.usb_channels);
    out.sma_frame = out.sma_frame || r.sma_frame;
    out.usb_frame = out.usb_frame || r.usb_frame;
    out.sma_line = out.sma_line || r.sma_line;
    out.usb_line = out.usb_line || r.usb_line;
    out.sma_pixel = out.sma_pixel || r.sma_pixel;
    out.usb_pixel = out.usb_pixel || r.usb_pixel;
    out.sma_laser_sync_in = out.sma_laser_sync_in || r.sma_laser_sync_in;
    out.usb_laser_sync_in = out.usb_laser_sync_in || r.usb_laser_sync_in;
    out.usb_laser_sync_out = out.usb_laser_sync_out || r.usb_laser_sync_out;
}

}  // namespace

ChannelsDetectionExperiment::ChannelsDetectionExperiment() { words_.reserve(BUFFER_LEN); }

void ChannelsDetectionExperiment::init(MessageQueue&) {}

bool ChannelsDetectionExperiment::process(std::span<const std::uint32_t> words, MessageQueue&) {
    words_.insert(words_.end(), words.begin(), words.end());
    return words_.size() >= BUFFER_LEN;
}

void ChannelsDetectionExperiment::stop(MessageQueue& queue) {
    std::span<const std::uint32_t> analysed(words_);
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
        merge(out, analyse_word(w, sma, usb, preceding, counts));
        preceding = w;
    }
    return out;
}

DetectedConnectionsOutput analyse_connection_word(std::uint32_t word, const ConnectionBits& sma,
                                                  const ConnectionBits& usb, std::uint32_t preceding,
                                                  ConnectionChangeCounts& counts) {
    DetectedConnectionsOutput out;
    merge(out, analyse_word(word, sma, usb, preceding, counts));
    return out;
}

}  // namespace vesk
