#include "experiments/intensity_tracing/channel_counts.hpp"

#include <algorithm>
#include <cstring>

#include "experiments/frequency_bits.hpp"
#include "experiments/word_lanes.hpp"

namespace vesk::channel_counts {

namespace {

constexpr FrequencyBits BITS = FREQUENCY_BITS_40MHZ;

// The eight flags sit in the top half of a word. Two words share one 32-bit
// lane: the top half of the first shifted down, the top half of the second
// kept in place. Each flag is then added in place, into a field that reaches
// up to the next flag of its group or the top of its half: flags at least
// FIELD_BITS apart share a group (one and-add pair a pair of vectors), and a
// field takes RUN pairs before it could carry into the next. The fields are
// taken apart once per run.
constexpr std::uint32_t FIELD_BITS = 5;
constexpr std::size_t RUN = (std::size_t{1} << FIELD_BITS) - 1;
constexpr std::uint32_t HALF = 16;
// How far ahead the words are asked for while counting: the count then waits
// for memory far less.
constexpr std::size_t PREFETCH_WORDS = 1024;

struct Plan {
    std::array<std::uint32_t, 8> group_mask{};  // the flags of each group, in both halves
    std::array<std::uint32_t, 8> group_of{};    // per channel
    std::array<std::uint32_t, 8> shift{};       // per channel: its flag's place in the low half
    std::size_t groups = 0;
};

constexpr Plan make_plan() {
    Plan p;
    for (std::uint32_t c = 0; c < 8; ++c) {
        const std::uint32_t bit = BITS.channel_bits[c] - HALF;
        std::size_t g = 0;
        for (; g < p.groups; ++g) {
            bool apart = true;
            for (std::uint32_t b = 0; b < HALF; ++b) {
                if (((p.group_mask[g] >> b) & 1u) == 0) continue;
                const std::uint32_t d = b > bit ? b - bit : bit - b;
                apart = apart && d >= FIELD_BITS;
            }
            if (apart) break;
        }
        if (g == p.groups) ++p.groups;
        p.group_mask[g] |= (1u << bit) | (1u << (bit + HALF));
        p.group_of[c] = static_cast<std::uint32_t>(g);
        p.shift[c] = bit;
    }
    return p;
}

constexpr Plan PLAN = make_plan();
static_assert(PLAN.groups == 4);
static_assert([] {
    for (std::uint32_t c = 0; c < 8; ++c) {
        // Every flag in the top half, and its field within its half.
        if (BITS.channel_bits[c] < HALF || BITS.channel_bits[c] - HALF + FIELD_BITS > HALF) return false;
    }
    return true;
}());

using word_lanes::Lanes;
using word_lanes::sum_of_lanes;

// Per word, ((counter - counter before) mod 8192) is the counter's step with
// a wrap counted as 8192 more: their sum over the words is the last counter
// less the one before the first, plus 8192 per wrap.
inline std::uint32_t wraps_from_steps(std::uint64_t steps, std::uint32_t previous, std::uint32_t last) noexcept {
    return static_cast<std::uint32_t>((steps + previous - last) >> 13);
}

// One loop for every unit: the vector width is the unit's, the compiler
// emits the unit's instructions for the function it is inlined into.
template <std::size_t Bytes>
[[gnu::always_inline]] inline Counts count_lanes(const std::uint32_t* w, std::size_t n, std::uint32_t previous,
                                                 std::size_t readable) noexcept {
    using U = typename Lanes<Bytes>::U;
    constexpr std::size_t N = Lanes<Bytes>::N;
    constexpr std::size_t G = PLAN.groups;
    constexpr std::uint32_t TOP = 0xFFFF0000u;

    Counts out{};
    std::uint64_t steps = 0;
    std::size_t j = 0;
    if (n >= 2 * N) {
        U totals[8] = {};
        // Words before each of a pair of vectors: the words shifted by one,
        // the first against `previous`.
        U before_a, before_b;
        {
            std::uint32_t first[N];
            first[0] = previous;
            std::memcpy(first + 1, w, (N - 1) * sizeof(std::uint32_t));
            std::memcpy(&before_a, first, sizeof before_a);
        }
        while (j + 2 * N <= n) {
            U fields[G] = {};
            U step_sum = {};
            for (std::size_t r = 0; r < RUN && j + 2 * N <= n; ++r, j += 2 * N) {
                U a, b;
                if (j + PREFETCH_WORDS < readable) __builtin_prefetch(w + j + PREFETCH_WORDS);
                std::memcpy(&a, w + j, sizeof a);
                std::memcpy(&b, w + j + N, sizeof b);
                if (j != 0) std::memcpy(&before_a, w + j - 1, sizeof before_a);
                std::memcpy(&before_b, w + j + N - 1, sizeof before_b);
                step_sum += (a - before_a) & MACRO_COUNTER_MASK;
                step_sum += (b - before_b) & MACRO_COUNTER_MASK;
                const U pair = (a >> HALF) | (b & TOP);
                for (std::size_t g = 0; g < G; ++g) fields[g] += pair & PLAN.group_mask[g];
            }
            for (std::size_t c = 0; c < 8; ++c) {
                const U f = fields[PLAN.group_of[c]] >> PLAN.shift[c];
                totals[c] += (f & static_cast<std::uint32_t>(RUN)) + ((f >> HALF) & static_cast<std::uint32_t>(RUN));
            }
            steps += sum_of_lanes<U, N>(step_sum);
        }
        for (std::size_t c = 0; c < 8; ++c) out.photons[c] = static_cast<std::uint32_t>(sum_of_lanes<U, N>(totals[c]));
    }
    for (; j < n; ++j) {
        const std::uint32_t before = j == 0 ? previous : w[j - 1];
        steps += (w[j] - before) & MACRO_COUNTER_MASK;
        for (std::size_t c = 0; c < 8; ++c) out.photons[c] += bit_of(w[j], BITS.channel_bits[c]);
    }
    out.wraps = n == 0 ? 0 : wraps_from_steps(steps, previous, w[n - 1] & MACRO_COUNTER_MASK);
    return out;
}

Counts count_sse2(const std::uint32_t* w, std::size_t n, std::uint32_t previous, std::size_t readable) noexcept {
    return count_lanes<16>(w, n, previous, readable);
}

[[gnu::target("avx2")]] Counts count_avx2(const std::uint32_t* w, std::size_t n, std::uint32_t previous,
                                          std::size_t readable) noexcept {
    return count_lanes<32>(w, n, previous, readable);
}

}  // namespace

Counts count(VectorUnit unit, const std::uint32_t* w, std::size_t n, std::uint32_t previous,
             std::size_t readable) noexcept {
    readable = std::max(readable, n);
    return unit == VectorUnit::Avx2 ? count_avx2(w, n, previous, readable) : count_sse2(w, n, previous, readable);
}

}  // namespace vesk::channel_counts
