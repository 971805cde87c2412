/*
 * Tests for the vesk::json_text writers: `number` formats doubles,
 * `append_integer`/`append_unsigned` format integers, `string_literal` quotes strings, and
 * `dump`/`append` serialise nlohmann JSON values. Fixed cases pin exact text, and a seeded random
 * sweep checks that doubles read back to the same bits. Number rules are whole values ending in
 * ".0", plain notation for magnitudes in [1e-5, 1e16), exponent form outside that range, and null
 * for NaN and infinities. The `dump` cases show these number and string rules applied inside
 * containers, in both compact and pretty layout.
 */
#include "experiments/json_text.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk::json_text {
namespace {

// Pairs an input double with the exact text `number` must produce for it.
struct NumberCase {
    double value;
    const char* text;
};

TEST(JsonNumber, KnownForms) {
    const double inf = std::numeric_limits<double>::infinity();
    const NumberCase cases[] = {
        // whole values keep ".0"
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {25.0, "25.0"},
        {50.0, "50.0"},
        {100.0, "100.0"},
        {-3.0, "-3.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        // fractions in plain notation
        {12.5, "12.5"},
        {(1.0 / 78) * 1000, "12.82051282051282"},
        {0.1, "0.1"},
        {1.0 / 6, "0.16666666666666666"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {-1e-5, "-0.00001"},
        {1.2345e-5, "0.000012345"},
        {123456.789, "123456.789"},
        {1234567890123.25, "1234567890123.25"},
        // exponent form outside [1e-5, 1e16)
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {-1e16, "-1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {9.999999999999999e-6, "9.999999999999999e-6"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {1e100, "1e100"},
        // not finite
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    // The streamed value names the failing case, since several cases share a test line.
    for (const auto& c : cases) {
        EXPECT_EQ(number(c.value), c.text) << "value " << c.value;
    }
}

// Every finite double reads back to the same bits, in the shortest digits, and
// takes the plain form exactly for magnitudes in [1e-5, 1e16).
TEST(JsonNumber, RandomDoublesRoundTripInTheirRange) {
    // The fixed seed makes the 200000 values the same on every run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(12345);
    int checked = 0;
    while (checked < 200000) {
        // Reinterpreting 64 random bits reaches every exponent, including subnormals; NaN and
        // infinity bit patterns are skipped without being counted.
        const double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v)) continue;
        ++checked;
        const std::string text = number(v);
        const double back = std::strtod(text.c_str(), nullptr);
        // Comparing bits rather than values also separates -0.0 from 0.0. ASSERT stops the loop at
        // the first mismatch.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;

        // The range is half-open: 1e-5 itself is plain and 1e16 itself takes an exponent, matching
        // the fixed cases.
        const bool plain = std::fabs(v) >= 1e-5 && std::fabs(v) < 1e16;
        EXPECT_EQ(text.find('e') == std::string::npos, plain) << text;
        if (plain) {
            // The plain form always has a point and never ends with it, so whole values get ".0".
            EXPECT_NE(text.find('.'), std::string::npos) << text;
            EXPECT_NE(text.back(), '.') << text;
        } else {
            // The exponent has no '+' and no leading zeros, so the form is "1e16" and "1.5e-7",
            // never "1e+16" or "1.5e-07".
            EXPECT_EQ(text.find('+'), std::string::npos) << text;
            EXPECT_EQ(text.find("e0"), std::string::npos) << text;
            EXPECT_EQ(text.find("e-0"), std::string::npos) << text;
        }
        // Shortest: no significant digit can be dropped.
        std::string digits;
        // When there is no 'e', find returns npos and substr keeps the whole text.
        for (char ch : text.substr(0, text.find('e'))) {
            if (ch >= '0' && ch <= '9') digits += ch;
        }
        // Leading and trailing zeros are not significant. For "0.0001" the digits are "00001", and
        // for "1000000000000000.0" only one digit lies between the first and last nonzero digit.
        const auto first = digits.find_first_not_of('0');
        const auto last = digits.find_last_not_of('0');
        ASSERT_NE(first, std::string::npos);
        // 17 significant digits are always enough to round-trip a double, so a longer run means
        // the digits are not the shortest.
        EXPECT_LE(last - first + 1, 17u) << text;
    }
}

TEST(JsonNumber, FormChangesExactlyAtTheLimits) {
    // The boundary is on the value, not on the number of digits.
    EXPECT_EQ(number(std::nextafter(1e16, 0.0)), "9999999999999998.0");
    // One step above 1e-5 is still plain and needs 17 significant digits, "10000000000000003",
    // after the leading zeros.
    EXPECT_EQ(number(std::nextafter(1e-5, 1.0)), "0.000010000000000000003");
    // One step below 1e-5 switches to exponent form, even though it has fewer digits than the
    // value above.
    EXPECT_EQ(number(std::nextafter(1e-5, 0.0)), "9.999999999999999e-6");
}

TEST(JsonInteger, PlainDecimal) {
    std::string out;
    // The one int64 whose negation does not fit in int64.
    append_integer(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    append_integer(out, -7);
    out += ' ';
    append_unsigned(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    append_unsigned(out, 0);
    EXPECT_EQ(out, "-9223372036854775808 -7 18446744073709551615 0");
}

struct StringCase {
    std::string in;
    std::string text;
};

TEST(JsonString, Escapes) {
    const StringCase cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(C:\Users\me\data.bin)", R"("C:\\Users\\me\\data.bin")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"/ and \x7f", "\"/ and \x7f\""},
        // UTF-8 passes through as its bytes
        {"Kanal \xC3\xBC \xE2\x82\xAC \xF0\x9F\x94\xAC", "\"Kanal \xC3\xBC \xE2\x82\xAC \xF0\x9F\x94\xAC\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_literal(c.in), c.text) << c.in;
    }
}

TEST(JsonString, InvalidUtf8BecomesReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const StringCase cases[] = {
        {"a\xFFz", "\"a" + fffd + "z\""},
        {"\xC3", "\"" + fffd + "\""},                       // cut short at the end
        {"\xE2\x82z", "\"" + fffd + "z\""},                 // one piece for a truncated sequence
        {"\xC0\xAF", "\"" + fffd + fffd + "\""},            // overlong lead is invalid on its own
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // surrogate
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
        {"\x80\"", "\"" + fffd + "\\\"\""},
    };
    for (const auto& c : cases) {
        const std::string text = string_literal(c.in);
        EXPECT_EQ(text, c.text);
        // Every result, even with replacement characters, must parse as JSON.
        EXPECT_TRUE(nlohmann::json::accept(text));
    }
}

TEST(JsonDump, CompactKeepsContainerOrderAndNumberRules) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["z"] = 1;
    o["a"] = nlohmann::ordered_json::array({1.0, -2, 1e16, nullptr, true, "x\ny"});
    o["m"] = nlohmann::ordered_json::object();
    o["e"] = nlohmann::ordered_json::array();
    o["nan"] = std::nan("");
    // Integers print without ".0" while the double 1.0 keeps it. 1e16 takes exponent form, NaN
    // becomes null, and ordered_json keeps insertion order.
    EXPECT_EQ(dump(o), R"({"z":1,"a":[1.0,-2,1e16,null,true,"x\ny"],"m":{},"e":[],"nan":null})");

    // A plain json object sorts its keys by bytes.
    nlohmann::json s = {{"b", 2u}, {"B", 1}, {"a", 0.5}};
    // "B" (0x42) sorts before "a" and "b". The unsigned 2u prints as a plain integer.
    EXPECT_EQ(dump(s), R"({"B":1,"a":0.5,"b":2})");
}

TEST(JsonDump, PrettyLayout) {
    nlohmann::json j = {
        {"channels", {0, 2}},
        {"curves", nlohmann::json::array({nlohmann::json::array({1, 2}), nlohmann::json::array()})},
        {"laser_period_ns", 12.5},
        {"ref_type", "irf"},
        {"tau", nlohmann::json::object()},
    };
    const char* expected =
        "{\n"
        "  \"channels\": [\n"
        "    0,\n"
        "    2\n"
        "  ],\n"
        "  \"curves\": [\n"
        "    [\n"
        "      1,\n"
        "      2\n"
        "    ],\n"
        "    []\n"
        "  ],\n"
        "  \"laser_period_ns\": 12.5,\n"
        "  \"ref_type\": \"irf\",\n"
        "  \"tau\": {}\n"
        "}";
    EXPECT_EQ(dump(j, Layout::Pretty), expected);
    // Empty containers stay on one line in the pretty layout, and a scalar at the top level
    // follows the number rules.
    EXPECT_EQ(dump(nlohmann::json::array(), Layout::Pretty), "[]");
    EXPECT_EQ(dump(nlohmann::json(3.0), Layout::Pretty), "3.0");
}

TEST(JsonDump, AppendsToExistingText) {
    std::string out = "prefix:";
    // Text is added after the existing contents, not in place of them.
    append(out, nlohmann::json::array({0.0, 1}));
    EXPECT_EQ(out, "prefix:[0.0,1]");
}

}  // namespace
}  // namespace vesk::json_text
