#include "experiments/fcs/real_fft.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <numbers>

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

// e^(-2 pi i k / length) for k = first, first + step, …, count of them, as
// (re, im); in long double, so that the double math library's variants play
// no part in the bits.
std::vector<double> twiddles(std::size_t count, std::size_t step, std::size_t length) {
    std::vector<double> out(2 * count);
    const long double turn = 2 * std::numbers::pi_v<long double> / static_cast<long double>(length);
    for (std::size_t i = 0; i < count; ++i) {
        const long double angle = turn * static_cast<long double>(i * step);
        out[2 * i] = static_cast<double>(std::cos(angle));
        out[2 * i + 1] = static_cast<double>(-std::sin(angle));
    }
    return out;
}

}  // namespace

std::size_t fast_fft_length(std::size_t n) {
    const std::size_t half_min = n / 2 + n % 2;
    constexpr std::size_t LIMIT = std::numeric_limits<std::size_t>::max() / 10;
    std::size_t best = std::numeric_limits<std::size_t>::max() / 2;
    // Every 2^a 3^b 5^c, up to the first at or above half_min.
    for (std::size_t p5 = 1; p5 < best; p5 = p5 <= LIMIT ? p5 * 5 : best) {
        for (std::size_t p3 = p5; p3 < best; p3 = p3 <= LIMIT ? p3 * 3 : best) {
            std::size_t v = p3;
            while (v < half_min && v <= LIMIT) v *= 2;
            if (v >= half_min && v < best) best = v;
        }
    }
    return 2 * best;
}

void FftwFree::operator()(double* p) const noexcept { fftw_free(p); }

FftBuffer fft_buffer(std::size_t length) {
    auto* p = fftw_alloc_real(length + 2);
    if (p == nullptr) throw std::bad_alloc();
    return FftBuffer(p);
}

RealFft::RealFft(std::size_t length, void* plan)
    : length_(length),
      plan_(plan),
      fine_(twiddles(FINE, 1, length)),
      coarse_(twiddles(length / 4 / FINE + 1, FINE, length)) {}

std::shared_ptr<const RealFft> RealFft::of_length(std::size_t length) {
    std::lock_guard lock(planner_lock());
    static std::once_flag once;
    std::call_once(once, set_up_fftw);
    auto& plans = live_plans();
    if (auto it = plans.find(length); it != plans.end()) {
        if (auto live = it->second.lock()) return live;
    }
    const std::size_t half = length / 2;
    if (half == 0 || half > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
    // Planning by estimate does not touch the buffer; it only needs its alignment.
    FftBuffer probe = fft_buffer(length);
    auto* z = reinterpret_cast<fftw_complex*>(probe.get());
    fftw_plan_with_nthreads(half >= FFT_THREADED_LENGTH ? FFT_THREADS : 1);
    fftw_plan plan =
        fftw_plan_dft_1d(static_cast<int>(half), z, z, FFTW_FORWARD, FFTW_ESTIMATE | FFTW_NO_SIMD | FFTW_DESTROY_INPUT);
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

void RealFft::forward(double* x) const {
    // The series as m = length/2 complex values z_j = x_2j + i x_2j+1, whose
    // transform Z gives X_k = E_k + W^k O_k with E_k = (Z_k + conj Z_{m-k}) / 2,
    // O_k = -i (Z_k - conj Z_{m-k}) / 2 and W = e^(-2 pi i / length); X_{m-k}
    // = conj(E_k - W^k O_k). Each pair (k, m - k) is done in place.
    const std::size_t m = length_ / 2;
    fftw_execute_dft(static_cast<fftw_plan>(plan_), reinterpret_cast<fftw_complex*>(x),
                     reinterpret_cast<fftw_complex*>(x));
    const double z0r = x[0], z0i = x[1];
    x[0] = z0r + z0i;
    x[1] = 0.0;
    x[2 * m] = z0r - z0i;
    x[2 * m + 1] = 0.0;
    if (m % 2 == 0 && m > 0) x[m + 1] = -x[m + 1];  // X_{m/2} = conj Z_{m/2}
    const std::size_t pairs_end = (m + 1) / 2;       // k < m - k
    tbb::parallel_for(tbb::blocked_range<std::size_t>(1, std::max<std::size_t>(pairs_end, 1), 1 << 14),
                      [&](const auto& r) {
                          for (std::size_t k = r.begin(); k < r.end(); ++k) {
                              const double* c = &coarse_[2 * (k / FINE)];
                              const double* f = &fine_[2 * (k % FINE)];
                              const double wr = c[0] * f[0] - c[1] * f[1];
                              const double wi = c[0] * f[1] + c[1] * f[0];
                              double* a = x + 2 * k;
                              double* b = x + 2 * (m - k);
                              const double zr = a[0], zi = a[1], yr = b[0], yi = b[1];
                              const double er = (zr + yr) * 0.5, ei = (zi - yi) * 0.5;
                              const double orr = (zi + yi) * 0.5, oi = (yr - zr) * 0.5;
                              const double tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
                              a[0] = er + tr;
                              a[1] = ei + ti;
                              b[0] = er - tr;
                              b[1] = ti - ei;
                          }
                      },
                      tbb::simple_partitioner());
}

}  // namespace vesk::fcs
