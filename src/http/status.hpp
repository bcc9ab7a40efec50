#pragma once

#include <string>

namespace vv::http {

// The standard reason phrase of a status, "<unknown status code>" for none.
const char* reason_phrase(long status);

// 200 to 299: the statuses of success.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// "404 Not Found": a status as messages write it.
std::string status_text(long status);

}  // namespace vv::http
