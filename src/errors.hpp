// The one error type of every layer. Plain C++: any layer throws it, with or
// without the interpreter lock; it becomes the Python exception of its kind
// once, at the boundary of an entry point (see guard() in py/py.hpp).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vv {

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

// A failure of a kind with its whole text: message() keeps a NUL byte, which
// a text may hold when it quotes a zip entry name or an answer's body;
// what() ends at the first one.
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

inline Error type_error(std::string m) { return {Exc::TypeError, std::move(m)}; }
inline Error value_error(std::string m) { return {Exc::ValueError, std::move(m)}; }
inline Error runtime_error(std::string m) { return {Exc::RuntimeError, std::move(m)}; }

}  // namespace vv
