// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vv::text {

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

}  // namespace vv::text
