#include <gtest/gtest.h>

#include <string>

#include "util/utf8.hpp"

namespace vesk {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain /path/ascii", true},
        {std::string("nul\0inside", 10), true},
        {"\xC3\xA9t\xC3\xA9", true},            // été
        {"\xE2\x82\xAC", true},                 // U+20AC
        {"\xF0\x9F\x94\xAC", true},             // U+1F52C
        {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF, the last code point
        {"\xED\x9F\xBF", true},                 // U+D7FF, just below the surrogates
        {"\xFF\xFE", false},                    // never valid bytes
        {"\x80", false},                        // lone continuation byte
        {"\xC3", false},                        // truncated at the end
        {"\xE2\x82", false},
        {"\xC0\xAF", false},                    // overlong "/"
        {"\xC1\xBF", false},
        {"\xE0\x80\xAF", false},                // overlong, three bytes
        {"\xF0\x80\x80\xAF", false},            // overlong, four bytes
        {"\xED\xA0\x80", false},                // U+D800, a surrogate
        {"\xF4\x90\x80\x80", false},            // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x28\xA1", false},                // bad second byte
        {"\xF0\x9F\x94\x28", false},            // bad fourth byte
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(is_valid_utf8(text), valid);
    }
}

// Each ill-formed part becomes one U+FFFD: a byte that begins no sequence on
// its own, or the longest beginning of a sequence that is cut short (the
// practice Python's errors="replace" follows too).
TEST(Utf8, LossyTextReplacesEachIllFormedPart) {
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"intensity-tracing_1.bin", "intensity-tracing_1.bin"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xFF\xFE", R + R},
        {"\xE2\x82" "x", R + "x"},              // cut-short sequence: one replacement
        {"\xF0\x9F\x94", R},
        {"\xE2\x28\xA1", R + "(" + R},          // bad second byte ends the part
        {"\xC0\xAF", R + R},                    // overlong: no valid beginning
        {"\xED\xA0\x80", R + R + R},            // a surrogate: A0 cannot follow ED
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"intensity\x80", "intensity" + R},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(utf8_lossy(bytes), text);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(bytes)));
    }
}

}  // namespace
}  // namespace vesk
