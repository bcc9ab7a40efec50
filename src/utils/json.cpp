/*
 * Reads JSON text into values and writes values back as text. TextReader keeps one cursor over the
 * input: scalar methods move it past what they accept, next_element and next_key step through
 * containers and leave the closing bracket unread, and end_seq and end_map consume it. Errors take
 * their line and column from the cursor, so whether a byte is consumed before a throw decides the
 * place reported. parse_value fills a TreeBuilder from the walk, while ignore_value checks syntax
 * and builds nothing. append_json goes the other way, with append_float giving doubles their text.
 */
#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "utils/json_quote.hpp"
#include "utils/text.hpp"

namespace vv::utils::json {

namespace {

std::string with_position(const std::string& description, size_t line, size_t column) {
    if (line == 0) return description;
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Bytes that end the plain run of a string: the quote, the backslash and
// control characters.
struct EscapeTable {
    // Indexed by unsigned byte; bytes from 0x80 up count as plain, and their UTF-8 is checked
    // apart from this table.
    bool stop[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) stop[c] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr EscapeTable kEscape;

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// significand * 10 + digit would not fit the type's maximum.
template <class T>
bool overflows(T value, T digit, T max) {
    // For uint64_t, max / 10 is 1844674407370955161 and max % 10 is 5, so at that value a digit of
    // 5 still fits and 6 does not. Asking first keeps the multiplication from wrapping.
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

}  // namespace

// The base is built before the members, so with_position reads desc before it is moved into
// description.
ParseError::ParseError(std::string desc, size_t l, size_t c)
    : std::runtime_error(with_position(desc, l, c)), description(std::move(desc)), line(l), column(c) {}

// ---- numbers and descriptions ------------------------------------------------

void append_float(std::string& out, double v) {
    if (v == 0) {
        // Negative zero compares equal to 0, so its sign has to come from signbit.
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    if (sci == "inf" || sci == "nan") {  // never asked for; keep the text readable
        out.append(sci);
        return;
    }
    // sci: d[.ddd]e(+|-)xx
    size_t e = sci.find('e');
    // The point is dropped here and placed again below. 1234.5 arrives as 1.2345e+03, so digits is
    // "12345", exp10 is 3, kk is 4 and k is -1, and the second branch writes four digits, the
    // point and the rest.
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = std::stoi(std::string(sci.substr(e + 1)));
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    int k = kk - length;
    // Whole numbers of up to 16 digits: 1e15 has kk 16 and gets fifteen zeros and ".0", while 1e16
    // has kk 17 and takes the exponent form, "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<size_t>(kk));
        out += '.';
        out.append(digits, static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00001 has kk -4, so four zeros go before its digit; 0.000001 has kk -5 and is written
        // as 1e-6.
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

std::string float_text(double v) {
    std::string out;
    append_float(out, v);
    return out;
}

// Scalars are shown with their value and containers by kind alone, so describing a large tree does
// not walk it.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        case Json::value_t::string: return "string " + utils::text::debug_quote(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "byte array";
    }
}

Json Number::to_json() const {
    // kind says which member holds the value; the other members must not be read.
    switch (kind) {
        case Unsigned: return Json(u);
        case Signed: return Json(i);
        default: return Json(f);
    }
}

std::string Number::describe() const {
    switch (kind) {
        case Unsigned: return "integer `" + std::to_string(u) + "`";
        case Signed: return "integer `" + std::to_string(i) + "`";
        default: return "floating point `" + float_text(f) + "`";
    }
}

// ---- positions ---------------------------------------------------------------

ParseError TextReader::at(size_t index, std::string_view text) const {
    // Scans from the start of the text on each call, a cost met when an error is made. The column
    // is the number of bytes, not characters, between the last newline and index.
    size_t start_of_line = 0;
    size_t line = 1;
    for (size_t i = 0; i < index; ++i) {
        if (s_[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    return ParseError(std::string(text), line, index - start_of_line);
}

// With the cursor just past a byte, the column names that consumed byte.
ParseError TextReader::error(std::string_view text) const { return at(pos_, text); }

ParseError TextReader::peek_error(std::string_view text) const {
    // Counts the unread byte as if it were consumed: in "[1 2]" with the cursor at 3, the column
    // is 4, that of the "2". At the end of the text there is no such byte, so the length is used.
    return at(pos_ + 1 < s_.size() ? pos_ + 1 : s_.size(), text);
}

ParseError TextReader::positioned(const ParseError& e) const {
    // A place found deeper down is more exact than the current cursor, so it is kept.
    if (e.positioned()) return e;
    return error(e.description);
}

void TextReader::enter() {
    // The limit is tested before counting, so depth_ does not go above kMaxDepth. ignore_value
    // pairs each call with leave() at the closing bracket.
    if (depth_ >= kMaxDepth) throw peek_error(error::kRecursionLimitExceeded);
    ++depth_;
}

// ---- scalars -----------------------------------------------------------------

void TextReader::parse_ident(const char* rest) {
    // The caller has eaten the first letter, and rest holds the others. A wrong byte is consumed
    // before the throw, so "nul1" is reported at column 4.
    for (const char* p = rest; *p; ++p) {
        if (pos_ >= s_.size()) throw error(error::kEofWhileParsingValue);
        if (s_[pos_++] != *p) throw error(error::kExpectedSomeIdent);
    }
}

// The value of the float whose text runs from `start` to the cursor. Digits
// are converted exactly (correctly rounded); a magnitude beyond the double
// range is refused, a tiny one becomes zero.
double TextReader::float_value(size_t start, bool positive, bool zero) {
    // Zero digits stay zero under whatever exponent, and the sign is kept.
    if (zero) return positive ? 0.0 : -0.0;
    double v = 0;
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    auto r = std::from_chars(first, last, v);
    // from_chars gives this one code for values too large and too small, so the text itself has to
    // tell them apart.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow, by the decimal magnitude of the first
        // non-zero digit plus the exponent.
        const char* p = first;
        if (*p == '-') ++p;
        // The power of ten of the first non-zero digit: 2 for "123" and -3 for "0.001". With
        // exponents, 123e400 comes to 402 and throws, while 0.001e-400 comes to -403 and gives
        // zero.
        long magnitude = 0;
        bool found = false;
        for (; p < last && *p != '.' && *p != 'e' && *p != 'E'; ++p) {
            if (found) ++magnitude;
            else if (*p != '0') found = true;
        }
        if (p < last && *p == '.') {
            for (++p; p < last && *p != 'e' && *p != 'E'; ++p) {
                if (found) continue;
                --magnitude;
                if (*p != '0') found = true;
            }
        }
        long exp = 0;
        if (p < last) {
            ++p;
            bool neg = false;
            if (*p == '+' || *p == '-') neg = *p++ == '-';
            // parse_fraction_and_exponent has already held the exponent to 32 bits, so this sum
            // cannot overflow.
            for (; p < last; ++p) exp = exp * 10 + (*p - '0');
            if (neg) exp = -exp;
        }
        if (magnitude + exp >= 0) throw error(error::kNumberOutOfRange);
        return positive ? 0.0 : -0.0;
    }
    if (std::isinf(v)) throw error(error::kNumberOutOfRange);
    return v;
}

Number TextReader::parse_fraction_and_exponent(size_t start, bool positive, bool any_nonzero) {
    // any_nonzero comes in covering the digits before the point and picks up those after it; if it
    // stays false, the result is a signed zero.
    int c = peek();
    if (c == '.') {
        eat();
        bool digit = false;
        while (is_digit(peek())) {
            any_nonzero |= peek() != '0';
            eat();
            digit = true;
        }
        if (!digit) {
            // "1.x" is a malformed number, while "1." at the end of the text is a cut-off one.
            if (peek() >= 0) throw peek_error(error::kInvalidNumber);
            throw peek_error(error::kEofWhileParsingValue);
        }
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        eat();
        bool positive_exp = true;
        if (peek() == '+') {
            eat();
        } else if (peek() == '-') {
            eat();
            positive_exp = false;
        }
        if (pos_ >= s_.size()) throw error(error::kEofWhileParsingValue);
        int first = static_cast<unsigned char>(s_[pos_++]);
        if (!is_digit(first)) throw error(error::kInvalidNumber);
        int32_t exp = first - '0';
        while (is_digit(peek())) {
            int32_t digit = peek() - '0';
            eat();
            // INT32_MAX / 10 is 214748364 and the remainder is 7, so 2147483648 is the first
            // exponent to come in here.
            if (overflows<int32_t>(exp, digit, INT32_MAX)) {
                // An exponent beyond 32 bits: infinity is refused, zero kept.
                if (any_nonzero && positive_exp) throw error(error::kNumberOutOfRange);
                while (is_digit(peek())) eat();
                Number n;
                n.kind = Number::Float;
                n.f = positive ? 0.0 : -0.0;
                return n;
            }
            exp = exp * 10 + digit;
        }
    }
    Number n;
    n.kind = Number::Float;
    n.f = float_value(start, positive, !any_nonzero);
    return n;
}

Number TextReader::parse_number(bool positive) {
    // The caller has already eaten the "-", so start steps back one byte to keep the sign in the
    // text that float_value converts.
    size_t start = positive ? pos_ : pos_ - 1;
    if (pos_ >= s_.size()) throw error(error::kEofWhileParsingValue);
    int c = static_cast<unsigned char>(s_[pos_++]);
    uint64_t significand = 0;
    if (c == '0') {
        // A leading zero must stand alone: "01" is refused at its second digit.
        if (is_digit(peek())) throw peek_error(error::kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<uint64_t>(c - '0');
        while (is_digit(peek())) {
            uint64_t digit = static_cast<uint64_t>(peek() - '0');
            // Tested before the digit is eaten. The float is converted from the text at start, not
            // from significand, so no digits are lost: 18446744073709551616 goes this way, one
            // less stays an integer.
            if (overflows<uint64_t>(significand, digit, UINT64_MAX)) {
                // Too long for 64 bits: a float.
                while (is_digit(peek())) eat();
                return parse_fraction_and_exponent(start, positive, true);
            }
            eat();
            significand = significand * 10 + digit;
        }
    } else {
        throw error(error::kInvalidNumber);
    }
    c = peek();
    if (c == '.' || c == 'e' || c == 'E') return parse_fraction_and_exponent(start, positive, significand != 0);
    Number n;
    if (positive) {
        n.kind = Number::Unsigned;
        n.u = significand;
    } else {
        // Negation is done unsigned, where wrapping is defined. For 5 the result reads as -5; for
        // 9223372036854775808 it is the lowest int64 and stays Signed; one more wraps to a
        // positive number and becomes a float.
        int64_t neg = static_cast<int64_t>(0 - significand);
        if (neg >= 0) {  // below the int64 range, or -0
            n.kind = Number::Float;
            n.f = -static_cast<double>(significand);
        } else {
            n.kind = Number::Signed;
            n.i = neg;
        }
    }
    return n;
}

// ---- strings -----------------------------------------------------------------

uint32_t TextReader::hex_escape() {
    if (pos_ + 4 > s_.size()) {
        // Moves to the end so that a cut-off escape is reported there.
        pos_ = s_.size();
        throw error(error::kEofWhileParsingString);
    }
    int a = hex_digit(static_cast<unsigned char>(s_[pos_]));
    int b = hex_digit(static_cast<unsigned char>(s_[pos_ + 1]));
    int c = hex_digit(static_cast<unsigned char>(s_[pos_ + 2]));
    int d = hex_digit(static_cast<unsigned char>(s_[pos_ + 3]));
    pos_ += 4;
    // hex_digit answers -1 for a bad digit, and its sign bit survives the OR, so one test covers
    // all four. The cursor is already past them.
    if ((a | b | c | d) < 0) throw error(error::kInvalidEscape);
    return static_cast<uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
}

void TextReader::parse_escape(std::string& out) {
    if (pos_ >= s_.size()) throw error(error::kEofWhileParsingString);
    char c = s_[pos_++];
    switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: throw error(error::kInvalidEscape);
    }
    uint32_t n = hex_escape();
    // A trailing half cannot come first. Values outside both surrogate ranges are complete code
    // points and are appended at once.
    if (n >= 0xDC00 && n <= 0xDFFF) throw error(error::kLoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        text::append_utf8(out, n);
        return;
    }
    // A leading surrogate: its trailing half must follow as \uXXXX.
    if (pos_ >= s_.size()) throw error(error::kEofWhileParsingString);
    if (s_[pos_++] != '\\') throw error(error::kUnexpectedEndOfHexEscape);
    if (pos_ >= s_.size()) throw error(error::kEofWhileParsingString);
    if (s_[pos_++] != 'u') throw error(error::kUnexpectedEndOfHexEscape);
    uint32_t n2 = hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(error::kLoneLeadingSurrogate);
    // Each half carries ten bits: D83D and DE00 give 0x3D and 0x200, joined to 0xF600, and adding
    // 0x10000 makes U+1F600.
    text::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

void TextReader::parse_string(std::string& out) {
    // The cursor must stand just after the opening quote. Runs without escapes are appended whole,
    // from start to the stopping byte, with decoded escapes in between.
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    size_t start = pos_;
    unsigned char high = 0;  // any byte >= 0x80 seen outside escapes
    for (;;) {
        size_t i = pos_;
        while (i < n && !kEscape.stop[p[i]]) high |= p[i++];
        pos_ = i;
        if (i == n) throw error(error::kEofWhileParsingString);
        unsigned char c = p[i];
        if (c == '"') {
            out.append(s_.data() + start, i - start);
            pos_ = i + 1;
            // Pure ASCII skips the check. Testing the finished text is enough, because an escape
            // adds whole characters and so cannot complete a broken raw sequence.
            if ((high & 0x80) && !utils::text::is_valid_utf8(out)) throw error(error::kInvalidUnicodeCodePoint);
            return;
        }
        if (c == '\\') {
            out.append(s_.data() + start, i - start);
            pos_ = i + 1;
            parse_escape(out);
            // The next plain run begins after the escape, whose raw bytes must not be copied.
            start = pos_;
            continue;
        }
        pos_ = i + 1;
        throw error(error::kControlCharacter);
    }
}

void TextReader::ignore_str() {
    // Checks the shape of escapes but decodes nothing, so surrogate pairs and UTF-8 are not
    // examined. As in parse_string, the opening quote has been eaten.
    for (;;) {
        while (pos_ < s_.size() && !kEscape.stop[static_cast<unsigned char>(s_[pos_])]) ++pos_;
        if (pos_ == s_.size()) throw error(error::kEofWhileParsingString);
        char c = s_[pos_];
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c != '\\') throw error(error::kControlCharacter);
        ++pos_;
        if (pos_ >= s_.size()) throw error(error::kEofWhileParsingString);
        switch (s_[pos_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u': hex_escape(); break;
            default: throw error(error::kInvalidEscape);
        }
    }
}

// ---- arrays and objects ------------------------------------------------------

bool TextReader::next_element(bool& first) {
    // The caller starts with first set to true and passes the same variable each time. On true the
    // cursor stands at the element; on false the "]" is left for end_seq.
    int c = skip_ws();
    if (c == ']') return false;
    if (c < 0) throw peek_error(error::kEofWhileParsingList);
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') throw peek_error(error::kExpectedListCommaOrEnd);
    eat();
    c = skip_ws();
    // The comma is already eaten, so a bracket here means that no element followed it.
    if (c == ']') throw peek_error(error::kTrailingComma);
    if (c < 0) throw peek_error(error::kEofWhileParsingValue);
    return true;
}

bool TextReader::next_key(bool& first, std::string& key) {
    // On true the key has been read and the colon has not, so object_colon comes next. On false
    // the "}" is left for end_map.
    int c = skip_ws();
    if (c == '}') return false;
    if (c < 0) throw peek_error(error::kEofWhileParsingObject);
    if (first) {
        first = false;
    } else {
        if (c != ',') throw peek_error(error::kExpectedObjectCommaOrEnd);
        eat();
        c = skip_ws();
        if (c == '}') throw peek_error(error::kTrailingComma);
        if (c < 0) throw peek_error(error::kEofWhileParsingValue);
    }
    if (c != '"') throw peek_error(error::kKeyMustBeAString);
    eat();
    parse_string(key);
    return true;
}

void TextReader::object_colon() {
    int c = skip_ws();
    if (c == ':') {
        eat();
        return;
    }
    if (c < 0) throw peek_error(error::kEofWhileParsingObject);
    throw peek_error(error::kExpectedColon);
}

void TextReader::end_seq() {
    int c = skip_ws();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        // The comma is eaten to see what follows: "]" makes it a trailing comma, anything else
        // means the list holds more elements than were wanted.
        eat();
        if (skip_ws() == ']') throw peek_error(error::kTrailingComma);
        throw peek_error(error::kTrailingCharacters);
    }
    if (c < 0) throw peek_error(error::kEofWhileParsingList);
    throw peek_error(error::kTrailingCharacters);
}

void TextReader::end_map() {
    int c = skip_ws();
    if (c == '}') {
        eat();
        return;
    }
    // Unlike end_seq, a comma is reported as trailing without looking at what comes after it.
    if (c == ',') throw peek_error(error::kTrailingComma);
    if (c < 0) throw peek_error(error::kEofWhileParsingObject);
    throw peek_error(error::kTrailingCharacters);
}

void TextReader::end() {
    // A negative answer means that nothing but whitespace was left.
    if (skip_ws() >= 0) throw peek_error(error::kTrailingCharacters);
}

// ---- whole values ------------------------------------------------------------

namespace {

// Builds the tree of one value from the walk.
class TreeBuilder {
public:
    // Receives the value placed while no container is open. If that value is a container, it is
    // filled in place here.
    Json root;

    void null() { place(nullptr); }
    void boolean(bool b) { place(b); }
    void number(const Number& n) { place(n.to_json()); }
    // Moves the text out of the caller's buffer, which parse_string clears before using it again.
    void string(std::string& s) { place(std::move(s)); }
    void begin_array() { open(Json::array()); }
    void begin_object() { open(Json::object()); }
    // Drops the pointer alone; the array already sits in its place in the tree.
    void end_array() { containers_.pop_back(); }
    void end_object() { containers_.pop_back(); }
    // A repeated key keeps its last value.
    void key(std::string& k) { slot_ = &containers_.back()->get_ref<Json::object_t&>()[k]; }

private:
    // Where the next value goes: the root, a new null at the end of the open array, or the member
    // that key() chose. In an object, key() must therefore run before each value.
    Json* next_slot() {
        if (containers_.empty()) return &root;
        Json* c = containers_.back();
        if (c->is_array()) {
            auto& arr = c->get_ref<Json::array_t&>();
            arr.emplace_back();
            return &arr.back();
        }
        return slot_;
    }
    template <class V>
    void place(V&& v) {
        *next_slot() = std::forward<V>(v);
    }
    void open(Json empty) {
        // The empty container is stored first and filled where it lies, so the pointer kept is to
        // the node in the tree, not to the parameter.
        Json* slot = next_slot();
        *slot = std::move(empty);
        containers_.push_back(slot);
    }

    // The open containers, innermost last. The pointers stay valid because a parent gains no
    // element while a child is open, so its storage does not move under the child.
    std::vector<Json*> containers_;
    Json* slot_ = nullptr;
};

}  // namespace

Json TextReader::parse_value() {
    TreeBuilder tree;
    walk(tree);
    // A member of a local is not moved on return by itself; without std::move the whole tree would
    // be copied.
    return std::move(tree.root);
}

void TextReader::ignore_integer() {
    // Checks the grammar and not the range, so 1e999 passes here though parse_number refuses it. A
    // "-" has been eaten by the caller.
    if (pos_ >= s_.size()) throw error(error::kInvalidNumber);
    int c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '0') {
        if (is_digit(peek())) throw peek_error(error::kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        throw error(error::kInvalidNumber);
    }
    if (peek() == '.') {
        eat();
        bool digit = false;
        while (is_digit(peek())) {
            eat();
            digit = true;
        }
        if (!digit) throw peek_error(error::kInvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') eat();
        // At the end of the text d is 0, which is no digit, so a cut-off exponent ends in the same
        // error as a bad one.
        int d = pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : 0;
        if (!is_digit(d)) throw error(error::kInvalidNumber);
        while (is_digit(peek())) eat();
    }
}

void TextReader::ignore_value() {
    // Nesting is kept in this vector, not in recursion. enclosing is the innermost open bracket
    // while a value is read, and stack holds those outside it. In [1,{"a":2}] the "[" is pushed
    // when "{" opens and popped when "}" closes.
    std::vector<char> stack;
    char enclosing = 0;
    for (;;) {
        int c = skip_ws();
        if (c < 0) throw peek_error(error::kEofWhileParsingValue);
        char frame = 0;
        switch (c) {
            case 'n':
                eat();
                parse_ident("ull");
                break;
            case 't':
                eat();
                parse_ident("rue");
                break;
            case 'f':
                eat();
                parse_ident("alse");
                break;
            case '-':
                eat();
                ignore_integer();
                break;
            case '"':
                eat();
                ignore_str();
                break;
            case '[':
            case '{':
                enter();  // a value passed over counts against the nesting limit too
                if (enclosing) stack.push_back(enclosing);
                enclosing = 0;
                eat();
                frame = static_cast<char>(c);
                break;
            default:
                if (is_digit(c)) {
                    ignore_integer();
                    break;
                }
                throw peek_error(error::kExpectedSomeValue);
        }
        // False just after an opening bracket, where either the closing one or a first element may
        // come; true after a finished value, where a comma or the closing bracket must come.
        bool accept_comma;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!stack.empty()) {
            accept_comma = true;
            frame = stack.back();
            stack.pop_back();
        } else {
            return;
        }
        for (;;) {
            int d = skip_ws();
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
            if (!closes) {
                if (d < 0) throw peek_error(frame == '[' ? error::kEofWhileParsingList : error::kEofWhileParsingObject);
                if (accept_comma)
                    throw peek_error(frame == '[' ? error::kExpectedListCommaOrEnd : error::kExpectedObjectCommaOrEnd);
                // No comma was due, so this is the first element or key of a new container; it is
                // left unread for the code below.
                break;
            }
            eat();
            leave();
            if (stack.empty()) return;
            // The closed container was itself a value of the one outside, so the loop goes round
            // again to look for that one's comma or bracket.
            frame = stack.back();
            stack.pop_back();
            accept_comma = true;
        }
        // In an object the key and colon are passed here, so the outer loop always starts at a
        // value. A "}" after a comma fails as a key that is not a string.
        if (frame == '{') {
            int d = skip_ws();
            if (d < 0) throw peek_error(error::kEofWhileParsingObject);
            if (d != '"') throw peek_error(error::kKeyMustBeAString);
            eat();
            ignore_str();
            d = skip_ws();
            if (d < 0) throw peek_error(error::kEofWhileParsingObject);
            if (d != ':') throw peek_error(error::kExpectedColon);
            eat();
        }
        enclosing = frame;
    }
}

std::string TextReader::unexpected() {
    // Scalars are consumed so that their value can be quoted, and a malformed one throws its own
    // syntax error. Brackets stay unread, since the kind alone is named.
    int c = peek();
    switch (c) {
        case 'n':
            eat();
            parse_ident("ull");
            return "null";
        case 't':
            eat();
            parse_ident("rue");
            return "boolean `true`";
        case 'f':
            eat();
            parse_ident("alse");
            return "boolean `false`";
        case '-': eat(); return parse_number(false).describe();
        case '"': {
            eat();
            std::string s;
            parse_string(s);
            return "string " + utils::text::debug_quote(s);
        }
        case '[': return "sequence";
        case '{': return "map";
        default:
            if (is_digit(c)) return parse_number(true).describe();
            throw peek_error(error::kExpectedSomeValue);
    }
}

ParseError TextReader::invalid_type(std::string_view expected) {
    // Must run before error(), because it moves the cursor and so sets the position reported.
    std::string found = unexpected();
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- entry points ------------------------------------------------------------

Json parse(std::string_view text) {
    TextReader r(text);
    Json v = r.parse_value();
    // Without this, text after the first value, as in "1 2", would be accepted.
    r.end();
    return v;
}

void append_json(std::string& out, const Json& value) {
    // Recurses once per nesting level. When a value is refused by a throw, out keeps what was
    // appended before it.
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_unsigned: {
            // Enough for the longest 64-bit integers, which take 20 characters, the sign included.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>());
            out.append(buf, static_cast<size_t>(r.ptr - buf));
            return;
        }
        case Json::value_t::number_integer: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get<int64_t>());
            out.append(buf, static_cast<size_t>(r.ptr - buf));
            return;
        }
        case Json::value_t::number_float: {
            double d = value.get<double>();
            // JSON has no text for infinity or NaN, so they become null and do not read back as
            // numbers.
            if (std::isfinite(d)) append_float(out, d);
            else out += "null";
            return;
        }
        case Json::value_t::string: {
            const std::string& s = value.get_ref<const std::string&>();
            unsigned char high = 0;
            // The OR of all bytes has its top bit set when at least one byte is not ASCII, so
            // plain strings skip the validity check.
            for (unsigned char c : s) high |= c;
            if ((high & 0x80) && !utils::text::is_valid_utf8(s)) throw std::runtime_error("invalid UTF-8 in string");
            append_quoted(out, s);
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& e : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json(out, e);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, e] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                // Keys are checked like string values, so the text produced is valid UTF-8
                // throughout.
                if (!utils::text::is_valid_utf8(key)) throw std::runtime_error("invalid UTF-8 in string");
                append_quoted(out, key);
                out += ':';
                append_json(out, e);
            }
            out += '}';
            return;
        }
        default: throw std::runtime_error("binary values have no JSON text");
    }
}

std::string dump(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace vv::utils::json
