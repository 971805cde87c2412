/*
 * Writes JSON text by its own number and string rules. dump and append call put, which walks a
 * json or ordered_json value recursively. Scalars go through append_number, append_integer,
 * append_unsigned and append_string. Pretty layout puts each element on its own indented line.
 * append_number rewrites std::to_chars scientific output into plain or exponent notation, and
 * append_string uses utf8_sequence to check non-ASCII bytes.
 */
#include "experiments/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::json_text {

namespace {

// Plain notation for decimal exponents -5..15, that is magnitudes in [1e-5, 1e16).
constexpr int kPlainMinExponent = -5;
constexpr int kPlainEndExponent = 16;

// A 64-bit value has at most 20 digits, so 24 bytes always hold the result.
void append_decimal(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Length of the UTF-8 sequence starting at p, and whether it is valid. An
// invalid one reports its maximal subpart (at least one byte), so that each
// broken piece becomes one U+FFFD, as Unicode recommends.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, bool& valid) {
    const unsigned char c = p[0];
    std::size_t need = 0;
    // lo and hi bound only the first continuation byte, narrowed by the lead byte; they reset to
    // 80..BF after it. Lead bytes C0, C1, F5..FF and stray continuation bytes take the else branch
    // as one invalid byte.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;  // no overlong forms
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2;
        hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;  // nothing above U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    // Stops at the first missing or out-of-range byte and reports the bytes before it as the
    // broken piece: E2 28 returns 1, so '(' is read next, while E2 82 at the end of the text
    // returns 2.
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= avail || p[k] < lo || p[k] > hi) {
            valid = false;
            return k;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    valid = true;
    return need + 1;
}

// Printable ASCII except quote and backslash; 0x7F also passes unchanged.
bool needs_no_escape(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void newline(std::string& out, std::size_t indent) {
    out.push_back('\n');
    out.append(indent, ' ');
}

// indent is the current depth in spaces and matters only for Pretty; object members follow the
// container's own iteration order.
template <class J>
void put(std::string& out, const J& v, Layout layout, std::size_t indent) {
    using nlohmann::detail::value_t;
    const bool pretty = layout == Layout::Pretty;
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded:
            out += "null";
            return;
        case value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            append_integer(out, v.template get<std::int64_t>());
            return;
        case value_t::number_unsigned:
            append_unsigned(out, v.template get<std::uint64_t>());
            return;
        case value_t::number_float:
            append_number(out, v.template get<double>());
            return;
        case value_t::string:
            append_string(out, v.template get_ref<const typename J::string_t&>());
            return;
        case value_t::binary: {
            // Never produced by the system; written as its byte values.
            const auto& bytes = v.template get_ref<const typename J::binary_t&>();
            out.push_back('[');
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i != 0) out.push_back(',');
                append_unsigned(out, bytes[i]);
            }
            out.push_back(']');
            return;
        }
        case value_t::array: {
            const auto& arr = v.template get_ref<const typename J::array_t&>();
            // Empty containers close at once, so Pretty writes [] rather than brackets split over
            // lines.
            if (arr.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : arr) {
                if (!first) out.push_back(',');
                first = false;
                // Each element goes one level deeper; the closing bracket returns to the parent's
                // indent, with no newline after it.
                if (pretty) newline(out, indent + 2);
                put(out, e, layout, indent + 2);
            }
            if (pretty) newline(out, indent);
            out.push_back(']');
            return;
        }
        case value_t::object: {
            const auto& obj = v.template get_ref<const typename J::object_t&>();
            if (obj.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : obj) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) newline(out, indent + 2);
                append_string(out, key);
                out += pretty ? ": " : ":";
                put(out, member, layout, indent + 2);
            }
            if (pretty) newline(out, indent);
            out.push_back('}');
            return;
        }
    }
    // Reached only for a type value that none of the cases name.
    out += "null";
}

}  // namespace

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Zero keeps its sign in the output.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)dd[d].
    char buf[40];
    // With no precision given, to_chars writes the shortest digits that read back as the same
    // double.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    const std::size_t e_pos = s.find('e');
    const std::string_view mantissa = s.substr(0, e_pos);
    std::string_view exp_text = s.substr(e_pos + 1);
    const bool exp_negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);  // to_chars always writes a sign
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (exp_negative) exp = -exp;

    char digits[24];
    std::size_t n = 0;
    // Drops the mantissa's point: "2.5" becomes "25", and "1" stays "1".
    digits[n++] = mantissa[0];
    for (std::size_t i = 2; i < mantissa.size(); ++i) digits[n++] = mantissa[i];
    const std::string_view d(digits, n);
    const int count = static_cast<int>(n);

    if (exp >= kPlainMinExponent && exp < kPlainEndExponent) {
        // The point falls at or after the last digit. For 25.0, "2.5e+01" gives digits "25", count
        // 2 and exp 1, so "25" and ".0" with no zeros. 100.0 gives "1", two zeros and ".0".
        if (exp >= count - 1) {
            // Whole value: all digits, the zeros up to the decimal point, ".0".
            out += d;
            out.append(static_cast<std::size_t>(exp - (count - 1)), '0');
            out += ".0";
        } else if (exp >= 0) {
            // The point falls inside the digits: 1234.5 gives digits "12345" and exp 3, so "1234",
            // a point, then "5".
            const auto int_len = static_cast<std::size_t>(exp + 1);
            out += d.substr(0, int_len);
            out.push_back('.');
            out += d.substr(int_len);
        } else {
            // Example: exp -4 with digit "1" gives "0.", three zeros and "1", which is "0.0001".
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += d;
        }
        return;
    }
    // Outside the plain range, the first digit is followed by the rest after a point when there is
    // any, then the exponent with a minus only when negative, as in 1e16 and 1.5e-7.
    out.push_back(d[0]);
    if (n > 1) {
        out.push_back('.');
        out += d.substr(1);
    }
    out.push_back('e');
    if (exp < 0) out.push_back('-');
    append_decimal(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
}

void append_integer(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_unsigned(std::string& out, std::uint64_t value) { append_decimal(out, value); }

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.push_back('"');
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        // Runs of plain bytes are appended in one call.
        if (needs_no_escape(c)) {
            std::size_t j = i + 1;
            while (j < n && needs_no_escape(p[j])) ++j;
            out.append(text.data() + i, j - i);
            i = j;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
            }
            ++i;
            continue;
        }
        bool valid = false;
        // A valid sequence is copied as is, and an invalid piece becomes one U+FFFD. len is never
        // 0, so the loop always advances.
        const std::size_t len = utf8_sequence(p + i, n - i, valid);
        if (valid) {
            out.append(text.data() + i, len);
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
        i += len;
    }
    out.push_back('"');
}

std::string number(double value) {
    std::string out;
    append_number(out, value);
    return out;
}

std::string string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_string(out, text);
    return out;
}

// Both overloads start at indent 0, so the outer value has no leading white space.
void append(std::string& out, const nlohmann::json& value, Layout layout) { put(out, value, layout, 0); }
void append(std::string& out, const nlohmann::ordered_json& value, Layout layout) { put(out, value, layout, 0); }

std::string dump(const nlohmann::json& value, Layout layout) {
    std::string out;
    put(out, value, layout, 0);
    return out;
}

std::string dump(const nlohmann::ordered_json& value, Layout layout) {
    std::string out;
    put(out, value, layout, 0);
    return out;
}

}  // namespace vesk::json_text
