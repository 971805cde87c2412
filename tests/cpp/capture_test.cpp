/*
 * Tests the capture generator: how photon, marker and filler words are encoded for each layout,
 * and how generated streams decode against the record the generator keeps of them. Each test
 * builds a CaptureModel and turns it into words plus a truth record with generate, or with
 * CaptureStream::create for piecewise output. The decoding helpers (has_photon, micro_bin,
 * marker_micro_bin, and macro_time_ns with a MacroTimeState carried from word to word) then read
 * the words back for comparison with that truth. Statistical tests check Poisson arrivals,
 * blinking correlations and micro-time phasors, while the last group covers model validation and
 * the file writers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "experiments/frequency_bits.hpp"
#include "support/temp_dir.hpp"

namespace vesk::capture {
namespace {

// Gives a label for each layout in assertion messages and traces; any value outside the enum, such
// as one made by a cast, reads "?".
const char* name(Layout l) {
    switch (l) {
        case Layout::Mhz80: return "80 MHz";
        case Layout::Mhz40: return "40 MHz";
        case Layout::Mhz20: return "20 MHz";
        case Layout::Mhz10: return "10 MHz";
        case Layout::Pico80: return "100 ps 80 MHz";
        case Layout::Pico40: return "100 ps 40 MHz";
    }
    return "?";
}

// Adds up the photon flags of all 8 channels in one word; an encoded photon word must show exactly
// 1.
int photon_count(std::uint32_t word, const FrequencyBits& b) {
    int n = 0;
    for (std::uint32_t c = 0; c < 8; ++c) n += has_photon(word, b, c);
    return n;
}
// Adds the three marker flags; a marker word must show exactly 1, and photon and filler words 0.
int marker_count(std::uint32_t word, const FrequencyBits& b) {
    return has_frame(word, b) + has_line(word, b) + has_pixel(word, b);
}

// Every channel of every layout, every bin, every fine value (and counters
// with the high bits set): the word the encoder builds decodes to exactly what
// it was asked for, and every (counter, bin) pair the word format can carry is
// found.
TEST(CaptureEncoder, PhotonWordsDecodeToTheirChannelBinAndCounter) {
    for (Layout l : ALL_LAYOUTS) {
        const FrequencyBits& b = frequency_bits(l);
        for (std::uint32_t c = 0; c < 8; ++c) {
            // A channel the layout lacks has a zero photon mask, and encoding on it must give no
            // word at all.
            if (!photon_mask(b, c)) {
                EXPECT_FALSE(encode_photon(b, c, 0, 0)) << name(l) << " channel " << c;
                continue;
            }
            // The 0x1F00 pass sets the counter bits above the fine byte, so counters run up to
            // 0x1FFF. They must come back unchanged under MACRO_COUNTER_MASK.
            for (std::uint32_t high : {0u, 0x1F00u}) {
                for (std::uint32_t fine = 0; fine < 256; ++fine) {
                    const std::uint32_t counter = high | fine;
                    std::array<bool, 256> seen{};
                    std::uint32_t carried = 0;
                    for (std::uint32_t bin = 0; bin < 256; ++bin) {
                        const auto w = encode_photon(b, c, bin, counter);
                        // The mask expression treats coarse_multiplier as a power of two. A bin
                        // can be encoded only when the counter's bits below it equal the bin's
                        // residue, so the counter decides which bins are reachable.
                        const bool fits = (counter & (b.coarse_multiplier - 1)) == bin_residue(b, bin);
                        ASSERT_EQ(w.has_value(), fits) << name(l) << " c" << c << " bin " << bin;
                        if (!w) continue;
                        ++carried;
                        const std::uint32_t decoded = micro_bin(*w, b, c);
                        ASSERT_EQ(decoded, bin) << name(l) << " c" << c << " counter " << counter;
                        // Under one counter, no two encodable bins may decode to the same value.
                        ASSERT_FALSE(seen[decoded]);
                        seen[decoded] = true;
                        ASSERT_TRUE(has_photon(*w, b, c));
                        ASSERT_EQ(photon_count(*w, b), 1);
                        ASSERT_EQ(marker_count(*w, b), 0);
                        ASSERT_EQ(*w & MACRO_COUNTER_MASK, counter);
                    }
                    // A counter's fine bits leave exactly one choice per coarse value.
                    ASSERT_EQ(carried, b.coarse_mask + 1) << name(l);
                }
            }
        }
        // Bin 256 and channel 8 are out of range in every layout and must give no word.
        EXPECT_FALSE(encode_photon(b, 0, 256, 0));
        EXPECT_FALSE(encode_photon(b, 8, 0, 0));
    }
}

TEST(CaptureEncoder, MarkerAndFillerWords) {
    // Pairs each marker kind with the detector that must recognise it.
    const std::pair<Marker, bool (*)(std::uint32_t, const FrequencyBits&)> markers[] = {
        {Marker::Frame, has_frame}, {Marker::Line, has_line}, {Marker::Pixel, has_pixel}};
    for (Layout l : ALL_LAYOUTS) {
        const FrequencyBits& b = frequency_bits(l);
        // Covers every counter value the word can carry, including MACRO_COUNTER_MASK itself.
        for (std::uint32_t counter = 0; counter <= MACRO_COUNTER_MASK; ++counter) {
            for (auto [marker, present] : markers) {
                const std::uint32_t w = encode_marker(b, marker, counter);
                ASSERT_TRUE(present(w, b)) << name(l);
                ASSERT_EQ(marker_count(w, b), 1);
                ASSERT_EQ(photon_count(w, b), 0);
                ASSERT_EQ(w & MACRO_COUNTER_MASK, counter);
                // The marker's micro bin depends only on the counter, through marker_bin, whatever
                // the layout.
                ASSERT_EQ(marker_micro_bin(w, b), marker_bin(counter)) << name(l) << " " << counter;
            }
            for (bool allow_zero : {false, true}) {
                const std::uint32_t w = encode_filler(b, counter, allow_zero);
                ASSERT_EQ(photon_count(w, b) + marker_count(w, b), 0);
                ASSERT_EQ(w & MACRO_COUNTER_MASK, counter);
                // A filler is the all-zero word only when zero words are allowed and the counter
                // is 0; without allow_zero, even counter 0 gives a nonzero filler.
                ASSERT_EQ(w == 0, allow_zero && counter == 0);
            }
        }
    }
}

// A model using every channel the layout has, each micro-time kind, and all
// three markers.
CaptureModel busy_model(Layout l) {
    CaptureModel m;
    m.layout = l;
    // The 20 ms duration with these periods gives 4 frames (5 ms) and 200 lines (0.1 ms). The
    // pixel period of 1000.5 ns is not a whole number, so it gives floor(20e6 / 1000.5) = 19990
    // pixels.
    m.duration_ns = 20e6;
    m.seed = 7;
    m.frame_period_ns = 5e6;
    m.line_period_ns = 1e5;
    m.pixel_period_ns = 1e3 + 0.5;
    m.record_words = true;
    const FrequencyBits& b = frequency_bits(l);
    for (std::uint32_t c = 0; c < 8; ++c) {
        if (!photon_mask(b, c)) continue;
        // Rates rise with the channel number: channel 0 gets 2e5 cps (a mean of 4000 photons in 20
        // ms) and channel 7 gets 1.6e6 cps.
        m.channels[c].rate_cps = 2e5 * (c + 1);
        // c % 3 picks the micro-time kind. Channels 0, 3 and 6 get single bins 5, 116 and 227, all
        // below 256. The others get a decay of 3 ns, or a decay of 2 ns with response width 0.25
        // and offset 1.5.
        m.channels[c].micro = c % 3 == 0   ? MicroTimeModel::single_bin(37 * c + 5)
                              : c % 3 == 1 ? MicroTimeModel::decay(3.0)
                                           : MicroTimeModel::decay(2.0, 0.25, 1.5);
    }
    return m;
}

// Decoding a generated stream with the system's own decoder gives back what
// the generator says it encoded: per word (kind, channel, bin, macro time)
// and in total.
TEST(CaptureStream, DecodesToItsTruthInEveryLayout) {
    for (Layout l : ALL_LAYOUTS) {
        SCOPED_TRACE(name(l));
        const CaptureModel m = busy_model(l);
        auto cap = generate(m);
        ASSERT_TRUE(cap) << cap.error();
        const auto& words = cap->words;
        const auto& truth = cap->truth;
        const FrequencyBits& b = frequency_bits(l);
        ASSERT_EQ(truth.words, words.size());
        ASSERT_EQ(truth.word_truth.size(), words.size());

        // Carries the wrap count across words, so it must see every word in order.
        MacroTimeState state;
        std::array<std::uint64_t, 8> photons{};
        std::array<std::array<std::uint64_t, 256>, 8> hist{};
        std::uint64_t frames = 0, lines = 0, pixels = 0, fillers = 0;
        std::uint64_t previous_tick = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::uint32_t w = words[i];
            const WordTruth& t = truth.word_truth[i];
            // Under the model's default zero-word setting, no generated word is 0.
            ASSERT_NE(w, 0u) << i;
            ASSERT_GE(t.tick, previous_tick);
            // The decoder sees only the wrapping counter. If ticks jumped by 8192 or more between
            // words, a whole wrap would pass unseen.
            ASSERT_LT(t.tick - previous_tick, 8192u) << "a counter wrap would be missed";
            previous_tick = t.tick;
            // Times are compared with exact equality, so the decoder and truth.time_ns must reach
            // the same double.
            ASSERT_EQ(macro_time_ns(w, state, truth.laser_period_ns), truth.time_ns(t.tick)) << i;
            frames += has_frame(w, b);
            lines += has_line(w, b);
            pixels += has_pixel(w, b);
            int found = 0;
            for (std::uint32_t c = 0; c < 8; ++c) {
                if (!has_photon(w, b, c)) continue;
                ++found;
                ++photons[c];
                ++hist[c][micro_bin(w, b, c)];
                // A photon flag may appear only on a word the truth calls a photon, on the same
                // channel and bin.
                ASSERT_EQ(t.kind, WordKind::Photon);
                ASSERT_EQ(t.channel, c);
                ASSERT_EQ(micro_bin(w, b, c), t.bin);
            }
            // Non-photon words show no photon flags. Fillers show no markers either, and markers
            // must decode to the bin the truth recorded.
            if (t.kind != WordKind::Photon) {
                ASSERT_EQ(found, 0);
                if (t.kind == WordKind::Filler) {
                    ++fillers;
                    ASSERT_EQ(marker_count(w, b), 0);
                } else {
                    ASSERT_EQ(marker_micro_bin(w, b), t.bin);
                }
            }
        }
        EXPECT_EQ(photons, truth.photons);
        EXPECT_EQ(hist, truth.histograms);
        EXPECT_EQ(frames, truth.frames);
        EXPECT_EQ(lines, truth.lines);
        EXPECT_EQ(pixels, truth.pixels);
        EXPECT_EQ(fillers, truth.fillers);
        // The last word reaches the duration, within one tick.
        const double end = truth.time_ns(truth.last_tick);
        EXPECT_GE(end, m.duration_ns);
        EXPECT_LT(end - truth.tick_ns, m.duration_ns);
        // Markers at every whole period up to the duration.
        EXPECT_EQ(truth.frames, 4u);
        EXPECT_EQ(truth.lines, 200u);
        // 20e6 / 1000.5 truncates to 19990.
        EXPECT_EQ(truth.pixels, static_cast<std::uint64_t>(m.duration_ns / m.pixel_period_ns));
        // Counts are Poisson: within five standard deviations of rate * duration.
        for (std::uint32_t c = 0; c < 8; ++c) {
            // For channel 0 the mean is 2e5 × 0.02 s = 4000, so the tolerance is 5 × 63 ≈ 316.
            // Channels the layout lacks have mean 0, and the 1e-9 tolerance then demands a count
            // of exactly 0.
            const double mean = m.channels[c].rate_cps * m.duration_ns * 1e-9;
            EXPECT_NEAR(static_cast<double>(truth.photons[c]), mean, 5 * std::sqrt(mean) + 1e-9)
                << "channel " << c;
            // A single-bin channel must put all of its photons into that one bin.
            if (mean > 0 && m.channels[c].micro.kind == MicroTimeModel::Kind::SingleBin) {
                EXPECT_EQ(truth.histograms[c][m.channels[c].micro.bin], truth.photons[c]);
            }
        }
    }
}

// Arrivals form a Poisson process: counts in equal intervals have a variance
// equal to their mean, and gaps are exponential (a gap longer than the mean
// gap has probability 1/e).
TEST(CaptureStream, ArrivalsArePoisson) {
    CaptureModel m;
    m.layout = Layout::Mhz40;
    m.duration_ns = 2e9;
    m.record_words = true;
    // Only channel 2 emits, at 2e5 cps for 2 s. Split into 1 ms intervals, that is 2000 counts
    // with a mean of 200 each.
    m.channels[2] = {2e5, MicroTimeModel::decay(2.5)};
    auto cap = generate(m);
    ASSERT_TRUE(cap) << cap.error();
    const auto& truth = cap->truth;
    const double interval_ns = 1e6;
    std::vector<double> counts(static_cast<std::size_t>(m.duration_ns / interval_ns), 0.0);
    std::vector<double> gaps;
    double previous = -1;
    for (const WordTruth& w : truth.word_truth) {
        if (w.kind != WordKind::Photon) continue;
        const double t = truth.time_ns(w.tick);
        const auto k = static_cast<std::size_t>(t / interval_ns);
        // Photons at or past the last whole interval are left out of the counts.
        if (k < counts.size()) counts[k] += 1;
        if (previous >= 0) gaps.push_back(t - previous);
        previous = t;
    }
    double mean = 0, var = 0;
    for (double c : counts) mean += c;
    mean /= static_cast<double>(counts.size());
    for (double c : counts) var += (c - mean) * (c - mean);
    // Uses the sample variance (n - 1). Its ratio to the mean, the Fano factor, should be near 1.
    var /= static_cast<double>(counts.size() - 1);
    EXPECT_NEAR(mean, 200.0, 2.0);
    EXPECT_NEAR(var / mean, 1.0, 0.15);
    // The mean gap is 1e9 / 2e5 = 5000 ns. For exponential gaps, P(gap > mean) = e^-1 ≈ 0.368.
    const double mean_gap = 1e9 / 2e5;
    const double longer = static_cast<double>(std::count_if(gaps.begin(), gaps.end(),
                                                            [&](double g) { return g > mean_gap; }));
    EXPECT_NEAR(longer / static_cast<double>(gaps.size()), std::exp(-1.0), 0.01);
}

// Over many seeds the photon counts scatter around rate x duration as
// Poisson counts do: their mean within a few standard errors (a bias of 0.5%
// would be more than 5 of them away), their variance equal to their mean.
// Counted from the words themselves, as a decoder sees them.
TEST(CaptureStream, CountsAgreeWithTheRatesOverSeeds) {
    constexpr int seeds = 100;
    // The standard error of the mean over 100 seeds is sqrt(12000 / 100) ≈ 11 photons. A 0.5% bias
    // (60 photons) would be about 5.5 of them away, beyond the bound of 4.
    constexpr double expected = 12'000.0;  // 12,000 photons/s for 1 s
    const FrequencyBits& bits = frequency_bits(Layout::Mhz40);
    double sum = 0, sum_sq = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        CaptureModel m;
        m.layout = Layout::Mhz40;
        m.duration_ns = 1e9;
        m.seed = static_cast<std::uint64_t>(seed);
        m.channels[0] = {12'000.0, MicroTimeModel::decay(4.0)};
        auto cap = generate(m);
        ASSERT_TRUE(cap) << cap.error();
        // Counts words by the channel-0 photon mask directly, as a decoder would, rather than
        // trusting the truth record.
        const double n = static_cast<double>(std::count_if(cap->words.begin(), cap->words.end(), [&](std::uint32_t w) {
            return (w & photon_mask(bits, 0)) != 0;
        }));
        EXPECT_EQ(n, static_cast<double>(cap->truth.photons[0]));
        sum += n;
        sum_sq += n * n;
    }
    const double mean = sum / seeds;
    // Sample variance from the running sums: (Σn² − Σn·mean) / (N − 1).
    const double var = (sum_sq - sum * mean) / (seeds - 1);
    EXPECT_LT(std::abs(mean - expected) / std::sqrt(expected / seeds), 4.0) << mean;
    EXPECT_NEAR(var / expected, 1.0, 0.45) << var;
}

// A blinking emitter is a telegraph process: on a fraction on/(on + off) of
// the time, so its counts n in bins of width d keep the mean rate, and
//   G(t) = <dn(0) dn(t)> / <n>^2 = (off/on) exp(-(on + off) t) * 2 (cosh(k d) - 1) / (k d)^2
// for t > 0 (k = on + off; the last factor averages the exponential over two
// bins). A steady channel beside it has no correlation beyond t = 0.
TEST(CaptureStream, BlinkingEmitterHasTheTelegraphCorrelation) {
    // With on = 250 and off = 750, the emitter is on a quarter of the time and the amplitude
    // off/on is 3. The correlation time is 1/k = 1 ms, which is 100 bins of 10 µs.
    const double on = 250.0, off = 750.0, k = on + off, rate = 100'000.0, bin_ns = 10'000.0;
    CaptureModel m;
    m.layout = Layout::Mhz40;
    m.duration_ns = 4e9;
    m.record_words = true;
    m.channels[0] = {rate, MicroTimeModel::decay(4.0)};
    m.channels[0].blink_on_hz = on;
    m.channels[0].blink_off_hz = off;
    m.channels[1] = {rate, MicroTimeModel::decay(4.0)};
    auto cap = generate(m);
    ASSERT_TRUE(cap) << cap.error();
    // 4e9 / 1e4 gives 400000 bins for each channel.
    const auto bins = static_cast<std::size_t>(m.duration_ns / bin_ns);
    std::array<std::vector<double>, 2> counts{std::vector<double>(bins), std::vector<double>(bins)};
    for (const WordTruth& w : cap->truth.word_truth) {
        if (w.kind != WordKind::Photon) continue;
        const auto b = static_cast<std::size_t>(cap->truth.time_ns(w.tick) / bin_ns);
        if (b < bins) counts[w.channel][b] += 1;
    }
    // Takes the autocovariance at the given lag, averaged over the n − lag pairs and divided by
    // the squared mean.
    const auto g = [&](const std::vector<double>& n, std::size_t lag) {
        double mean = 0;
        for (double v : n) mean += v;
        mean /= static_cast<double>(n.size());
        double sum = 0;
        for (std::size_t t = 0; t + lag < n.size(); ++t) sum += (n[t] - mean) * (n[t + lag] - mean);
        return sum / static_cast<double>(n.size() - lag) / (mean * mean);
    };
    // 1e5 cps × 10 µs gives a mean of 1 photon per bin on both channels.
    const double per_bin = rate * bin_ns * 1e-9;
    for (const auto& n : counts) {
        double total = 0;
        for (double v : n) total += v;
        // The blinking channel's count scatters with its on/off periods, some
        // 4000 of them: a few percent.
        EXPECT_NEAR(total / static_cast<double>(bins), per_bin, 0.05 * per_bin);
    }
    const double kd = k * bin_ns * 1e-9;
    // kd = 1000 × 1e-5 = 0.01, so the smoothing factor is about 1 + kd²/12 ≈ 1.00001: barely above
    // 1.
    const double smoothing = 2 * (std::cosh(kd) - 1) / (kd * kd);
    for (std::size_t lag : {1, 10, 50, 100, 200}) {
        const double t = static_cast<double>(lag) * bin_ns * 1e-9;
        // This gives 3·e^-0.01 ≈ 2.97 at lag 1, 3·e^-1 ≈ 1.10 at lag 100, and 3·e^-2 ≈ 0.41 at lag
        // 200.
        const double expected = off / on * std::exp(-k * t) * smoothing;
        // About 4000 correlation times: a statistical error near 0.1 of the amplitude 3.
        EXPECT_NEAR(g(counts[0], lag), expected, 0.3) << "lag " << lag;
        EXPECT_NEAR(g(counts[1], lag), 0.0, 0.01) << "steady, lag " << lag;
    }
}

// Takes the first-harmonic phasor of a 256-bin distribution, normalised by its total. It works
// both on probability arrays and on integer histograms.
std::complex<double> phasor(const auto& weights) {
    std::complex<double> sum = 0;
    double total = 0;
    for (std::size_t j = 0; j < 256; ++j) {
        const double w = static_cast<double>(weights[j]);
        sum += w * std::polar(1.0, 2 * std::numbers::pi * static_cast<double>(j) / 256);
        total += w;
    }
    return sum / total;
}

// A wrapped mono-exponential decay integrated over 256 equal bins is a
// geometric series with ratio q = exp(-bin_width / tau), whose first-harmonic
// phasor is (1 - q) / (1 - q e^{i 2 pi / 256}); it tends to 1 / (1 - i w tau)
// (phasors here turn with e^{+i w t}).
TEST(CaptureModel, DecayHasTheKnownPhasor) {
    const double period = 12.5, tau = 4.0;
    // Each bin is 12.5 / 256 ≈ 0.049 ns wide, so q = exp(-0.0122) ≈ 0.988.
    const double q = std::exp(-period / 256 / tau);
    const auto p = bin_probabilities(MicroTimeModel::decay(tau), period);
    // Every neighbouring pair of bins must keep the exact geometric ratio, across the whole
    // period.
    for (int j = 1; j < 256; ++j) EXPECT_NEAR(p[j] / p[j - 1], q, 1e-12);
    const std::complex<double> expected =
        (1 - q) / (1.0 - q * std::polar(1.0, 2 * std::numbers::pi / 256));
    EXPECT_NEAR(std::abs(phasor(p) - expected), 0.0, 1e-12);
    // wt = 2π·4 / 12.5 ≈ 2.01. Binning keeps the discrete phasor within 0.02 of the continuous 1 /
    // (1 − i·wt).
    const double wt = 2 * std::numbers::pi * tau / period;
    EXPECT_NEAR(std::abs(expected - 1.0 / std::complex<double>(1.0, -wt)), 0.0, 0.02);

    // Drawn photons follow it within their statistical error.
    CaptureModel m;
    m.layout = Layout::Mhz80;
    // 5e6 cps for 200 ms gives a mean of 1e6 photons, so the phasor error bound 5/sqrt(n) is about
    // 0.005.
    m.duration_ns = 200e6;
    m.channels[0] = {5e6, MicroTimeModel::decay(tau)};
    auto cap = generate(m);
    ASSERT_TRUE(cap) << cap.error();
    const double n = static_cast<double>(cap->truth.photons[0]);
    ASSERT_GT(n, 9e5);
    EXPECT_NEAR(std::abs(phasor(cap->truth.histograms[0]) - expected), 0.0, 5 / std::sqrt(n));
}

// A Gaussian response of width sigma, centred at an offset, multiplies the
// phasor by exp(-(w sigma)^2 / 2) and turns it by w * offset.
TEST(CaptureModel, InstrumentResponseScalesAndTurnsThePhasor) {
    const double period = 25.0, tau = 2.0, sigma = 0.6, offset = 3.0;
    // w = 2π / 25 ≈ 0.251 rad/ns. With sigma 0.6 the damping is exp(-0.0114) ≈ 0.989, and the turn
    // is w × 3 ≈ 0.754 rad.
    const double w = 2 * std::numbers::pi / period;
    const auto plain = bin_probabilities(MicroTimeModel::decay(tau), period);
    const auto with_irf = bin_probabilities(MicroTimeModel::decay(tau, sigma, offset), period);
    double total = 0;
    for (double v : with_irf) total += v;
    // Adding the response must leave the probabilities summing to 1.
    EXPECT_NEAR(total, 1.0, 1e-12);
    const auto expected = phasor(plain) * std::exp(-0.5 * w * w * sigma * sigma) * std::polar(1.0, w * offset);
    EXPECT_NEAR(std::abs(phasor(with_irf) - expected), 0.0, 1e-4);
    // An offset wraps: a whole period later is the same distribution.
    const auto wrapped = bin_probabilities(MicroTimeModel::decay(tau, sigma, offset + 2 * period), period);
    for (int j = 0; j < 256; ++j) EXPECT_NEAR(wrapped[j], with_irf[j], 1e-12);
}

TEST(CaptureStream, DeterministicAndPiecewiseEqualsWhole) {
    CaptureModel m = busy_model(Layout::Mhz40);
    // The words are still returned and compared when only the per-word truth is switched off.
    m.record_words = false;
    auto a = generate(m);
    auto b = generate(m);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->words, b->words);
    // Changing the seed alone must change the words; the seed is then set back so the stream below
    // matches `a`.
    m.seed = 8;
    auto other = generate(m);
    ASSERT_TRUE(other);
    EXPECT_NE(a->words, other->words);
    m.seed = 7;

    auto stream = CaptureStream::create(m);
    ASSERT_TRUE(stream);
    std::vector<std::uint32_t> pieces;
    // The fill sizes cycle through 0, 1, large and odd counts, so piece boundaries fall at many
    // points and an empty request is included.
    const std::size_t sizes[] = {1, 7, 0, 4093, 1, 65536, 3};
    std::size_t k = 0;
    while (!stream->finished()) {
        std::vector<std::uint32_t> buf(sizes[k++ % std::size(sizes)]);
        const std::size_t got = stream->fill(buf);
        // Only the first `got` words of the buffer are valid.
        pieces.insert(pieces.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    std::vector<std::uint32_t> more(4);
    // Once the stream has finished, any further fill yields nothing.
    EXPECT_EQ(stream->fill(more), 0u);
    EXPECT_EQ(pieces, a->words);
    EXPECT_EQ(stream->truth().photons, a->truth.photons);
    EXPECT_EQ(stream->truth().words, a->truth.words);
}

// Through silence (no photons) and sparse light (about one photon per
// counter wrap) the decoder never misses a wrap: every word decodes to the
// macro time the generator meant, and the last one reaches the duration.
TEST(CaptureStream, NoWrapIsMissedThroughSilenceOrSparseLight) {
    // Channel 5 is silent or emits at 1e4 cps (a mean gap of 100 µs), with zero words forbidden
    // and then allowed.
    for (double rate : {0.0, 1e4}) {
        for (bool allow_zero : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "rate " << rate << " allow_zero " << allow_zero);
            CaptureModel m;
            m.layout = Layout::Mhz40;
            m.duration_ns = 2e9;
            m.allow_zero_words = allow_zero;
            m.record_words = true;
            m.channels[5] = {rate, MicroTimeModel::single_bin(200)};
            auto cap = generate(m);
            ASSERT_TRUE(cap);
            const auto& truth = cap->truth;
            MacroTimeState s;
            double t = 0;
            std::size_t zeros = 0;
            for (std::size_t i = 0; i < cap->words.size(); ++i) {
                // 25 ns is the period of the 40 MHz layout chosen above.
                t = macro_time_ns(cap->words[i], s, 25.0);
                ASSERT_EQ(t, truth.time_ns(truth.word_truth[i].tick)) << "word " << i;
                zeros += cap->words[i] == 0;
            }
            EXPECT_GE(t, m.duration_ns);
            if (rate == 0) {
                // With no photons, the default model emits nothing but filler words.
                EXPECT_EQ(truth.fillers, cap->words.size());
            }
            if (allow_zero) {
                EXPECT_GT(zeros, 0u);
            } else {
                EXPECT_EQ(zeros, 0u);
            }
        }
    }
    // Duration 0: one word at time 0.
    CaptureModel m;
    // With the default layout and a duration of 0, there must be exactly one word, and it must be
    // nonzero.
    m.duration_ns = 0;
    auto cap = generate(m);
    ASSERT_TRUE(cap);
    ASSERT_EQ(cap->words.size(), 1u);
    EXPECT_NE(cap->words[0], 0u);
}

TEST(CaptureStream, EndlessStreamKeepsGoing) {
    CaptureModel m;
    m.layout = Layout::Mhz80;
    // generate rejects an infinite duration, while a stream accepts it and never finishes.
    m.duration_ns = INFINITY;
    m.channels[1] = {1e7, MicroTimeModel::decay(1.0)};
    EXPECT_FALSE(generate(m));
    auto stream = CaptureStream::create(m);
    ASSERT_TRUE(stream);
    // Each of the eight fills must deliver the full 1 << 20 words, about 8.4 million in all, with
    // macro times never going backwards.
    std::vector<std::uint32_t> buf(1 << 20);
    MacroTimeState s;
    double t = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(stream->fill(buf), buf.size());
        for (auto w : buf) {
            // 12.5 ns is the period of the 80 MHz layout.
            const double next = macro_time_ns(w, s, 12.5);
            ASSERT_GE(next, t);
            t = next;
        }
    }
    EXPECT_FALSE(stream->finished());
    // The truth's last_tick follows the last word handed out, so its time equals the last decoded
    // time.
    EXPECT_EQ(t, stream->truth().time_ns(stream->truth().last_tick));
}

// Each row makes one change to a default model that must make it invalid. validate must report a
// nonempty message, and CaptureStream::create must refuse the same model.
TEST(CaptureModel, RejectsModelsItCannotEncode) {
    struct Row {
        const char* what;
        void (*change)(CaptureModel&);
    };
    const Row rows[] = {
        {"rate on a channel the layout lacks",
         [](CaptureModel& m) { m.layout = Layout::Pico40; m.channels[2].rate_cps = 1; }},
        {"negative rate", [](CaptureModel& m) { m.channels[0].rate_cps = -1; }},
        {"NaN rate", [](CaptureModel& m) { m.channels[0].rate_cps = NAN; }},
        {"rate beyond the counter", [](CaptureModel& m) { m.channels[0].rate_cps = 1e12; }},
        {"bin 256", [](CaptureModel& m) { m.channels[0] = {1, MicroTimeModel::single_bin(256)}; }},
        {"lifetime 0", [](CaptureModel& m) { m.channels[0] = {1, MicroTimeModel::decay(0)}; }},
        {"negative response width", [](CaptureModel& m) { m.channels[0] = {1, MicroTimeModel::decay(1, -1)}; }},
        {"infinite offset", [](CaptureModel& m) { m.channels[0] = {1, MicroTimeModel::decay(1, 0, INFINITY)}; }},
        {"NaN duration", [](CaptureModel& m) { m.duration_ns = NAN; }},
        {"negative duration", [](CaptureModel& m) { m.duration_ns = -1; }},
        {"negative period", [](CaptureModel& m) { m.laser_period_ns = -25; }},
        {"marker period below a tick", [](CaptureModel& m) { m.pixel_period_ns = 1; }},
        {"unknown layout", [](CaptureModel& m) { m.layout = static_cast<Layout>(9); }},
        {"blinking without an off rate", [](CaptureModel& m) { m.channels[0].blink_on_hz = 10; }},
        {"NaN blinking rate",
         [](CaptureModel& m) { m.channels[0].blink_on_hz = NAN; m.channels[0].blink_off_hz = 1; }},
    };
    for (const auto& r : rows) {
        CaptureModel m;
        r.change(m);
        auto v = validate(m);
        EXPECT_FALSE(v) << r.what;
        if (!v) {
            EXPECT_FALSE(v.error().empty());
        }
        EXPECT_FALSE(CaptureStream::create(m)) << r.what;
    }
    // A rate on a missing channel is fine when it is 0.
    CaptureModel ok;
    // On Pico80 a rate of 10 on channel 1 passes validation, whereas Pico40 rejected a rate on
    // channel 2.
    ok.layout = Layout::Pico80;
    ok.channels[1].rate_cps = 10;
    EXPECT_TRUE(validate(ok));
}

class CaptureFiles : public ::testing::Test {
protected:
    // Each test gets its own fresh temporary directory.
    testing::TempDir dir_{"capture_test"};
};

TEST_F(CaptureFiles, RawCaptureIsLittleEndianWordsWithoutHeader) {
    CaptureModel m = busy_model(Layout::Mhz20);
    m.record_words = false;
    auto cap = generate(m);
    ASSERT_TRUE(cap);
    CaptureTruth truth;
    const auto path = dir_ / "capture.bin";
    // Passing &truth makes write_capture report the truth of what it wrote, checked against the
    // generated photons below.
    ASSERT_TRUE(write_capture(path, m, &truth));
    const std::string bytes = testing::read_file(path);
    // Exactly 4 bytes per word and nothing else in the file: no header.
    ASSERT_EQ(bytes.size(), 4 * cap->words.size());
    for (std::size_t i = 0; i < cap->words.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        // The top byte is widened to uint32 before the shift by 24. Otherwise it would be promoted
        // to int, where 0xFF << 24 does not fit.
        const std::uint32_t w = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
        ASSERT_EQ(w, cap->words[i]) << i;
    }
    EXPECT_EQ(truth.photons, cap->truth.photons);

    const std::uint32_t hand[] = {0x01020304u, 0xA0B0C0D0u};
    ASSERT_TRUE(write_words(dir_ / "hand.bin", hand));
    // 0x01020304 must be stored as bytes 04 03 02 01, lowest byte first.
    EXPECT_EQ(testing::read_file(dir_ / "hand.bin"), std::string("\x04\x03\x02\x01\xD0\xC0\xB0\xA0", 8));
    // No file named hand.bin.tmp may be left beside the output.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "hand.bin.tmp"));
}

TEST_F(CaptureFiles, FakeConfigHoldsExactlyThePath) {
    const auto capture = dir_ / "a capture.bin";
    ASSERT_TRUE(write_fake_config(dir_ / "fake.txt", capture));
    // The file holds the path exactly, space included, with nothing added before or after it.
    EXPECT_EQ(testing::read_file(dir_ / "fake.txt"), capture.string());
}

TEST_F(CaptureFiles, UnwritablePlacesAreErrors) {
    const auto missing = dir_ / "no" / "such" / "folder" / "x.bin";
    auto a = write_capture(missing, CaptureModel{});
    ASSERT_FALSE(a);
    // The error text names the file that could not be written.
    EXPECT_NE(a.error().find("x.bin"), std::string::npos) << a.error();
    EXPECT_FALSE(write_fake_config(missing, "x"));
    const std::uint32_t w[] = {1};
    EXPECT_FALSE(write_words(missing, w));
    CaptureModel endless;
    endless.duration_ns = INFINITY;
    // A capture with an infinite duration cannot be written out as a file.
    EXPECT_FALSE(write_capture(dir_ / "endless.bin", endless));
}

}  // namespace
}  // namespace vesk::capture
