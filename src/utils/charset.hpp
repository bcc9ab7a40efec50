// Text in the character set a media type names, as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vv::utils::charset {

// The charset parameter of a media type ("text/plain; charset=ISO-8859-1"),
// lower-cased and without quotes; empty when it names none.
std::string charset_of(std::string_view content_type);

// Bytes of that charset (a name as charset_of gives it) as UTF-8 text:
// ISO-8859-1 (also named latin1 or latin-1) and US-ASCII byte for byte, any
// other charset as UTF-8 with each malformed sequence replaced by U+FFFD.
std::string to_utf8(std::string_view bytes, std::string_view charset);

// True when to_utf8(bytes, charset) is the bytes themselves (ASCII under a
// byte-per-character charset, well-formed UTF-8 under any other), so they
// can serve as their text without a copy.
bool is_own_utf8(std::string_view bytes, std::string_view charset);

}  // namespace vv::utils::charset
