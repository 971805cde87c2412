#pragma once
// Phasors of micro-time histograms: the Fourier coefficient of a 256-bin
// histogram at a harmonic of the laser frequency, its calibration against a
// sample of known single-exponential lifetime, and the calibrated point.
//
// Every formula keeps its order of operations and sums run over the bins in
// order, from -0.0: the results are the same bits on every machine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vesk::phasors {

inline constexpr std::size_t BINS = 256;
// Far beyond any use (the tables repeat every 256 harmonics), and a bound on
// what a run allocates per channel and on the size of its reference file.
inline constexpr std::uint32_t MAX_HARMONICS = 256;
using Histogram = std::array<std::uint32_t, BINS>;

// sin and cos of 2 pi k n / 256 for k = 0 to 255.
struct HarmonicTables {
    std::array<double, BINS> sine;
    std::array<double, BINS> cosine;
};
HarmonicTables harmonic_tables(std::uint32_t harmonic);

// Phasor of a single exponential decay of lifetime tau at harmonic n:
// phase atan(n w tau), modulation 1 / sqrt(1 + (n w tau)^2).
struct LifetimePhasor {
    double frequency_hz;
    double phase;
    double modulation;
    friend bool operator==(const LifetimePhasor&, const LifetimePhasor&) = default;
};
// Harmonics 1 to `harmonics`.
std::vector<LifetimePhasor> lifetime_phasors(double frequency_hz, double tau_s, std::uint32_t harmonics);

// (phase, modulation): subtracted from a raw phase, divided into a raw
// modulation.
struct Calibration {
    double phase;
    double modulation;
    friend bool operator==(const Calibration&, const Calibration&) = default;
};

// Phase angle and modulation of a histogram's phasor (NaN for an empty one).
struct RawPhasor {
    double phase;
    double modulation;
};
RawPhasor raw_phasor(const std::uint32_t* histogram, const HarmonicTables& tables);

Calibration calibration_from(RawPhasor raw, const LifetimePhasor& lifetime);
// The calibrated point (M sin phi, M cos phi); a NaN component is 0.0.
std::pair<double, double> phasor_point(RawPhasor raw, Calibration calibration);

// The tables of harmonics 1 to H, made once for a run, and the raw phasors of
// a histogram at all of them in one pass over its bins.
class HarmonicBank {
public:
    explicit HarmonicBank(std::uint32_t harmonics);
    std::uint32_t harmonics() const noexcept { return harmonics_; }
    // out[h - 1] for harmonics h = 1 to H.
    void raw_phasors(const std::uint32_t* histogram, std::span<RawPhasor> out);
    // The same for `count` histograms of 256 counts one after the other:
    // out[i * H + h - 1] for histogram i. Their sums run side by side: eight
    // histograms a vector where the processor has AVX2, else the harmonics of
    // one histogram a vector (the same bits either way).
    void raw_phasors(const std::uint32_t* histograms, std::size_t count, std::span<RawPhasor> out);
    // The second way, on any processor.
    void raw_phasors_by_harmonic(const std::uint32_t* histograms, std::size_t count, std::span<RawPhasor> out);

private:
    std::uint32_t harmonics_;
    // Interleaved by bin: sine[k * H + (h - 1)].
    std::vector<double> sine_;
    std::vector<double> cosine_;
    std::vector<double> s_, g_;
};

}  // namespace vesk::phasors
