/*
 * Turns text into a JSON string literal and computes its length beforehand; both loops must
 * classify bytes alike, or the length is wrong.
 */
#include "utils/json_quote.hpp"

#include "utils/digest.hpp"

namespace vv::utils::json {

namespace {
// Null means no two-character form exists.
const char* short_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}
}  // namespace

size_t quoted_length(std::string_view text) {
    // Starts with both quotes: "a", line feed, byte 0x01 give 2+1+2+6 = 11.
    size_t n = 2;
    for (unsigned char c : text) {
        if (short_escape(c)) n += 2;
        else if (c < 0x20) n += 6;
        else n += 1;
    }
    return n;
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    // Unsigned, so UTF-8 bytes from 0x80 up don't compare below 0x20.
    for (unsigned char c : text) {
        if (const char* e = short_escape(c)) {
            out += e;
        } else if (c < 0x20) {
            out += "\\u00";
            digest::append_hex_lower(out, &c, 1);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace vv::utils::json
