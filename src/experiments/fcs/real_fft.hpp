#pragma once
// The transforms behind the FFT correlation. A real series of `length` L
// points is read as m = L/2 complex values z_j = x_2j + i x_2j+1, and its
// transform of m points is made in four steps over m = N1 x N2 (j = N2 j1 +
// j2, k = k1 + N1 k2): transforms of N1 points down the columns, a twiddle,
// transforms of N2 points along the rows. Each small transform runs in a
// cache-sized scratch with FFTW's vector kernels, so a large transform costs
// two passes over memory instead of one per radix. The spectrum stays in the
// order the rows leave it (Z_k at k1 N2 + k2): the product of two spectra and
// its inverse only need the pairs (k, m - k), which lie in the rows k1 and
// N1 - k1, and the inverse's column step brings the result back in series
// order. Only the wanted outputs are computed in that last step.
//
// The bits: every small plan is FFTW's estimate (no timing) for scratch of
// one alignment, and each value is computed by the same code whichever thread
// runs its row or column group (threads split the groups, never a sum), so a
// length gives the same bits on one machine call after call and on any number
// of threads.
//
// Work memory: one buffer of L doubles per series. The first length is at
// most 2.134 times the series length N from N = 1000 on (2.05 from N = 10^5),
// and the one taken where its plans would allocate (for_series) at most 5.5%
// longer, so a cross-correlation holds at most 16 L / N = 36 bytes per series
// value and an autocorrelation half that, plus a scratch of at most 6 MiB per
// thread that runs a part of it and tables of 16 (2048 + L/2048) bytes per
// length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vesk::fcs {

// The smallest length at least `n` that is twice a number whose prime factors
// are all at most 5.
std::size_t fast_fft_length(std::size_t n);

// Whether FFTW's printed form of a plan (fftw_sprint_plan) names a solver
// that allocates when the plan runs (see CorrelationFft::allocates_when_run).
bool plan_text_allocates(std::string_view text);

// Doubles for the transform of `length` points (`length` of them, aligned for
// FFTW), not initialised. Large ones are mapped on their own, with large pages
// where the system offers them: the column steps touch every row of a buffer
// in turn, and with small pages each of those touches missed the TLB.
struct FftRelease {
    std::size_t mapped_bytes = 0;  // 0: from FFTW's allocator
    void operator()(double* p) const noexcept;
};
using FftBuffer = std::unique_ptr<double[], FftRelease>;
FftBuffer fft_buffer(std::size_t length);

// Transforms of fewer complex points than this are done as one row.
inline constexpr std::size_t FOUR_STEP_POINTS = std::size_t{1} << 16;

class CorrelationFft {
public:
    // The transforms of `length` points (from fast_fft_length). A plan is
    // shared by the calls that use its length at the same time and freed when
    // the last of them ends. FFTW ends the process when it cannot allocate,
    // and its planner allocates: plan while memory is known to be there (and
    // hold the plan, so that the calls find it made).
    static std::shared_ptr<const CorrelationFft> of_length(std::size_t length);
    // The transforms that correlate series of `n` values: of the first length
    // from fast_fft_length(2 n) on whose plans allocate nothing when they run
    // (FFTW's allocator, which ends the process when it fails, is then never
    // reached by a correlation); the first length where none of a few does.
    // The choice for a length is made once per process.
    static std::shared_ptr<const CorrelationFft> for_series(std::size_t n);
    // Whether a plan of this length takes memory from FFTW's allocator when
    // it runs: a buffered, generic, Rader or Bluestein solver, or a codelet's
    // scratch too large for the stack ("directbuf" of 64 KiB and more).
    bool allocates_when_run() const noexcept { return allocates_when_run_; }

    // Memory of a plan of `length` points, known before it is made: its own
    // tables, and the scratch that each thread running a part of a transform
    // holds while the transform lasts.
    struct Footprint {
        std::size_t tables = 0;
        std::size_t scratch = 0;
    };
    static Footprint footprint(std::size_t length);
    ~CorrelationFft();
    CorrelationFft(const CorrelationFft&) = delete;
    CorrelationFft& operator=(const CorrelationFft&) = delete;

    std::size_t length() const noexcept { return length_; }
    // N1 and N2 (N1 = 1 below FOUR_STEP_POINTS).
    std::size_t columns_length() const noexcept { return n1_; }
    std::size_t rows_length() const noexcept { return n2_; }

    // Into `buffer` (from fft_buffer of this length): the column step of the
    // transform of z of the series y_i = s_i - mean for i < n, 0 for n <= i <
    // length; correlate makes the rest (twiddle and rows) row by row.
    void forward(std::span<const std::uint64_t> s, std::size_t n, double mean, double* buffer) const;
    // From the forward transforms of x (in `a`) and y (in `b`, which may be
    // `a`), into `b`: the spectrum whose inverse gives L times the circular
    // correlation sum_i x_i y_(i+k) (indices mod L).
    void correlate(const double* a, double* b) const;
    // From `b` after correlate: for each index k < L of `at`, L times the
    // circular correlation at k.
    std::vector<double> values_at(const double* b, std::span<const std::size_t> at) const;

private:
    CorrelationFft(std::size_t length, std::size_t n1, std::size_t n2);
    struct Plans;
    // e^(-2 pi i e / L) for 0 <= e < L, as (re, im).
    void twiddle(std::size_t e, double& re, double& im) const {
        const double* c = &coarse_[2 * (e / FINE)];
        const double* f = &fine_[2 * (e % FINE)];
        re = c[0] * f[0] - c[1] * f[1];
        im = c[0] * f[1] + c[1] * f[0];
    }
    void correlate_rows(const double* a, double* b, std::size_t k1, double* scratch) const;

    std::size_t length_, n1_, n2_;
    std::size_t chunk_;       // columns transformed together
    std::size_t row_stride_;  // complex values between rows in the row scratch
    std::unique_ptr<Plans> plans_;
    bool allocates_when_run_ = false;
    static constexpr std::size_t FINE = 2048;
    std::vector<double> fine_, coarse_;
};

}  // namespace vesk::fcs
