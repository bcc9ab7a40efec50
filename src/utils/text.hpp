// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vv::utils::text {

// Removes Unicode white space (the White_Space property) from both ends of
// UTF-8 text; the inside is left unchanged.
std::string trim(std::string_view s);

// True when the UTF-8 text is empty after trim().
bool is_blank(std::string_view s);

// The text in double quotes with debug escapes: \" \\ \n \r \t \0, and
// \u{hex} for every character that needs_debug_escape() names.
std::string debug_quote(std::string_view s);

// True for code points that debug quoting writes as \u{hex}: controls,
// format, surrogate, private-use and unassigned characters, line and
// paragraph separators, spaces other than U+0020, and grapheme extenders.
bool needs_debug_escape(uint32_t cp);

// Lower/upper-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal but for the letter case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or 0
// when it is ill-formed; `bad` then gets the length of its maximal
// ill-formed prefix (at least 1), the part one U+FFFD stands for.
size_t utf8_sequence_at(std::string_view s, size_t i, size_t& bad);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// one U+FFFD (how paths and program output are shown in messages).
std::string utf8_lossy(std::string_view s);

// The bytes as a warning shows a value that came from elsewhere (a file, a
// server, a path): well-formed UTF-8 as it is, but "?" for each control
// character (U+0000-U+001F, U+007F-U+009F), each bidirectional formatting
// character (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), each
// line or paragraph separator (U+2028, U+2029) and each byte of an
// ill-formed sequence. At most `longest` characters as shown (a sequence is
// never cut) and "..." after them; "?" when there is none.
std::string printable(std::string_view s, size_t longest = std::string_view::npos);

// Appends the UTF-8 encoding of code point cp (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);

// Texts in quoted list form: ["a", "b \"c\""], each item as debug_quote.
std::string debug_list(const std::vector<std::string>& items);

// A byte count for messages: "{} bytes" below 1 MiB, else whole MiB as
// "{} MB" below 1 GiB, else whole GiB as "{} GB" (round half to even).
std::string format_bytes(uint64_t n);

// An operating-system error as shown in messages:
// "No such file or directory (os error 2)".
std::string os_error(int code);

// The number of Unicode code points in UTF-8 text: every byte that does not
// continue a sequence (10xxxxxx) starts one.
size_t code_points(std::string_view s);

}  // namespace vv::utils::text
