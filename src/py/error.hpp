// Errors that cross into Python. Plain C++: any layer may throw them, with or
// without the interpreter lock; they become Python exceptions only at the
// boundary of an entry point (see guard() in py.hpp).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vv::py {

enum class Exc {
    TypeError,
    ValueError,
    RuntimeError,
    PermissionError,
    ConnectionError,
    TimeoutError,
    OSError,
    ImportError,
    IndexError,
    KeyError,
    OverflowError,
    AttributeError,
    MemoryError,
    StopIteration,
    NotImplementedError,
    Internal,  // an invariant failure: surfaces as a BaseException subclass
};

// The Python class name of an exception kind ("ValueError", ...).
const char* exc_name(Exc kind) noexcept;

class Error : public std::exception {
public:
    Error(Exc kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Exc kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // "ClassName: message", the failure as Python displays it.
    std::string displayed() const;

private:
    Exc kind_;
    std::string message_;
};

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

inline Error type_error(std::string m) { return {Exc::TypeError, std::move(m)}; }
inline Error value_error(std::string m) { return {Exc::ValueError, std::move(m)}; }
inline Error runtime_error(std::string m) { return {Exc::RuntimeError, std::move(m)}; }

}  // namespace vv::py
