#include "experiments/fcs/run_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "experiments/fcs/fcs_run.hpp"
#include "experiments/fcs/real_fft.hpp"

namespace vesk::fcs {

namespace {

// Correlation jobs of the pairs (one per series of a pair's first channel):
// the most that can hold a transform's scratch at once.
std::uint64_t job_count(const SeriesShape& shape, const std::vector<Correlation>& correlations) {
    std::map<std::uint8_t, std::uint64_t> series_per_channel;
    for (std::uint8_t channel : shape.channels) ++series_per_channel[channel];
    std::uint64_t jobs = 0;
    for (const Correlation& pair : correlations) {
        const auto first = series_per_channel.find(static_cast<std::uint8_t>(pair.intensity1_index & 0xFF));
        if (first != series_per_channel.end() &&
            series_per_channel.count(static_cast<std::uint8_t>(pair.intensity2_index & 0xFF)) != 0) {
            jobs += first->second;
        }
    }
    return jobs;
}

}  // namespace

RunMemory run_memory(const SeriesShape& shape, double series_bytes, const std::vector<Correlation>& correlations,
                     bool use_fft_correlation, std::size_t max_threads,
                     const std::optional<memory::Headroom>& headroom) {
    max_threads = std::max<std::size_t>(max_threads, 1);
    // Under an address-space limit a thread's heap counts whole.
    const bool address_space = headroom && headroom->limit == memory::Headroom::Limit::AddressSpace;
    const double thread_heap = address_space ? THREAD_HEAP_RESERVE_BYTES : 0.0;
    const std::uint64_t jobs = job_count(shape, correlations);
    CorrelationFft::Footprint fft;
    if (use_fft_correlation && jobs > 0 && shape.bins > 0 && shape.bins <= SIZE_MAX / 4) {
        fft = CorrelationFft::footprint(fast_fft_length(2 * static_cast<std::size_t>(shape.bins)));
    }
    const auto bytes_with = [&](std::size_t threads) {
        const auto t = static_cast<double>(threads);
        // A thread that helps several jobs at once holds a scratch in each.
        const double scratch = t * static_cast<double>(std::min<std::uint64_t>(threads, jobs)) *
                               static_cast<double>(fft.scratch);
        const double pool = (t - 1) * (POOL_THREAD_STACK_BYTES + thread_heap);
        // The save's thread starts once the correlation's buffers are freed:
        // only its stack is counted, in case that memory went elsewhere.
        const double fixed = RUN_FIXED_BYTES + SAVE_THREAD_STACK_BYTES + static_cast<double>(fft.tables);
        const double work = correlation_work_bytes(shape, correlations, use_fft_correlation, threads);
        return (series_bytes + work + scratch + pool + fixed) * (1 + ESTIMATE_MARGIN);
    };
    if (!headroom) return {max_threads, bytes_with(max_threads)};
    const auto available = static_cast<double>(headroom->bytes);
    for (std::size_t threads = max_threads; threads > 1; --threads) {
        if (const double bytes = bytes_with(threads); bytes <= available) return {threads, bytes};
    }
    return {1, bytes_with(1)};
}

}  // namespace vesk::fcs
