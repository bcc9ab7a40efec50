// The message a record read fails with: runs `read` and hands back the text
// of the DecodeError it throws, or "" when it reads. Any other exception
// passes through.
#pragma once

#include <string>
#include <utility>

#include "failure_text.hpp"
#include "records/decode_error.hpp"

template <class F>
std::string decode_failure(F&& read) {
    return failure_text<vv::records::DecodeError>(std::forward<F>(read)).value_or("");
}
