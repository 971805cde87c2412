#pragma once
// Forward transforms of real series for the FFT correlation: FFTW's complex
// transform of half the length over the series read as complex pairs, then
// one pass that splits it into the spectrum of the real series (twiddles from
// two small tables). FFTW's own real-input plans keep twiddle tables of about
// 8.5 bytes per point, which would put a cross-correlation job over 48 bytes
// per series value; its complex plans of 2·3·5-smooth lengths keep about 4.7.
// Plans are made with FFTW's estimate (no timing), without its SIMD kernels
// and for a fixed split into FFT_THREADS parts run on the oneTBB pool: the
// plan of a length is then the same on every machine and every call, so the
// results are the same bits. A plan is shared by the calls that use its
// length at the same time and freed when the last of them ends.
#include <cstddef>
#include <memory>
#include <vector>

namespace vesk::fcs {

// Parts a large transform is planned in (whatever the number of cores).
inline constexpr int FFT_THREADS = 8;
// Transforms shorter than this are planned for one thread.
inline constexpr std::size_t FFT_THREADED_LENGTH = std::size_t{1} << 16;

// The smallest length at least `n` that is twice a number whose prime factors
// are all at most 5.
std::size_t fast_fft_length(std::size_t n);

// Doubles for an in-place transform of `length` points (length + 2 of them,
// aligned for FFTW), not initialised.
struct FftwFree {
    void operator()(double* p) const noexcept;
};
using FftBuffer = std::unique_ptr<double[], FftwFree>;
FftBuffer fft_buffer(std::size_t length);

class RealFft {
public:
    // The forward transform of `length` points (from fast_fft_length).
    static std::shared_ptr<const RealFft> of_length(std::size_t length);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t length() const noexcept { return length_; }
    // `buffer` (from fft_buffer of this length): `length` real values x_j in;
    // out the length/2 + 1 values X_k = sum x_j e^(-2 pi i jk / length), as
    // (re, im) pairs.
    void forward(double* buffer) const;

private:
    RealFft(std::size_t length, void* plan);
    std::size_t length_;
    void* plan_;
    // e^(-2 pi i k / length) = coarse[k / FINE] * fine[k % FINE], as (re, im).
    static constexpr std::size_t FINE = 2048;
    std::vector<double> fine_, coarse_;
};

}  // namespace vesk::fcs
