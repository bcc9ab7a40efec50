// The JSON value type and the one reader of JSON text.
// Objects are maps sorted by key; a repeated key keeps its last value;
// integers are held as int64 (negative) or uint64, larger ones and every
// number with a fraction or an exponent as double.
//
// Failures read like serde_json's: "expected value at line 1 column 1".
// Positions are 1-based lines and byte columns counted from the last line
// break: column 0 before any byte of a line, else the column of the byte
// just read (or just peeked, for failures about the next byte).
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vv::utils::json {

using Json = nlohmann::json;

// Nesting deeper than this is refused.
inline constexpr int kMaxDepth = 128;

// A reader failure. `description` is the bare text ("trailing characters");
// what() adds " at line {} column {}" when the failure has a position
// (line > 0). Failures about a value's type or shape start without one and
// get it from the text reader that reports them.
struct ParseError : std::runtime_error {
    ParseError(std::string description, size_t line, size_t column);
    bool positioned() const { return line > 0; }
    std::string description;
    size_t line;
    size_t column;
};

// Reads one JSON value from text (standard JSON only, nothing but white space
// after it). Throws ParseError.
Json parse(std::string_view text);

// Compact text: no white space, members in key order, shortest round-trip
// floats ("1.0" for a whole float, see float_text; null when not finite),
// strings with only quote, backslash and control characters escaped. Throws
// std::runtime_error on text that is not valid UTF-8.
std::string dump(const Json& value);
void append_json(std::string& out, const Json& value);

// The shortest text that reads back to the same finite double, always with a
// fraction or an exponent: "1.0", "0.001", "123.45", "1e30", "1.5e-7".
std::string float_text(double v);
void append_float(std::string& out, double v);

// How a value is named in "invalid type"/"invalid value" messages: "null",
// "boolean `true`", "integer `5`", "floating point `5.0`", "string \"x\"",
// "sequence", "map".
std::string describe(const Json& v);

// The failure texts of the reader.
namespace error {
inline constexpr const char* kEofWhileParsingList = "EOF while parsing a list";
inline constexpr const char* kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr const char* kEofWhileParsingString = "EOF while parsing a string";
inline constexpr const char* kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr const char* kExpectedSomeIdent = "expected ident";
inline constexpr const char* kExpectedSomeValue = "expected value";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeAString = "key must be a string";
inline constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace error

// A number as read from text.
struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    uint64_t u = 0;  // Unsigned
    int64_t i = 0;   // Signed (always negative)
    double f = 0;    // Float
    Json to_json() const;
    std::string describe() const;  // "integer `5`", "floating point `5.0`"
};

// A cursor over JSON text with the reader's building blocks, for readers that
// stream typed values (records) straight from the text. Every step fails
// with a positioned ParseError.
class TextReader {
public:
    explicit TextReader(std::string_view text) : s_(text) {}

    // The next byte that is not white space (blank, tab, line feed, carriage
    // return), left unread; -1 at the end of the text.
    int skip_ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    void eat() { ++pos_; }

    // A failure at the last byte read, or at the byte about to be read.
    ParseError error(std::string_view text) const;
    ParseError peek_error(std::string_view text) const;
    // A failure without position gets the current one.
    ParseError positioned(const ParseError& e) const;

    // One more level of nesting at the bracket about to be read; refused past
    // kMaxDepth. leave() when the level is done.
    void enter();
    void leave() { --depth_; }

    // The rest of a literal after its first byte ("ull" of null).
    void parse_ident(const char* rest);
    // A number whose sign, if any, was read; `positive` says which.
    Number parse_number(bool positive);
    // A string whose opening quote was read; the text goes to `out`.
    void parse_string(std::string& out);
    // One whole value.
    Json parse_value();
    // One whole value, told to `h` as it is read (the walk that parse_value
    // builds its tree from; the same checks, depth limit and failures):
    //   h.null(); h.boolean(bool); h.number(const Number&);
    //   h.string(std::string&)         (the text may be moved from)
    //   h.begin_array(); h.end_array(); h.begin_object(); h.end_object();
    //   h.key(std::string&)            (before each member's value)
    template <class Handler>
    void walk(Handler& h);
    // One whole value, checked for syntax and nesting depth only (numbers
    // not converted, strings not checked for UTF-8).
    void ignore_value();

    // Arrays and objects after their opening bracket was read. `first` starts
    // true. next_element: true when an element follows (the cursor is at
    // it). next_key: true when a member follows; its key is in `key` and the
    // cursor is before the ":".
    bool next_element(bool& first);
    bool next_key(bool& first, std::string& key);
    void object_colon();
    // The closing bracket of an array/object whose reader stopped reading.
    void end_seq();
    void end_map();
    // Only white space may remain.
    void end();

    // Reads the value at the cursor (after white space) to describe it in an
    // "invalid type" message: "null", "string \"x\"", "sequence" (a bracket
    // is left unread), ...; fails with the value's own syntax failure.
    std::string unexpected();
    // The positioned "invalid type: {}, expected {}" failure for the value at
    // the cursor.
    ParseError invalid_type(std::string_view expected);

private:
    static bool is_digit(int c) { return c >= '0' && c <= '9'; }
    ParseError at(size_t index, std::string_view text) const;
    void parse_escape(std::string& out);
    uint32_t hex_escape();
    double float_value(size_t start, bool positive, bool zero);
    Number parse_fraction_and_exponent(size_t start, bool positive, bool any_nonzero);
    void ignore_integer();
    void ignore_str();

    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = 0;
};

template <class Handler>
void TextReader::walk(Handler& h) {
    // One flag pair per open container: is it an object, is its first
    // element still to come.
    struct Frame {
        bool object;
        bool first;
    };
    std::vector<Frame> stack;
    std::string scratch;
    for (;;) {
        int c = skip_ws();
        if (c < 0) throw peek_error(error::kEofWhileParsingValue);
        switch (c) {
            case 'n':
                eat();
                parse_ident("ull");
                h.null();
                break;
            case 't':
                eat();
                parse_ident("rue");
                h.boolean(true);
                break;
            case 'f':
                eat();
                parse_ident("alse");
                h.boolean(false);
                break;
            case '-':
                eat();
                h.number(parse_number(false));
                break;
            case '"':
                eat();
                parse_string(scratch);
                h.string(scratch);
                break;
            case '[':
                enter();
                eat();
                h.begin_array();
                stack.push_back({false, true});
                break;
            case '{':
                enter();
                eat();
                h.begin_object();
                stack.push_back({true, true});
                break;
            default:
                if (!is_digit(c)) throw peek_error(error::kExpectedSomeValue);
                h.number(parse_number(true));
                break;
        }
        // Find where the next value goes, closing finished containers.
        for (;;) {
            if (stack.empty()) return;
            Frame& f = stack.back();
            if (!f.object) {
                if (next_element(f.first)) break;
                leave();
                end_seq();
                h.end_array();
            } else {
                if (next_key(f.first, scratch)) {
                    object_colon();
                    h.key(scratch);
                    break;
                }
                leave();
                end_map();
                h.end_object();
            }
            stack.pop_back();
        }
    }
}

}  // namespace vv::utils::json
