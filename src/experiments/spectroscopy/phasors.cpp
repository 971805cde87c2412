#include "experiments/spectroscopy/phasors.hpp"

#include <cmath>

namespace vesk::phasors {

namespace {

double table_angle(std::size_t k, double n) {
    return ((static_cast<double>(k + k) * 3.141592653589793) * n) * 0.00390625;
}

// The sum of the bin counts as a double. Counts are below 2^32 and there are
// 256 of them, so every running total is a whole number below 2^53: the
// integer sum converted once is the same double as adding the doubles in
// order from -0.0 (+0.0 for an empty histogram either way).
double total_of(const std::uint32_t* h) {
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < BINS; ++k) sum += h[k];
    return static_cast<double>(sum);
}

RawPhasor finish(double s_sum, double g_sum, double total) {
    const double s = s_sum / total;
    const double g = g_sum / total;
    return {std::atan2(s, g), std::sqrt(g * g + s * s)};
}

}  // namespace

HarmonicTables harmonic_tables(std::uint32_t harmonic) {
    HarmonicTables t{};
    const double n = static_cast<double>(harmonic);
    for (std::size_t k = 0; k < BINS; ++k) {
        const double x = table_angle(k, n);
        t.sine[k] = std::sin(x);
        t.cosine[k] = std::cos(x);
    }
    return t;
}

std::vector<LifetimePhasor> lifetime_phasors(double frequency_hz, double tau_s, std::uint32_t harmonics) {
    std::vector<LifetimePhasor> out;
    out.reserve(harmonics);
    for (std::uint32_t h = 1; h <= harmonics && h != 0; ++h) {
        const double x = 1.0 / ((static_cast<double>(h) * 6.283185307179586) * frequency_hz);
        const double phase = std::atan2(tau_s, x);
        const double modulation = std::sqrt(1.0 / ((tau_s / x) * (tau_s / x) + 1.0));
        out.push_back({frequency_hz, phase, modulation});
    }
    return out;
}

RawPhasor raw_phasor(const std::uint32_t* histogram, const HarmonicTables& tables) {
    double s = -0.0, g = -0.0;
    for (std::size_t k = 0; k < BINS; ++k) {
        const double x = static_cast<double>(histogram[k]);
        s += x * tables.sine[k];
        g += x * tables.cosine[k];
    }
    return finish(s, g, total_of(histogram));
}

Calibration calibration_from(RawPhasor raw, const LifetimePhasor& lifetime) {
    return {raw.phase - lifetime.phase, raw.modulation / lifetime.modulation};
}

std::pair<double, double> phasor_point(RawPhasor raw, Calibration calibration) {
    const double phi = raw.phase - calibration.phase;
    const double m = raw.modulation / calibration.modulation;
    double s = m * std::sin(phi);
    double g = m * std::cos(phi);
    if (std::isnan(s)) s = 0.0;
    if (std::isnan(g)) g = 0.0;
    return {s, g};
}

Calibration calibration_from_bin(const std::uint32_t* histogram, const HarmonicTables& tables,
                                 const LifetimePhasor& lifetime) {
    return calibration_from(raw_phasor(histogram, tables), lifetime);
}

std::pair<double, double> phasor_point(const std::uint32_t* histogram, const HarmonicTables& tables,
                                       Calibration calibration) {
    return phasor_point(raw_phasor(histogram, tables), calibration);
}

HarmonicBank::HarmonicBank(std::uint32_t harmonics)
    : harmonics_(harmonics),
      sine_(BINS * harmonics),
      cosine_(BINS * harmonics),
      s_(harmonics),
      g_(harmonics) {
    for (std::uint32_t h = 0; h < harmonics; ++h) {
        const HarmonicTables t = harmonic_tables(h + 1);
        for (std::size_t k = 0; k < BINS; ++k) {
            sine_[k * harmonics + h] = t.sine[k];
            cosine_[k * harmonics + h] = t.cosine[k];
        }
    }
}

void HarmonicBank::raw_phasors(const std::uint32_t* histogram, std::span<RawPhasor> out) {
    raw_phasors(histogram, 1, out);
}

void HarmonicBank::raw_phasors(const std::uint32_t* histograms, std::size_t count, std::span<RawPhasor> out) {
    const std::size_t n = harmonics_;
    const std::size_t lanes = count * n;
    if (lanes == 0) return;
    if (s_.size() < lanes) {
        s_.resize(lanes);
        g_.resize(lanes);
    }
    double* const s = s_.data();
    double* const g = g_.data();
    for (std::size_t i = 0; i < lanes; ++i) s[i] = g[i] = -0.0;
    // Each lane's sums still run over the bins in order; the lanes side by
    // side are independent, so they overlap in the processor (and the
    // harmonics of one histogram vectorise).
    const double* sine = sine_.data();
    const double* cosine = cosine_.data();
    for (std::size_t k = 0; k < BINS; ++k, sine += n, cosine += n) {
        for (std::size_t c = 0; c < count; ++c) {
            const double x = static_cast<double>(histograms[c * BINS + k]);
            double* const sc = s + c * n;
            double* const gc = g + c * n;
            for (std::size_t h = 0; h < n; ++h) {
                sc[h] += x * sine[h];
                gc[h] += x * cosine[h];
            }
        }
    }
    for (std::size_t c = 0; c < count; ++c) {
        const double total = total_of(histograms + c * BINS);
        for (std::size_t h = 0; h < n && c * n + h < out.size(); ++h) out[c * n + h] = finish(s[c * n + h], g[c * n + h], total);
    }
}

}  // namespace vesk::phasors
