/*
 * Converts a Design to and from the text at the start of a configuration image's data section.
 * Encoding writes the magic line, one key=value line per field and an "end" line. Decoding reads
 * at most the first 4096 bytes, requires the magic, parses lines until "end" and range-checks each
 * known key. It returns nullopt on a line without '=', a failed value, a missing end line or no
 * valid kind.
 */
#include "simulation/sim_design.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "simulation/setting_text.hpp"

namespace vesk::sim {

namespace {

constexpr std::string_view DESIGN_MAGIC = "VESK-SIM-DESIGN 1\n";

using setting_text::parse_number;
using setting_text::split;

// Both kind_name and kind_from_name search this table; names not listed give "unknown" or nullopt.
constexpr std::array<std::pair<Design::Kind, std::string_view>, 4> KIND_NAMES{{
    {Design::Kind::FrequencyMeter, "frequency_meter"},
    {Design::Kind::ChannelsDetection, "channels_detection"},
    {Design::Kind::IntensityTracing, "intensity_tracing"},
    {Design::Kind::Spectroscopy, "spectroscopy"},
}};

}  // namespace

std::string_view kind_name(Design::Kind kind) {
    for (const auto& [k, name] : KIND_NAMES)
        if (k == kind) return name;
    return "unknown";
}

std::optional<Design::Kind> kind_from_name(std::string_view name) {
    for (const auto& [k, n] : KIND_NAMES)
        if (n == name) return k;
    return std::nullopt;
}

std::string encode_design(const Design& d) {
    std::string rates;
    // Comma-joined without a trailing comma, e.g. rates {5,0,...} give "5,0,0,0,0,0,0,0"; decoding
    // demands exactly eight parts.
    for (std::size_t i = 0; i < d.rates_cps.size(); ++i) rates += fmt::format("{}{}", i ? "," : "", d.rates_cps[i]);
    return fmt::format(
        "{}kind={}\nlaser_mhz={}\npico={}\nrates_cps={}\nlifetime_ns={}\nseed={}\nsma_levels={}\nusb_waves={}\nend\n",
        DESIGN_MAGIC, kind_name(d.kind), d.laser_mhz, d.pico ? 1 : 0, rates, d.lifetime_ns, d.seed, d.sma_levels,
        d.usb_waves);
}

std::optional<Design> decode_design(std::span<const std::uint8_t> data) {
    // Because of this 4096-byte cap, an end line past the cap is never found and decoding fails.
    std::string_view text(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 4096));
    if (!text.starts_with(DESIGN_MAGIC)) return std::nullopt;
    text.remove_prefix(DESIGN_MAGIC.size());
    Design d;
    bool have_kind = false;
    while (true) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // no end line
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (line == "end") break;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        bool ok = true;
        if (key == "kind") {
            auto k = kind_from_name(value);
            ok = k.has_value();
            if (ok) d.kind = *k;
            // A later kind line overrides an earlier one; an invalid one ends decoding with
            // nullopt.
            have_kind = ok;
        } else if (key == "laser_mhz") {
            ok = parse_number(value, d.laser_mhz) && d.laser_mhz > 0 && d.laser_mhz < 1e6;
        } else if (key == "pico") {
            int v = 0;
            ok = parse_number(value, v) && (v == 0 || v == 1);
            d.pico = v == 1;
        } else if (key == "rates_cps") {
            auto parts = split(value, ',');
            ok = parts.size() == d.rates_cps.size();
            for (std::size_t i = 0; ok && i < parts.size(); ++i)
                ok = parse_number(parts[i], d.rates_cps[i]) && d.rates_cps[i] >= 0 && d.rates_cps[i] < 1e10;
        } else if (key == "lifetime_ns") {
            ok = parse_number(value, d.lifetime_ns) && d.lifetime_ns >= 0 && d.lifetime_ns < 1e6;
        } else if (key == "seed") {
            ok = parse_number(value, d.seed);
        } else if (key == "sma_levels") {
            // The limit fits the twelve SMA inputs, bits 0-11; usb_waves below allows a
            // thirteenth, sync-out at bit 12.
            ok = parse_number(value, d.sma_levels) && d.sma_levels < (1u << 12);
        } else if (key == "usb_waves") {
            ok = parse_number(value, d.usb_waves) && d.usb_waves < (1u << 13);
        }  // unknown keys: a newer image maker; ignored
        if (!ok) return std::nullopt;
    }
    // Every key but kind is optional; absent keys keep the Design defaults.
    if (!have_kind) return std::nullopt;
    return d;
}

}  // namespace vesk::sim
