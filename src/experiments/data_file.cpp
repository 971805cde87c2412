/*
 * Builds the JSON headers of the data files and handles the frame that comes before their records.
 * Each to_json fills an ordered JSON object in a fixed key order and passes it to json_text::dump.
 * encode_frame and write_frame put the magic and the text's length in front of that text, and
 * parse_frame reads the same layout back.
 */
#include "experiments/data_file.hpp"

#include <cerrno>
#include <cstddef>
#include <limits>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "experiments/json_text.hpp"
#include "platform/fd_io.hpp"

namespace vesk {

namespace {

using ordered = nlohmann::ordered_json;

// Keys become the channel's decimal text because JSON keys are strings, and the insertion order
// follows the map's own iteration.
template <class Map>
ordered names_object(const Map& names) {
    ordered obj = ordered::object();
    for (const auto& [channel, name] : names) obj[std::to_string(channel)] = name;
    return obj;
}

template <class T>
ordered optional_value(const std::optional<T>& v) {
    // An empty optional writes null instead of leaving the key out, so each header always has the
    // same keys.
    return v ? ordered(*v) : ordered(nullptr);
}

// Least significant byte first, so 0x00000102 becomes 02 01 00 00.
void put_u32_le(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32_le(std::string_view s) {
    std::uint32_t v = 0;
    // Casting to unsigned char first stops a byte above 0x7F from sign-extending into the higher
    // bytes; at least four bytes are read.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return v;
}


}  // namespace

std::string DataFileHeader::to_json() const {
    ordered j = ordered::object();
    j["file_type"] = file_type;
    j["channels"] = channels;
    j["laser_period_ns"] = laser_period_ns;  // null when not finite
    return json_text::dump(j);
}

std::string SpectroscopyFileHeader::to_json() const {
    ordered j = ordered::object();
    j["file_type"] = file_type;
    j["phasors_file"] = optional_value(phasors_file);
    j["data_file"] = data_file;
    j["channels"] = channels;
    j["channels_name"] = channels_name ? names_object(*channels_name) : ordered(nullptr);
    j["bin_width_micros"] = bin_width_micros;
    j["acquisition_time_millis"] = optional_value(acquisition_time_millis);
    j["laser_period_ns"] = laser_period_ns;  // null when not finite
    j["tau_ns"] = optional_value(tau_ns);
    j["harmonics"] = harmonics;
    return json_text::dump(j);
}

std::string IntensityTracingFileHeader::to_json() const {
    ordered j = ordered::object();
    j["channels"] = channels;
    j["channel_names"] = names_object(channel_names);
    j["bin_width_micros"] = bin_width_micros;
    j["acquisition_time_millis"] = optional_value(acquisition_time_millis);
    j["laser_period_ns"] = laser_period_ns;  // null when not finite
    return json_text::dump(j);
}

std::string encode_frame(const Magic& magic, std::string_view header_json) {
    std::string out;
    out.reserve(8 + header_json.size());
    out += magic.view();
    char len[4];
    // The header must be under 4 GiB, because the cast keeps only the length's low 32 bits.
    put_u32_le(len, static_cast<std::uint32_t>(header_json.size()));
    out.append(len, 4);
    out += header_json;
    return out;
}

Status<std::error_code> write_frame(int fd, const Magic& magic, std::string_view header_json) {
    // The size is checked before any write, so an oversized header leaves the file untouched.
    if (header_json.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Err(std::make_error_code(std::errc::value_too_large));
    }
    // Each part stops at its first failure, and any parts written before it stay in the file.
    if (auto s = write_all(fd, magic.view()); !s) return s;
    char len[4];
    put_u32_le(len, static_cast<std::uint32_t>(header_json.size()));
    if (auto s = write_all(fd, {len, 4}); !s) return s;
    return write_all(fd, header_json);
}

std::optional<FrameView> parse_frame(std::string_view file_bytes, const Magic& expected) {
    if (file_bytes.size() < 8 || file_bytes.substr(0, 4) != expected.view()) return std::nullopt;
    const std::uint32_t len = get_u32_le(file_bytes.substr(4, 4));
    const std::string_view rest = file_bytes.substr(8);
    // A length past the end means the header is cut short. For example, L=10 with 18 bytes gives
    // empty records.
    if (rest.size() < len) return std::nullopt;
    return FrameView{rest.substr(0, len), rest.substr(len)};
}

}  // namespace vesk
