// Writing the JSON text of a saved FCS calculation (calculation_json.hpp);
// reading it is calculation_json_reader.cpp.
#include "experiments/fcs/calculation_json.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "experiments/json_text.hpp"

namespace vesk::fcs {

namespace {

// Writes the two indices as a compact two-element array, such as [3,7].
void append_pair(std::string& out, std::uint64_t a, std::uint64_t b) {
    out.push_back('[');
    json_text::append_unsigned(out, a);
    out.push_back(',');
    json_text::append_unsigned(out, b);
    out.push_back(']');
}

// Writes a comma only between elements, so an empty vector gives "[]" and one element gives "[x]".
template <class T, class F>
void append_array(std::string& out, const std::vector<T>& values, F&& append_one) {
    out.push_back('[');
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k > 0) out.push_back(',');
        append_one(values[k]);
    }
    out.push_back(']');
}

// A member's key, after a comma unless it is the object's first.
void append_key(std::string& out, std::string_view key) {
    // `out` must already hold the object's opening brace; only the first key follows '{' directly
    // and gets no comma.
    if (out.back() != '{') out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

}  // namespace

void append_correlations(std::string& out, const std::vector<Correlation>& pairs) {
    append_array(out, pairs, [&](const Correlation& p) { append_pair(out, p.intensity1_index, p.intensity2_index); });
}

void append_unsigned_list(std::string& out, const std::vector<std::uint64_t>& values) {
    append_array(out, values, [&](std::uint64_t v) { json_text::append_unsigned(out, v); });
}

void append_lag_index(std::string& out, const std::vector<std::int64_t>& lags) {
    append_array(out, lags, [&](std::int64_t v) { json_text::append_integer(out, v); });
}

// Each entry becomes [[a,b],[[g,...],...]]: the index pair, then one inner array per G vector,
// each number written through json_text::append_number.
void append_g2_correlations(std::string& out, const std::vector<PairCorrelations>& entries) {
    append_array(out, entries, [&](const PairCorrelations& p) {
        out.push_back('[');
        append_pair(out, p.intensity1_index, p.intensity2_index);
        out.push_back(',');
        append_array(out, p.g2, [&](const std::vector<double>& g) {
            append_array(out, g, [&](double v) { json_text::append_number(out, v); });
        });
        out.push_back(']');
    });
}

// Writes the keys in the same order as the reader's field list, so the array form and the object
// form of the reader both accept the text.
std::string calculation_json(const FcsCalculationData& c) {
    std::string out;
    // Only the initial capacity; the string still grows to fit the G vectors.
    out.reserve(128);
    out.push_back('{');
    append_key(out, "intensities_length");
    json_text::append_unsigned(out, c.intensities_length);
    append_key(out, "correlations");
    append_correlations(out, c.correlations);
    append_key(out, "num_acquisitions");
    json_text::append_unsigned(out, c.num_acquisitions);
    append_key(out, "enabled_channels");
    append_unsigned_list(out, c.enabled_channels);
    append_key(out, "bin_width");
    json_text::append_unsigned(out, c.bin_width);
    append_key(out, "acquisition_time");
    json_text::append_unsigned(out, c.acquisition_time);
    append_key(out, "notes");
    json_text::append_string(out, c.notes);
    append_key(out, "channel_names");
    out.push_back('{');
    bool first = true;
    // JSON keys must be strings, so each channel number is written as a quoted decimal, such as
    // "2":"name", in the container's iteration order.
    for (const auto& [channel, name] : c.channel_names) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        json_text::append_unsigned(out, channel);
        out.append("\":");
        json_text::append_string(out, name);
    }
    out.push_back('}');
    append_key(out, "export_fcs");
    // Booleans are written as the bare literals true and false.
    out.append(c.export_fcs ? "true" : "false");
    append_key(out, "export_intensity_tracing");
    out.append(c.export_intensity_tracing ? "true" : "false");
    append_key(out, "lag_index");
    append_lag_index(out, c.lag_index);
    append_key(out, "g2_correlations");
    append_g2_correlations(out, c.g2_correlations);
    append_key(out, "use_fft_correlation");
    out.append(c.use_fft_correlation ? "true" : "false");
    out.push_back('}');
    return out;
}

}  // namespace vesk::fcs
