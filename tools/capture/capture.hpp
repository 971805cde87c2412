#pragma once
// Synthetic raw captures: the card's 32-bit data words, encoded for one of
// the six word layouts from a photon model with known parameters, together
// with the ground truth of what was encoded.
//
// Time runs in ticks of the 13-bit macro counter; one tick is
// laser_period_ns * 255/256, the step the decoder gives it. Each photon,
// marker and filler is one word. The fine micro-time field is the counter's
// low 8 bits, so a photon of a given micro-time bin can only sit at ticks of
// one residue modulo the layout's coarse multiplier: the generator moves each
// photon to the nearest such tick (at most half a multiplier away) and
// reports the tick it used.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "experiments/frequency_bits.hpp"
#include "util/result.hpp"

namespace vesk::capture {

// Micro-time distribution of one channel's photons, over the 256 bins that
// split one laser period evenly (bin j covers [j, j+1) * period / 256).
struct MicroTimeModel {
    enum class Kind : std::uint8_t { SingleBin, Decay };
    Kind kind = Kind::SingleBin;
    std::uint32_t bin = 0;      // SingleBin: every photon in this bin
    double tau_ns = 0.0;        // Decay: lifetime of the mono-exponential decay
    double irf_sigma_ns = 0.0;  // Decay: width of the Gaussian instrument response; 0 none
    double offset_ns = 0.0;     // Decay: position of the excitation within the period

    static MicroTimeModel single_bin(std::uint32_t bin) {
        return {Kind::SingleBin, bin, 0.0, 0.0, 0.0};
    }
    static MicroTimeModel decay(double tau_ns, double irf_sigma_ns = 0.0, double offset_ns = 0.0) {
        return {Kind::Decay, 0, tau_ns, irf_sigma_ns, offset_ns};
    }
};

struct ChannelModel {
    double rate_cps = 0.0;  // mean photons per second (Poisson)
    MicroTimeModel micro{};
    // A blinking emitter: a two-state (telegraph) process that turns on at
    // blink_on_hz and off at blink_off_hz; photons come only while it is on,
    // at the rate that keeps rate_cps the mean. Both 0: always on. Its
    // correlation G(t) = (off/on) exp(-(on + off) t) for t > 0.
    double blink_on_hz = 0.0;
    double blink_off_hz = 0.0;
};

struct CaptureModel {
    Layout layout = Layout::Mhz40;
    // 0: the layout's own period (12.5, 25, 50 or 100 ns).
    double laser_period_ns = 0.0;
    std::array<ChannelModel, 8> channels{};
    // Markers at every whole multiple of their period (from one period on);
    // 0 means none of that kind.
    double frame_period_ns = 0.0;
    double line_period_ns = 0.0;
    double pixel_period_ns = 0.0;
    // Length of the stream in macro time. The last word sits at the first tick
    // at or after it, so a run that ends at this time sees its end. Infinity
    // makes an endless stream (streaming only).
    double duration_ns = 1e6;
    std::uint64_t seed = 1;
    // Fillers normally carry coarse bits so that no word is ever 0 (the card
    // protocol's "not yet arrived"); with this set, a filler at counter 0 is 0.
    bool allow_zero_words = false;
    // Keep one WordTruth per word (memory grows with the stream).
    bool record_words = false;
};

enum class WordKind : std::uint8_t { Photon, Frame, Line, Pixel, Filler };

struct WordTruth {
    std::uint64_t tick;     // absolute macro-counter tick (wraps * 8192 + counter)
    WordKind kind;
    std::uint8_t channel;   // Photon only
    std::uint8_t bin;       // Photon: its micro-time bin; markers: the bin they decode to
    friend bool operator==(const WordTruth&, const WordTruth&) = default;
};

// What the words delivered so far hold.
struct CaptureTruth {
    double laser_period_ns = 0.0;
    double tick_ns = 0.0;  // macro time of one counter tick
    std::uint64_t words = 0;
    std::array<std::uint64_t, 8> photons{};
    std::array<std::array<std::uint64_t, 256>, 8> histograms{};  // [channel][bin]
    std::uint64_t frames = 0, lines = 0, pixels = 0, fillers = 0;
    std::uint64_t last_tick = 0;       // tick of the last word
    std::vector<WordTruth> word_truth;  // with record_words only

    // The decoder's own formula, so that the values match bit for bit.
    double time_ns(std::uint64_t tick) const { return ticks_ns(static_cast<std::int64_t>(tick), laser_period_ns); }
};

struct Capture {
    std::vector<std::uint32_t> words;
    CaptureTruth truth;
};

// ---- single-word encoding ---------------------------------------------------

// The layout's own laser period in ns.
double nominal_laser_period_ns(Layout layout);

// A photon word of a channel in a micro-time bin at a counter value (13 bits);
// none when the layout has no flag for the channel, the bin is above 255, or
// the counter's fine bits cannot carry that bin.
std::optional<std::uint32_t> encode_photon(const FrequencyBits& bits, std::uint32_t channel,
                                           std::uint32_t bin, std::uint32_t counter);
// The residue modulo coarse_multiplier that a counter needs to carry the bin.
std::uint32_t bin_residue(const FrequencyBits& bits, std::uint32_t bin);

enum class Marker : std::uint8_t { Frame, Line, Pixel };
// A marker word; it decodes (by the marker rule) to marker_bin(counter).
std::uint32_t encode_marker(const FrequencyBits& bits, Marker marker, std::uint32_t counter);
constexpr std::uint32_t marker_bin(std::uint32_t counter) { return 255u - (counter & 255u); }
// A word with no photon and no marker; never 0 unless allow_zero.
std::uint32_t encode_filler(const FrequencyBits& bits, std::uint32_t counter, bool allow_zero);

// ---- the model --------------------------------------------------------------

// Probability of each of the 256 bins under a micro-time model.
std::array<double, 256> bin_probabilities(const MicroTimeModel& model, double laser_period_ns);

// Checks a model; the text says what is wrong.
Status<std::string> validate(const CaptureModel& model);

// A stream of words drawn from a model, produced piece by piece into the
// caller's buffers without holding the stream.
class CaptureStream {
public:
    static Result<CaptureStream, std::string> create(const CaptureModel& model);

    // Fills `out` from the front; returns the number of words written, which
    // is less than out.size() only at the end of the stream.
    std::size_t fill(std::span<std::uint32_t> out);
    bool finished() const { return done_ && cursor_ == pending_.size(); }
    const CaptureTruth& truth() const { return truth_; }

private:
    struct Event {
        std::uint64_t tick;
        std::uint32_t word;
        WordKind kind;
        std::uint8_t channel;
        std::uint8_t bin;
    };
    template <std::size_t N>
    struct Alias {
        std::array<std::uint32_t, N> threshold{};
        std::array<std::uint8_t, N> alias{};
    };
    struct Telegraph {
        bool blinking = false;
        bool on = true;
        double next_switch = 0.0;  // ticks
        double on_ticks = 0.0;     // mean time on
        double off_ticks = 0.0;    // mean time off
    };
    struct MarkerClock {
        Marker marker;
        double period_ns;
        double period_ticks;
        std::uint64_t k;
        std::uint64_t next_tick;
    };

    CaptureStream() = default;
    void next_window();
    void add_photon(double arrival, std::uint64_t window_start, std::uint64_t window_end);
    std::uint64_t next_random();
    double next_uniform();      // [0, 1)
    double next_exponential();  // mean 1
    bool emitting(std::uint32_t channel, double arrival);

    CaptureModel model_{};
    FrequencyBits bits_{};
    CaptureTruth truth_{};
    std::uint64_t end_tick_ = 0;
    bool endless_ = false;
    std::uint64_t window_start_ = 0;
    double photons_per_tick_ = 0.0;
    double ticks_per_photon_ = 0.0;  // mean gap between arrivals
    double next_arrival_ = 0.0;  // ticks
    std::array<std::uint64_t, 4> rng_{};
    Alias<8> channel_alias_;
    std::array<Alias<256>, 8> bin_alias_;
    std::array<Telegraph, 8> telegraph_{};
    // Per channel: its photon flag and the position of its coarse field.
    std::array<std::uint32_t, 8> flag_{};
    std::array<std::uint32_t, 8> coarse_shift_{};
    std::uint32_t multiplier_shift_ = 0;  // log2 of the coarse multiplier
    std::vector<MarkerClock> markers_;
    // The window being built, then the words it gives in order.
    std::vector<Event> photons_;
    std::vector<Event> marker_events_;
    std::vector<Event> pending_;
    std::size_t cursor_ = 0;
    bool done_ = false;
};

// The whole stream at once (not for endless streams).
Result<Capture, std::string> generate(const CaptureModel& model);

// ---- files ------------------------------------------------------------------

// Writes words as 32-bit little-endian values, no header, through a temporary
// name renamed into place.
Status<std::string> write_words(const std::filesystem::path& path,
                                std::span<const std::uint32_t> words);
// Streams a model's capture to a file without holding it; fills `truth` when
// given.
Status<std::string> write_capture(const std::filesystem::path& path, const CaptureModel& model,
                                  CaptureTruth* truth = nullptr);
// The fake-mode configuration file: its whole content is the capture's path,
// exactly as given, without a line end.
Status<std::string> write_fake_config(const std::filesystem::path& config_path,
                                      const std::filesystem::path& capture_path);

}  // namespace vesk::capture
