// Python warnings: the one way the binding layer gives one, and the hook
// through which the code below it does (utils/warning.hpp).
#pragma once

#include <string_view>

#include "py/py.hpp"

namespace vv::py {

// warnings.warn(text, category), looked up when called, so the interpreter's
// filters decide what happens to it. Needs the interpreter lock. Throws
// ErrorAlreadySet when a filter turns the warning into an exception: the
// call ends with it.
void warn(PyObject* category, std::string_view text);

// Installs warn() with UserWarning as the warning hook of utils/warning.hpp
// (the lock is taken for it when the thread does not hold it); called when
// the module starts.
void install_warning_hook() noexcept;

}  // namespace vv::py
