/*
 * Pins down how printable() makes arbitrary bytes fit to show in a message. One table feeds it
 * whole byte strings, well formed and broken, with and without a bound on the length. The other
 * builds single code points with append_utf8 and puts each between two letters, so a wrong
 * encoding there would show up here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/text.hpp"

namespace {

// The largest size_t, a bound that none of the rows reaches, so nothing is cut.
constexpr size_t kWhole = std::string_view::npos;

// Bytes as a warning shows them: letters in UTF-8 as they are, "?" for a
// control character and for each byte that is no UTF-8, cut after `longest`
// characters as shown.
TEST(Text, Printable) {
    struct Case {
        const char* what;
        std::string bytes;
        size_t longest;
        std::string shown;
    };
    // Rows with a NUL give their length, as the literal would otherwise end there. "\xC2\x9B"
    // stands apart from "2J" because a hex escape takes every hex digit that follows, the 2
    // included. Empty input is shown as "?", while a bound of 0 on "a" leaves just "...". The dots
    // come on top of the bound: "abcd" with 3 becomes "abc...", six characters long.
    const Case cases[] = {
        {"empty", "", kWhole, "?"},
        {"empty, with a bound", "", 3, "?"},
        {"printable ASCII", " az~AZ09/._-", kWhole, " az~AZ09/._-"},
        {"terminal controls", "\x1b[2J\r", kWhole, "?[2J?"},
        {"C0 and DEL", std::string("a\0b\t\n\x1f\x7f", 7), kWhole, "a?b????"},
        {"a letter in UTF-8", "/home/Jos\xC3\xA9/cache", kWhole, "/home/Jos\xC3\xA9/cache"},
        {"a letter in latin-1", "Jos\xE9", kWhole, "Jos?"},
        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC", kWhole, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"a four-byte emoji", "a\xF0\x9F\x98\x80z", kWhole, "a\xF0\x9F\x98\x80z"},
        {"C1 next line", "a\xC2\x85z", kWhole, "a?z"},
        {"C1 CSI", std::string("\xC2\x9B") + "2J", kWhole, "?2J"},
        {"a sequence cut short at the end", "Jos\xC3", kWhole, "Jos?"},
        {"a four-byte sequence cut short", "a\xF0\x9F\x98", kWhole, "a???"},
        {"a sequence cut short, then ASCII", "\xE2\x82z", kWhole, "??z"},
        {"a sequence broken by ASCII", "\xE2(\xA1", kWhole, "?(?"},
        {"an overlong slash", "\xC0\xAF", kWhole, "??"},
        {"an overlong NUL", "\xE0\x80\x80", kWhole, "???"},
        {"a surrogate", "\xED\xA0\x80", kWhole, "???"},
        {"the last surrogate", "\xED\xBF\xBF", kWhole, "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kWhole, "????"},
        {"bytes never in UTF-8", "\xFF\xFE", kWhole, "??"},
        {"a stray continuation byte", "a\x80z", kWhole, "a?z"},
        // The cut counts characters as shown, and never splits one.
        {"ASCII, as long as the bound", "abc", 3, "abc"},
        {"ASCII, longer than the bound", "abcd", 3, "abc..."},
        {"a bound of none", "a", 0, "..."},
        {"two-byte letters, as many as the bound", "\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"two-byte letters, more than the bound", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."},
        {"an emoji, then more", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80..."},
        {"an emoji after ASCII, whole", "a\xF0\x9F\x98\x80", 2, "a\xF0\x9F\x98\x80"},
        {"an emoji before ASCII, whole", "\xF0\x9F\x98\x80z", 2, "\xF0\x9F\x98\x80z"},
        {"an emoji past the bound", "ab\xF0\x9F\x98\x80", 3, "ab\xF0\x9F\x98\x80"},
        {"an emoji past the bound, cut before it", "abc\xF0\x9F\x98\x80", 3, "abc..."},
        {"controls count one each", "\x1b[2J\r", 3, "?[2..."},
        {"each byte no UTF-8 counts one", "\xE2\x82z", 1, "?..."},
        {"a C1 control counts one", "\xC2\x9B\xC2\x9B", 1, "?..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vv::utils::text::printable(c.bytes, c.longest), c.shown)
            << c.what << ": " << vv::utils::text::debug_quote(c.bytes) << ", at most " << c.longest;
}

// The code points shown as "?" between two letters, and the neighbours of
// each of their ranges, shown as they are.
TEST(Text, PrintableCodePoints) {
    struct Case {
        uint32_t cp;
        bool hidden;
    };
    // Hidden are U+0000 to U+001F, U+007F to U+009F, the direction marks U+061C, U+200E and
    // U+200F, the separators and direction controls U+2028 to U+202E, and the isolates U+2066 to
    // U+2069. The zero-width joiner U+200D stays, so joined emoji keep their form.
    const Case cases[] = {
        {0x00, true},    {0x1F, true},    {0x20, false},   {0x7E, false},   {0x7F, true},     {0x80, true},
        {0x85, true},    {0x9B, true},    {0x9F, true},    {0xA0, false},   {0xE9, false},    {0x061B, false},
        {0x061C, true},  {0x061D, false}, {0x200D, false}, {0x200E, true},  {0x200F, true},   {0x2010, false},
        {0x2027, false}, {0x2028, true},  {0x2029, true},  {0x202A, true},  {0x202B, true},   {0x202C, true},
        {0x202D, true},  {0x202E, true},  {0x202F, false}, {0x2065, false}, {0x2066, true},   {0x2067, true},
        {0x2068, true},  {0x2069, true},  {0x206A, false}, {0xFFFD, false}, {0x1F600, false}, {0x10FFFF, false},
    };
    for (const Case& c : cases) {
        std::string character;
        vv::utils::text::append_utf8(character, c.cp);
        // A hidden code point gives one "?" however many bytes it has: U+2028 takes three and
        // still yields "a?z". Bytes that are no UTF-8 give one "?" each instead.
        EXPECT_EQ(vv::utils::text::printable("a" + character + "z"), c.hidden ? "a?z" : "a" + character + "z")
            << std::hex << "U+" << c.cp;
    }
}

}  // namespace
