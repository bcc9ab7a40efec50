#include "utils/charset.hpp"

#include "utils/text.hpp"

namespace vv::utils::charset {

std::string charset_of(std::string_view content_type) {
    const std::string lower = text::ascii_lower(content_type);
    const size_t p = lower.find("charset=");
    if (p == std::string::npos) return {};
    std::string name = lower.substr(p + 8);
    if (size_t end = name.find_first_of("; "); end != std::string::npos) name.resize(end);
    if (!name.empty() && name.front() == '"') name = name.substr(1, name.size() - 2);
    return name;
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
    if (charset != "iso-8859-1" && charset != "latin1" && charset != "latin-1" && charset != "us-ascii")
        return text::utf8_lossy(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) text::append_utf8(out, c);
    return out;
}

}  // namespace vv::utils::charset
