/*
 * Finds the charset named by a media type and converts bytes in it to UTF-8, or tells whether they
 * already are their own UTF-8 text.
 */
#include "utils/charset.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace vv::utils::charset {

std::string charset_of(std::string_view content_type) {
    const std::string lower = text::ascii_lower(content_type);
    const size_t p = lower.find("charset=");
    if (p == std::string::npos) return {};
    // Skips the 8 characters of "charset=".
    std::string name = lower.substr(p + 8);
    // Cuts off later parameters: "utf-8; q=1" becomes "utf-8".
    if (size_t end = name.find_first_of("; "); end != std::string::npos) name.resize(end);
    if (!name.empty() && name.front() == '"') name = name.substr(1, name.size() - 2);
    return name;
}

namespace {

// The charsets read byte for byte; to_utf8 takes any other for UTF-8.
bool is_byte_per_character(std::string_view charset) {
    return charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii";
}

}  // namespace

std::string to_utf8(std::string_view bytes, std::string_view charset) {
    if (!is_byte_per_character(charset)) return text::utf8_lossy(bytes);
    std::string out;
    out.reserve(bytes.size());
    // Each byte is taken as the code point of the same number, so 0xE9 becomes C3 A9. The unsigned
    // type keeps bytes from 0x80 up from turning negative.
    for (unsigned char c : bytes) text::append_utf8(out, c);
    return out;
}

bool is_own_utf8(std::string_view bytes, std::string_view charset) {
    if (!is_byte_per_character(charset)) return text::is_valid_utf8(bytes);
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace vv::utils::charset
