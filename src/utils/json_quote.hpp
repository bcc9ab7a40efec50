#pragma once

#include <string>
#include <string_view>

namespace vv::utils::json {

// Appends the text as a JSON string literal (quotes, backslash and control
// characters escaped; everything else as UTF-8), without any temporary copy.
void append_quoted(std::string& out, std::string_view text);

// The length append_quoted will add, to reserve buffers exactly.
size_t quoted_length(std::string_view text);

}  // namespace vv::utils::json
