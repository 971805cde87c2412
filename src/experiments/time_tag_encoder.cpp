#include "experiments/time_tag_encoder.hpp"

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk {

static_assert(std::endian::native == std::endian::little,
              "records are copied from memory as little-endian numbers");

namespace {

// Longer lists go through the masks: a table would outgrow the caches.
constexpr std::size_t MAX_TABLE_ENTRIES = 32;

// A word's pattern: the bits from the lowest to the highest photon flag or
// marker of the layout (channel flags, pixel, line), with the frame bit above
// them. At most 11 bits in every layout.
struct PatternField {
    std::uint32_t shift, width;
};
constexpr PatternField pattern_field(const FrequencyBits& b) {
    std::uint32_t field = (1u << (b.pixel_bit & 31u)) | (1u << (b.line_bit & 31u));
    for (std::uint32_t c = 0; c < 8; ++c) field |= photon_mask(b, c);
    const auto lo = static_cast<std::uint32_t>(std::countr_zero(field));
    const auto hi = 31u - static_cast<std::uint32_t>(std::countl_zero(field));
    return {lo, hi - lo + 1};
}
constexpr std::uint32_t MAX_PATTERN_BITS = 11;
static_assert([] {
    for (Layout l : ALL_LAYOUTS) {
        if (pattern_field(frequency_bits(l)).width + 1 > MAX_PATTERN_BITS) return false;
    }
    return true;
}());

template <Layout L>
constexpr std::uint32_t tag_pattern(std::uint32_t w) noexcept {
    constexpr const FrequencyBits& B = frequency_bits(L);
    constexpr PatternField f = pattern_field(B);
    return ((w >> f.shift) & ((1u << f.width) - 1u)) | (((w >> B.frame_bit) & 1u) << f.width);
}

// A word with exactly the bits of a pattern.
constexpr std::uint32_t pattern_word(const FrequencyBits& b, std::uint32_t p) noexcept {
    const PatternField f = pattern_field(b);
    return ((p & ((1u << f.width) - 1u)) << f.shift) | ((p >> f.width) << (b.frame_bit & 31u));
}

}  // namespace

TimeTagEncoder::TimeTagEncoder(Layout layout, double laser_period_ns, std::span<const std::uint32_t> channels,
                               TimeTagFormat format)
    : bits_(frequency_bits(layout)),
      layout_(layout),
      period_(laser_period_ns),
      format_(format),
      max_word_bytes_(time_tag_record_bytes(format) * (channels.size() + 3)) {
    for (std::uint32_t bin = 0; bin < 256; ++bin) micro_ns_[bin] = micro_time_ns(bin, period_);
    masks_.reserve(channels.size());
    for (std::uint32_t c : channels) {
        const std::uint32_t mask = photon_mask(bits_, c);
        masks_.emplace_back(static_cast<std::uint8_t>(c), mask);
        tagged_bits_ |= mask;
    }
    tagged_bits_ |= (1u << (bits_.pixel_bit & 31u)) | (1u << (bits_.line_bit & 31u)) |
                    (1u << (bits_.frame_bit & 31u));
    build_tag_table();
}

void TimeTagEncoder::build_tag_table() {
    if (masks_.size() > MAX_TABLE_ENTRIES) return;
    // Each pattern's tags come from the word-by-word rule on a word with
    // exactly those bits.
    const std::uint32_t patterns = 1u << (pattern_field(bits_).width + 1);
    offsets_.reserve(patterns + 1);
    for (std::uint32_t p = 0; p < patterns; ++p) {
        offsets_.push_back(static_cast<std::uint32_t>(tags_.size()));
        each_tag(pattern_word(bits_, p), [&](std::uint8_t tag) { tags_.push_back(tag); });
    }
    offsets_.push_back(static_cast<std::uint32_t>(tags_.size()));
    packed_.reserve(patterns);
    for (std::uint32_t p = 0; p < patterns; ++p) {
        const std::uint32_t first = offsets_[p], count = offsets_[p + 1] - first;
        std::uint32_t v = count;
        for (std::uint32_t k = 0; k < 2 && k < count; ++k) v |= std::uint32_t{tags_[first + k]} << (8 + 8 * k);
        packed_.push_back(v);
    }
}

namespace {

// Words looked at together for whether any gives a record.
constexpr std::size_t GROUP_WORDS = 16;
constexpr std::uint32_t GROUP_ALL = (1u << GROUP_WORDS) - 1u;
// From this many words with records in a group, every word of it is encoded
// in turn, without a branch per word.
constexpr std::uint32_t DENSE_GROUP_WORDS = 6;

// Of a group of words, by bit: which hold a tagged bit, and which have a
// counter below the word before them (a wrap); the word before the first is
// `last_counter`.
struct GroupMasks {
    std::uint32_t tagged, wraps;
};

#if defined(__SSE2__)
inline GroupMasks group_masks(const std::uint32_t* w, std::uint32_t last_counter, std::uint32_t tagged) noexcept {
    const __m128i counter_mask = _mm_set1_epi32(static_cast<int>(MACRO_COUNTER_MASK));
    const __m128i tag_mask = _mm_set1_epi32(static_cast<int>(tagged));
    const __m128i zero = _mm_setzero_si128();
    // Counters are below 8192, so signed compares are exact.
    __m128i before = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(last_counter)), 12);
    std::uint32_t t = 0, wr = 0;
    for (std::size_t q = 0; q < GROUP_WORDS / 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * q));
        const __m128i c = _mm_and_si128(v, counter_mask);
        const __m128i previous = _mm_or_si128(_mm_slli_si128(c, 4), _mm_srli_si128(before, 12));
        const auto lt = static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(c, previous))));
        const auto none = static_cast<std::uint32_t>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(v, tag_mask), zero))));
        wr |= lt << (4 * q);
        t |= (~none & 0xFu) << (4 * q);
        before = c;
    }
    return {t, wr};
}
#else
inline GroupMasks group_masks(const std::uint32_t* w, std::uint32_t last_counter, std::uint32_t tagged) noexcept {
    std::uint32_t t = 0, wr = 0, previous = last_counter;
    for (std::size_t k = 0; k < GROUP_WORDS; ++k) {
        const std::uint32_t c = w[k] & MACRO_COUNTER_MASK;
        wr |= static_cast<std::uint32_t>(c < previous) << k;
        t |= static_cast<std::uint32_t>((w[k] & tagged) != 0) << k;
        previous = c;
    }
    return {t, wr};
}
#endif

// What the records of a group's words are made of, word by word.
struct GroupValues {
    alignas(16) double macro[GROUP_WORDS];
    alignas(16) std::uint32_t bin0[GROUP_WORDS];  // micro-time bin of channel 0
    alignas(16) std::uint32_t bin1[GROUP_WORDS];  // of the other tags (100 ps layouts)
    alignas(16) std::uint32_t pattern[GROUP_WORDS];
};

#if defined(__SSE2__)
constexpr int log2_of(std::uint32_t v) { return std::countr_zero(v); }

// The values of a group, four words at a time, and `s` advanced past it. The
// same operations as macro_time_ns, micro_bin_* and tag_pattern on each word:
// a whole number below 2^52 becomes a double exactly either way, and the
// products round as the scalar ones do.
template <Layout L>
inline void group_values(const std::uint32_t* w, MacroTimeState& s, double period, GroupValues& g) noexcept {
    constexpr const FrequencyBits& B = frequency_bits(L);
    static_assert(std::has_single_bit(B.coarse_multiplier));
    static_assert(B.pico || B.bin_modulus == 256);
    constexpr PatternField f = pattern_field(B);
    const __m128i counter_mask = _mm_set1_epi32(static_cast<int>(MACRO_COUNTER_MASK));
    const __m128i exponent = _mm_set1_epi64x(0x4330000000000000);  // 2^52 as a double
    const __m128d two52 = _mm_set1_pd(4503599627370496.0);
    const __m128d p = _mm_set1_pd(period);
    const __m128d scale = _mm_set1_pd(TICK_PERIODS);
    const __m128i low8 = _mm_set1_epi32(0xFF);
    __m128i before = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(s.last_counter)), 12);
    __m128i base = _mm_set1_epi32(static_cast<int>(s.overflow_count));
    for (std::size_t q = 0; q < GROUP_WORDS / 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * q));
        const __m128i c = _mm_and_si128(v, counter_mask);
        const __m128i previous = _mm_or_si128(_mm_slli_si128(c, 4), _mm_srli_si128(before, 12));
        // -1 per wrap (counters are below 8192: signed compares are exact),
        // summed up to each word.
        __m128i wraps = _mm_cmplt_epi32(c, previous);
        wraps = _mm_add_epi32(wraps, _mm_slli_si128(wraps, 4));
        wraps = _mm_add_epi32(wraps, _mm_slli_si128(wraps, 8));
        const __m128i overflow = _mm_sub_epi32(base, wraps);
        base = _mm_shuffle_epi32(overflow, 0xFF);
        before = c;
        // (overflow << 13) | counter as 64-bit numbers.
        const __m128i lo = _mm_or_si128(_mm_slli_epi32(overflow, 13), c);
        const __m128i hi = _mm_srli_epi32(overflow, 19);
        const __m128d t01 = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_unpacklo_epi32(lo, hi), exponent)), two52);
        const __m128d t23 = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_unpackhi_epi32(lo, hi), exponent)), two52);
        _mm_store_pd(g.macro + 4 * q, _mm_mul_pd(_mm_mul_pd(t01, p), scale));
        _mm_store_pd(g.macro + 4 * q + 2, _mm_mul_pd(_mm_mul_pd(t23, p), scale));
        if constexpr (B.pico) {
            const auto bin = [&](std::uint32_t shift) {
                const __m128i coarse = _mm_andnot_si128(_mm_srli_epi32(v, static_cast<int>(shift)),
                                                        _mm_set1_epi32(static_cast<int>(B.coarse_mask)));
                const __m128i x = _mm_add_epi32(v, _mm_slli_epi32(coarse, log2_of(B.coarse_multiplier)));
                return _mm_andnot_si128(x, low8);
            };
            _mm_store_si128(reinterpret_cast<__m128i*>(g.bin0 + 4 * q), bin(B.coarse_shift));
            _mm_store_si128(reinterpret_cast<__m128i*>(g.bin1 + 4 * q), bin(B.coarse_shift_2));
        } else {
            const __m128i fine = _mm_and_si128(v, _mm_set1_epi32(static_cast<int>(B.fine_mask)));
            const __m128i coarse = _mm_and_si128(_mm_srli_epi32(v, static_cast<int>(B.coarse_shift)),
                                                 _mm_set1_epi32(static_cast<int>(B.coarse_mask)));
            const __m128i steps = _mm_sub_epi32(_mm_set1_epi32(static_cast<int>(B.coarse_offset)), coarse);
            const __m128i x = _mm_add_epi32(fine, _mm_slli_epi32(steps, log2_of(B.coarse_multiplier)));
            const __m128i bin = _mm_sub_epi32(_mm_set1_epi32(static_cast<int>(B.bin_max)), _mm_and_si128(x, low8));
            _mm_store_si128(reinterpret_cast<__m128i*>(g.bin0 + 4 * q), bin);
        }
        const __m128i field = _mm_and_si128(_mm_srli_epi32(v, static_cast<int>(f.shift)),
                                            _mm_set1_epi32(static_cast<int>((1u << f.width) - 1u)));
        const __m128i frame = _mm_and_si128(_mm_srli_epi32(v, static_cast<int>(B.frame_bit)), _mm_set1_epi32(1));
        _mm_store_si128(reinterpret_cast<__m128i*>(g.pattern + 4 * q),
                        _mm_or_si128(field, _mm_slli_epi32(frame, static_cast<int>(f.width))));
    }
    s.overflow_count = static_cast<std::uint32_t>(_mm_cvtsi128_si32(base));
    s.last_counter = w[GROUP_WORDS - 1] & MACRO_COUNTER_MASK;
}
#endif

// Bits set in a group mask, without relying on a popcount instruction.
inline std::uint32_t ones(std::uint32_t group_mask) noexcept {
    static constexpr auto BYTE_ONES = [] {
        std::array<std::uint8_t, 256> t{};
        for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(std::popcount(i));
        return t;
    }();
    return BYTE_ONES[group_mask & 0xFFu] + BYTE_ONES[(group_mask >> 8) & 0xFFu];
}

// Calls f.template operator()<L>() for a layout known only at run time.
template <class F>
decltype(auto) with_layout(Layout layout, F&& f) {
    switch (layout) {
        case Layout::Mhz80: return f.template operator()<Layout::Mhz80>();
        case Layout::Mhz40: return f.template operator()<Layout::Mhz40>();
        case Layout::Mhz20: return f.template operator()<Layout::Mhz20>();
        case Layout::Mhz10: return f.template operator()<Layout::Mhz10>();
        case Layout::Pico80: return f.template operator()<Layout::Pico80>();
        case Layout::Pico40: return f.template operator()<Layout::Pico40>();
    }
    return f.template operator()<Layout::Mhz10>();
}

}  // namespace

std::size_t TimeTagEncoder::encode(std::span<const std::uint32_t> words, MacroTimeState& state,
                                   std::uint8_t*& out, const std::uint8_t* limit) const noexcept {
    const bool table = !offsets_.empty();
    return with_layout(layout_, [&]<Layout L>() {
        if (format_ == TimeTagFormat::Combined) {
            return table ? encode_as<L, TimeTagFormat::Combined, true>(words, state, out, limit)
                         : encode_as<L, TimeTagFormat::Combined, false>(words, state, out, limit);
        }
        return table ? encode_as<L, TimeTagFormat::Split, true>(words, state, out, limit)
                     : encode_as<L, TimeTagFormat::Split, false>(words, state, out, limit);
    });
}

template <Layout L, TimeTagFormat F, bool ByTable>
std::size_t TimeTagEncoder::encode_as(std::span<const std::uint32_t> words, MacroTimeState& state,
                                      std::uint8_t*& out_ref, const std::uint8_t* limit) const noexcept {
    constexpr const FrequencyBits& B = frequency_bits(L);
    // Everything the loop reads is held in locals: stores through the byte
    // pointer would otherwise make the compiler reload each member per word.
    const double period = period_;
    const double* micro_ns = micro_ns_.data();
    const std::uint32_t tagged = tagged_bits_;
    const std::uint32_t* offsets = offsets_.data();
    const std::uint8_t* tags = tags_.data();
    const std::uint32_t* packed = packed_.data();
    const std::size_t max_word = max_word_bytes_;
    const std::uint32_t* w_ptr = words.data();
    const std::size_t n = words.size();
    MacroTimeState s = state;
    std::uint8_t* out = out_ref;

    constexpr std::size_t RB = time_tag_record_bytes(F);
    // The records of a word (none for a word without a tagged bit). By the
    // table, the first two records are written whatever the count, and only
    // the bytes of the records there are kept: the buffer holds
    // max_word_bytes() (at least three records) beyond any word's start, and
    // a word's or block's later records overwrite the rest. Counts are too
    // irregular in dense captures for a branch on them to be predicted.
    auto put_word = [&](std::uint8_t* o, std::uint32_t p, double micro0, double micro1, double macro) {
        const std::uint32_t v = packed[p];
        const std::uint32_t count = v & 0xFFu;
        put_record<F>(o, static_cast<std::uint8_t>(v >> 8), micro0, micro1, macro);
        put_record<F>(o + RB, static_cast<std::uint8_t>(v >> 16), micro0, micro1, macro);
        if (count > 2) [[unlikely]] {
            std::uint8_t* r = o + 2 * RB;
            for (std::uint32_t k = offsets[p] + 2, last = offsets[p + 1]; k != last; ++k) {
                r = put_record<F>(r, tags[k], micro0, micro1, macro);
            }
        }
        return o + count * RB;
    };
    auto records = [&](std::uint8_t* o, std::uint32_t w, double macro) {
        double micro0, micro1;
        if constexpr (B.pico) {
            micro0 = micro_ns[micro_bin_pico(w, B, B.coarse_shift)];
            micro1 = micro_ns[micro_bin_pico(w, B, B.coarse_shift_2)];
        } else {
            micro0 = micro1 = micro_ns[micro_bin_normal(w, B)];
        }
        if constexpr (ByTable) {
            return put_word(o, tag_pattern<L>(w), micro0, micro1, macro);
        } else {
            if ((w & tagged) == 0) return o;
            each_tag(w, [&](std::uint8_t tag) { o = put_record<F>(o, tag, micro0, micro1, macro); });
            return o;
        }
    };
    // Word by word, the macro time of each.
    auto each_word = [&](std::size_t from, std::size_t to) {
        for (std::size_t j = from; j < to; ++j) {
            const std::uint32_t w = w_ptr[j];
            const double macro = macro_time_ns(w, s, period);
            if constexpr (ByTable) {
                out = records(out, w, macro);
            } else if ((w & tagged) != 0) {
                out = records(out, w, macro);
            }
        }
    };

    std::size_t j = 0;
    while (j < n && out <= limit) {
        // Words that surely begin at or before `limit`.
        const std::size_t room = static_cast<std::size_t>(limit - out) / max_word + 1;
        const std::size_t end = room < n - j ? j + room : n;
        for (; end - j >= GROUP_WORDS; j += GROUP_WORDS) {
            // Groups without a record are passed over by their masks alone;
            // in sparse ones only the words with records are decoded.
            const GroupMasks g = group_masks(w_ptr + j, s.last_counter, tagged);
            if (g.tagged == GROUP_ALL || (ByTable && ones(g.tagged) >= DENSE_GROUP_WORDS)) {
#if defined(__SSE2__)
                if constexpr (ByTable) {
                    GroupValues v;
                    group_values<L>(w_ptr + j, s, period, v);
                    for (std::size_t k = 0; k < GROUP_WORDS; ++k) {
                        const double micro0 = micro_ns[v.bin0[k]];
                        const double micro1 = B.pico ? micro_ns[v.bin1[k]] : micro0;
                        out = put_word(out, v.pattern[k], micro0, micro1, v.macro[k]);
                    }
                    continue;
                }
#endif
                each_word(j, j + GROUP_WORDS);
                continue;
            }
            const std::uint32_t base = s.overflow_count;
            for (std::uint32_t t = g.tagged; t != 0; t &= t - 1) {
                const auto k = static_cast<std::uint32_t>(std::countr_zero(t));
                const std::uint32_t w = w_ptr[j + k];
                // The wraps up to and including this word.
                const std::uint32_t overflow = base + ones(g.wraps & ((2u << k) - 1u));
                out = records(out, w, macro_time_at(overflow, w & MACRO_COUNTER_MASK, period));
            }
            s.overflow_count = base + ones(g.wraps);
            s.last_counter = w_ptr[j + GROUP_WORDS - 1] & MACRO_COUNTER_MASK;
        }
        each_word(j, end);
        j = end;
    }
    state = s;
    out_ref = out;
    return j;
}

}  // namespace vesk
