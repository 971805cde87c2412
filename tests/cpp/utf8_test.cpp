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

}  // namespace
}  // namespace vesk
