// The memory of an FCS run and the threads it takes: the most that fit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "experiments/fcs/fcs_run.hpp"
#include "experiments/fcs/run_memory.hpp"

namespace vesk::fcs {
namespace {

memory::Headroom room(double bytes, memory::Headroom::Limit limit) {
    return memory::Headroom{static_cast<std::uint64_t>(std::ceil(bytes)), limit, 0, {}};
}

TEST(FcsRunMemory, TakesTheMostThreadsThatFit) {
    using Limit = memory::Headroom::Limit;
    const SeriesShape shape{1'000'000, {0, 1}};
    const double series = 2 * 8e6;
    const std::vector<Correlation> pairs{{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const bool fft : {false, true}) {
        // Unknown headroom: every thread.
        const RunMemory all = run_memory(shape, series, pairs, fft, 8, std::nullopt);
        EXPECT_EQ(all.threads, 8u);
        // Each thread costs more; the buffers alone are less than the estimate.
        double last = 0;
        for (std::size_t k = 1; k <= 8; ++k) {
            const double bytes = run_memory(shape, series, pairs, fft, k, std::nullopt).bytes;
            EXPECT_GT(bytes, last);
            EXPECT_GT(bytes, series + correlation_work_bytes(shape, pairs, fft, k) + k * POOL_THREAD_STACK_BYTES);
            last = bytes;
        }
        EXPECT_EQ(last, all.bytes);
        for (const Limit limit : {Limit::Machine, Limit::ControlGroup, Limit::AddressSpace}) {
            for (std::size_t k = 1; k <= 8; ++k) {
                const double need = run_memory(shape, series, pairs, fft, k, room(1e15, limit)).bytes;
                // Exactly room for k threads, and a byte less.
                const RunMemory fits = run_memory(shape, series, pairs, fft, 8, room(need, limit));
                EXPECT_EQ(fits.threads, k) << fft << " " << static_cast<int>(limit);
                EXPECT_EQ(fits.bytes, need);
                const RunMemory less = run_memory(shape, series, pairs, fft, 8, room(need - 1, limit));
                EXPECT_EQ(less.threads, std::max<std::size_t>(k - 1, 1));
                // Not even one thread: one, with what it needs (the caller refuses).
                if (k == 1) {
                    EXPECT_GT(less.bytes, need - 1);
                }
            }
        }
        // Under an address-space limit each thread's heap counts whole: fewer threads fit.
        const double need4 = run_memory(shape, series, pairs, fft, 4, room(1e15, Limit::Machine)).bytes;
        EXPECT_EQ(run_memory(shape, series, pairs, fft, 8, room(need4, Limit::Machine)).threads, 4u);
        EXPECT_LT(run_memory(shape, series, pairs, fft, 8, room(need4, Limit::AddressSpace)).threads, 4u);
    }
}

TEST(FcsRunMemory, TransformsCountTheirScratchPerThreadAndJob) {
    // One job: each thread helping it holds one scratch; the FFT's tables and
    // scratch make it dearer than the direct sums' single centred copy.
    const SeriesShape shape{4'000'000, {0}};
    const std::vector<Correlation> auto_pair{{0, 0}};
    const double direct = run_memory(shape, 32e6, auto_pair, false, 8, std::nullopt).bytes;
    const double fft = run_memory(shape, 32e6, auto_pair, true, 8, std::nullopt).bytes;
    EXPECT_GT(fft - direct, (FFT_AUTO_BYTES - DIRECT_SAME_BYTES) * 4e6);
    // No pair to correlate: only the series and the run's own share.
    const double none = run_memory(shape, 32e6, {}, true, 1, std::nullopt).bytes;
    EXPECT_DOUBLE_EQ(none, (32e6 + RUN_FIXED_BYTES + SAVE_THREAD_STACK_BYTES) * (1 + ESTIMATE_MARGIN));
}

}  // namespace
}  // namespace vesk::fcs
