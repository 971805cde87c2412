#pragma once
// Time-tagger records of a live run into its record file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "experiments/frequency_bits.hpp"
#include "experiments/record_file.hpp"
#include "experiments/time_tag_encoder.hpp"

namespace vesk {

// Encodes the records of `words` (their macro times decoded from `state` on)
// into the file's buffer, which holds max_word_bytes() beyond `flush_bytes`,
// writing it out each time it holds more than `flush_bytes`.
inline void write_time_tags(RecordFile& file, const TimeTagEncoder& encoder, std::span<const std::uint32_t> words,
                            MacroTimeState state, std::size_t flush_bytes) {
    for (;;) {
        std::uint8_t* out = file.tail();
        words = words.subspan(encoder.encode(words, state, out, file.buffer.data() + flush_bytes));
        file.used = static_cast<std::size_t>(out - file.buffer.data());
        if (file.used > flush_bytes) {
            file.flush();
            if (!file.open()) return;
        }
        if (words.empty()) return;
    }
}

}  // namespace vesk
