// The Python side of failures: a Python error already set, an interrupt, and
// the one error type (errors.hpp) under the binding layer's names. Python
// exceptions are set only at the boundary of an entry point (see guard() in
// py.hpp).
#pragma once

#include <exception>

#include "errors.hpp"

namespace vv::py {

// The one error type lives in errors.hpp; the binding layer and the method
// rows name it here as well.
using vv::Error;
using vv::Exc;
using vv::exc_name;
using vv::runtime_error;
using vv::type_error;
using vv::value_error;

// A Python exception is already set in the interpreter (the lock is held).
struct ErrorAlreadySet : std::exception {
    const char* what() const noexcept override { return "Python error already set"; }
};

// Clears the Python exception an ErrorAlreadySet left set (the thread holds
// the interpreter lock), for code that drops such a failure without the
// Python headers.
void clear_error_already_set() noexcept;

// A signal handler raised while a call waited (KeyboardInterrupt for
// Ctrl-C); that Python exception is set. Code that turns failures into
// texts, retries them or drops them lets it through
// (displayed_current_exception() and drop_current_failure() rethrow it), so
// the call ends with it and sends nothing more.
struct Interrupted : ErrorAlreadySet {};

// Inside a catch block: rethrows the exception being handled when it is an
// Interrupted; returns otherwise.
inline void rethrow_if_interrupted() {
    try {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (...) {
    }
}

}  // namespace vv::py
