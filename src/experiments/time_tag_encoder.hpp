#pragma once
// Time-tagger records of data words, shared by the live experiments and the
// conversion of raw captures.
//
// Each word gives, in this order: one record per entry of the enabled channel
// list whose photon flag is set in the word (in list order; a channel listed
// twice gives two records), then one per marker present, pixel, line, frame.
// A record is a tag byte (the channel number, or 'P', 'L', 'F') followed by
// little-endian times in ns:
//   Combined, 9 bytes:  micro time + macro time
//   Split, 17 bytes:    micro time, then macro time
// In a 100 ps layout channel 0's micro time comes from its own coarse field;
// the other channels and the markers share the second one. Every record of a
// word carries that word's macro time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "experiments/frequency_bits.hpp"

namespace vesk {

enum class TimeTagFormat : std::uint8_t { Combined, Split };

inline constexpr std::uint8_t TAG_PIXEL = 0x50;
inline constexpr std::uint8_t TAG_LINE = 0x4C;
inline constexpr std::uint8_t TAG_FRAME = 0x46;

constexpr std::size_t time_tag_record_bytes(TimeTagFormat f) noexcept {
    return f == TimeTagFormat::Combined ? 9 : 17;
}

class TimeTagEncoder {
public:
    // `channels` are channel numbers; one without a photon flag in the layout
    // (above 7, or 2 to 7 in a 100 ps layout) never gives a record.
    TimeTagEncoder(Layout layout, double laser_period_ns, std::span<const std::uint32_t> channels,
                   TimeTagFormat format);

    TimeTagFormat format() const noexcept { return format_; }
    std::size_t record_bytes() const noexcept { return time_tag_record_bytes(format_); }
    // The most bytes one word can give: a record per list entry and three markers.
    std::size_t max_word_bytes() const noexcept { return max_word_bytes_; }

    // Encodes words from the front, each word's records at `out`, for as long
    // as `out` has not passed `limit` before the word: the buffer must hold
    // max_word_bytes() beyond `limit`. Returns how many words were taken;
    // `state` and `out` are advanced past them.
    std::size_t encode(std::span<const std::uint32_t> words, MacroTimeState& state, std::uint8_t*& out,
                       const std::uint8_t* limit) const noexcept;

    // The records of one word, one at a time: put(const std::uint8_t* record)
    // for each, in order. For the word whose records straddle the end of a
    // buffer; the same bytes as encode.
    template <class Put>
    void each_record(std::uint32_t word, MacroTimeState& state, Put&& put) const {
        const double macro = macro_time_ns(word, state, period_);
        if ((word & tagged_bits_) == 0) return;
        const double micro0 = micro_ns_[micro_bin(word, bits_, 0)];
        const double micro1 = micro_ns_[marker_micro_bin(word, bits_)];
        std::uint8_t record[17];
        each_tag(word, [&](std::uint8_t tag) {
            if (format_ == TimeTagFormat::Combined) {
                put_record<TimeTagFormat::Combined>(record, tag, micro0, micro1, macro);
            } else {
                put_record<TimeTagFormat::Split>(record, tag, micro0, micro1, macro);
            }
            put(static_cast<const std::uint8_t*>(record));
        });
    }

    // A record at `out`; returns the end of it. Channel 0 takes micro0, every
    // other tag micro1 (the same value outside a 100 ps layout).
    template <TimeTagFormat F>
    static std::uint8_t* put_record(std::uint8_t* out, std::uint8_t tag, double micro0, double micro1,
                                    double macro) noexcept {
        const double micro = tag == 0 ? micro0 : micro1;
        out[0] = tag;
        if constexpr (F == TimeTagFormat::Combined) {
            const double at = micro + macro;
            std::memcpy(out + 1, &at, 8);
            return out + 9;
        } else {
            std::memcpy(out + 1, &micro, 8);
            std::memcpy(out + 9, &macro, 8);
            return out + 17;
        }
    }

private:
    // The tags of a word by the rule: enabled entries in list order, then
    // pixel, line, frame.
    template <class Emit>
    void each_tag(std::uint32_t word, Emit&& emit) const {
        for (const auto& [tag, mask] : masks_) {
            if ((word & mask) != 0) emit(tag);
        }
        if (has_pixel(word, bits_)) emit(TAG_PIXEL);
        if (has_line(word, bits_)) emit(TAG_LINE);
        if (has_frame(word, bits_)) emit(TAG_FRAME);
    }

    template <Layout L, TimeTagFormat F, bool ByTable>
    std::size_t encode_as(std::span<const std::uint32_t> words, MacroTimeState& state, std::uint8_t*& out,
                          const std::uint8_t* limit) const noexcept;
    void build_tag_table();

    FrequencyBits bits_;
    Layout layout_;
    double period_;
    // micro_time_ns of each bin, computed once: the same bits as per word.
    std::array<double, 256> micro_ns_;
    TimeTagFormat format_;
    std::size_t max_word_bytes_;
    // (tag, word mask) of the enabled entries, in list order.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> masks_;
    std::uint32_t tagged_bits_ = 0;  // any bit that gives a record

    // The tags of a word looked up by its pattern (tag_pattern), so that a
    // word costs no unpredictable branch per channel. Left empty (and the
    // masks used) for long channel lists.
    std::vector<std::uint32_t> offsets_;  // per pattern, into `tags_`; one more at the end
    std::vector<std::uint8_t> tags_;
    // Per pattern, its record count (low byte) and its first two tags (the
    // bytes above; 0 where it has fewer): most words are written from this
    // one load, without a loop.
    std::vector<std::uint32_t> packed_;
};

}  // namespace vesk
