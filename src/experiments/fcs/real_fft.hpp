#pragma once
// In-place transforms of real series through FFTW, for the FFT correlation,
// in FFTW's real-to-halfcomplex form: its plans hold a sixth of the twiddle
// tables of its r2c plans (about 1.3 bytes per point against 8.5), which keeps
// a cross-correlation job under 48 bytes per series value.
// Plans are made with FFTW's estimate (no timing), without its SIMD kernels
// and for a fixed split into FFT_THREADS parts run on the oneTBB pool: the
// plan of a length is then the same on every machine and every call, so the
// results are the same bits. A plan is shared by the calls that use its
// length at the same time and freed when the last of them ends.
#include <cstddef>
#include <memory>

namespace vesk::fcs {

// Parts a large transform is planned in (whatever the number of cores).
inline constexpr int FFT_THREADS = 8;
// Transforms shorter than this are planned for one thread.
inline constexpr std::size_t FFT_THREADED_LENGTH = std::size_t{1} << 16;

// The smallest even length at least `n` whose prime factors are all at most 7.
std::size_t fast_fft_length(std::size_t n);

// Doubles for an in-place transform of `length` points (aligned for FFTW),
// not initialised.
struct FftwFree {
    void operator()(double* p) const noexcept;
};
using FftBuffer = std::unique_ptr<double[], FftwFree>;
FftBuffer fft_buffer(std::size_t length);

class RealFft {
public:
    // The forward transform of `length` points (even, at least 2).
    static std::shared_ptr<const RealFft> of_length(std::size_t length);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t length() const noexcept { return length_; }
    // `buffer` (from fft_buffer of this length): `length` real values x_j in;
    // out X_k = sum x_j e^(-2 pi i jk / length) in halfcomplex order: Re X_k
    // at k for 0 <= k <= length/2, Im X_k at length - k for 0 < k < length/2.
    void forward(double* buffer) const;

private:
    RealFft(std::size_t length, void* plan) : length_(length), plan_(plan) {}
    std::size_t length_;
    void* plan_;
};

}  // namespace vesk::fcs
