#include "experiments/spectroscopy/phasors.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "platform/vector_unit.hpp"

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

// The sums of raw_phasors for up to 8 histograms side by side, one vector
// lane per histogram: every lane still adds its products over the bins in
// order, from -0.0, one multiplication and one addition each (no fused
// operation), so the sums are bit for bit those of raw_phasor's loop. The counts
// of 8 bins of the 8 histograms are transposed in registers so that one
// vector holds one bin of every histogram, and converted to doubles exactly
// (as signed values offset by 2^31, then the offset added back).
// Lanes 0-3 of a sum in lo, 4-7 in hi.
struct EightSums {
    __m256d lo, hi;
};

struct BlockSums {
    EightSums s, g;  // with one harmonic; else in memory
    EightSums total;
};

// One bin k of the 8 histograms (lo_counts: histograms 0-3, hi_counts: 4-7,
// offset by -2^31) added to the sums.
template <bool OneHarmonic>
[[gnu::target("avx2"), gnu::always_inline]] inline void add_bin(BlockSums& sums, __m128i lo_counts, __m128i hi_counts,
                                                                const double* sine, const double* cosine,
                                                                std::size_t harmonics, std::size_t k, double* s,
                                                                double* g) noexcept {
    const __m256d offset = _mm256_set1_pd(2147483648.0);
    const __m256d lo = _mm256_add_pd(_mm256_cvtepi32_pd(lo_counts), offset);
    const __m256d hi = _mm256_add_pd(_mm256_cvtepi32_pd(hi_counts), offset);
    sums.total.lo = _mm256_add_pd(sums.total.lo, lo);
    sums.total.hi = _mm256_add_pd(sums.total.hi, hi);
    if constexpr (OneHarmonic) {
        const __m256d sv = _mm256_broadcast_sd(sine + k);
        const __m256d cv = _mm256_broadcast_sd(cosine + k);
        sums.s.lo = _mm256_add_pd(sums.s.lo, _mm256_mul_pd(lo, sv));
        sums.s.hi = _mm256_add_pd(sums.s.hi, _mm256_mul_pd(hi, sv));
        sums.g.lo = _mm256_add_pd(sums.g.lo, _mm256_mul_pd(lo, cv));
        sums.g.hi = _mm256_add_pd(sums.g.hi, _mm256_mul_pd(hi, cv));
    } else {
        for (std::size_t h = 0; h < harmonics; ++h) {
            const __m256d sv = _mm256_broadcast_sd(sine + k * harmonics + h);
            const __m256d cv = _mm256_broadcast_sd(cosine + k * harmonics + h);
            double* sh = s + h * 8;
            double* gh = g + h * 8;
            _mm256_storeu_pd(sh, _mm256_add_pd(_mm256_loadu_pd(sh), _mm256_mul_pd(lo, sv)));
            _mm256_storeu_pd(sh + 4, _mm256_add_pd(_mm256_loadu_pd(sh + 4), _mm256_mul_pd(hi, sv)));
            _mm256_storeu_pd(gh, _mm256_add_pd(_mm256_loadu_pd(gh), _mm256_mul_pd(lo, cv)));
            _mm256_storeu_pd(gh + 4, _mm256_add_pd(_mm256_loadu_pd(gh + 4), _mm256_mul_pd(hi, cv)));
        }
    }
}

// s and g hold 8 lanes per harmonic: s[h * 8 + lane]; totals the 8
// histograms' sums of counts (whole numbers below 2^41, exact in any order).
template <bool OneHarmonic>
[[gnu::target("avx2")]] void sums_of_eight(const std::uint32_t* histograms, std::size_t count, const double* sine,
                                           const double* cosine, std::size_t harmonics, double* s, double* g,
                                           double* totals) noexcept {
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256d minus_zero = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
    BlockSums sums{{minus_zero, minus_zero}, {minus_zero, minus_zero}, {zero, zero}};
    if constexpr (!OneHarmonic) {
        for (std::size_t i = 0; i < harmonics * 8; ++i) s[i] = g[i] = -0.0;
    }
    for (std::size_t k0 = 0; k0 < BINS; k0 += 8) {
        __m256i r[8];
        for (std::size_t j = 0; j < 8; ++j) {
            r[j] = j < count ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(histograms + j * BINS + k0))
                             : _mm256_setzero_si256();
            r[j] = _mm256_xor_si256(r[j], bias);
        }
        // After these, u[q] (q < 4) holds bins k0 + q and k0 + q + 4 of
        // histograms 0-3 (low and high half), u[q + 4] the same of 4-7.
        const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
        const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
        const __m256i u[8] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                              _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3),
                              _mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
                              _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7)};
        for (std::size_t q = 0; q < 4; ++q) {
            add_bin<OneHarmonic>(sums, _mm256_castsi256_si128(u[q]), _mm256_castsi256_si128(u[q + 4]), sine, cosine,
                                 harmonics, k0 + q, s, g);
        }
        for (std::size_t q = 0; q < 4; ++q) {
            add_bin<OneHarmonic>(sums, _mm256_extracti128_si256(u[q], 1), _mm256_extracti128_si256(u[q + 4], 1), sine,
                                 cosine, harmonics, k0 + q + 4, s, g);
        }
    }
    _mm256_storeu_pd(totals, sums.total.lo);
    _mm256_storeu_pd(totals + 4, sums.total.hi);
    if constexpr (OneHarmonic) {
        _mm256_storeu_pd(s, sums.s.lo);
        _mm256_storeu_pd(s + 4, sums.s.hi);
        _mm256_storeu_pd(g, sums.g.lo);
        _mm256_storeu_pd(g + 4, sums.g.hi);
    }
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
    if (count * n == 0) return;
    if (widest_vector_unit() == VectorUnit::Avx2) {
        // Eight histograms at a time, a lane each.
        if (s_.size() < 8 * n) {
            s_.resize(8 * n);
            g_.resize(8 * n);
        }
        for (std::size_t c0 = 0; c0 < count; c0 += 8) {
            const std::size_t m = std::min<std::size_t>(8, count - c0);
            const std::uint32_t* block = histograms + c0 * BINS;
            double totals[8];
            if (n == 1) {
                sums_of_eight<true>(block, m, sine_.data(), cosine_.data(), n, s_.data(), g_.data(), totals);
            } else {
                sums_of_eight<false>(block, m, sine_.data(), cosine_.data(), n, s_.data(), g_.data(), totals);
            }
            for (std::size_t j = 0; j < m; ++j) {
                // The same double as total_of's (+0.0 for an empty one).
                const double total = totals[j];
                for (std::size_t h = 0; h < n; ++h) {
                    const std::size_t i = (c0 + j) * n + h;
                    if (i < out.size()) out[i] = finish(s_[h * 8 + j], g_[h * 8 + j], total);
                }
            }
        }
        return;
    }
    raw_phasors_by_harmonic(histograms, count, out);
}

void HarmonicBank::raw_phasors_by_harmonic(const std::uint32_t* histograms, std::size_t count,
                                           std::span<RawPhasor> out) {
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
