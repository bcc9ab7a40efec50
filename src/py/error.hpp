// The failures of errors.hpp under the binding layer's names, and clearing a
// Python error already set. Python exceptions are set only at the boundary
// of an entry point (see guard() in py.hpp).
#pragma once

#include <exception>

#include "errors.hpp"

namespace vv::py {

// The one error type lives in errors.hpp; the binding layer and the method
// rows name it here as well.
using vv::Error;
using vv::ErrorAlreadySet;
using vv::Exc;
using vv::Interrupted;
using vv::runtime_error;
using vv::value_error;

// Clears the Python exception an ErrorAlreadySet left set (the thread holds
// the interpreter lock); installed as the error dropper of errors.hpp when
// the module starts.
void clear_error_already_set() noexcept;

}  // namespace vv::py
