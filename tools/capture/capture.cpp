/*
 * Generates a synthetic stream of 32-bit capture words: photons on up to eight channels with
 * micro-time bins drawn from a single bin or a wrapped exponential decay (optionally blurred by a
 * Gaussian response), channels that may blink on and off, frame, line and pixel markers at fixed
 * periods, and filler words. CaptureStream::create validates the model and precomputes alias
 * tables, blinking state and marker clocks. fill hands out words and calls next_window whenever
 * the current window is used up. next_window builds the events of the next window of ticks, then
 * sorts and merges them. Truth counters are updated only as words leave fill, and generate drains
 * a finite stream into one vector.
 */
#include "capture/capture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/core.h>

namespace vesk::capture {

namespace {

// Each window of this many ticks gets at least one word, so two successive
// words are always less than 2 * 4096 = 8192 ticks apart: the decoder sees
// every wrap of the 13-bit counter.
constexpr std::uint64_t WINDOW_TICKS = 4096;
static_assert(2 * WINDOW_TICKS <= MACRO_COUNTER_MASK + 1);

// Densest stream accepted: beyond this a window would hold tens of thousands
// of words and the model has long stopped meaning anything physical.
constexpr double MAX_PHOTONS_PER_TICK = 8.0;
// Longest finite stream, so that ticks stay exact in a double.
constexpr double MAX_TICKS = 9.0e15;

// The encoder inverts the decoding rules for layouts in which the coarse
// steps split one period into exactly 256 bins (all six do).
constexpr bool encodable(const FrequencyBits& b) {
    // The multiplier must be a power of two whose product with the coarse range is 256, e.g. a
    // multiplier of 8 with coarse_mask 31 gives 8 * 32 = 256.
    const std::uint32_t m = b.coarse_multiplier;
    if (m == 0 || (m & (m - 1)) != 0 || m * (b.coarse_mask + 1) != 256) return false;
    // Pico layouts pass on the coarse check alone; the others must also have an 8-bit fine field
    // and 256 bins with the offset at the full coarse mask.
    if (b.pico) return true;
    return b.fine_mask == 255 && b.bin_max == 255 && b.coarse_offset == b.coarse_mask &&
           b.bin_modulus == 256;
}
static_assert([] {
    for (Layout l : ALL_LAYOUTS)
        if (!encodable(frequency_bits(l))) return false;
    return true;
}());

// Advances x by a fixed increment and mixes the sum; create uses it to spread one seed over the
// four generator state words.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Mass in [a, b) (0 <= a < b <= period) of a wrapped mono-exponential decay
// that starts at `start` in [0, period).
double wrapped_decay_mass(double a, double b, double start, double period, double tau) {
    // norm is the mass of one unwrapped period, 1 - exp(-period/tau), so the wrapped density
    // integrates to 1; expm1 keeps precision when period/tau is small.
    const double norm = -std::expm1(-period / tau);
    auto cdf = [&](double u) { return -std::expm1(-u / tau) / norm; };  // u in [0, period]
    // The start lies at or before the interval, so its offsets from the start are a - start to b -
    // start.
    if (start <= a) return cdf(b - start) - cdf(a - start);
    // The interval lies wholly before the start, so it is reached only after one wrap, hence the
    // added period.
    if (start >= b) return cdf(b - start + period) - cdf(a - start + period);
    // The start lies inside the interval: the tail after the wrap from a plus the head from the
    // start up to b, e.g. period 12.5, start 10, [8, 12) gives (1 - cdf(10.5)) + cdf(2).
    return (1.0 - cdf(a - start + period)) + cdf(b - start);
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Vose's alias table over N = 2^k entries, drawn with one 32-bit number: the
// top k bits pick an entry, the rest is compared with its threshold.
template <std::size_t N>
void build_alias(const std::array<double, N>& p_in, std::array<std::uint32_t, N>& threshold,
                 std::array<std::uint8_t, N>& alias) {
    // index_bits is 3 or 8, and one = 2^(32 - index_bits) is the fixed-point 1.0 of a threshold,
    // e.g. 2^24 for 256 entries.
    static_assert(N == 8 || N == 256);
    constexpr int index_bits = std::countr_zero(N);
    constexpr double one = static_cast<double>(std::uint64_t{1} << (32 - index_bits));
    double total = 0.0;
    for (double v : p_in) total += v;
    std::array<double, N> scaled{};
    // Scaled to a mean of 1, so each entry owns one column of height 1.
    for (std::size_t i = 0; i < N; ++i) scaled[i] = p_in[i] / total * static_cast<double>(N);
    std::vector<std::size_t> small, large;
    for (std::size_t i = 0; i < N; ++i) (scaled[i] < 1.0 ? small : large).push_back(i);
    while (!small.empty() && !large.empty()) {
        const std::size_t s = small.back();
        small.pop_back();
        const std::size_t l = large.back();
        // scaled[s] < 1, so its threshold lies below one; rounding is capped at one - 1.
        threshold[s] = static_cast<std::uint32_t>(std::min(one - 1.0, std::round(scaled[s] * one)));
        alias[s] = static_cast<std::uint8_t>(l);
        // The large entry gives up 1 - scaled[s] to fill the small entry's column.
        scaled[l] = (scaled[l] + scaled[s]) - 1.0;
        if (scaled[l] < 1.0) {
            large.pop_back();
            small.push_back(l);
        }
    }
    // Leftovers hold (up to rounding) exactly one share: always themselves.
    for (auto* rest : {&small, &large}) {
        for (std::size_t i : *rest) {
            // A threshold of one exceeds every remainder, which is at most one - 1, so the entry
            // always returns itself.
            threshold[i] = static_cast<std::uint32_t>(one);
            alias[i] = static_cast<std::uint8_t>(i);
        }
    }
}

template <std::size_t N>
std::uint32_t alias_draw(const std::array<std::uint32_t, N>& threshold,
                         const std::array<std::uint8_t, N>& alias, std::uint32_t r) {
    constexpr int index_bits = std::countr_zero(N);
    // The top index_bits pick the column and the remaining bits are the height, e.g. for 8
    // entries, 3 bits and 29 bits.
    const std::uint32_t i = r >> (32 - index_bits);
    const std::uint32_t f = r & ((std::uint32_t{1} << (32 - index_bits)) - 1);
    return f < threshold[i] ? i : alias[i];
}

// Layers of equal area of the density exp(-x), from the base strip (which
// holds the tail beyond x[1]) up to x[256] = 0.
struct ExpZiggurat {
    // x[0] is the base strip's width v / exp(-r), so that x[0] * f(r) equals the layer area v;
    // next_exponential scales by it when i is 0.
    std::array<double, 257> x;
    std::array<double, 257> f;  // exp(-x)
};

const ExpZiggurat& exp_ziggurat() {
    // Built once on first use, as a function-local static.
    static const ExpZiggurat z = [] {
        constexpr double r = 7.69711747013104972;
        constexpr double v = 3.949659822581572e-3;  // area of each layer
        ExpZiggurat t{};
        t.x[0] = v / std::exp(-r);
        t.x[1] = r;
        // Equal areas give v = x[i] * (exp(-x[i+1]) - exp(-x[i])), which solved for x[i+1] is this
        // line.
        for (int i = 1; i < 255; ++i) t.x[i + 1] = -std::log(v / t.x[i] + std::exp(-t.x[i]));
        t.x[256] = 0.0;
        for (int i = 0; i < 257; ++i) t.f[i] = std::exp(-t.x[i]);
        return t;
    }();
    return z;
}

// By tick; stable, and linear on the nearly ordered lists of a window.
template <class Events>
void insertion_sort(Events& v) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        // Pairs already in order cost one compare, which keeps nearly sorted lists linear.
        if (v[i - 1].tick <= v[i].tick) continue;
        const auto e = v[i];
        std::size_t j = i;
        // The strict > stops at equal ticks, keeping them in their original order.
        for (; j > 0 && v[j - 1].tick > e.tick; --j) v[j] = v[j - 1];
        v[j] = e;
    }
}

// Ticks from a double that may exceed any stream: saturates instead of
// overflowing the conversion.
std::uint64_t to_tick(double x) {
    // 1.8e19 lies just below 2^64, about 1.84e19; converting a larger double to an integer would
    // be undefined.
    return x >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(x);
}

double period_of(const CaptureModel& m) {
    // A period of 0 selects the layout's nominal period.
    return m.laser_period_ns == 0.0 ? nominal_laser_period_ns(m.layout) : m.laser_period_ns;
}

}  // namespace

double nominal_laser_period_ns(Layout layout) {
    switch (layout) {
        case Layout::Mhz80:
        case Layout::Pico80: return 12.5;
        case Layout::Mhz40:
        case Layout::Pico40: return 25.0;
        case Layout::Mhz20: return 50.0;
        case Layout::Mhz10: return 100.0;
    }
    // Reached only by values outside the enumerators.
    return 100.0;
}

// A tick can carry the bin only if its low bits match this residue: the multiplier divides 256, so
// d in encode_photon is a whole number of coarse steps exactly when fine ≡ 255 - bin modulo the
// multiplier, e.g. multiplier 4 and bin 250 give 5 & 3 = 1.
std::uint32_t bin_residue(const FrequencyBits& bits, std::uint32_t bin) {
    return (255u - bin) & (bits.coarse_multiplier - 1u);
}

std::optional<std::uint32_t> encode_photon(const FrequencyBits& bits, std::uint32_t channel,
                                           std::uint32_t bin, std::uint32_t counter) {
    // A zero flag means the channel has no photon bit in this layout.
    const std::uint32_t flag = photon_mask(bits, channel);
    if (flag == 0 || bin > 255) return std::nullopt;
    counter &= MACRO_COUNTER_MASK;
    // bin = 255 - ((fine + multiplier * (mask - coarse)) mod 256), fine = counter's low 8 bits.
    const std::uint32_t d = (255u - bin - (counter & 255u)) & 255u;
    // The counter's low bits cannot reach this bin, e.g. multiplier 2, bin 255, counter 1 gives d
    // = 255, which is odd.
    if (d % bits.coarse_multiplier != 0) return std::nullopt;
    // Example with multiplier 8 and mask 31: bin 200, counter 7 gives d = 48 and coarse 25;
    // decoding gives 255 - (7 + 8 * 6) = 200.
    const std::uint32_t coarse = bits.coarse_mask - d / bits.coarse_multiplier;
    // In pico layouts every channel other than 0 keeps its coarse field at the second shift.
    const std::uint32_t shift = bits.pico && channel != 0 ? bits.coarse_shift_2 : bits.coarse_shift;
    return counter | (coarse << shift) | flag;
}

std::uint32_t encode_marker(const FrequencyBits& bits, Marker marker, std::uint32_t counter) {
    const std::uint32_t bit = marker == Marker::Frame  ? bits.frame_bit
                              : marker == Marker::Line ? bits.line_bit
                                                       : bits.pixel_bit;
    // A full coarse field cancels the coarse term: the bin is 255 - fine.
    const std::uint32_t shift = bits.pico ? bits.coarse_shift_2 : bits.coarse_shift;
    return (counter & MACRO_COUNTER_MASK) | (1u << bit) | (bits.coarse_mask << shift);
}

std::uint32_t encode_filler(const FrequencyBits& bits, std::uint32_t counter, bool allow_zero) {
    counter &= MACRO_COUNTER_MASK;
    // Without zero words, the lowest coarse bit is set so the word is not 0 even when the counter
    // is.
    return allow_zero ? counter : counter | (1u << bits.coarse_shift);
}

std::array<double, 256> bin_probabilities(const MicroTimeModel& m, double period) {
    std::array<double, 256> p{};
    if (m.kind == MicroTimeModel::Kind::SingleBin) {
        // Out-of-range bins are clamped to 255, though validate rejects them first.
        p[std::min<std::uint32_t>(m.bin, 255)] = 1.0;
        return p;
    }
    // Wraps the offset into [0, period), negative values included: offset -3 with period 12.5
    // gives 9.5.
    const double start = std::fmod(std::fmod(m.offset_ns, period) + period, period);
    if (m.irf_sigma_ns == 0.0) {
        // 256 equal bins; the last one ends at the period itself so rounding cannot lose the top
        // sliver.
        const double w = period / 256.0;
        for (int j = 0; j < 256; ++j)
            p[j] = wrapped_decay_mass(j * w, j == 255 ? period : (j + 1) * w, start, period, m.tau_ns);
        return p;
    }
    // With an instrument response: the decay on a fine grid, circularly
    // convolved with the Gaussian's mass per grid step.
    constexpr int SUB = 16;
    // 4096 sub-steps per period, 16 per bin, so the blur is resolved finer than a bin.
    constexpr int N = 256 * SUB;
    const double h = period / N;
    std::vector<double> decay(N);
    for (int j = 0; j < N; ++j)
        decay[j] = wrapped_decay_mass(j * h, j == N - 1 ? period : (j + 1) * h, start, period, m.tau_ns);
    // The kernel reaches 8 sigma on each side, in sub-steps, capped at 32 whole periods.
    const double reach = std::ceil(8.0 * m.irf_sigma_ns / h) + 1.0;
    const long long K = static_cast<long long>(std::min(reach, 32.0 * N));
    std::vector<double> kernel(N, 0.0);
    // Each offset k takes the Gaussian mass of the sub-step centred on it, folded modulo N so a
    // wide response wraps around the period.
    for (long long k = -K; k <= K; ++k) {
        const double mass = normal_cdf((static_cast<double>(k) + 0.5) * h / m.irf_sigma_ns) -
                            normal_cdf((static_cast<double>(k) - 0.5) * h / m.irf_sigma_ns);
        kernel[static_cast<std::size_t>(((k % N) + N) % N)] += mass;
    }
    // Only non-zero kernel entries are visited in the convolution below.
    std::vector<int> taps;
    for (int k = 0; k < N; ++k)
        if (kernel[k] > 0.0) taps.push_back(k);
    std::vector<double> out(N, 0.0);
    for (int j = 0; j < N; ++j) {
        if (decay[j] == 0.0) continue;
        for (int k : taps) out[(j + k) % N] += decay[j] * kernel[k];
    }
    double total = 0.0;
    for (int j = 0; j < N; ++j) {
        // Sixteen sub-steps are summed per bin, then normalised by the total, as the truncated
        // Gaussian holds slightly less than 1.
        p[j / SUB] += out[j];
        total += out[j];
    }
    for (double& v : p) v /= total;
    return p;
}

// The rate while on: the mean rate over the fraction of time on.
double peak_rate(const ChannelModel& ch) {
    // Neither switch rate set: the channel never blinks.
    if (ch.blink_on_hz == 0.0 && ch.blink_off_hz == 0.0) return ch.rate_cps;
    // The on fraction is on_hz / (on_hz + off_hz), e.g. rate 1e6 with on 100 Hz and off 300 Hz is
    // on a quarter of the time, so it emits at 4e6 while on.
    return ch.rate_cps * (ch.blink_on_hz + ch.blink_off_hz) / ch.blink_on_hz;
}

Status<std::string> validate(const CaptureModel& m) {
    // Enum values past Pico40 are rejected.
    if (static_cast<unsigned>(m.layout) > static_cast<unsigned>(Layout::Pico40))
        return Err(std::string("unknown layout"));
    const FrequencyBits& bits = frequency_bits(m.layout);
    if (!(m.laser_period_ns == 0.0 || (std::isfinite(m.laser_period_ns) && m.laser_period_ns > 0.0)))
        return Err(std::string("the laser period must be positive and finite"));
    const double period = period_of(m);
    const double tick_ns = period * TICK_PERIODS;
    if (std::isnan(m.duration_ns) || m.duration_ns < 0.0)
        return Err(std::string("the duration must be 0 or more"));
    // Finite streams stay below 9e15 ticks, under 2^53, so tick counts are exact in a double; an
    // infinite duration passes here as an endless stream.
    if (std::isfinite(m.duration_ns) && m.duration_ns / tick_ns > MAX_TICKS)
        return Err(std::string("the duration is too long for a finite stream"));
    double per_tick = 0.0;
    for (std::uint32_t c = 0; c < 8; ++c) {
        const ChannelModel& ch = m.channels[c];
        if (!std::isfinite(ch.rate_cps) || ch.rate_cps < 0.0)
            return Err(fmt::format("channel {}: the rate must be 0 or more and finite", c));
        const bool blinks = ch.blink_on_hz != 0.0 || ch.blink_off_hz != 0.0;
        if (blinks && !(std::isfinite(ch.blink_on_hz) && std::isfinite(ch.blink_off_hz) && ch.blink_on_hz > 0.0 &&
                        ch.blink_off_hz > 0.0))
            return Err(fmt::format("channel {}: blinking needs both rates positive and finite", c));
        // Silent channels skip the flag and micro-time checks, so their settings may be anything.
        if (ch.rate_cps == 0.0) continue;
        if (photon_mask(bits, c) == 0)
            return Err(fmt::format("channel {} has no photon flag in this layout", c));
        const MicroTimeModel& mt = ch.micro;
        if (mt.kind == MicroTimeModel::Kind::SingleBin) {
            if (mt.bin > 255) return Err(fmt::format("channel {}: bin {} is above 255", c, mt.bin));
        } else if (mt.kind == MicroTimeModel::Kind::Decay) {
            if (!std::isfinite(mt.tau_ns) || mt.tau_ns <= 0.0)
                return Err(fmt::format("channel {}: the lifetime must be positive and finite", c));
            if (!std::isfinite(mt.irf_sigma_ns) || mt.irf_sigma_ns < 0.0)
                return Err(fmt::format("channel {}: the response width must be 0 or more", c));
            if (!std::isfinite(mt.offset_ns))
                return Err(fmt::format("channel {}: the offset must be finite", c));
        } else {
            return Err(fmt::format("channel {}: unknown micro-time model", c));
        }
        // Peak rates are summed, so the limit holds even while every blinking channel is on.
        per_tick += peak_rate(ch) * tick_ns * 1e-9;
    }
    if (per_tick > MAX_PHOTONS_PER_TICK)
        return Err(fmt::format("the photon rates add up to more than {} per counter tick ({} ns)",
                               MAX_PHOTONS_PER_TICK, tick_ns));
    for (double p : {m.frame_period_ns, m.line_period_ns, m.pixel_period_ns}) {
        if (p == 0.0) continue;
        // A marker period shorter than one tick would need more than one marker per tick.
        if (!std::isfinite(p) || p < tick_ns)
            return Err(fmt::format("a marker period must be 0 (none) or at least one counter tick ({} ns)",
                                   tick_ns));
    }
    return ok_unit;
}

Result<CaptureStream, std::string> CaptureStream::create(const CaptureModel& model) {
    if (auto v = validate(model); !v) return Err(std::move(v).error());
    CaptureStream s;
    s.model_ = model;
    s.bits_ = frequency_bits(model.layout);
    s.truth_.laser_period_ns = period_of(model);
    s.truth_.tick_ns = s.truth_.laser_period_ns * TICK_PERIODS;
    // The duration in ticks, which may be fractional; end_tick_ rounds it up.
    const double duration_ticks = model.duration_ns / s.truth_.tick_ns;
    s.endless_ = !std::isfinite(model.duration_ns);
    s.end_tick_ = s.endless_ ? 0 : static_cast<std::uint64_t>(std::ceil(duration_ticks));

    std::uint64_t seed = model.seed;
    // Four splitmix64 outputs form the xoshiro state, so one seed fixes the whole stream.
    for (auto& w : s.rng_) w = splitmix64(seed);

    std::array<double, 8> rates{};
    for (std::size_t c = 0; c < 8; ++c) {
        rates[c] = peak_rate(model.channels[c]);
        s.photons_per_tick_ += rates[c] * s.truth_.tick_ns * 1e-9;
        if (rates[c] > 0.0) {
            const auto p = bin_probabilities(model.channels[c].micro, s.truth_.laser_period_ns);
            // Bin tables are built only for channels that emit.
            build_alias(p, s.bin_alias_[c].threshold, s.bin_alias_[c].alias);
        }
    }
    for (std::size_t c = 0; c < 8; ++c) {
        const ChannelModel& ch = model.channels[c];
        Telegraph& t = s.telegraph_[c];
        // Blinking is switched on only for emitting channels whose peak rate differs from the
        // mean.
        t.blinking = rates[c] > 0.0 && peak_rate(ch) != ch.rate_cps;
        if (!t.blinking) continue;
        const double tick_s = s.truth_.tick_ns * 1e-9;
        // A channel stays on for an exponential time with rate blink_off_hz, so its mean on time
        // in ticks is 1 / (off_hz * tick_s); the off time mirrors it.
        t.on_ticks = 1.0 / (ch.blink_off_hz * tick_s);
        t.off_ticks = 1.0 / (ch.blink_on_hz * tick_s);
        // Started in its stationary state.
        t.on = s.next_uniform() < ch.blink_on_hz / (ch.blink_on_hz + ch.blink_off_hz);
        // By memorylessness, an exponential wait from here is the time to the first switch.
        t.next_switch = s.next_exponential() * (t.on ? t.on_ticks : t.off_ticks);
    }
    if (s.photons_per_tick_ > 0.0) {
        // Channels are picked in proportion to their peak rates; add_photon drops picks of
        // channels that are off, thinning each one down to its mean rate.
        build_alias(rates, s.channel_alias_.threshold, s.channel_alias_.alias);
        s.ticks_per_photon_ = 1.0 / s.photons_per_tick_;
        s.next_arrival_ = s.next_exponential() * s.ticks_per_photon_;
    }
    const std::pair<Marker, double> clocks[] = {{Marker::Frame, model.frame_period_ns},
                                                {Marker::Line, model.line_period_ns},
                                                {Marker::Pixel, model.pixel_period_ns}};
    for (auto [marker, period_ns] : clocks) {
        if (period_ns == 0.0) continue;
        const double pt = period_ns / s.truth_.tick_ns;
        // The k-th marker falls at floor(k * period_ticks), starting from k = 1 rather than tick
        // 0.
        s.markers_.push_back({marker, period_ns, pt, 1, to_tick(pt)});
    }
    for (std::uint32_t c = 0; c < 8; ++c) {
        s.flag_[c] = photon_mask(s.bits_, c);
        s.coarse_shift_[c] = s.bits_.pico && c != 0 ? s.bits_.coarse_shift_2 : s.bits_.coarse_shift;
    }
    // encodable makes the multiplier a power of two, so add_photon divides by it with this shift.
    s.multiplier_shift_ = static_cast<std::uint32_t>(std::countr_zero(s.bits_.coarse_multiplier));
    s.photons_.reserve(1024);
    s.marker_events_.reserve(256);
    s.pending_.reserve(1280);
    if (model.record_words) s.truth_.word_truth.reserve(1024);
    return s;
}

inline std::uint64_t CaptureStream::next_random() {
    // xoshiro256**
    auto& s = rng_;
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

inline double CaptureStream::next_uniform() {
    // The top 53 bits give a uniform value in [0, 1) that never reaches 1, so log1p(-u) stays
    // finite.
    return static_cast<double>(next_random() >> 11) * 0x1.0p-53;
}

// Marsaglia and Tsang's ziggurat: one random number and a compare almost
// always, a logarithm only in the rare tail.
inline double CaptureStream::next_exponential() {
    const ExpZiggurat& z = exp_ziggurat();
    for (;;) {
        const std::uint64_t bits = next_random();
        // The low 8 bits pick the layer and the top 53 bits the position, so the two never share
        // bits.
        const std::size_t i = bits & 0xFF;
        const double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * z.x[i];
        // Inside the rectangle wholly under the curve: accepted with no further work.
        if (x < z.x[i + 1]) return x;
        // The base strip's overhang is the tail beyond r, which is r plus a fresh exponential.
        if (i == 0) return z.x[1] - std::log1p(-next_uniform());
        // In the wedge, a uniform height between the layer's two edges is checked against the
        // curve.
        if (z.f[i + 1] + (z.f[i] - z.f[i + 1]) * next_uniform() < std::exp(-x)) return x;
    }
}

// Replays the channel's switches up to the arrival; arrivals only grow, so the telegraph only
// moves forward.
bool CaptureStream::emitting(std::uint32_t channel, double arrival) {
    Telegraph& t = telegraph_[channel];
    while (t.next_switch <= arrival) {
        t.on = !t.on;
        // The next wait uses the mean duration of the state just entered.
        t.next_switch += next_exponential() * (t.on ? t.on_ticks : t.off_ticks);
    }
    return t.on;
}

// The upper 32 bits of one random number pick the channel and the lower 32 bits the bin.
inline void CaptureStream::add_photon(double arrival, std::uint64_t ws, std::uint64_t we) {
    const std::uint64_t r = next_random();
    const std::uint32_t channel =
        alias_draw(channel_alias_.threshold, channel_alias_.alias, static_cast<std::uint32_t>(r >> 32));
    // A photon picked on a channel that is off is dropped before its bin is drawn.
    if (telegraph_[channel].blinking && !emitting(channel, arrival)) return;
    const Alias<256>& ba = bin_alias_[channel];
    const std::uint32_t bin = alias_draw(ba.threshold, ba.alias, static_cast<std::uint32_t>(r));
    // Nearest tick whose fine bits can carry the bin, kept inside the window.
    const std::int64_t mult = bits_.coarse_multiplier;
    const auto t0 = static_cast<std::int64_t>(arrival);
    // delta is the distance in [0, mult) to the next tick carrying the bin, e.g. mult 8, bin 200,
    // t0 100 gives delta 3 and tick 103, and 103 & 7 equals 55 & 7.
    std::int64_t delta = (static_cast<std::int64_t>(255u - bin) - t0) & (mult - 1);  // bin_residue
    // Recentred to [-mult/2, mult/2), so the photon moves to the nearest such tick.
    if (delta >= mult / 2) delta -= mult;
    std::int64_t t = t0 + delta;
    if (t < static_cast<std::int64_t>(ws)) t += mult;
    if (t >= static_cast<std::int64_t>(we)) t -= mult;
    // A window shorter than the multiplier, possible only at the end, can hold no matching tick;
    // the photon is then dropped.
    if (t < static_cast<std::int64_t>(ws) || t >= static_cast<std::int64_t>(we)) return;
    const auto tick = static_cast<std::uint64_t>(t);
    // encode_photon, with the division by the multiplier as a shift; the
    // residue makes d a whole number of coarse steps.
    const auto counter = static_cast<std::uint32_t>(tick & MACRO_COUNTER_MASK);
    // Equal to d in encode_photon: the & 255 discards every counter bit above the fine field.
    const std::uint32_t d = (255u - bin - counter) & 255u;
    const std::uint32_t coarse = bits_.coarse_mask - (d >> multiplier_shift_);
    const std::uint32_t word = counter | (coarse << coarse_shift_[channel]) | flag_[channel];
    photons_.push_back({tick, word, WordKind::Photon, static_cast<std::uint8_t>(channel),
                        static_cast<std::uint8_t>(bin)});
}

void CaptureStream::next_window() {
    photons_.clear();
    marker_events_.clear();
    pending_.clear();
    cursor_ = 0;
    const std::uint64_t ws = window_start_;
    // The last window is the one the end tick falls in; it ends one past end_tick_ so the end tick
    // itself is included.
    const bool last = !endless_ && ws + WINDOW_TICKS > end_tick_;
    const std::uint64_t we = last ? end_tick_ + 1 : ws + WINDOW_TICKS;

    if (photons_per_tick_ > 0.0) {
        // Arrivals stop at the exact duration, not at the rounded-up end tick.
        const double duration_ticks = endless_ ? INFINITY : model_.duration_ns / truth_.tick_ns;
        const double limit = std::min(static_cast<double>(we), duration_ticks);
        // next_arrival_ carries over, so the Poisson process continues across windows.
        while (next_arrival_ < limit) {
            add_photon(next_arrival_, ws, we);
            next_arrival_ += next_exponential() * ticks_per_photon_;
        }
    }
    for (MarkerClock& mc : markers_) {
        while (mc.next_tick < we &&
               (endless_ || static_cast<double>(mc.k) * mc.period_ns <= model_.duration_ns)) {
            const auto counter = static_cast<std::uint32_t>(mc.next_tick & MACRO_COUNTER_MASK);
            const WordKind kind = mc.marker == Marker::Frame  ? WordKind::Frame
                                  : mc.marker == Marker::Line ? WordKind::Line
                                                              : WordKind::Pixel;
            marker_events_.push_back({mc.next_tick, encode_marker(bits_, mc.marker, counter), kind,
                                      0, static_cast<std::uint8_t>(marker_bin(counter))});
            ++mc.k;
            mc.next_tick = to_tick(static_cast<double>(mc.k) * mc.period_ticks);
        }
    }
    // Photons are nearly in order (each moved by at most half a multiplier),
    // each marker kind is in order; at equal ticks photons come first, then
    // frame, line and pixel markers.
    insertion_sort(photons_);
    insertion_sort(marker_events_);
    if (marker_events_.empty()) {
        // Without markers the photon list is already the result; the swap passes its buffer along
        // without copying.
        std::swap(pending_, photons_);
    } else {
        pending_.resize(photons_.size() + marker_events_.size());
        // std::merge takes from the first range on ties, which puts photons ahead of markers at
        // equal ticks.
        std::merge(photons_.begin(), photons_.end(), marker_events_.begin(), marker_events_.end(),
                   pending_.begin(), [](const Event& a, const Event& b) { return a.tick < b.tick; });
    }

    auto filler = [&](std::uint64_t tick) {
        const auto counter = static_cast<std::uint32_t>(tick & MACRO_COUNTER_MASK);
        return Event{tick, encode_filler(bits_, counter, model_.allow_zero_words), WordKind::Filler, 0, 0};
    };
    // A window with no events still gets one word, which keeps successive words within two
    // windows.
    if (pending_.empty()) pending_.push_back(filler(ws));
    // The last word of a finite stream always sits on end_tick_.
    if (last && pending_.back().tick != end_tick_) pending_.push_back(filler(end_tick_));
    window_start_ = we;
    if (last) done_ = true;
}

std::size_t CaptureStream::fill(std::span<std::uint32_t> out) {
    std::size_t n = 0;
    while (n < out.size()) {
        // When the current window is used up a new one is built, unless the last has been handed
        // out.
        if (cursor_ == pending_.size()) {
            if (done_) break;
            next_window();
            continue;
        }
        // Copies as many events as fit in both the output and the window.
        const std::size_t take = std::min(out.size() - n, pending_.size() - cursor_);
        for (std::size_t i = 0; i < take; ++i) {
            const Event& e = pending_[cursor_ + i];
            out[n + i] = e.word;
            switch (e.kind) {
                case WordKind::Photon:
                    // Truth counts only words actually handed out, so it matches the output so
                    // far.
                    ++truth_.photons[e.channel];
                    ++truth_.histograms[e.channel][e.bin];
                    break;
                case WordKind::Frame: ++truth_.frames; break;
                case WordKind::Line: ++truth_.lines; break;
                case WordKind::Pixel: ++truth_.pixels; break;
                case WordKind::Filler: ++truth_.fillers; break;
            }
            if (model_.record_words) truth_.word_truth.push_back({e.tick, e.kind, e.channel, e.bin});
        }
        truth_.words += take;
        truth_.last_tick = pending_[cursor_ + take - 1].tick;
        cursor_ += take;
        n += take;
    }
    return n;
}

Result<Capture, std::string> generate(const CaptureModel& model) {
    // An infinite duration would make the loop below never end.
    if (std::isinf(model.duration_ns))
        return Err(std::string("an endless stream cannot be generated whole"));
    auto stream = CaptureStream::create(model);
    if (!stream) return Err(std::move(stream).error());
    Capture c;
    constexpr std::size_t PIECE = 1 << 16;
    for (;;) {
        const std::size_t at = c.words.size();
        // Grows by 64Ki words per step and trims to what fill wrote; a short piece marks the end,
        // and a stream ending on a piece boundary takes one extra, empty fill.
        c.words.resize(at + PIECE);
        const std::size_t got = stream->fill(std::span(c.words).subspan(at));
        c.words.resize(at + got);
        if (got < PIECE) break;
    }
    c.words.shrink_to_fit();
    // Truth is read after the last fill, so it covers every word in c.words.
    c.truth = stream->truth();
    return c;
}

}  // namespace vesk::capture
