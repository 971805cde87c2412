#include "experiments/intensity_tracing/channel_counts.hpp"

#include <cstring>

#include "experiments/frequency_bits.hpp"

namespace vesk::channel_counts {

namespace {

constexpr FrequencyBits BITS = FREQUENCY_BITS_40MHZ;

// The flags are added into each lane in place, without shifting them out: a
// group of flag bits at least FIELD_BITS apart takes RUN words per lane before
// one of its fields could carry into the next (or out of the lane). Eight
// flags then cost four and-add pairs per vector, not eight shift-and-add
// triples, and the fields are taken apart once per run.
constexpr std::uint32_t FIELD_BITS = 5;
constexpr std::size_t RUN = (std::size_t{1} << FIELD_BITS) - 1;

struct Plan {
    std::array<std::uint32_t, 8> group_mask{};  // the flags of each group
    std::array<std::uint32_t, 8> group_of{};    // per channel
    std::size_t groups = 0;
};

constexpr Plan make_plan() {
    Plan p;
    for (std::uint32_t c = 0; c < 8; ++c) {
        const std::uint32_t bit = BITS.channel_bits[c];
        std::size_t g = 0;
        for (; g < p.groups; ++g) {
            bool apart = true;
            for (std::uint32_t b = 0; b < 32; ++b) {
                if (((p.group_mask[g] >> b) & 1u) == 0) continue;
                const std::uint32_t d = b > bit ? b - bit : bit - b;
                apart = apart && d >= FIELD_BITS;
            }
            if (apart) break;
        }
        if (g == p.groups) ++p.groups;
        p.group_mask[g] |= 1u << bit;
        p.group_of[c] = static_cast<std::uint32_t>(g);
    }
    return p;
}

constexpr Plan PLAN = make_plan();
static_assert(PLAN.groups == 4);
static_assert([] {
    for (std::uint32_t c = 0; c < 8; ++c) {
        if (BITS.channel_bits[c] + FIELD_BITS > 32) return false;  // the top field stays in its lane
    }
    return true;
}());

typedef std::uint32_t U4 __attribute__((vector_size(16)));
typedef std::int32_t S4 __attribute__((vector_size(16)));
typedef std::uint32_t U8 __attribute__((vector_size(32)));
typedef std::int32_t S8 __attribute__((vector_size(32)));

template <std::size_t Bytes>
struct Lanes;
template <>
struct Lanes<16> {
    using U = U4;
    using S = S4;
    static constexpr std::size_t N = 4;
};
template <>
struct Lanes<32> {
    using U = U8;
    using S = S8;
    static constexpr std::size_t N = 8;
};

// One loop for every unit: the vector width is the unit's, the compiler
// emits the unit's instructions for the function it is inlined into.
template <std::size_t Bytes>
[[gnu::always_inline]] inline Counts count_lanes(const std::uint32_t* w, std::size_t n, std::uint32_t previous) noexcept {
    using U = typename Lanes<Bytes>::U;
    using S = typename Lanes<Bytes>::S;
    constexpr std::size_t N = Lanes<Bytes>::N;
    constexpr std::size_t G = PLAN.groups;

    Counts out{};
    U totals[8] = {};
    S wraps = {};
    std::size_t j = 0;
    while (j + N <= n) {
        U fields[G] = {};
        for (std::size_t r = 0; r < RUN && j + N <= n; ++r, j += N) {
            // Each word's counter against the one before it: the words
            // shifted by one, the first against `previous`.
            U x, before;
            std::memcpy(&x, w + j, sizeof x);
            if (j == 0) [[unlikely]] {
                std::uint32_t first[N];
                first[0] = previous;
                std::memcpy(first + 1, w, (N - 1) * sizeof(std::uint32_t));
                std::memcpy(&before, first, sizeof before);
            } else {
                std::memcpy(&before, w + j - 1, sizeof before);
            }
            wraps -= (S)(x & MACRO_COUNTER_MASK) < (S)(before & MACRO_COUNTER_MASK);
            for (std::size_t g = 0; g < G; ++g) fields[g] += x & PLAN.group_mask[g];
        }
        for (std::size_t c = 0; c < 8; ++c) {
            totals[c] += (fields[PLAN.group_of[c]] >> BITS.channel_bits[c]) & static_cast<std::uint32_t>(RUN);
        }
    }
    std::uint32_t lanes[N];
    std::memcpy(lanes, &wraps, sizeof lanes);
    for (std::size_t l = 0; l < N; ++l) out.wraps += lanes[l];
    for (std::size_t c = 0; c < 8; ++c) {
        std::memcpy(lanes, &totals[c], sizeof lanes);
        for (std::size_t l = 0; l < N; ++l) out.photons[c] += lanes[l];
    }
    for (; j < n; ++j) {
        const std::uint32_t before = j == 0 ? previous : w[j - 1] & MACRO_COUNTER_MASK;
        out.wraps += static_cast<std::int32_t>(w[j] & MACRO_COUNTER_MASK) < static_cast<std::int32_t>(before) ? 1u : 0u;
        for (std::size_t c = 0; c < 8; ++c) out.photons[c] += bit_of(w[j], BITS.channel_bits[c]);
    }
    return out;
}

Counts count_sse2(const std::uint32_t* w, std::size_t n, std::uint32_t previous) noexcept {
    return count_lanes<16>(w, n, previous);
}

[[gnu::target("avx2")]] Counts count_avx2(const std::uint32_t* w, std::size_t n, std::uint32_t previous) noexcept {
    return count_lanes<32>(w, n, previous);
}

}  // namespace

Counts count(VectorUnit unit, const std::uint32_t* w, std::size_t n, std::uint32_t previous) noexcept {
    return unit == VectorUnit::Avx2 ? count_avx2(w, n, previous) : count_sse2(w, n, previous);
}

Counts count_plainly(const std::uint32_t* w, std::size_t n, std::uint32_t previous) noexcept {
    Counts out{};
    MacroTimeState state{0, previous};
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t c = 0; c < 8; ++c) out.photons[c] += bit_of(w[j], BITS.channel_bits[c]);
        const std::uint32_t counter = w[j] & MACRO_COUNTER_MASK;
        state.overflow_count += counter < state.last_counter ? 1u : 0u;
        state.last_counter = counter;
    }
    out.wraps = state.overflow_count;
    return out;
}

}  // namespace vesk::channel_counts
