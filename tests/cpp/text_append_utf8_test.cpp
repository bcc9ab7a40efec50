/*
 * Checks that append_utf8 turns a code point into one to four UTF-8 bytes and adds them behind
 * what the string already holds. Each row starts from "x", so a call that overwrote the string
 * would fail as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "utils/text.hpp"

namespace {

// Each length's first and last code point, so a wrong bound or shift shows.
TEST(Text, AppendUtf8) {
    struct Case {
        uint32_t cp;
        std::string bytes;
    };
    // The NUL row states its length, because a string built from the bare literal would end at the
    // NUL and be empty.
    const Case cases[] = {
        {0x00, std::string("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        vv::utils::text::append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.cp;
    }
}

}  // namespace
