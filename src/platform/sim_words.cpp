// The data words of the simulated card's designs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "experiments/frequency_bits.hpp"
#include "platform/sim_card.hpp"

namespace vesk::sim {

namespace {

// A fixed cycle of words, sent over and over.
class RingSource final : public WordSource {
public:
    explicit RingSource(std::vector<std::uint32_t> ring) : ring_(std::move(ring)) {}
    void fill(std::uint32_t* out, std::size_t count) override {
        while (count > 0) {
            const std::size_t n = std::min(count, ring_.size() - pos_);
            std::copy_n(ring_.data() + pos_, n, out);
            out += n;
            count -= n;
            pos_ = (pos_ + n) % ring_.size();
        }
    }

private:
    std::vector<std::uint32_t> ring_;
    std::size_t pos_ = 0;
};

// Each word one period measurement: 65,536 laser periods counted in n + 1
// steps of 10 ns (bits 0-24). Bits 25-31 carry a running count, which also
// keeps every word non-zero.
std::vector<std::uint32_t> frequency_meter_ring(double laser_mhz) {
    const double steps = std::round(65536.0 * 100.0 / laser_mhz);
    const auto n = static_cast<std::uint32_t>(std::clamp(steps - 1.0, 0.0, double{0x1FFFFFF}));
    std::vector<std::uint32_t> ring;
    for (std::uint32_t i = 0; i < 127 * 32; ++i) ring.push_back(n | ((1 + i % 127) << 25));
    return ring;
}

// Input bit positions of the channel-detection firmware, indexed like the
// design's input masks (channels 0-7, frame, line, pixel, sync-in, sync-out).
constexpr std::array<std::uint32_t, 12> SMA_BITS{28, 27, 26, 25, 24, 23, 22, 21, 31, 30, 29, 20};
constexpr std::array<std::uint32_t, 13> USB_BITS{12, 11, 10, 9, 8, 7, 6, 5, 15, 14, 13, 4, 3};
constexpr std::uint32_t USB_HALF_PERIOD_WORDS = 16;

// SMA inputs show their level; USB inputs carry a square wave. Bits 0-2 run
// through 1 to 7, so no word is ever 0.
std::vector<std::uint32_t> channels_detection_ring(std::uint16_t sma_levels, std::uint16_t usb_waves) {
    std::uint32_t high = 0, waves = 0;
    for (std::size_t j = 0; j < SMA_BITS.size(); ++j)
        if ((sma_levels >> j) & 1u) high |= 1u << SMA_BITS[j];
    for (std::size_t j = 0; j < USB_BITS.size(); ++j)
        if ((usb_waves >> j) & 1u) waves |= 1u << USB_BITS[j];
    std::vector<std::uint32_t> ring;
    for (std::uint32_t i = 0; i < 7 * 2 * USB_HALF_PERIOD_WORDS * 8; ++i) {
        const bool up = (i / USB_HALF_PERIOD_WORDS) % 2 == 1;
        ring.push_back(high | (up ? waves : 0) | (1 + i % 7));
    }
    return ring;
}

// Photons of a time-correlated counting card. Photons of each channel arrive
// as a Poisson process at the channel's rate; each lands in the micro-time bin
// of an exponential decay of the design's lifetime, started by a laser pulse
// and wrapped into the laser period. Each photon is one word, with the 13-bit
// macro counter (ticks of 255/256 laser period) in bits 0-12; when no photon
// comes for 4095 ticks a word without photon keeps the counter's wraps
// countable, so consecutive words are never 8192 ticks apart.
//
// Arrival gaps and (channel, bin) pairs are drawn beforehand into two pools
// and picked at random while streaming, so that a word costs a few integer
// operations.
class PhotonSource final : public WordSource {
public:
    PhotonSource(const Design& d, const FrequencyBits& bits, double period_ns) : bits_(bits), rng_(d.seed) {
        mult_ = bits.coarse_multiplier;
        mask_ = bits.coarse_mask;
        double total = 0;
        std::array<double, 8> weights{};
        for (std::uint32_t c = 0; c < 8; ++c) {
            if (photon_mask(bits, c) == 0) continue;
            weights[c] = d.rates_cps[c];
            total += weights[c];
        }
        if (total <= 0) return;  // no photons: counter words only

        std::mt19937_64 gen(d.seed);
        const double tick_ns = period_ns * 0.99609375;
        const double mean_gap_fixed = 1e9 / (total * tick_ns) * FIXED_ONE;
        std::exponential_distribution<double> unit_exp(1.0);
        gaps_.resize(POOL);
        for (auto& g : gaps_)
            g = static_cast<std::uint64_t>(std::min(unit_exp(gen) * mean_gap_fixed, 0x1p62));

        std::discrete_distribution<std::uint32_t> channel(weights.begin(), weights.end());
        photons_.resize(POOL);
        for (auto& p : photons_) {
            const std::uint32_t c = channel(gen);
            double t = d.lifetime_ns > 0 ? std::fmod(unit_exp(gen) * d.lifetime_ns, period_ns) : 0.0;
            const auto bin = static_cast<std::uint32_t>(std::min(255.0, std::floor(t * 256.0 / period_ns)));
            const std::uint32_t shift = bits.pico ? (c == 0 ? bits.coarse_shift : bits.coarse_shift_2) : bits.coarse_shift;
            p = {photon_mask(bits, c), static_cast<std::uint8_t>(bin), static_cast<std::uint8_t>(shift)};
        }
        have_photons_ = true;
        draw();
    }

    void fill(std::uint32_t* out, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            if (pending_tick_ - last_tick_ > MAX_GAP) {
                // A counter word: 4095 ticks on, never at counter 0.
                std::uint64_t t = last_tick_ + MAX_GAP - 1;
                if ((t & 0x1FFF) == 0) --t;
                last_tick_ = t;
                out[i] = static_cast<std::uint32_t>(t & 0x1FFF);
                continue;
            }
            // The fine field is the counter's low 8 bits: move the photon on
            // by less than one coarse step so that the fine field fits its bin.
            const Photon& p = *pending_;
            std::uint64_t tick = pending_tick_;
            const std::uint32_t residue = (255u - p.bin) & (mult_ - 1);
            tick += (residue - static_cast<std::uint32_t>(tick)) & (mult_ - 1);
            last_tick_ = tick;
            const auto fine = static_cast<std::uint32_t>(tick & 255u);
            const std::uint32_t coarse = mask_ - (((255u - p.bin - fine) & 255u) / mult_);
            out[i] = static_cast<std::uint32_t>(tick & 0x1FFF) | (coarse << p.shift) | p.mask;
            draw();
        }
    }

private:
    struct Photon {
        std::uint32_t mask;
        std::uint8_t bin;
        std::uint8_t shift;
    };
    static constexpr std::size_t POOL = 1u << 16;
    static constexpr double FIXED_ONE = 65536.0;  // gaps in ticks with 16 fraction bits
    static constexpr std::uint64_t MAX_GAP = 4096;

    std::uint64_t random() {
        // splitmix64
        std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    void draw() {
        if (!have_photons_) return;
        const std::uint64_t r = random();
        time_fixed_ += gaps_[r & (POOL - 1)];
        pending_ = &photons_[(r >> 16) & (POOL - 1)];
        pending_tick_ = std::max(time_fixed_ >> 16, last_tick_);
    }

    FrequencyBits bits_;
    std::uint64_t rng_;
    std::uint32_t mult_ = 1, mask_ = 0;
    std::vector<std::uint64_t> gaps_;
    std::vector<Photon> photons_;
    bool have_photons_ = false;
    std::uint64_t time_fixed_ = 0;
    std::uint64_t last_tick_ = 0;
    std::uint64_t pending_tick_ = std::numeric_limits<std::uint64_t>::max() / 2;
    const Photon* pending_ = nullptr;
};

}  // namespace

std::unique_ptr<WordSource> make_word_source(const Design& d) {
    switch (d.kind) {
        case Design::Kind::FrequencyMeter:
            return std::make_unique<RingSource>(frequency_meter_ring(d.laser_mhz));
        case Design::Kind::ChannelsDetection:
            return std::make_unique<RingSource>(channels_detection_ring(d.sma_levels, d.usb_waves));
        case Design::Kind::IntensityTracing:
            return std::make_unique<PhotonSource>(d, FREQUENCY_BITS_40MHZ, 1000.0 / d.laser_mhz);
        case Design::Kind::Spectroscopy:
            return std::make_unique<PhotonSource>(
                d, frequency_bits(layout_for(nearest_laser_frequency(d.laser_mhz), d.pico)), 1000.0 / d.laser_mhz);
    }
    return nullptr;
}

}  // namespace vesk::sim
