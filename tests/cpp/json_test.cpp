/*
 * Pins down how JSON text is read and written: the values and number kinds accepted, the exact
 * message and position of each refusal, and the text produced for floats and descriptions. Most
 * checks are tables that feed one parameterised test each, with test names made from the case's
 * own text or message. Accepted values are parsed and dumped again, so a mismatch there can come
 * from the reader or the writer. Refusals go through one helper that turns the parse error into a
 * string. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "case_names.hpp"
#include "utils/json.hpp"

namespace {

using vv::utils::json::Json;

// Returns a marker that is no parser message when the text is accepted, so a wrongly accepted case
// shows up as a plain mismatch. Exceptions other than ParseError pass through and fail the test.
std::string failure_of(const std::string& text) {
    try {
        vv::utils::json::parse(text);
    } catch (const vv::utils::json::ParseError& e) {
        return e.what();
    }
    return "<no failure>";
}

struct Good {
    std::string text;
    std::string compact;  // dump of the value read
};

class JsonReaderGood : public testing::TestWithParam<Good> {};

// Compares the dumped text, which makes one string check cover nesting, key order and escapes. The
// writer sorts keys, so b before a in the input comes out as a before b.
TEST_P(JsonReaderGood, ReadsValue) {
    const Good& c = GetParam();
    EXPECT_EQ(vv::utils::json::dump(vv::utils::json::parse(c.text)), c.compact) << c.text;
}

// A surrogate pair joins into one code point: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 =
// 0x1f600, written as the four bytes F0 9F 98 80. Escapes that JSON does not require, such as the
// one for a slash, are not written back, while the zero character is escaped again.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonReaderGood,
    testing::Values(
        Good{"null", "null"}, Good{" \t\r\n true \n", "true"}, Good{"[false]", "[false]"},
        Good{"{\"b\": 1, \"a\": [1, {\"c\": null}]}", "{\"a\":[1,{\"c\":null}],\"b\":1}"},
        Good{"{\"a\": 1, \"a\": 2}", "{\"a\":2}"},  // a repeated key keeps its last value
        Good{"{\"a\": {\"x\": 1}, \"a\": []}", "{\"a\":[]}"}, Good{"[]", "[]"}, Good{"{}", "{}"}, Good{"\"\"", "\"\""},
        Good{"\"caf\xC3\xA9 \\u00e9\"", "\"caf\xC3\xA9 \xC3\xA9\""}, Good{"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        // The first and the last code point a surrogate pair can name.
        Good{"\"\\ud800\\udc00\"", "\"\xF0\x90\x80\x80\""}, Good{"\"\\uDBFF\\uDFFF\"", "\"\xF4\x8F\xBF\xBF\""},
        Good{"\"\\udbff\\udfff\\ud800\\udc00\"", "\"\xF4\x8F\xBF\xBF\xF0\x90\x80\x80\""},
        // The code points on either side of the surrogates stay three bytes.
        Good{"\"\\ud7ff\\ue000\\uffff\"", "\"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\""},
        Good{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""}, Good{"\"a\\u0000b\"", "\"a\\u0000b\""}),
    case_names::by([](const Good& c) { return c.text; }));

struct Num {
    std::string text;
    // Needed beside the value because some neighbours are equal as doubles: -9223372036854775808
    // and the number one below it both convert to -2^63, and just the kind tells them apart.
    Json::value_t type;
    double value;  // compared as double (exact for the cases below)
};

class JsonReaderNumbers : public testing::TestWithParam<Num> {};

TEST_P(JsonReaderNumbers, KeepsKindAndValue) {
    const Num& c = GetParam();
    Json v = vv::utils::json::parse(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(v.get<double>(), c.value) << c.text;
}

// Whole numbers without a sign are unsigned and negative ones signed, until they leave 64 bits and
// become floats. A fraction or exponent makes a float even when the value is whole, as in 1e2.
// 9007199254740993 is 2^53 + 1, which is stored exactly but loses its last unit in the conversion
// to double. A number too small for a double reads as zero, whereas one too large is refused in
// the table of failures.
INSTANTIATE_TEST_SUITE_P(
    Numbers, JsonReaderNumbers,
    testing::Values(Num{"0", Json::value_t::number_unsigned, 0}, Num{"42", Json::value_t::number_unsigned, 42},
                    Num{"-42", Json::value_t::number_integer, -42},
                    Num{"-9223372036854775808", Json::value_t::number_integer, -9223372036854775808.0},
                    Num{"-9223372036854775809", Json::value_t::number_float, -9223372036854775809.0},
                    Num{"18446744073709551616", Json::value_t::number_float, 18446744073709551616.0},
                    Num{"123456789012345678901234567890", Json::value_t::number_float, 1.2345678901234568e29},
                    Num{"1.0", Json::value_t::number_float, 1.0}, Num{"1e2", Json::value_t::number_float, 100},
                    Num{"2.5E-3", Json::value_t::number_float, 0.0025}, Num{"0.1", Json::value_t::number_float, 0.1},
                    Num{"9007199254740993", Json::value_t::number_unsigned, 9007199254740992.0},
                    Num{"1e-400", Json::value_t::number_float, 0.0},
                    Num{"1.7976931348623157e308", Json::value_t::number_float, 1.7976931348623157e308}),
    case_names::by([](const Num& c) { return c.text; }));

// Read as a 64-bit integer, because 2^64 - 1 as a double rounds up to 2^64 and the table above
// could not see a lost unit.
TEST(JsonReader, LargestUnsignedStaysExact) {
    Json v = vv::utils::json::parse("18446744073709551615");
    ASSERT_TRUE(v.is_number_unsigned());
    EXPECT_EQ(v.get<uint64_t>(), UINT64_MAX);
    Json neg = vv::utils::json::parse("-1");
    EXPECT_EQ(neg.get<int64_t>(), -1);
}

// An integer cannot hold the sign of zero, hence the float. The sign bit is tested because -0.0 ==
// 0.0 is true.
TEST(JsonReader, NegativeZeroIsAFloat) {
    Json v = vv::utils::json::parse("-0");
    ASSERT_TRUE(v.is_number_float());
    EXPECT_TRUE(std::signbit(v.get<double>()));
}

struct Bad {
    std::string text;
    std::string message;
};

class JsonReaderBad : public testing::TestWithParam<Bad> {};

// Compares the whole message, so wording, line and column are all fixed by these cases.
TEST_P(JsonReaderBad, RefusesWithPosition) {
    const Bad& c = GetParam();
    EXPECT_EQ(failure_of(c.text), c.message) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, JsonReaderBad,
    testing::Values(
        Bad{"", "EOF while parsing a value at line 1 column 0"},
        Bad{"   ", "EOF while parsing a value at line 1 column 3"}, Bad{"x", "expected value at line 1 column 1"},
        Bad{"1 2", "trailing characters at line 1 column 3"}, Bad{"[1, 2] x", "trailing characters at line 1 column 8"},
        Bad{"[1,]", "trailing comma at line 1 column 4"}, Bad{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Bad{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Bad{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Bad{"{\"a\" 1}", "expected `:` at line 1 column 6"}, Bad{"{1:2}", "key must be a string at line 1 column 2"},
        Bad{"[", "EOF while parsing a list at line 1 column 1"},
        Bad{"{", "EOF while parsing an object at line 1 column 1"},
        Bad{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Bad{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Bad{"tru", "EOF while parsing a value at line 1 column 3"}, Bad{"trux", "expected ident at line 1 column 4"},
        Bad{"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        // Only standard JSON: no NaN, infinities or comments.
        Bad{"NaN", "expected value at line 1 column 1"}, Bad{"[Infinity]", "expected value at line 1 column 2"},
        Bad{"-Infinity", "invalid number at line 1 column 2"}, Bad{"// note\n1", "expected value at line 1 column 1"},
        Bad{"[1 /* x */]", "expected `,` or `]` at line 1 column 4"},
        // Numbers.
        Bad{"-", "EOF while parsing a value at line 1 column 1"}, Bad{"01", "invalid number at line 1 column 2"},
        Bad{"1.", "EOF while parsing a value at line 1 column 2"}, Bad{"1.x", "invalid number at line 1 column 3"},
        Bad{"1e", "EOF while parsing a value at line 1 column 2"}, Bad{"1e+x", "invalid number at line 1 column 4"},
        Bad{"+1", "expected value at line 1 column 1"}, Bad{"1e400", "number out of range at line 1 column 5"},
        Bad{"[-1.5e309]", "number out of range at line 1 column 9"},
        Bad{"1e99999999999", "number out of range at line 1 column 12"},
        // Strings.
        Bad{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Bad{"\"a\\x\"", "invalid escape at line 1 column 4"},
        Bad{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Bad{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        Bad{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Bad{"\"\\u12zz\"", "invalid escape at line 1 column 7"},
        Bad{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Bad{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        Bad{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        Bad{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Bad{"\"\\uDBFF\"", "unexpected end of hex escape at line 1 column 8"},
        Bad{"\"\\uDFFF\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Bad{"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Bad{"\"\\uDBFF\\uDBFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Bad{"\"\\uDBFF\\uE000\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Bad{"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        Bad{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"}),
    case_names::by([](const Bad& c) { return c.message; }));

// Depth 128 is accepted and the opening bracket of level 129 is refused, before anything about the
// rest of the text is known.
TEST(JsonReader, NestingLimit) {
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_NO_THROW(vv::utils::json::parse(ok));
    EXPECT_EQ(failure_of(std::string(129, '[') + std::string(129, ']')),
              "recursion limit exceeded at line 1 column 129");
    std::string objects;
    // Arrays and objects share the limit. Each level takes 5 bytes, so the 129th brace is byte 128
    // * 5 + 1 = 641. The text is left unclosed, which does not matter because the limit is hit
    // before the end of input.
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    EXPECT_EQ(failure_of(objects), "recursion limit exceeded at line 1 column 641");
    // Closed levels are given back.
    std::string wide =
        "[" + std::string(127, '[') + std::string(127, ']') + "," + std::string(127, '[') + std::string(127, ']') + "]";
    // Has 255 opening brackets but is at most 1 + 127 = 128 deep. A counter that was not lowered
    // on closing would refuse the second run.
    EXPECT_NO_THROW(vv::utils::json::parse(wide));
}

// Checks the separate fields, which callers can use without taking the message apart. The x is the
// third byte of the second line.
TEST(JsonReader, ErrorParts) {
    try {
        vv::utils::json::parse("[1,\n  x]");
        FAIL();
    } catch (const vv::utils::json::ParseError& e) {
        EXPECT_EQ(e.description, "expected value");
        EXPECT_EQ(e.line, 2u);
        EXPECT_EQ(e.column, 3u);
    }
}

struct FloatText {
    double value;
    std::string text;
};

class JsonFloatText : public testing::TestWithParam<FloatText> {};

TEST_P(JsonFloatText, ShortestWithFraction) {
    EXPECT_EQ(vv::utils::json::float_text(GetParam().value), GetParam().text);
}

// The fewest digits that identify the double, with .0 added to whole numbers so that they read
// back as floats. The cases mark where the form changes: 1e15 is written out and 1e16 is not,
// 0.00001 is written out and 1e-6 is not. Exponents carry no plus sign or padding.
INSTANTIATE_TEST_SUITE_P(Floats, JsonFloatText,
                         testing::Values(FloatText{1.0, "1.0"}, FloatText{-0.0, "-0.0"}, FloatText{0.1, "0.1"},
                                         FloatText{-2.5, "-2.5"}, FloatText{123456.789, "123456.789"},
                                         FloatText{1e15, "1000000000000000.0"}, FloatText{1e16, "1e16"},
                                         FloatText{1.25e30, "1.25e30"}, FloatText{0.00001, "0.00001"},
                                         FloatText{1e-6, "1e-6"}, FloatText{1.5e-7, "1.5e-7"},
                                         FloatText{2147483648.0, "2147483648.0"}),
                         case_names::by([](const FloatText& c) { return c.text; }));

// Signed and unsigned numbers are both called integer. Floats keep their .0, strings are quoted
// with JSON escapes, and arrays and objects give just their kind without contents.
TEST(JsonDescribe, NamesValuesLikeTheRecordReader) {
    EXPECT_EQ(vv::utils::json::describe(Json(nullptr)), "null");
    EXPECT_EQ(vv::utils::json::describe(Json(true)), "boolean `true`");
    EXPECT_EQ(vv::utils::json::describe(Json(-5)), "integer `-5`");
    EXPECT_EQ(vv::utils::json::describe(Json(uint64_t{3000000000})), "integer `3000000000`");
    EXPECT_EQ(vv::utils::json::describe(Json(7.0)), "floating point `7.0`");
    EXPECT_EQ(vv::utils::json::describe(Json("a\"b\n")), "string \"a\\\"b\\n\"");
    EXPECT_EQ(vv::utils::json::describe(Json::array()), "sequence");
    EXPECT_EQ(vv::utils::json::describe(Json::object()), "map");
}

}  // namespace

namespace {

// Control characters are escaped while valid UTF-8 is copied as it is, and floats keep their short
// form, so 1e20 is not spelled out in digits.
TEST(JsonWriter, CompactText) {
    Json v = vv::utils::json::parse(
        "{\"b\": [1, -2, 2.5, 1e20, 1e-7, true, null], \"a\": \"q\\\"\\\\\\n\\u0001\xC3\xA9\", \"c\": {}}");
    EXPECT_EQ(vv::utils::json::dump(v),
              "{\"a\":\"q\\\"\\\\\\n\\u0001\xC3\xA9\",\"b\":[1,-2,2.5,1e20,1e-7,true,null],\"c\":{}}");
    // JSON has no spelling for NaN, so it is written as null and does not survive being read back.
    EXPECT_EQ(vv::utils::json::dump(Json(std::nan(""))), "null");
    // A string that is not valid UTF-8 makes the writer throw instead of putting broken bytes into
    // its output.
    EXPECT_THROW(vv::utils::json::dump(Json("\xFF")), std::runtime_error);
}

}  // namespace
