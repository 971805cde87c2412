// Reading the JSON text of a saved FCS calculation (calculation_json.hpp).
//
// One piece of some 750 lines: a single strict reader whose every step (a
// number, a string, an array, a key) shares the read position, the nesting
// bound and the rule for where a failure is placed and how it names what it
// found; parts split from it would pass that state back and forth. Writing
// the text is in calculation_json.cpp.
#include "experiments/fcs/calculation_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "experiments/json_text.hpp"

namespace vesk::fcs {

// A reader in the manner of the usual strict JSON deserializers: values are
// checked against the field they fill while they are read, and a failure
// names what was found, what was expected and where reading stopped. The
// place is "where reading stopped" (after what was consumed) for failures
// found in a value, and the next character for failures of the syntax.

namespace {

// Names the record in failure texts about a wrong value type or a wrong length in the array form.
constexpr std::string_view RECORD_NAME = "struct FcsCalculationData";
constexpr std::size_t FIELD_COUNT = 13;
// The index of a name here is both its position in the array form and the case number in field(),
// so this order must match the writer's key order.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "intensities_length", "correlations",     "num_acquisitions",         "enabled_channels",
    "bin_width",          "acquisition_time", "notes",                    "channel_names",
    "export_fcs",         "export_intensity_tracing", "lag_index",        "g2_correlations",
    "use_fft_correlation",
};
// depth_ starts here and each enter() lowers it by one; the enter() that brings it to 0 fails, so
// 127 levels of the reader's own arrays and objects can nest.
constexpr int MAX_DEPTH = 128;

// Thrown inside the reader only; parse_calculation turns it into its error value.
struct Failure {
    std::string text;
};

// A number as the text has it: non-negative integers, negative integers, and
// everything else (fractions, exponents, integers beyond 64 bits, -0).
struct Number {
    // Unsigned holds a non-negative integer that fits 64 bits; Signed holds a negative one that
    // fits i64; Float holds everything else as a double.
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Shortest digits that read back, written out in plain notation (zeros
// after them up to the point), ".0" on whole values: 1.8446744073709552e19
// is 18446744073709552000.0.
std::string float_text(double v) {
    // to_chars writes these with no exponent, which the digit and exponent steps below depend on.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // With a format but no precision, to_chars gives the shortest digits that read back, such as
    // 0.025 as "2.5e-02".
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (is_digit(c)) digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // The point stands after `point` digits (negative: zeros before them).
    const int point = exponent + 1;
    // The sign bit also catches -0.0. Its digits are "0" with point 1, so it prints "-0.0".
    std::string out = std::signbit(v) ? "-" : "";
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Gives the found-value wording of the failure texts, such as integer `5` or floating point `1.5`.
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
        case Number::Kind::Float: return fmt::format("floating point `{}`", float_text(n.f));
    }
    return {};
}

// A string as the failure texts show it: quoted, control characters escaped.
std::string describe_string(std::string_view s) { return "string " + quoted_literal(s); }

// The usual 1- to 4-byte UTF-8 forms, chosen by the code point's range. The escape reader passes
// at most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A channel number as a map key: decimal digits after an optional "+".
std::optional<std::uint32_t> key_number(std::string_view key) {
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : key) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

class Reader {
public:
    // Keeps only a view, so the text must outlive the reader.
    explicit Reader(std::string_view text) : s_(text) {}

    // Anything other than white space after the one value fails as trailing characters.
    FcsCalculationData document() {
        FcsCalculationData c = calculation();
        if (skip_space()) fail_next("trailing characters");
        return c;
    }

private:
    // ---- places and failures

    std::string placed(std::size_t index, std::string_view what) const {
        std::size_t line = 1, column = 0;
        for (std::size_t k = 0; k < index; ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fmt::format("{} at line {} column {}", what, line, column);
    }
    // Where reading stopped.
    [[noreturn]] void fail(std::string_view what) const { throw Failure{placed(i_, what)}; }
    // At the next character.
    [[noreturn]] void fail_next(std::string_view what) const {
        // One past the read position, clamped to the text's size, so a failure at the very end
        // still names a place inside the text.
        throw Failure{placed(std::min(s_.size(), i_ + 1), what)};
    }
    [[noreturn]] void fail_type(std::string_view found, std::string_view expected) const {
        fail(fmt::format("invalid type: {}, expected {}", found, expected));
    }
    [[noreturn]] void fail_value(std::string_view found, std::string_view expected) const {
        fail(fmt::format("invalid value: {}, expected {}", found, expected));
    }

    // ---- characters

    std::optional<char> peek() const {
        if (i_ < s_.size()) return s_[i_];
        return std::nullopt;
    }
    // Gives 0 past the end, so digit and character tests just fail there without a separate bounds
    // check.
    int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    void eat() { ++i_; }
    // The next character that is not white space, not consumed.
    std::optional<char> skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
        return peek();
    }
    // The next character of a value, not consumed.
    char value_start() {
        auto c = skip_space();
        if (!c) fail_next("EOF while parsing a value");
        return *c;
    }

    // Checks the bound before consuming the opening bracket or brace. leave() must follow each
    // successful enter().
    void enter() {
        if (--depth_ == 0) fail_next("recursion limit exceeded");
        eat();
    }
    void leave() { ++depth_; }

    // Checks the rest of a literal such as "rue". i_ moves past a mismatched character first, so
    // the failure is placed after it.
    void ident(std::string_view rest) {
        for (char expected : rest) {
            if (i_ >= s_.size()) fail("EOF while parsing a value");
            if (s_[i_++] != expected) fail("expected ident");
        }
    }

    // ---- numbers

    // After an optional '-' (already consumed); `skipping` reads the syntax
    // only, as for a value of an unknown key.
    Number number(bool positive, std::size_t start, bool skipping) {
        // `start` is where the number's text begins, including any '-', and is used to read
        // fractions and exponents.
        if (i_ >= s_.size()) {
            if (skipping) fail("invalid number");
            fail("EOF while parsing a value");
        }
        const char first = s_[i_++];
        std::uint64_t significand = 0;
        bool fits = true;
        // A leading zero may not be followed by another digit, so "01" fails.
        if (first == '0') {
            if (is_digit(peek_or_null())) fail_next("invalid number");
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<std::uint64_t>(first - '0');
            while (is_digit(peek_or_null())) {
                const auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
                // Stops adding digits once significand*10+digit would pass the u64 maximum. Such a
                // number, like 18446744073709551616, is then read as a Float from its text.
                if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
                if (fits) significand = significand * 10 + digit;
                eat();
            }
        } else {
            fail("invalid number");
        }
        bool integral = fits;
        if (peek_or_null() == '.') {
            integral = false;
            eat();
            bool digits = false;
            while (is_digit(peek_or_null())) {
                eat();
                digits = true;
            }
            if (!digits) {
                // A text that ends right after the point, such as "1.", is reported as EOF; "1.x"
                // is reported as an invalid number.
                if (!skipping && !peek()) fail_next("EOF while parsing a value");
                fail_next("invalid number");
            }
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            integral = false;
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            if (i_ >= s_.size()) {
                if (skipping) fail("invalid number");
                fail("EOF while parsing a value");
            }
            if (!is_digit(s_[i_++])) fail("invalid number");
            while (is_digit(peek_or_null())) eat();
        }
        Number n;
        // Skipping only checks the syntax, so the default value is returned.
        if (skipping) return n;
        if (integral) {
            if (positive) {
                n.u = significand;
                return n;
            }
            // Negative zero and integers below the signed range are floats.
            const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
            if (negated < 0) {
                n.kind = Number::Kind::Signed;
                n.i = negated;
                return n;
            }
            n.kind = Number::Kind::Float;
            n.f = -static_cast<double>(significand);
            return n;
        }
        n.kind = Number::Kind::Float;
        // The span from `start` to the read position includes the sign, so from_chars reads the
        // whole number.
        n.f = float_value(s_.substr(start, i_ - start));
        return n;
    }

    // The double nearest to a number's text; a magnitude beyond the range fails.
    double float_value(std::string_view text) const {
        double v = 0.0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) return v;
        // Out of range: too large fails, too small is a zero of its sign.
        std::int64_t exponent = 0;
        if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
            std::string_view digits = text.substr(e + 1);
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            const auto er = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
            if (er.ec == std::errc::result_out_of_range) {
                // An exponent too large even for i64 is clamped to the i32 range, which still
                // settles the comparison below.
                exponent = digits.front() == '-' ? std::numeric_limits<std::int32_t>::min()
                                                 : std::numeric_limits<std::int32_t>::max();
            }
            text = text.substr(0, e);
        }
        const bool negative = !text.empty() && text.front() == '-';
        if (negative) text.remove_prefix(1);
        const std::size_t point = std::min(text.find('.'), text.size());
        const std::size_t lead = text.find_first_not_of("0.");
        // Decimal exponent of the first significant digit, plus one.
        const std::int64_t magnitude = lead < point ? static_cast<std::int64_t>(point - lead)
                                                    : -static_cast<std::int64_t>(lead - point - 1);
        if (lead != std::string_view::npos && magnitude + exponent > 0) fail("number out of range");
        return negative ? -0.0 : 0.0;
    }

    // The start is recorded before any '-', so a fraction's text keeps its sign.
    Number number_value(std::string_view expected) {
        const char c = value_start();
        const std::size_t start = i_;
        if (c == '-') {
            eat();
            return number(false, start, false);
        }
        if (is_digit(c)) return number(true, start, false);
        fail_wrong_kind(expected);
    }

    // A fraction fails as a wrong type. A negative number or one above `max` fails as a wrong
    // value, as in "invalid value: integer `4294967296`, expected u32".
    std::uint64_t unsigned_value(std::string_view expected, std::uint64_t max) {
        const Number n = number_value(expected);
        if (n.kind == Number::Kind::Float) fail_type(describe(n), expected);
        if (n.kind == Number::Kind::Signed || n.u > max) fail_value(describe(n), expected);
        return n.u;
    }
    std::uint64_t u64() { return unsigned_value("u64", std::numeric_limits<std::uint64_t>::max()); }
    std::uint32_t u32() {
        return static_cast<std::uint32_t>(unsigned_value("u32", std::numeric_limits<std::uint32_t>::max()));
    }
    std::int64_t i64() {
        const Number n = number_value("i64");
        if (n.kind == Number::Kind::Float) fail_type(describe(n), "i64");
        if (n.kind == Number::Kind::Signed) return n.i;
        // A non-negative number above the i64 maximum is out of range. Negative numbers were
        // already limited to i64 when they were read.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail_value(describe(n), "i64");
        return static_cast<std::int64_t>(n.u);
    }
    // Integers are also accepted and converted, so 3 reads as 3.0.
    double f64() {
        const Number n = number_value("f64");
        switch (n.kind) {
            case Number::Kind::Unsigned: return static_cast<double>(n.u);
            case Number::Kind::Signed: return static_cast<double>(n.i);
            case Number::Kind::Float: return n.f;
        }
        return 0.0;
    }

    // ---- other values

    bool boolean() {
        // Any other first character is read as what it is and reported as an invalid type.
        const char c = value_start();
        if (c == 't') {
            eat();
            ident("rue");
            return true;
        }
        if (c == 'f') {
            eat();
            ident("alse");
            return false;
        }
        fail_wrong_kind("a boolean");
    }

    std::string string_value() {
        if (value_start() != '"') fail_wrong_kind("a string");
        eat();
        return string_rest();
    }

    // The value at the read position is not of the kind expected: it is read
    // to name it, then the failure is placed after it.
    [[noreturn]] void fail_wrong_kind(std::string_view expected) {
        const int c = peek_or_null();
        std::string found;
        if (c == 'n') {
            eat();
            ident("ull");
            fail(fmt::format("invalid type: null, expected {}", expected));
        } else if (c == 't' || c == 'f') {
            eat();
            ident(c == 't' ? "rue" : "alse");
            found = c == 't' ? "boolean `true`" : "boolean `false`";
        } else if (c == '-' || is_digit(c)) {
            const std::size_t start = i_;
            if (c == '-') eat();
            found = describe(number(c != '-', start, false));
        } else if (c == '"') {
            eat();
            found = describe_string(string_rest());
        } else if (c == '[') {
            found = "sequence";
        } else if (c == '{') {
            found = "map";
        } else {
            fail_next("expected value");
        }
        fail_type(found, expected);
    }

    // After the opening quote; the text is valid UTF-8 already.
    std::string string_rest() {
        std::string out;
        std::size_t start = i_;
        for (;;) {
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
            if (i_ == s_.size()) fail("EOF while parsing a string");
            const char c = s_[i_];
            out.append(s_.substr(start, i_ - start));
            ++i_;
            if (c == '"') return out;
            if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
            escape(out);
            start = i_;
        }
    }

    void escape(std::string& out) {
        if (i_ >= s_.size()) fail("EOF while parsing a string");
        switch (s_[i_++]) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: fail("invalid escape");
        }
        std::uint32_t n = hex4();
        // An escape in the low-surrogate range cannot come first and fails at once.
        if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return;
        }
        for (char expected : {'\\', 'u'}) {
            if (i_ >= s_.size()) fail("EOF while parsing a string");
            if (s_[i_++] != expected) fail("unexpected end of hex escape");
        }
        const std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
        append_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
    }

    std::uint32_t hex4() {
        // With fewer than four characters left, the position moves to the end, so the EOF failure
        // is placed there.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            fail("EOF while parsing a string");
        }
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            int v;
            if (is_digit(c)) v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            else fail("invalid escape");
            n = (n << 4) | static_cast<std::uint32_t>(v);
        }
        return n;
    }

    // ---- arrays and objects

    // Moves to the next element of an array; false at its end (the ']' not consumed).
    bool next_element(bool& first) {
        std::optional<char> c = skip_space();
        if (c == ']') return false;
        if (c == ',' && !first) {
            eat();
            c = skip_space();
        } else if (c) {
            if (!first) fail_next("expected `,` or `]`");
            first = false;
        } else {
            fail_next("EOF while parsing a list");
        }
        if (!c) fail_next("EOF while parsing a value");
        if (*c == ']') fail_next("trailing comma");
        return true;
    }

    // In array() the loop has already reached ']'. The other branches serve fixed-length readers:
    // for pair, "[1,2,3]" fails here as trailing characters, and "[1,2,]" as a trailing comma.
    void end_array() {
        const auto c = skip_space();
        if (c == ']') {
            eat();
            return;
        }
        if (c == ',') {
            eat();
            if (skip_space() == ']') fail_next("trailing comma");
            fail_next("trailing characters");
        }
        if (c) fail_next("trailing characters");
        fail_next("EOF while parsing a list");
    }

    // A failure found by an array's reader that knows no place of its own:
    // the array's end is consumed as far as it goes, and the failure placed there.
    [[noreturn]] void fail_at_array_end(std::string_view what) {
        const auto c = skip_space();
        if (c == ']') {
            eat();
        } else if (c == ',') {
            eat();
            skip_space();
        }
        fail(what);
    }
    [[noreturn]] void fail_at_object_end(std::string_view what) {
        if (skip_space() == '}') eat();
        fail(what);
    }

    // Reads an array whose length is open, calling `element` once for each element between enter()
    // and leave().
    template <class F>
    void array(std::string_view expected, F&& element) {
        if (value_start() != '[') fail_wrong_kind(expected);
        enter();
        bool first = true;
        while (next_element(first)) element();
        end_array();
        leave();
    }

    template <class T, class F>
    std::vector<T> sequence(F&& element) {
        std::vector<T> out;
        array("a sequence", [&] { out.push_back(element()); });
        return out;
    }

    // Zero or one element fails with an invalid length. More than two fails in end_array().
    template <class A, class B>
    auto pair(A&& first_value, B&& second_value) {
        if (value_start() != '[') fail_wrong_kind("a tuple of size 2");
        enter();
        bool first = true;
        if (!next_element(first)) fail_at_array_end("invalid length 0, expected a tuple of size 2");
        auto a = first_value();
        if (!next_element(first)) fail_at_array_end("invalid length 1, expected a tuple of size 2");
        auto b = second_value();
        end_array();
        leave();
        return std::make_pair(std::move(a), std::move(b));
    }

    // Moves to the next key of an object and reads it; nothing at its end
    // (the '}' not consumed).
    template <class K>
    std::optional<K> next_key(bool& first, K (Reader::*key)()) {
        std::optional<char> c = skip_space();
        if (c == '}') return std::nullopt;
        if (c == ',' && !first) {
            eat();
            c = skip_space();
        } else if (c) {
            if (!first) fail_next("expected `,` or `}`");
            first = false;
        } else {
            fail_next("EOF while parsing an object");
        }
        if (!c) fail_next("EOF while parsing a value");
        if (*c == '}') fail_next("trailing comma");
        if (*c != '"') fail_next("key must be a string");
        eat();
        return (this->*key)();
    }

    void colon() {
        const auto c = skip_space();
        if (c == ':') {
            eat();
            return;
        }
        if (c) fail_next("expected `:`");
        fail_next("EOF while parsing an object");
    }

    void end_object() {
        const auto c = skip_space();
        if (c == '}') {
            eat();
            return;
        }
        if (c == ',') fail_next("trailing comma");
        if (c) fail_next("trailing characters");
        fail_next("EOF while parsing an object");
    }

    // A key that is not a channel number still has its text read and quoted in the failure, such
    // as invalid type: string "x", expected u32.
    std::uint32_t channel_key() {
        const std::string key = string_rest();
        if (auto n = key_number(key)) return *n;
        // The key is read; the failure is placed where the map's end would be looked for.
        fail_at_object_end(fmt::format("invalid type: {}, expected u32", describe_string(key)));
    }

    std::unordered_map<std::uint32_t, std::string> channel_names() {
        if (value_start() != '{') fail_wrong_kind("a map");
        enter();
        std::unordered_map<std::uint32_t, std::string> names;
        bool first = true;
        while (auto key = next_key(first, &Reader::channel_key)) {
            colon();
            // A repeated channel key keeps its last name; only the record's own fields reject
            // duplicates.
            names.insert_or_assign(*key, string_value());
        }
        end_object();
        leave();
        return names;
    }

    // Any JSON value, read for its syntax only.
    void skip_value() {
        std::vector<char> open;  // enclosing '[' and '{', innermost last
        for (;;) {
            const auto c = skip_space();
            if (!c) fail_next("EOF while parsing a value");
            bool opened = false;
            switch (*c) {
                case 'n': eat(); ident("ull"); break;
                case 't': eat(); ident("rue"); break;
                case 'f': eat(); ident("alse"); break;
                case '-': {
                    const std::size_t start = i_;
                    eat();
                    number(false, start, true);
                    break;
                }
                case '"': eat(); skip_string(); break;
                case '[':
                case '{':
                    open.push_back(*c);
                    eat();
                    opened = true;
                    break;
                default:
                    if (!is_digit(*c)) fail_next("expected value");
                    number(true, i_, true);
            }
            // After a value (or an opening bracket): close what ends here,
            // then move to the next element or member.
            bool after_value = !opened;
            for (;;) {
                if (open.empty()) return;
                const char frame = open.back();
                const auto n = skip_space();
                if (n == ',' && after_value) {
                    eat();
                    break;
                }
                if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
                    eat();
                    open.pop_back();
                    after_value = true;
                    continue;
                }
                if (!n) fail_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (after_value) fail_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            // Inside an object, a key string and a colon come before each member's value, both
            // after '{' and after a comma.
            if (open.back() == '{') {
                const auto k = skip_space();
                if (!k) fail_next("EOF while parsing an object");
                if (*k != '"') fail_next("key must be a string");
                eat();
                skip_string();
                colon();
            }
        }
    }

    void skip_string() { (void)string_rest(); }

    std::string key_text() { return string_rest(); }

    // ---- the record

    void field(FcsCalculationData& c, std::size_t k) {
        switch (k) {
            case 0: c.intensities_length = u64(); break;
            case 1:
                // Each correlation is a two-element array of u64 indices.
                c.correlations = sequence<Correlation>([&] {
                    auto [a, b] = pair([&] { return u64(); }, [&] { return u64(); });
                    return Correlation{a, b};
                });
                break;
            case 2: c.num_acquisitions = u64(); break;
            case 3: c.enabled_channels = sequence<std::uint64_t>([&] { return u64(); }); break;
            case 4: c.bin_width = u32(); break;
            case 5: c.acquisition_time = u32(); break;
            case 6: c.notes = string_value(); break;
            case 7: c.channel_names = channel_names(); break;
            case 8: c.export_fcs = boolean(); break;
            case 9: c.export_intensity_tracing = boolean(); break;
            case 10: c.lag_index = sequence<std::int64_t>([&] { return i64(); }); break;
            case 11:
                // Each entry is [[a,b],[[g,...],...]], matching what append_g2_correlations
                // writes.
                c.g2_correlations = sequence<PairCorrelations>([&] {
                    auto [channels, vectors] = pair(
                        [&] { return pair([&] { return u64(); }, [&] { return u64(); }); },
                        [&] {
                            return sequence<std::vector<double>>([&] { return sequence<double>([&] { return f64(); }); });
                        });
                    return PairCorrelations{channels.first, channels.second, std::move(vectors)};
                });
                break;
            case 12: c.use_fft_correlation = boolean(); break;
        }
    }

    FcsCalculationData calculation() {
        FcsCalculationData c;
        const char start = value_start();
        // The array form must hold exactly the thirteen values in field order.
        if (start == '[') {
            enter();
            bool first = true;
            for (std::size_t k = 0; k < FIELD_COUNT; ++k) {
                if (!next_element(first)) {
                    // For example, twelve values give "invalid length 12, expected struct
                    // FcsCalculationData with 13 elements".
                    fail_at_array_end(fmt::format("invalid length {}, expected {} with {} elements", k, RECORD_NAME,
                                                  FIELD_COUNT));
                }
                field(c, k);
            }
            end_array();
            leave();
            return c;
        }
        if (start != '{') fail_wrong_kind(RECORD_NAME);
        enter();
        std::array<bool, FIELD_COUNT> seen{};
        bool first = true;
        while (auto key = next_key(first, &Reader::key_text)) {
            const auto* it = std::find(FIELD_NAMES.begin(), FIELD_NAMES.end(), *key);
            if (it == FIELD_NAMES.end()) {
                // An unknown key still needs its colon and a value of valid syntax.
                colon();
                skip_value();
                continue;
            }
            const auto k = static_cast<std::size_t>(it - FIELD_NAMES.begin());
            // A duplicate is reported after the rest of the object's end has been consumed, as far
            // as it goes.
            if (seen[k]) fail_at_object_end(fmt::format("duplicate field `{}`", *it));
            seen[k] = true;
            colon();
            field(c, k);
        }
        // Checked only after every member is read, and only the first missing field in FIELD_NAMES
        // order is named.
        for (std::size_t k = 0; k < FIELD_COUNT; ++k) {
            if (!seen[k]) fail_at_object_end(fmt::format("missing field `{}`", FIELD_NAMES[k]));
        }
        end_object();
        leave();
        return c;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    // The number of enter() calls still allowed before the nesting bound fails.
    int depth_ = MAX_DEPTH;
};

}  // namespace

// Only the reader's own Failure is turned into an error value; any other exception passes to the
// caller.
Result<FcsCalculationData, std::string> parse_calculation(std::string_view text) {
    try {
        return Reader(text).document();
    } catch (Failure& f) {
        return Err(std::move(f.text));
    }
}

}  // namespace vesk::fcs
