#pragma once
// Words at the edges of what the experiments take together, and streams of a
// word a tick that put a counter wrap or a bin's end exactly on one of them.
//
// The experiments cut each chunk of words into blocks from the chunk's start
// and, counting a block, read ahead a fixed distance while that stays within
// the chunk: the edges are a block's first and last word, and the last word
// that reads ahead and the first that does not.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vesk::testing {

struct EdgeWord {
    std::size_t index;  // in the whole stream
    std::string what;   // where it lies, for the test's trace
};

// In the first two chunks of a stream of `words` fed `chunk` at a time: the
// first and last word of the first two blocks and of the last block, and the
// edge of the read-ahead distance.
inline std::vector<EdgeWord> block_edge_words(std::size_t words, std::size_t chunk, std::size_t block,
                                              std::size_t ahead) {
    std::vector<EdgeWord> out;
    for (std::size_t start = 0; start < words && start < 2 * chunk; start += chunk) {
        const std::size_t end = std::min(words, start + chunk);
        const std::size_t blocks = (end - start + block - 1) / block;
        for (std::size_t b = 0; b < blocks; ++b) {
            if (b >= 2 && b + 1 != blocks) continue;
            const std::size_t first = start + b * block, last = std::min(end, first + block) - 1;
            out.push_back({first, fmt::format("first word of block {} of the chunk at {}", b, start)});
            out.push_back({last, fmt::format("last word of block {} of the chunk at {}", b, start)});
        }
        if (end - start > ahead) {
            out.push_back({end - ahead - 1, fmt::format("last word reading ahead in the chunk at {}", start)});
            out.push_back({end - ahead, fmt::format("first word not reading ahead in the chunk at {}", start)});
        }
    }
    return out;
}

// The 13-bit counter of a word a tick from `first_tick` on (below 8192, the
// run's counter starting at 0): word j is at absolute tick first_tick + j.
inline std::vector<std::uint32_t> counters_a_tick_apart(std::uint64_t first_tick, std::size_t words) {
    std::vector<std::uint32_t> out(words);
    for (std::size_t j = 0; j < words; ++j) out[j] = static_cast<std::uint32_t>((first_tick + j) & 0x1FFF);
    return out;
}

// The first tick that puts word `index` on a counter wrap (none can fall on
// the run's first word, the counter starting from 0).
inline std::uint64_t first_tick_for_wrap_at(std::size_t index) { return (8192 - index % 8192) % 8192; }

// The first tick (below 8192) that puts word `index` first past the end of a
// bin of `bin_ns`, with ticks of `tick_ns`: the first word past bin k's end
// is at the first tick above k * bin_ns.
inline std::uint64_t first_tick_for_bin_end_at(std::size_t index, double bin_ns, double tick_ns) {
    for (std::uint64_t k = 1;; ++k) {
        const auto past = static_cast<std::uint64_t>(std::floor(static_cast<double>(k) * bin_ns / tick_ns)) + 1;
        if (past >= index) return past - index;
    }
}

// Where a stream of counters puts its wraps and bin ends, as a word-by-word
// decoding sees them: word j wraps when its counter is below the one before
// (or than 0 for the first), and ends a bin when its time is past the end of
// the bin of the word before (of bin 0 for the first).
inline bool wraps_at(const std::vector<std::uint32_t>& counters, std::size_t j) {
    return j > 0 && counters[j] < counters[j - 1];
}
inline bool ends_a_bin_at(const std::vector<std::uint32_t>& counters, std::size_t j, double bin_ns, double tick_ns) {
    std::uint64_t wraps = 0;
    double before = 0, t = 0;
    for (std::size_t i = 0; i <= j; ++i) {
        if (wraps_at(counters, i)) ++wraps;
        before = t;
        t = static_cast<double>((wraps << 13) | counters[i]) * tick_ns;
    }
    return std::floor(t / bin_ns) > std::floor(before / bin_ns) && std::floor(t / bin_ns) * bin_ns < t;
}

}  // namespace vesk::testing
