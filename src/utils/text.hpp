// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace vv::text {

// Removes Unicode white space (the White_Space property) from both ends of
// UTF-8 text; the inside is left unchanged.
std::string trim(std::string_view s);

// True when the UTF-8 text is empty after trim().
bool is_blank(std::string_view s);

// The text in double quotes with debug escapes: \" \\ \n \r \t \0 and
// \u{hex} for other control characters.
std::string debug_quote(std::string_view s);

// Lower/upper-cases ASCII letters only.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

}  // namespace vv::text
