#pragma once
// The memory an FCS run takes beside its series, and the threads it can
// have: the correlation's buffers, and what the run starts that the process
// does not hold yet — the worker threads' stacks (and, under an address-space
// limit, the heap each thread's allocations reserve), the transforms' plans
// and scratch, the thread of the background save — with the estimate's
// measured error as a margin. The run takes as many threads as fit: a thread
// that cannot be started ends the process from inside the thread pool.
#include <cstddef>
#include <vector>

#include "experiments/fcs/fcs_records.hpp"
#include "experiments/fcs/intensity_input.hpp"
#include "platform/memory.hpp"

namespace vesk::fcs {

// A worker thread of the pool: its stack (oneTBB's 4 MiB on 64-bit) with the
// guard page below it.
inline constexpr double POOL_THREAD_STACK_BYTES = 4.0 * 1024 * 1024 + 4096;
// The heap that the C library reserves for a thread's allocations (of
// address space only: pages are taken as they are written).
inline constexpr double THREAD_HEAP_RESERVE_BYTES = 64.0 * 1024 * 1024;
// The background save's thread, started by the first run: the C library's
// default stack.
inline constexpr double SAVE_THREAD_STACK_BYTES = 8.0 * 1024 * 1024 + 4096;
// The thread pool's start-up, FFTW's planner and tables, the reading's buffers.
inline constexpr double RUN_FIXED_BYTES = 16.0 * 1024 * 1024;
// The margin on the whole estimate: the correlation's buffers alone were
// exceeded by up to 4% (8 channels of 2 M bins by direct sums, under a
// control group's limit); twice that. With everything above counted, runs of
// 1 to 8 channels of 2 to 4 M bins (direct and FFT, on 1, 2 and 8 threads)
// peaked at 0.49 to 0.88 of the estimate.
inline constexpr double ESTIMATE_MARGIN = 0.08;

struct RunMemory {
    std::size_t threads = 1;  // that fit, at least 1
    double bytes = 0;         // with `threads`: series, work and margin together
};

// The memory of a run on series of `shape` (of `series_bytes`) with up to
// `max_threads`, and the most threads that fit in `headroom` (all of them
// when it is unknown); when not even one fits, one, and what it needs.
RunMemory run_memory(const SeriesShape& shape, double series_bytes, const std::vector<Correlation>& correlations,
                     bool use_fft_correlation, std::size_t max_threads,
                     const std::optional<memory::Headroom>& headroom);

}  // namespace vesk::fcs
