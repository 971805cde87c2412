/*
 * Builds and writes the two export files of an averaged FCS calculation. settings_json and
 * data_json render the run as compact JSON texts with their keys in ascending byte order.
 * fcs1_file frames the two texts as "FCS1", then each text after its byte length. fcs_table lays
 * out a header row of pair labels, then one fixed-width row per lag. export_fcs_data checks that
 * every G vector covers every lag, then writes the binary file and after it the table.
 */
#include "experiments/fcs/export_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "common/user_folders.hpp"
#include "experiments/fcs/calculation_json.hpp"
#include "experiments/json_text.hpp"

namespace vesk::fcs {

namespace {

// Lowest byte first: a length of 300 (0x12C) becomes the bytes 0x2C, 0x01, 0x00, 0x00.
void append_u32_le(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Keys in ascending byte order of their text.
std::string settings_json(const FcsCalculationData& c) {
    std::string out = "{\"acquisition_time\":";
    json_text::append_unsigned(out, c.acquisition_time);
    out += ",\"bin_width\":";
    json_text::append_unsigned(out, c.bin_width);
    out += ",\"channel_names\":{";
    // By the key's text: 0, 10, 2.
    std::map<std::string, const std::string*> names;
    // The map orders channels by their decimal text rather than by number, so that the keys come
    // out in byte order like the rest of the object.
    for (const auto& [channel, name] : c.channel_names) names.emplace(std::to_string(channel), &name);
    bool first = true;
    for (const auto& [key, name] : names) {
        if (!first) out.push_back(',');
        first = false;
        json_text::append_string(out, key);
        out.push_back(':');
        json_text::append_string(out, *name);
    }
    out += "},\"correlations\":";
    append_correlations(out, c.correlations);
    out += ",\"enabled_channels\":";
    append_unsigned_list(out, c.enabled_channels);
    out += ",\"notes\":";
    json_text::append_string(out, c.notes);
    out += ",\"num_acquisitions\":";
    json_text::append_unsigned(out, c.num_acquisitions);
    out.push_back('}');
    return out;
}

std::string data_json(const FcsCalculationData& c) {
    std::string out = "{\"g2_correlations\":";
    append_g2_correlations(out, c.g2_correlations);
    out += ",\"lag_index\":";
    append_lag_index(out, c.lag_index);
    out.push_back('}');
    return out;
}

// Widths in characters: 10 for the "Tau" column, 25 for each G column.
constexpr std::size_t FIRST_CELL = 10;
constexpr std::size_t CELL = 25;

// Left-aligned, padded to `width`; a longer text is kept whole.
void append_cell(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    if (text.size() < width) out.append(width - text.size(), ' ');
}

// An entry with the mean and one acquisition shows the mean alone.
bool mean_only(const PairCorrelations& p) { return p.g2.size() == 2; }

}  // namespace

std::string fcs1_file(const FcsCalculationData& averaged) {
    const std::string settings = settings_json(averaged);
    const std::string data = data_json(averaged);
    std::string out = "FCS1";
    // 4 bytes of "FCS1" plus two 4-byte lengths give the 12 bytes beyond the two texts.
    out.reserve(12 + settings.size() + data.size());
    append_u32_le(out, static_cast<std::uint32_t>(settings.size()));
    out += settings;
    append_u32_le(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    return out;
}

std::string table_number(double value) {
    // 0.0 and -0.0 compare equal here, so a negative zero prints without a sign.
    if (value == 0.0) return "0.000000000000000";  // either sign
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation with 15 decimals, so 1.5 prints as "1.500000000000000".
    return fmt::format("{:.15f}", value);
}

std::string fcs_table(const FcsCalculationData& averaged) {
    std::string out;
    append_cell(out, "Tau", FIRST_CELL);
    for (const PairCorrelations& p : averaged.g2_correlations) {
        // Numbered from 1; in 128 bits, so that the largest channel number does not wrap to 0.
        const std::string label = fmt::format("Ch{} - Ch{}", static_cast<unsigned __int128>(p.intensity1_index) + 1,
                                              static_cast<unsigned __int128>(p.intensity2_index) + 1);
        // A mean-only entry gets a single column under the bare label.
        if (mean_only(p)) {
            append_cell(out, label, CELL);
            continue;
        }
        for (std::size_t k = 0; k < p.g2.size(); ++k) {
            // Vector 0 is the mean; the acquisitions that follow are numbered from 1, as in "Ch1 -
            // Ch2 (G(t) 1)".
            append_cell(out, k == 0 ? label + " (Mean)" : fmt::format("{} (G(t) {})", label, k), CELL);
        }
    }
    out.push_back('\n');
    for (std::size_t lag = 0; lag < averaged.lag_index.size(); ++lag) {
        append_cell(out, std::to_string(averaged.lag_index[lag]), FIRST_CELL);
        for (const PairCorrelations& p : averaged.g2_correlations) {
            // Must match the header loop column for column, or the values would sit under the
            // wrong labels.
            const std::size_t shown = mean_only(p) ? 1 : p.g2.size();
            // at() throws on a vector shorter than the lag list; export_fcs_data rules this out
            // before it calls fcs_table.
            for (std::size_t k = 0; k < shown; ++k) append_cell(out, table_number(p.g2[k].at(lag)), CELL);
        }
        out.push_back('\n');
    }
    return out;
}

Status<std::string> export_fcs_data(const FcsCalculationData& averaged) {
    const std::size_t lags = averaged.lag_index.size();
    for (const PairCorrelations& p : averaged.g2_correlations) {
        for (std::size_t k = 0; k < p.g2.size(); ++k) {
            // Checked before the folder is looked up, so that a bad entry leaves no file behind.
            if (p.g2[k].size() < lags) {
                return Err(fmt::format("the G vector {} of the pair ({}, {}) holds {} values for {} lags", k,
                                       p.intensity1_index, p.intensity2_index, p.g2[k].size(), lags));
            }
        }
    }
    auto folder = user_subfolder("data");
    if (!folder) return Err(std::move(folder).error().message);
    // The table is written only after the binary file has been written.
    auto binary = write_dated_file(*folder, "fcs", "bin", fcs1_file(averaged));
    if (!binary) return Err(std::move(binary).error());
    auto table = write_dated_file(*folder, "fcs", "txt", fcs_table(averaged));
    if (!table) return Err(std::move(table).error());
    return ok_unit;
}

}  // namespace vesk::fcs
