// vesk-capture: writes a synthetic raw capture (32-bit little-endian data
// words, no header) and, optionally, the fake-mode configuration file that
// points at it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "capture/capture.hpp"
#include "platform/console.hpp"

namespace {

using vesk::Layout;
using vesk::capture::CaptureModel;
using vesk::capture::MicroTimeModel;

constexpr std::string_view USAGE = R"(usage: vesk-capture [options] OUTPUT

Writes a raw capture of synthetic data words to OUTPUT.

  --layout L          word layout: 80, 40, 20, 10, 100ps80 or 100ps40 (default 40)
  --period-ns P       laser period in ns (default: the layout's own)
  --duration-ms D     length in milliseconds of macro time (default 1000)
  --seed N            random seed (default 1)
  --rate C=CPS        mean photons per second of channel C (Poisson); repeatable
  --bin [C=]B         every photon in micro-time bin B
  --blink C=ON:OFF    channel C blinks: on at ON per second, off at OFF per
                      second (photons only while on; --rate stays the mean)
  --tau [C=]NS        mono-exponential decay of lifetime NS
  --irf [C=]NS        Gaussian instrument response of width (sigma) NS (decays only)
  --offset [C=]NS     excitation position within the period (decays only)
  --frame-ns P        a frame marker every P ns
  --line-ns P         a line marker every P ns
  --pixel-ns P        a pixel marker every P ns
  --allow-zero        let fillers at counter value 0 be the word 0
  --fake-config PATH  also write the fake-mode configuration file naming OUTPUT
                      (its absolute path, without a line end)
  -h, --help          this text

Micro-time options without C= apply to every channel. The default micro time
is bin 0.)";

// The whole text must parse; "1.5x", a leading '+' and surrounding spaces are rejected. from_chars
// does accept "inf", and --duration-ms inf then gives an endless stream, which write_capture
// refuses.
std::optional<double> parse_double(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Negative text fails, and a value above the 64-bit range fails with result_out_of_range.
std::optional<std::uint64_t> parse_uint(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<Layout> parse_layout(std::string_view s) {
    if (s == "80") return Layout::Mhz80;
    if (s == "40") return Layout::Mhz40;
    if (s == "20") return Layout::Mhz20;
    if (s == "10") return Layout::Mhz10;
    if (s == "100ps80") return Layout::Pico80;
    if (s == "100ps40") return Layout::Pico40;
    return std::nullopt;
}

struct ChannelValue {
    std::optional<std::uint32_t> channel;  // none: every channel
    double value;
};

// "3=2e5" gives channel 3 and 200000, and "2.5" gives no channel when one is not required. A
// channel above 7 or an empty one, as in "=5", is rejected.
std::optional<ChannelValue> parse_channel_value(std::string_view s, bool channel_required) {
    ChannelValue cv{};
    if (auto eq = s.find('='); eq != std::string_view::npos) {
        auto c = parse_uint(s.substr(0, eq));
        if (!c || *c > 7) return std::nullopt;
        cv.channel = static_cast<std::uint32_t>(*c);
        s = s.substr(eq + 1);
    } else if (channel_required) {
        return std::nullopt;
    }
    auto v = parse_double(s);
    if (!v) return std::nullopt;
    cv.value = *v;
    return cv;
}

// Exit status 2 for every usage, parse or write error; success and --help return 0.
int fail(const std::string& text) {
    vesk::console::err_line("vesk-capture: " + text);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CaptureModel model;
    // 1e9 ns matches the 1000 ms default in USAGE and replaces the model's own default.
    model.duration_ns = 1e9;
    std::optional<std::string> output;
    std::optional<std::string> fake_config;
    // Micro-time settings per channel; index 8 holds the ones for every channel.
    struct Micro {
        // Optional so that an option not given differs from one given as 0, which lets the merge
        // below fall back to the every-channel entry at index 8.
        std::optional<double> bin, tau, irf, offset;
    };
    std::array<Micro, 9> micro{};

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // Moves i past the value it takes, whatever that text is. So "--seed --rate" takes
        // "--rate" as the seed's value and fails as a bad value.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // Checked wherever it appears; it exits before any file is written or any later argument
        // is read.
        if (a == "-h" || a == "--help") {
            vesk::console::out_line(USAGE);
            return 0;
        }
        if (a == "--allow-zero") {
            model.allow_zero_words = true;
            continue;
        }
        // Any argument not starting with "--", including a single-dash one other than -h, is taken
        // as the output path.
        if (!a.starts_with("--")) {
            if (output) return fail(fmt::format("more than one output path ('{}')", a));
            output = std::string(a);
            continue;
        }
        static constexpr std::string_view with_value[] = {
            "--layout", "--period-ns", "--duration-ms", "--seed", "--rate", "--blink", "--bin", "--tau",
            "--irf", "--offset", "--frame-ns", "--line-ns", "--pixel-ns", "--fake-config"};
        if (std::find(std::begin(with_value), std::end(with_value), a) == std::end(with_value))
            return fail(fmt::format("unknown option {}", a));
        const auto v = value();
        if (!v) return fail(fmt::format("{} needs a value", a));
        auto bad = [&] { return fail(fmt::format("bad value for {}: '{}'", a, *v)); };
        if (a == "--layout") {
            auto l = parse_layout(*v);
            if (!l) return bad();
            model.layout = *l;
        } else if (a == "--period-ns" || a == "--duration-ms" || a == "--frame-ns" ||
                   a == "--line-ns" || a == "--pixel-ns") {
            auto d = parse_double(*v);
            if (!d) return bad();
            if (a == "--period-ns") model.laser_period_ns = *d;
            // Milliseconds to nanoseconds: 1.5 gives 1.5e6 ns.
            if (a == "--duration-ms") model.duration_ns = *d * 1e6;
            if (a == "--frame-ns") model.frame_period_ns = *d;
            if (a == "--line-ns") model.line_period_ns = *d;
            if (a == "--pixel-ns") model.pixel_period_ns = *d;
        } else if (a == "--seed") {
            auto s = parse_uint(*v);
            if (!s) return bad();
            model.seed = *s;
        } else if (a == "--rate") {
            auto cv = parse_channel_value(*v, true);
            if (!cv) return bad();
            // The channel is required here, so dereferencing it is always valid.
            model.channels[*cv->channel].rate_cps = cv->value;
        } else if (a == "--blink") {
            // Splits at the first colon: "2=100:50" gives channel 2, on at 100 per second and off
            // at 50 per second.
            const auto colon = v->find(':');
            if (colon == std::string_view::npos) return bad();
            auto on = parse_channel_value(v->substr(0, colon), true);
            auto off = parse_double(v->substr(colon + 1));
            if (!on || !off) return bad();
            model.channels[*on->channel].blink_on_hz = on->value;
            model.channels[*on->channel].blink_off_hz = *off;
        } else if (a == "--bin" || a == "--tau" || a == "--irf" || a == "--offset") {
            auto cv = parse_channel_value(*v, false);
            if (!cv) return bad();
            // A missing channel selects index 8, the entry for every channel.
            Micro& m = micro[cv->channel.value_or(8)];
            if (a == "--bin") {
                // Only whole numbers from 0 to 255 pass; the value is stored as a double and
                // converted when the model is built.
                if (cv->value < 0 || cv->value > 255 || cv->value != std::floor(cv->value)) return bad();
                m.bin = cv->value;
            }
            if (a == "--tau") m.tau = cv->value;
            if (a == "--irf") m.irf = cv->value;
            if (a == "--offset") m.offset = cv->value;
        } else {  // --fake-config
            fake_config = std::string(*v);
        }
    }
    if (!output) return fail("no output path (see --help)");

    for (std::size_t c = 0; c < 8; ++c) {
        // Field by field, a channel's own setting wins over the every-channel one. For example,
        // "--tau 4 --irf 1=0.2" gives channel 1 a 4 ns decay with a 0.2 ns response and every
        // other channel a 4 ns decay with none.
        auto pick = [&](auto field) { return (micro[c].*field) ? micro[c].*field : micro[8].*field; };
        const auto bin = pick(&Micro::bin), tau = pick(&Micro::tau), irf = pick(&Micro::irf),
                   offset = pick(&Micro::offset);
        // A lifetime wins over a bin, so a --bin given alongside --tau is ignored.
        if (tau) {
            model.channels[c].micro = MicroTimeModel::decay(*tau, irf.value_or(0.0), offset.value_or(0.0));
        } else {
            // Settings for every channel apply where a lifetime does.
            if (micro[c].irf || micro[c].offset)
                return fail(fmt::format("channel {}: --irf and --offset need --tau", c));
            // With no bin given, every photon falls in bin 0. An every-channel --irf or --offset
            // without any --tau is silently dropped here.
            model.channels[c].micro = MicroTimeModel::single_bin(static_cast<std::uint32_t>(bin.value_or(0.0)));
        }
    }

    vesk::capture::CaptureTruth truth;
    // write_capture also checks the model, so its error text covers invalid models as well as file
    // errors.
    if (auto s = vesk::capture::write_capture(*output, model, &truth); !s) return fail(s.error());
    if (fake_config) {
        std::error_code ec;
        // Resolved against the current directory only after the capture is written, so a failure
        // here leaves the capture in place without a configuration file.
        auto absolute = std::filesystem::absolute(*output, ec);
        if (ec) return fail(fmt::format("cannot make {} absolute: {}", *output, ec.message()));
        if (auto s = vesk::capture::write_fake_config(*fake_config, absolute); !s) return fail(s.error());
    }
    // Counts for channels 0 to 7, separated by single spaces.
    std::string photons;
    for (std::size_t c = 0; c < 8; ++c)
        photons += fmt::format("{}{}", c ? " " : "", truth.photons[c]);
    // The last word's time uses the same tick-to-nanosecond formula as the decoder.
    vesk::console::out_line(fmt::format(
        "{}: {} words, last at {} ns; photons per channel {}; frames {}, lines {}, pixels {}, fillers {}",
        *output, truth.words, truth.time_ns(truth.last_tick), photons, truth.frames, truth.lines,
        truth.pixels, truth.fillers));
    return 0;
}
