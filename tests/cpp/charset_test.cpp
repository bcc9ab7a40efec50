// Answer texts in the charset their Content-Type names, and the ASCII case
// helpers the transport uses for header names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "utils/charset.hpp"
#include "utils/text.hpp"

namespace {

// Three steps of text handling are checked here: picking the charset name out of a Content-Type
// value, turning bytes into UTF-8 under that name, and decode_text, which finds the header itself
// and joins the two. The cases sit in tables of input beside expected result, walked in a loop. A
// last test covers case folding that touches ASCII letters alone. The constant is U+FFFD in UTF-8,
// expected wherever bytes are ill-formed.
const std::string kReplacement = "\xef\xbf\xbd";

TEST(Charset, NamedByTheContentType) {
    struct Case {
        std::string content_type, charset;
    };
    // The name comes back in lower case, without quotes or blanks and cut at the next ";". No
    // charset parameter gives an empty name.
    const std::vector<Case> cases = {
        {"text/plain", ""},
        {"text/plain; charset=ISO-8859-1", "iso-8859-1"},
        {"text/plain;charset=Latin1;format=flowed", "latin1"},
        {"text/plain; charset=\"us-ascii\"", "us-ascii"},
        {"application/json; charset=utf-8 ; x=1", "utf-8"},
        {"TEXT/HTML; CHARSET=UTF-8", "utf-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(vv::utils::charset::charset_of(c.content_type), c.charset) << c.content_type;
}

TEST(Charset, BytesBecomeUtf8) {
    struct Case {
        std::string charset, bytes, text;
    };
    const std::string& r = kReplacement;
    // Latin-1 bytes equal their code points: 0xE9 is U+00E9, encoded C3 A9. In UTF-8, E0 needs A0
    // to BF next, so E0 80 80 gives three marks, while F0 9F 98 is a valid start cut short and
    // gives one.
    const std::vector<Case> cases = {
        {"iso-8859-1", "caf\xe9 \xff", "caf\xc3\xa9 \xc3\xbf"},
        {"latin1", "\x80", "\xc2\x80"},
        {"latin-1", "a\xa0", "a\xc2\xa0"},
        {"us-ascii", "x\xe9", "x\xc3\xa9"},
        {"", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"utf-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // Any other charset is read as UTF-8; each maximal ill-formed
        // subsequence becomes one U+FFFD.
        {"windows-1252",
         "a\xff"
         "b",
         "a" + r + "b"},
        {"", "\xe0\x80\x80", r + r + r},
        {"", "\xed\xa0\x80x", r + r + r + "x"},
        {"", "\xf0\x9f\x98", r},
        {"", "\xe2\x82\xac\xe2\x82", "\xe2\x82\xac" + r},
        {"", "\xc0\xaf", r + r},
    };
    for (const Case& c : cases) EXPECT_EQ(vv::utils::charset::to_utf8(c.bytes, c.charset), c.text) << c.charset;
}

TEST(Charset, AnswerTextFollowsItsContentTypeHeader) {
    struct Case {
        vv::http::Headers headers;
        std::string text;
    };
    // With two Content-Type headers the first decides.
    const std::vector<Case> cases = {
        {{}, "caf" + kReplacement},
        {{{"content-TYPE", "text/plain; charset=ISO-8859-1"}}, "caf\xc3\xa9"},
        {{{"X-Other", "charset=latin1"}, {"Content-Type", "text/plain"}}, "caf" + kReplacement},
        {{{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Type", "text/plain; charset=latin1"}},
         "caf" + kReplacement},
    };
    for (const Case& c : cases) EXPECT_EQ(vv::http::decode_text(c.headers, "caf\xe9"), c.text);
}

TEST(AsciiCase, LettersOnly) {
    using vv::utils::text::ascii_iequals;
    EXPECT_TRUE(ascii_iequals("Content-Length", "content-length"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("content-length", "content-lengt"));
    EXPECT_FALSE(ascii_iequals("content_type", "content-type"));
    // Only A-Z fold: "@" and "`" sit next to the letters, bytes above 0x7F do not fold.
    EXPECT_FALSE(ascii_iequals("@", "`"));
    // These differ in the last byte by 0x20, the same distance as "A" and "a", so folding by that
    // bit alone would match them.
    EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));
    EXPECT_EQ(vv::utils::text::ascii_lower("AbZ@[`{\xc3\x89"), "abz@[`{\xc3\x89");
}

}  // namespace
