// The failure of reading a record: a ValueError whose text is the reader's
// message, with " at line {} column {}" when it was read from text. Callers
// catch it by its type and word it for their call.
#pragma once

#include <string>
#include <utility>

#include "errors.hpp"

namespace vv::records {

struct DecodeError : Error {
    explicit DecodeError(std::string text) : Error(Exc::ValueError, std::move(text)) {}
};

}  // namespace vv::records
