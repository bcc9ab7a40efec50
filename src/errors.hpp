// The one error type of every layer. Plain C++: any layer throws it, with or
// without the interpreter lock; it becomes the Python exception of its kind
// once, at the boundary of an entry point (see guard() in py/py.hpp).
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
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

// The storage of a long text that an Error holds in place of a copy (the body
// of a failed answer quoted whole, see client::status_error). The one reader
// that copies the text out for good (the conversion to the Python exception)
// reads it from the front and lets it give back what was read, so the text and
// its copy are never both whole in memory.
class HeldText {
public:
    virtual ~HeldText() = default;
    // The text not given back yet, followed by a NUL byte.
    virtual std::string_view view() const noexcept = 0;
    // The first n bytes of view() are read: their memory may go.
    virtual void give_back(size_t n) noexcept = 0;
};

// A failure of a kind with its whole text: message() keeps a NUL byte, which
// a text may hold when it quotes a zip entry name or an answer's body;
// what() ends at the first one.
class Error : public std::exception {
public:
    Error(Exc kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // A text held where it is; copies of the error share it.
    Error(Exc kind, std::shared_ptr<HeldText> message) : kind_(kind), held_(std::move(message)) {}
    Exc kind() const noexcept { return kind_; }
    std::string_view message() const noexcept { return held_ ? held_->view() : std::string_view(message_); }
    const char* what() const noexcept override { return message().data(); }
    // "ClassName: message", the failure as Python displays it.
    std::string displayed() const;
    // The held text, or null when the error holds a string of its own.
    HeldText* held() const noexcept { return held_.get(); }

private:
    Exc kind_;
    std::string message_;
    std::shared_ptr<HeldText> held_;
};

inline Error type_error(std::string m) { return {Exc::TypeError, std::move(m)}; }
inline Error value_error(std::string m) { return {Exc::ValueError, std::move(m)}; }
inline Error runtime_error(std::string m) { return {Exc::RuntimeError, std::move(m)}; }

// A failure whose Python exception is already set in the interpreter: the
// binding layer throws it (the thread holds the interpreter lock), and the
// layers below let it through or drop it with drop_error_already_set().
struct ErrorAlreadySet : std::exception {
    const char* what() const noexcept override { return "Python error already set"; }
};

// A call was interrupted while it waited: a signal handler raised on the
// main thread, or a Ctrl-C reached a call on another thread
// (KeyboardInterrupt); that Python exception is set. Code that turns failures into
// texts, retries them or drops them lets it through, so the call ends with
// it and sends nothing more.
struct Interrupted : ErrorAlreadySet {};

// Inside a catch block: rethrows the exception being handled when it is an
// Interrupted, or the unwinding of a thread that the shutting-down
// interpreter ends (which no handler may stop); returns otherwise.
inline void rethrow_if_interrupted() {
    try {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

// Clears the Python exception an ErrorAlreadySet left set, for code below
// the binding layer that drops such a failure. The binding layer installs
// how when the module starts; without it (no interpreter) nothing is set.
void drop_error_already_set() noexcept;
void install_error_dropper(void (*drop)() noexcept) noexcept;

// Inside a catch block: when the exception being handled is an
// ErrorAlreadySet, drops its Python exception with drop_error_already_set();
// does nothing otherwise. The exception itself is not rethrown, except the
// unwinding of a thread being ended.
void drop_if_error_already_set();

}  // namespace vv
