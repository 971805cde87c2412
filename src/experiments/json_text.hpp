#pragma once
// The JSON text every file of the system is written with.
//
// Numbers: integers in plain decimal; a finite double in the shortest digits
// that read back as the same double, in plain notation for magnitudes in
// [1e-5, 1e16) with ".0" on whole values (25.0, -0.0, 0.0001), otherwise
// "d.ddde-7" style with no "+" and no leading zeros in the exponent (1e16,
// 1.5e-7); NaN and infinities as null.
// Strings: \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx (lower-case
// hex), everything else as its UTF-8 bytes. Bytes that are not valid UTF-8
// become U+FFFD, so the text always stays readable JSON.
//
// nlohmann's own dump() differs on numbers (1e+16, 1e-05, 1e+15) and throws
// on invalid UTF-8; use dump() below instead.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vesk::json_text {

void append_number(std::string& out, double value);
void append_integer(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
// Appends the quoted, escaped string.
void append_string(std::string& out, std::string_view text);

std::string number(double value);
std::string string_literal(std::string_view text);

enum class Layout {
    // No white space at all.
    Compact,
    // One member or element per line, two spaces per level, "key": value,
    // empty containers as {} and [], no line break after the last bracket.
    Pretty,
};

// Writes a value in the rules above. Objects keep the container's own order:
// declaration order for ordered_json, ascending byte order of the keys for json.
std::string dump(const nlohmann::json& value, Layout layout = Layout::Compact);
std::string dump(const nlohmann::ordered_json& value, Layout layout = Layout::Compact);
void append(std::string& out, const nlohmann::json& value, Layout layout = Layout::Compact);
void append(std::string& out, const nlohmann::ordered_json& value, Layout layout = Layout::Compact);

}  // namespace vesk::json_text
