#pragma once
// Frame of every data file: 4-byte magic, header length L (u32 LE), L bytes of
// compact JSON header, then the writer's little-endian records to the end of
// the file (no count, no end mark, no padding).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace vesk {

struct Magic {
    std::array<char, 4> bytes;
    std::string_view view() const { return {bytes.data(), bytes.size()}; }
    friend bool operator==(const Magic&, const Magic&) = default;
};

namespace magic {
inline constexpr Magic spectroscopy{{'S', 'P', '0', '1'}};
inline constexpr Magic phasors{{'S', 'P', 'F', '1'}};
inline constexpr Magic spectroscopy_time_tagger{{'S', 'T', 'T', '1'}};
inline constexpr Magic intensity_tracing{{'I', 'T', '0', '2'}};
inline constexpr Magic intensity_time_tagger{{'I', 'T', 'T', '1'}};
}  // namespace magic

// Header of both time-tagger files ("STT1", "ITT1").
struct DataFileHeader {
    std::string file_type;  // "time_tagger_spectroscopy" or "time_tagger_intensity"
    std::vector<std::uint32_t> channels;
    double laser_period_ns = 0.0;  // null in the text when not finite

    std::string to_json() const;
};

// Header of the spectroscopy data ("SP01") and phasors ("SPF1") files.
struct SpectroscopyFileHeader {
    std::string file_type;  // "spectroscopy" or "phasors"
    std::optional<std::string> phasors_file;
    std::string data_file;
    std::vector<std::uint32_t> channels;
    // Written in ascending channel number (2 before 10).
    std::optional<std::map<std::uint32_t, std::string>> channels_name;
    std::uint32_t bin_width_micros = 0;
    std::optional<std::uint32_t> acquisition_time_millis;
    double laser_period_ns = 0.0;
    std::optional<double> tau_ns;
    std::uint32_t harmonics = 0;

    std::string to_json() const;
};

// Header of the intensity-tracing data file ("IT02"); it has no file_type.
struct IntensityTracingFileHeader {
    std::vector<std::uint32_t> channels;
    std::unordered_map<std::uint32_t, std::string> channel_names;  // written in the map's own order
    std::uint32_t bin_width_micros = 0;
    std::optional<std::uint32_t> acquisition_time_millis;
    double laser_period_ns = 25.0;

    std::string to_json() const;
};

// The bytes before the first record: magic, L, header (under 4 GiB).
std::string encode_frame(const Magic& magic, std::string_view header_json);

// Writes magic, L and header to the file descriptor at its current position,
// each straight to the file and whole. A header that does not fit a u32
// length fails with EOVERFLOW and writes nothing.
Status<std::error_code> write_frame(int fd, const Magic& magic, std::string_view header_json);

struct FrameView {
    std::string_view header;   // the JSON text
    std::string_view records;  // everything after it
};

// Splits a whole file's bytes; nullopt when they do not begin with the
// expected magic or end inside the length or the header.
std::optional<FrameView> parse_frame(std::string_view file_bytes, const Magic& expected);

}  // namespace vesk
