// vesk-firmware: writes a synthetic firmware image for the simulated card.
#include <charconv>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "firmware/firmware.hpp"

namespace {

constexpr std::string_view USAGE = R"(usage: vesk-firmware [options] OUTPUT.vesk

Writes a firmware image that tells the simulated card which design to run.
Without --design the design follows OUTPUT's file name, as the system names
its firmware: frequency_meter.vesk, channels_detection.vesk,
intensity_tracing*.vesk, spectroscopy_{mhz}_ch{c}_..._sy...[_100ps].vesk.
Options override the settings of that design.

  --design KIND        frequency_meter | channels_detection | intensity_tracing | spectroscopy
  --laser-mhz F        laser repetition frequency; default: 80 for frequency_meter.vesk,
                       the {mhz} of a spectroscopy name, else 40
  --pico               spectroscopy: the 100 ps word layout (80 and 40 MHz)
  --rate CH=CPS        photons per second on channel CH, 0-7 (repeatable)
  --lifetime-ns T      fluorescence lifetime (default 4)
  --seed N             random seed of the photon model (default 1)
  --sma INPUT          SMA input held high (repeatable)
  --usb INPUT          USB input carrying a square wave (repeatable)
                       INPUT: 0-7, frame, line, pixel, sync_in, sync_out (USB only)
  --part NAME          part name (default 7a35tcpg236; the card needs one containing 7a35t)
  --data-length N      exact length of the data section in bytes
)";

template <class T>
bool number(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Digits 0-7 become the bit of that number directly; the named inputs map to the simulator's
// constants. Only USB accepts sync_out, so "--sma sync_out" is rejected.
bool input_bit(std::string_view s, bool usb, unsigned& bit) {
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '7') {
        bit = static_cast<unsigned>(s[0] - '0');
        return true;
    }
    if (s == "frame") bit = vesk::sim::INPUT_FRAME;
    else if (s == "line") bit = vesk::sim::INPUT_LINE;
    else if (s == "pixel") bit = vesk::sim::INPUT_PIXEL;
    else if (s == "sync_in") bit = vesk::sim::INPUT_SYNC_IN;
    else if (s == "sync_out" && usb) bit = vesk::sim::INPUT_SYNC_OUT;
    else return false;
    return true;
}

// Prints the prefixed message to stderr and returns 2, so main can write "return fail(...)" and
// exit with status 2.
int fail(std::string_view msg) {
    std::fputs(fmt::format("vesk-firmware: {}\n", msg).c_str(), stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using vesk::sim::Design;
    std::string output;
    std::optional<Design> design;
    std::optional<Design::Kind> kind;
    vesk::firmware::ImageOptions options;
    // Settings are applied after the base design is known.
    std::vector<std::pair<std::string, std::string>> settings;

    // The first pass only collects options, in command-line order. Every "--" option other than
    // --pico takes the next argument as its value, even if that argument starts with "--". For
    // example, "--seed --pico" stores "--pico" as the seed, which then fails to parse.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE.data(), stdout);
            return 0;
        }
        if (arg == "--pico") {
            settings.emplace_back("pico", "");
            continue;
        }
        if (arg.starts_with("--")) {
            if (i + 1 >= argc) return fail(fmt::format("{} needs a value", arg));
            settings.emplace_back(std::string(arg.substr(2)), argv[++i]);
            continue;
        }
        // Exactly one positional argument is allowed, and it becomes the output path.
        if (!output.empty()) return fail("more than one output file");
        output = arg;
    }
    if (output.empty()) {
        std::fputs(USAGE.data(), stderr);
        return 2;
    }
    // --design is resolved before the file name is looked up, because it decides whether the
    // name's design is kept. If --design is repeated, the last one wins.
    for (const auto& [key, value] : settings)
        if (key == "design") {
            kind = vesk::sim::kind_from_name(value);
            if (!kind) return fail(fmt::format("unknown design \"{}\"", value));
        }
    // Only the final path component is matched, so the directories in OUTPUT never affect the
    // design.
    const std::string file_name = std::filesystem::path(output).filename().string();
    design = vesk::firmware::design_for_name(file_name);
    // If --design names a different kind from the one the file name implies, or the name matches
    // nothing, the run starts from a default Design of that kind and drops all settings taken from
    // the name. If the kinds agree, the name's settings are kept.
    if (kind && (!design || design->kind != *kind)) {
        design = Design{};
        design->kind = *kind;
    }
    if (!design) return fail(fmt::format("no design known for \"{}\": give --design", file_name));

    Design& d = *design;
    bool rates_given = false, sma_given = false, usb_given = false;
    // The second pass applies the settings in order, so a later repeat of a scalar option
    // overrides an earlier one. --design was already consumed above and is skipped here.
    for (const auto& [key, value] : settings) {
        bool ok = true;
        if (key == "design") {
        } else if (key == "laser-mhz") {
            ok = number(value, d.laser_mhz) && d.laser_mhz > 0;
        } else if (key == "pico") {
            d.pico = true;
        } else if (key == "rate") {
            const auto eq = value.find('=');
            unsigned ch = 0;
            double cps = 0;
            ok = eq != std::string::npos && number(std::string_view(value).substr(0, eq), ch) && ch < 8 &&
                 number(std::string_view(value).substr(eq + 1), cps) && cps >= 0;
            if (ok) {
                // The first valid --rate clears all eight channels, so rates from the name or the
                // defaults never mix with the given ones. For example, "--rate 2=1e6 --rate 5=3e5"
                // leaves only channels 2 and 5 nonzero.
                if (!rates_given) d.rates_cps.fill(0);
                rates_given = true;
                d.rates_cps[ch] = cps;
            }
        } else if (key == "lifetime-ns") {
            ok = number(value, d.lifetime_ns) && d.lifetime_ns >= 0;
        } else if (key == "seed") {
            ok = number(value, d.seed);
        } else if (key == "sma" || key == "usb") {
            unsigned bit = 0;
            ok = input_bit(value, key == "usb", bit);
            // SMA and USB each keep a separate "given" flag and a separate bit mask. The first
            // valid value clears that mask, and later values OR in their bits, so "--sma 3 --sma
            // 5" gives 0x28.
            bool& given = key == "sma" ? sma_given : usb_given;
            std::uint16_t& inputs = key == "sma" ? d.sma_levels : d.usb_waves;
            if (ok && !given) inputs = 0;  // the options replace the name's inputs
            if (ok) inputs |= static_cast<std::uint16_t>(1u << bit);
            given = given || ok;
        } else if (key == "part") {
            options.part_name = value;
        } else if (key == "data-length") {
            ok = number(value, options.data_length);
        } else {
            return fail(fmt::format("unknown option --{}", key));
        }
        // Any value that fails to parse or is out of range ends the run with exit status 2 and
        // quotes the bad text.
        if (!ok) return fail(fmt::format("bad value \"{}\" for --{}", value, key));
    }

    // If the image cannot be written, the status's error text is reported through fail, so the
    // exit status is 2.
    if (auto st = vesk::firmware::write_image(output, d, options); !st) return fail(st.error());
    return 0;
}
