/*
 * Works on UTF-8 held as plain bytes, with two ways of reading a sequence. decode_at() is lenient
 * and always yields a value, which suits trimming and debug quoting. utf8_sequence_at() is strict
 * and reports how much of a bad sequence to skip; validation, lossy conversion and printable()
 * rest on it. The functions keep no state between calls.
 */
#include "utils/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstring>

namespace vv::utils::text {

namespace {

bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i]; returns its length (1 for a stray byte).
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
    // reads past the view.
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        cp = b;
        return 1;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // E2 80 83 gives 2, then 0x80, then 0x2003. Continuation bytes are masked but not checked.
    cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Start of the code point that ends just before position `end`.
size_t start_before(std::string_view s, size_t end) {
    // Needs end > 0, since end - 1 would wrap. The walk back covers at most four bytes, the
    // longest UTF-8 sequence.
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

// Code points a warning shows as "?": the controls (C0, DEL, C1), the
// bidirectional formatting characters and the line and paragraph
// separators, each of which can move, reorder or break the text on a
// terminal.
bool shown_as_question_mark(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

struct CodePointRange {
    uint32_t first;
    uint32_t last;
};

// Searched by bisection, so the ranges must ascend and not overlap; both ends are inclusive.
constexpr CodePointRange kDebugEscaped[] = {
#include "utils/text_escape_ranges.inc"
};

}  // namespace

bool needs_debug_escape(uint32_t cp) {
    // Finds the first range that starts after cp, which leaves the one before it as the only range
    // that can hold cp. At the beginning of the table there is no such range.
    auto it = std::upper_bound(std::begin(kDebugEscaped), std::end(kDebugEscaped), cp,
                               [](uint32_t c, const CodePointRange& r) { return c < r.first; });
    return it != std::begin(kDebugEscaped) && cp <= std::prev(it)->last;
}

std::string trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        uint32_t cp;
        size_t n = decode_at(s, b, cp);
        if (!is_white_space(cp)) break;
        b += n;
    }
    size_t e = s.size();
    // Stopping at b keeps the two scans from crossing: for text that is all white space b is
    // already at the end, and the result is empty.
    while (e > b) {
        size_t start = start_before(s, e);
        uint32_t cp;
        decode_at(s, start, cp);
        if (!is_white_space(cp)) break;
        e = start;
    }
    return std::string(s.substr(b, e - b));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = decode_at(s, i, cp);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (needs_debug_escape(cp)) {
                    // Four-byte decoding yields at most 0x1FFFFF, so the longest escape is 10
                    // characters plus the terminator.
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
                    out += buf;
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += "\"";
    return out;
}

// Bytes of multi-byte sequences lie outside A-Z, so non-ASCII text passes through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // ASCII case changes keep the length, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

size_t utf8_sequence_at(std::string_view s, size_t i, size_t& bad) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    bad = 1;
    if (b < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // The narrowed second-byte ranges do the work of rejecting bad code points: E0 and F0 would
    // allow overlong forms, ED surrogates, and F4 values above U+10FFFF. C0, C1 and F5 upwards can
    // start nothing valid and return 0 with bad = 1.
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else return 0;
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return bad = k, 0;
        unsigned char c = byte(i + k);
        bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        // k bytes were acceptable before this one, and the offending byte is left for the next
        // call: E2 82 41 gives bad = 2, so 41 is read afresh as "A".
        if (!ok) return bad = k, 0;
    }
    return len;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t bad;
        size_t n = utf8_sequence_at(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string printable(std::string_view s, size_t longest) {
    if (s.empty()) return "?";
    std::string out;
    size_t i = 0;
    // Each pass shows one character, whether a sequence or a "?", so the limit counts characters,
    // not bytes. "abcd" with longest = 2 gives "ab...".
    for (size_t shown = 0; i < s.size() && shown < longest; ++shown) {
        size_t bad;
        const size_t n = utf8_sequence_at(s, i, bad);
        if (n == 0) {
            out += '?';  // one for each byte of an ill-formed sequence
            i += 1;
            continue;
        }
        uint32_t cp;
        decode_at(s, i, cp);
        if (shown_as_question_mark(cp)) out += '?';
        else out.append(s.substr(i, n));
        i += n;
    }
    if (i < s.size()) out += "...";
    return out;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t bad;
        size_t n = utf8_sequence_at(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// U+20AC takes the three-byte branch and gives E2 82 AC. Surrogates are encoded like other values,
// and is_valid_utf8() rejects the result.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(items[i]);
    }
    out += "]";
    return out;
}

std::string format_bytes(uint64_t n) {
    constexpr uint64_t kMiB = 1ULL << 20;
    constexpr uint64_t kGiB = 1ULL << 30;
    // printf rounds an exact half to the even neighbour, as the messages want.
    char buf[64];
    // The unit is chosen before rounding, so one byte under 1 GiB prints as "1024 MB". 2.5 MiB
    // prints as "2 MB" and 3.5 MiB as "4 MB".
    if (n >= kGiB) std::snprintf(buf, sizeof buf, "%.0f GB", static_cast<double>(n) / static_cast<double>(kGiB));
    else if (n < kMiB) std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
    else std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(n) / static_cast<double>(kMiB));
    return buf;
}

std::string os_error(int code) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    // Reads the returned pointer, because buf may be left unwritten.
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

size_t code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace vv::utils::text
