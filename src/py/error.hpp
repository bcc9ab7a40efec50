// Clearing a Python error already set (the failures themselves are those of
// errors.hpp). Python exceptions are set only at the boundary of an entry
// point (see guard() in py.hpp).
#pragma once

#include <exception>

#include "errors.hpp"

namespace vv::py {

// Clears the Python exception an ErrorAlreadySet left set (the thread holds
// the interpreter lock); installed as the error dropper of errors.hpp when
// the module starts.
void clear_error_already_set() noexcept;

}  // namespace vv::py
