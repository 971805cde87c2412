#include "experiments/fcs/real_fft.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <new>

#include <fftw3.h>
#include <tbb/parallel_for.h>

namespace vesk::fcs {

namespace {

// FFTW's planner is one per process: plans are made and destroyed under this
// lock (and FFTW's own, for other users of the library in the process).
std::mutex& planner_lock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

// FFTW's parallel parts run as one oneTBB loop.
void tbb_parallel_loop(void* (*work)(char*), char* job_data, std::size_t element_size, int jobs, void*) {
    tbb::parallel_for(0, jobs, [&](int i) { work(job_data + element_size * static_cast<std::size_t>(i)); },
                      tbb::simple_partitioner());
}

void set_up_fftw() {
    fftw_make_planner_thread_safe();
    fftw_init_threads();
    fftw_threads_set_callback(tbb_parallel_loop, nullptr);
}

// Live plans by length; an entry whose plan has gone is made again.
std::map<std::size_t, std::weak_ptr<const RealFft>>& live_plans() {
    static auto* const plans = new std::map<std::size_t, std::weak_ptr<const RealFft>>;
    return *plans;
}

}  // namespace

std::size_t fast_fft_length(std::size_t n) {
    constexpr std::size_t LIMIT = std::numeric_limits<std::size_t>::max() / 7;
    std::size_t best = std::numeric_limits<std::size_t>::max();
    // Every 2^a 3^b 5^c 7^d with a >= 1, up to the first at or above n.
    for (std::size_t p7 = 2; p7 < best; p7 = p7 <= LIMIT ? p7 * 7 : best) {
        for (std::size_t p5 = p7; p5 < best; p5 = p5 <= LIMIT ? p5 * 5 : best) {
            for (std::size_t p3 = p5; p3 < best; p3 = p3 <= LIMIT ? p3 * 3 : best) {
                std::size_t v = p3;
                while (v < n && v <= LIMIT) v *= 2;
                if (v >= n && v < best) best = v;
            }
        }
    }
    return best;
}

void FftwFree::operator()(double* p) const noexcept { fftw_free(p); }

FftBuffer fft_buffer(std::size_t length) {
    auto* p = fftw_alloc_real(length);
    if (p == nullptr) throw std::bad_alloc();
    return FftBuffer(p);
}

std::shared_ptr<const RealFft> RealFft::of_length(std::size_t length) {
    std::lock_guard lock(planner_lock());
    static std::once_flag once;
    std::call_once(once, set_up_fftw);
    auto& plans = live_plans();
    if (auto it = plans.find(length); it != plans.end()) {
        if (auto live = it->second.lock()) return live;
    }
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
    // Planning by estimate does not touch the buffer; it only needs its alignment.
    FftBuffer probe = fft_buffer(length);
    fftw_plan_with_nthreads(length >= FFT_THREADED_LENGTH ? FFT_THREADS : 1);
    fftw_plan plan = fftw_plan_r2r_1d(static_cast<int>(length), probe.get(), probe.get(), FFTW_R2HC,
                                      FFTW_ESTIMATE | FFTW_NO_SIMD | FFTW_DESTROY_INPUT);
    if (plan == nullptr) throw std::bad_alloc();
    std::shared_ptr<const RealFft> made(new RealFft(length, plan));
    plans[length] = made;
    // Forget plans that have gone meanwhile.
    for (auto it = plans.begin(); it != plans.end();) {
        it = it->second.expired() ? plans.erase(it) : std::next(it);
    }
    return made;
}

RealFft::~RealFft() {
    std::lock_guard lock(planner_lock());
    fftw_destroy_plan(static_cast<fftw_plan>(plan_));
}

void RealFft::forward(double* buffer) const {
    fftw_execute_r2r(static_cast<fftw_plan>(plan_), buffer, buffer);
}

}  // namespace vesk::fcs
