// The failure of reading a record: the text is the reader's message, with
// " at line {} column {}" when it was read from text.
#pragma once

#include "utils/failure.hpp"

namespace vv::records {

struct DecodeError : utils::Failure {
    using utils::Failure::Failure;
};

}  // namespace vv::records
