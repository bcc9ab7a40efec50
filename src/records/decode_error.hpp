// The failure of reading a record: what() is the reader's message, with
// " at line {} column {}" when it was read from text.
#pragma once

#include <stdexcept>

namespace vv::records {

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace vv::records
