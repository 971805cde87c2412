// The data words of the simulated card's designs.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "experiments/channels_detection/channels_detection.hpp"
#include "experiments/frequency_bits.hpp"
#include "simulation/sim_words.hpp"

namespace vesk::sim {

namespace {

// Each word is published on its own (see WordSource::fill).
inline void publish(std::uint32_t* at, std::uint32_t word) {
    std::atomic_ref<std::uint32_t>(*at).store(word, std::memory_order_release);
}

// Copies `n` words to `out`, each published on its own.
inline void publish_all(std::uint32_t* out, const std::uint32_t* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) publish(out + i, from[i]);
}

// A fixed cycle of words, sent over and over.
class RingSource final : public WordSource {
public:
    explicit RingSource(std::vector<std::uint32_t> ring) : ring_(std::move(ring)) {}
    void fill(std::uint32_t* out, std::size_t count) override {
        while (count > 0) {
            const std::size_t n = std::min(count, ring_.size() - pos_);
            publish_all(out, ring_.data() + pos_, n);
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

// Input bit positions, indexed like the design's input masks (channels 0-7,
// frame, line, pixel, sync-in, sync-out).
std::vector<std::uint32_t> input_bits(const ConnectionBits& b) {
    std::vector<std::uint32_t> bits(b.channel_bits.begin(), b.channel_bits.end());
    bits.insert(bits.end(), {b.frame_bit, b.line_bit, b.pixel_bit, b.sync_in_bit});
    if (b.sync_out_bit) bits.push_back(*b.sync_out_bit);
    return bits;
}

constexpr std::uint32_t USB_HALF_PERIOD_WORDS = 16;

// SMA inputs show their level; USB inputs carry a square wave. Bits 0-2 run
// through 1 to 7, so no word is ever 0.
std::vector<std::uint32_t> channels_detection_ring(std::uint16_t sma_levels, std::uint16_t usb_waves) {
    std::uint32_t high = 0, waves = 0;
    const auto sma = input_bits(SMA_CONNECTION_BITS), usb = input_bits(USB_CONNECTION_BITS);
    for (std::size_t j = 0; j < sma.size(); ++j)
        if ((sma_levels >> j) & 1u) high |= 1u << sma[j];
    for (std::size_t j = 0; j < usb.size(); ++j)
        if ((usb_waves >> j) & 1u) waves |= 1u << usb[j];
    std::vector<std::uint32_t> ring;
    for (std::uint32_t i = 0; i < 7 * 2 * USB_HALF_PERIOD_WORDS * 8; ++i) {
        const bool up = (i / USB_HALF_PERIOD_WORDS) % 2 == 1;
        ring.push_back(high | (up ? waves : 0) | (1 + i % 7));
    }
    return ring;
}

// Vose's alias table: an index and a level drawn from one random number pick
// an entry with its probability.
class Alias {
public:
    static constexpr int INDEX_BITS = 11;  // 8 channels x 256 bins
    static constexpr int LEVEL_BITS = 21;
    static constexpr std::size_t N = std::size_t{1} << INDEX_BITS;

    explicit Alias(const std::vector<double>& p_in) : threshold_(N), alias_(N) {
        double total = 0;
        for (double v : p_in) total += v;
        std::vector<double> p(N);
        std::vector<std::uint32_t> small, large;
        for (std::uint32_t i = 0; i < N; ++i) {
            p[i] = total > 0 ? p_in[i] / total * N : 1.0;
            (p[i] < 1.0 ? small : large).push_back(i);
        }
        constexpr double SCALE = static_cast<double>(std::uint64_t{1} << LEVEL_BITS);
        while (!small.empty() && !large.empty()) {
            const std::uint32_t sm = small.back(), lg = large.back();
            small.pop_back();
            threshold_[sm] = static_cast<std::uint32_t>(p[sm] * SCALE);
            alias_[sm] = static_cast<std::uint16_t>(lg);
            p[lg] -= 1.0 - p[sm];
            if (p[lg] < 1.0) {
                large.pop_back();
                small.push_back(lg);
            }
        }
        for (auto* rest : {&small, &large})
            for (std::uint32_t i : *rest) threshold_[i] = static_cast<std::uint32_t>(SCALE), alias_[i] = static_cast<std::uint16_t>(i);
    }
    // Without a branch: which way it goes is random.
    std::uint32_t pick(std::uint32_t index, std::uint32_t level) const {
        const std::uint32_t keep = 0u - static_cast<std::uint32_t>(level < threshold_[index]);
        return (index & keep) | (alias_[index] & ~keep);
    }

private:
    std::vector<std::uint32_t> threshold_;
    std::vector<std::uint16_t> alias_;
};

// Mass of the decay, started at 0 and wrapped into the period, in [a, b).
double wrapped_decay_mass(double a, double b, double period, double tau) {
    const double norm = -std::expm1(-period / tau);
    return (std::expm1(-a / tau) - std::expm1(-b / tau)) / norm;
}

std::array<double, 256> bin_weights(double tau, double period) {
    std::array<double, 256> p{};
    if (!(tau > 0)) {
        p[0] = 1.0;
        return p;
    }
    const double w = period / 256.0;
    for (int j = 0; j < 256; ++j) p[j] = wrapped_decay_mass(j * w, j == 255 ? period : (j + 1) * w, period, tau);
    return p;
}

// Photons of a time-correlated counting card. Photons of each channel arrive
// as a Poisson process at the channel's rate, and each lands in a micro-time
// bin (bin j covers [j, j+1) * period / 256) of a mono-exponential decay of
// the design's lifetime, started by a laser pulse and wrapped into the laser
// period. Each photon is one word, with the 13-bit macro counter (ticks of
// 255/256 laser period) in bits 0-12; when no photon comes for 4095 ticks a
// word without photon keeps the counter's wraps countable, so consecutive
// words are never 8192 ticks apart.
//
// The counter's low bits are part of the bin, so a photon can only sit on one
// tick in each stretch of `coarse_multiplier` ticks. The photons of such a
// stretch (a window) are therefore placed each on its bin's tick of the
// window, in tick order: moved by less than a window, never pushed into the
// next one, so the stream keeps the rate asked at any density.
//
// A photon costs one 64-bit random number: 16 bits pick the arrival gap from
// a pool of exponential gaps drawn beforehand (its mean set to the exact mean
// gap), 32 bits the (channel, bin) pair from an alias table.
//
// That is still several times slower than a card read should be, so the
// stream is kept as it is made. Once `repeat_after` words are kept, the
// generator runs on until it makes a photon word equal to one of the first
// photon words it kept (same channel, bin, coarse field and counter value, so
// a whole number of counter wraps later); from there on the stream is the
// kept words from that earlier word on, over and over. Every step between two
// words, the join included, is then one the generator itself took, and the
// repeats decode as one continuous stream; only stretches longer than the
// repeat show that it repeats.
class PhotonSource final : public WordSource {
public:
    PhotonSource(const Design& d, const FrequencyBits& bits, double period_ns, std::size_t repeat_after)
        : pairs_(pair_weights(d, bits, period_ns)), payload_(Alias::N), rng_(d.seed), repeat_after_(repeat_after) {
        step_mask_ = bits.coarse_multiplier - 1;  // a power of two in every layout
        step_shift_ = static_cast<std::uint32_t>(std::countr_zero(bits.coarse_multiplier));
        coarse_mask_ = bits.coarse_mask;          // 255 >> step_shift_ in every layout
        double total = 0;
        for (std::uint32_t c = 0; c < 8; ++c) {
            const std::uint64_t flag = photon_mask(bits, c);
            const std::uint64_t shift = bits.pico && c != 0 ? bits.coarse_shift_2 : bits.coarse_shift;
            for (std::uint64_t b = 0; b < 256; ++b) payload_[c * 256 + b] = flag | (shift << 32) | ((255 - b) << 40);
            if (flag != 0) total += d.rates_cps[c];
        }
        phase_ = repeat_after_ > 0 && repeat_after_ <= MAX_REPEAT_AFTER ? Phase::Keep : Phase::Generate;
        if (total <= 0) return;  // no photons: counter words only
        photons_ = true;

        std::mt19937_64 gen(d.seed);
        std::exponential_distribution<double> unit_exp(1.0);
        std::vector<double> draws(POOL);
        double sum = 0;
        for (double& v : draws) sum += (v = unit_exp(gen));
        const double tick_ns = period_ns * TICK_PERIODS;
        const double scale = 1e9 / (total * tick_ns) * FIXED_ONE / (sum / POOL);
        gaps_.resize(POOL);
        for (std::size_t i = 0; i < POOL; ++i) gaps_[i] = static_cast<std::uint64_t>(std::min(draws[i] * scale, 0x1p62));
        draw(rng_, time_fixed_, pending_);
    }

    void fill(std::uint32_t* out, std::size_t count) override {
        while (count > 0) {
            std::size_t n = count;
            switch (phase_) {
                case Phase::Generate: generate<false>(out, n, nullptr); break;
                case Phase::Keep: n = keep(out, count); break;
                case Phase::Join: n = join(out, count); break;
                case Phase::Repeat: n = repeat(out, count); break;
            }
            out += n;
            count -= n;
        }
    }

private:
    static constexpr std::size_t POOL = 1u << 16;
    static constexpr double FIXED_ONE = 65536.0;  // gaps in ticks with 16 fraction bits
    static constexpr std::uint64_t MAX_GAP = 4096;
    // Words the generator may run on looking for a join; a word recurs after
    // about a thousand words in every layout, so missing it means something
    // else (very few photon words): the stream is then made to the end.
    static constexpr std::size_t JOIN_WORDS = std::size_t{1} << 20;
    // Longer stretches could not be kept anyway: such streams never repeat.
    static constexpr std::size_t MAX_REPEAT_AFTER = std::size_t{1} << 32;
    // Candidate words to join back to, and the slots of their table.
    static constexpr std::size_t ANCHORS = 4096;
    static constexpr std::size_t ANCHOR_SLOTS = 2 * ANCHORS;

    enum class Phase : std::uint8_t { Generate, Keep, Join, Repeat };

    static std::vector<double> pair_weights(const Design& d, const FrequencyBits& bits, double period_ns) {
        const auto bins = bin_weights(d.lifetime_ns, period_ns);
        std::vector<double> w(Alias::N, 0.0);
        for (std::uint32_t c = 0; c < 8; ++c)
            if (photon_mask(bits, c) != 0)
                for (std::size_t b = 0; b < 256; ++b) w[c * 256 + b] = d.rates_cps[c] * bins[b];
        return w;
    }

    // wyrand: one multiply per number.
    static std::uint64_t random(std::uint64_t& state) {
        state += 0xA0761D6478BD642Full;
        const unsigned __int128 t = static_cast<unsigned __int128>(state) * (state ^ 0xE7037ED1A0B428DBull);
        return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
    }

    void draw(std::uint64_t& rng, std::uint64_t& time, std::uint64_t& photon) const {
        const std::uint64_t r = random(rng);
        time += gaps_[r & (POOL - 1)];
        photon = payload_[pairs_.pick(static_cast<std::uint32_t>(r >> 16) & (Alias::N - 1),
                                      static_cast<std::uint32_t>(r >> 27) & ((1u << Alias::LEVEL_BITS) - 1))];
    }

    // The photons of the window that holds the next photon drawn, each on its
    // bin's tick, in tick order (arrival order among equal ticks).
    void fill_window() {
        const std::uint64_t start = (time_fixed_ >> 16) & ~std::uint64_t{step_mask_};
        const std::uint64_t end = start + step_mask_ + 1;
        window_.clear();
        window_pos_ = 0;
        std::uint64_t rng = rng_, time = time_fixed_, photon = pending_;
        do {
            window_.push_back({start + (((photon >> 40) & 255u) & step_mask_), photon});
            draw(rng, time, photon);
        } while ((time >> 16) < end);
        rng_ = rng;
        time_fixed_ = time;
        pending_ = photon;
        // Few photons per window: an insertion sort, stable.
        for (std::size_t i = 1; i < window_.size(); ++i) {
            const Placed p = window_[i];
            std::size_t j = i;
            for (; j > 0 && window_[j - 1].tick > p.tick; --j) window_[j] = window_[j - 1];
            window_[j] = p;
        }
    }

    // Makes the next `count` words into `out`, and when `Kept` also into `kept`.
    template <bool Kept>
    void generate(std::uint32_t* out, std::size_t count, std::uint32_t* kept) {
        // The tick lives in a local here: stores through `out` could
        // otherwise alias the member and force it back to memory.
        std::uint64_t last = last_tick_;
        const std::uint32_t step_shift = step_shift_, coarse_mask = coarse_mask_;
        constexpr std::uint64_t NO_PHOTON = std::numeric_limits<std::uint64_t>::max() / 2;
        for (std::size_t i = 0; i < count; ++i) {
            if (photons_ && window_pos_ == window_.size()) fill_window();
            const std::uint64_t tick = photons_ ? window_[window_pos_].tick : NO_PHOTON;
            std::uint32_t word;
            if (tick - last > MAX_GAP) {
                // A counter word: 4095 ticks on, never at counter 0.
                std::uint64_t t = last + MAX_GAP - 1;
                t -= (t & 0x1FFF) == 0;
                last = t;
                word = static_cast<std::uint32_t>(t & 0x1FFF);
            } else {
                // The fine field is the counter's low 8 bits, whose low bits
                // the tick matches; the coarse field makes up the rest of the bin.
                const std::uint64_t photon = window_[window_pos_++].photon;
                const auto rbin = static_cast<std::uint32_t>(photon >> 40);  // 255 - bin
                const std::uint32_t coarse =
                    (((static_cast<std::uint32_t>(tick) & 255u) >> step_shift) - (rbin >> step_shift) - 1) &
                    coarse_mask;
                word = static_cast<std::uint32_t>(tick & 0x1FFF) | (coarse << ((photon >> 32) & 31)) |
                       static_cast<std::uint32_t>(photon);
                last = tick;
            }
            if constexpr (Kept) kept[i] = word;
            publish(out + i, word);
        }
        last_tick_ = last;
    }

    // A word the stream may join back to: after a photon word the generator
    // draws the next photon afresh, while after a counter word the photon
    // still to come is already drawn. Counter words are below 0x2000, photon
    // words carry a flag above.
    bool joinable(std::uint32_t word) const { return !photons_ || word > 0x1FFFu; }

    static std::size_t slot_of(std::uint32_t word) { return (word * 0x9E3779B1u) >> 19; }  // 13 bits
    static_assert(ANCHOR_SLOTS == std::size_t{1} << 13);

    std::size_t keep(std::uint32_t* out, std::size_t count) {
        if (!kept_) {
            capacity_ = repeat_after_ + JOIN_WORDS;
            // Pages cost memory only once written.
            kept_.reset(new (std::nothrow) std::uint32_t[capacity_]);
            anchors_.reset(new (std::nothrow) Anchor[ANCHOR_SLOTS]());
            if (!kept_ || !anchors_) {
                give_up();
                return 0;
            }
        }
        const std::size_t n = std::min(count, repeat_after_ - kept_count_);
        generate<true>(out, n, kept_.get() + kept_count_);
        for (std::size_t i = kept_count_; i < kept_count_ + n && anchor_count_ < ANCHORS; ++i) {
            const std::uint32_t w = kept_[i];
            if (!joinable(w)) continue;
            std::size_t s = slot_of(w);
            while (anchors_[s].word != 0 && anchors_[s].word != w) s = (s + 1) % ANCHOR_SLOTS;
            if (anchors_[s].word == 0) {  // the first of equal words is kept
                anchors_[s] = {w, i};
                ++anchor_count_;
            }
        }
        kept_count_ += n;
        if (kept_count_ == repeat_after_) phase_ = Phase::Join;
        return n;
    }

    std::size_t join(std::uint32_t* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (kept_count_ == capacity_) {
                give_up();
                return i;
            }
            std::uint32_t& w = kept_[kept_count_];
            generate<true>(out + i, 1, &w);
            ++kept_count_;
            if (!joinable(w)) continue;
            for (std::size_t s = slot_of(w); anchors_[s].word != 0; s = (s + 1) % ANCHOR_SLOTS) {
                if (anchors_[s].word != w) continue;
                // This word stands for the anchor: the next is the anchor's next.
                cycle_ = kept_.get() + anchors_[s].index;
                cycle_len_ = kept_count_ - 1 - anchors_[s].index;
                cycle_pos_ = 1 % cycle_len_;
                anchors_.reset();
                phase_ = Phase::Repeat;
                return i + 1;
            }
        }
        return count;
    }

    std::size_t repeat(std::uint32_t* out, std::size_t count) {
        const std::size_t n = std::min(count, cycle_len_ - cycle_pos_);
        publish_all(out, cycle_ + cycle_pos_, n);
        cycle_pos_ += n;
        if (cycle_pos_ == cycle_len_) cycle_pos_ = 0;
        return n;
    }

    void give_up() {
        kept_.reset();
        anchors_.reset();
        phase_ = Phase::Generate;
    }

    struct Anchor {
        std::uint32_t word = 0;  // 0: free (no word is 0)
        std::size_t index = 0;   // into kept_
    };

    Alias pairs_;
    // Per (channel, bin): the photon flag, the coarse field's position << 32, 255 - bin << 40.
    std::vector<std::uint64_t> payload_;
    std::uint64_t rng_;
    std::uint32_t step_mask_ = 0, step_shift_ = 0, coarse_mask_ = 0;
    bool photons_ = false;
    std::vector<std::uint64_t> gaps_;
    std::uint64_t time_fixed_ = 0;  // of the photon drawn next
    std::uint64_t last_tick_ = 0;
    std::uint64_t pending_ = 0;     // the photon drawn next
    struct Placed {
        std::uint64_t tick;
        std::uint64_t photon;
    };
    std::vector<Placed> window_;  // the current window's photons, those from window_pos_ still to come
    std::size_t window_pos_ = 0;

    // The kept stream and its repeat.
    std::size_t repeat_after_;
    Phase phase_ = Phase::Generate;
    std::unique_ptr<std::uint32_t[]> kept_;
    std::size_t capacity_ = 0, kept_count_ = 0;
    std::unique_ptr<Anchor[]> anchors_;
    std::size_t anchor_count_ = 0;
    const std::uint32_t* cycle_ = nullptr;
    std::size_t cycle_len_ = 0, cycle_pos_ = 0;
};

}  // namespace

std::unique_ptr<WordSource> make_word_source(const Design& d, std::size_t repeat_after) {
    switch (d.kind) {
        case Design::Kind::FrequencyMeter:
            return std::make_unique<RingSource>(frequency_meter_ring(d.laser_mhz));
        case Design::Kind::ChannelsDetection:
            return std::make_unique<RingSource>(channels_detection_ring(d.sma_levels, d.usb_waves));
        case Design::Kind::IntensityTracing:
            return std::make_unique<PhotonSource>(d, FREQUENCY_BITS_40MHZ, 1000.0 / d.laser_mhz, repeat_after);
        case Design::Kind::Spectroscopy:
            return std::make_unique<PhotonSource>(
                d, frequency_bits(layout_for(nearest_laser_frequency(d.laser_mhz), d.pico)), 1000.0 / d.laser_mhz,
                repeat_after);
    }
    return nullptr;
}

}  // namespace vesk::sim
