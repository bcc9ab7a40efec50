// The core of the binding layer: owned references, the interpreter lock and
// the one boundary where C++ failures become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>

#include "py/error.hpp"
#include "py/waiting.hpp"

namespace vv::py {

// True when this thread holds the interpreter lock and may touch Python
// objects. False on a thread that the shutting-down interpreter has ended
// (see below): it lost the lock, whatever the interpreter's own check of the
// lock says while the interpreter is being torn down.
bool holds_lock() noexcept;

// Gives a reference back: the one way our destructors release Python objects.
// A thread that does not hold the lock leaves the object alone (a reference
// leaked at exit, never a release without the lock); one that the
// shutting-down interpreter ends inside the release (a finalizer running
// Python code) waits for the process to end there (see shutdown_safe).
void give_back(PyObject* o) noexcept;

// An owned reference to a Python object (move-only).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    // Takes ownership of a new reference returned by a C API call; a null
    // result means a Python error is set.
    static Ref check(PyObject* o) {
        if (!o) throw ErrorAlreadySet{};
        return Ref(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            if (obj_) give_back(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~Ref() {
        if (obj_) give_back(obj_);
    }

    PyObject* borrowed() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    Ref copy() const noexcept { return borrow(obj_); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// While the interpreter shuts down (3.11, 3.12, 3.13), a thread other than
// the main one that asks for the interpreter lock, in a call of ours or in
// Python code it runs, is ended by the interpreter with a forced unwind
// (abi::__forced_unwind). Two rules keep such a thread from touching the
// interpreter on its way out:
// - where we take the lock, or run Python code from below the binding layer,
//   it is never unwound: it waits for the process to end instead
//   (shutdown_safe);
// - anywhere else (Python code that an entry point runs: json.dumps, a
//   caller's sequence, mapping or callback, an import), the unwinding passes
//   our frames up to the interpreter's, and every cleanup on the way that
//   would touch Python (Ref, Gil and the other guards of this layer) asks
//   holds_lock() first and does nothing without it. No noexcept frame is on
//   that path, and every catch (...) rethrows the unwinding.

// Returns at once, unless the interpreter shuts down and this is not its main
// thread (told apart without the lock): then waits for the process to end.
void wait_out_shutdown() noexcept;

// Waits for the process to end.
[[noreturn]] void wait_for_exit() noexcept;

// Runs body, which takes the interpreter lock or runs Python code: if the
// shutting-down interpreter ends the thread inside it, the thread waits for
// the process to end right there, so no frame of ours above is unwound. The
// frames inside body that the unwinding passes hold no Python object to
// release (a Ref) and are not noexcept.
template <class F>
decltype(auto) shutdown_safe(F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (abi::__forced_unwind&) {
        wait_for_exit();
    }
}

// Reports a RuntimeError with `message` through the interpreter's unraisable
// hook (by default a few lines on stderr), leaving the error that is set as
// it was: how a destructor or a dealloc, which cannot raise, tells of a
// failure. The hook is Python code: without the lock (a thread that the
// shutting-down interpreter ended) nothing is reported, and a thread ended
// inside the hook waits for the process to end there (shutdown_safe).
void report_unraisable(const char* message) noexcept;

// Takes the interpreter lock (safe when it is already held), for a scope of
// code that does not give it up (no Python code that others wrote).
PyGILState_STATE take_lock();

// Takes the lock back after PyEval_SaveThread().
void restore_lock(PyThreadState* saved);

// Runs body with the interpreter lock held, taken for it when this thread
// does not hold it, on any thread: the way code below the binding layer (a
// progress callback, a wait's interrupt check, a release of a Python object
// it holds) runs Python code. Protected by shutdown_safe().
template <class F>
decltype(auto) with_lock(F&& body) {
    return shutdown_safe([&]() -> decltype(auto) {
        const PyGILState_STATE state = take_lock();
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                PyGILState_Release(state);
            } else {
                decltype(auto) result = body();
                PyGILState_Release(state);
                return result;
            }
        } catch (abi::__forced_unwind&) {
            throw;  // the lock is not held any more: nothing to give back
        } catch (...) {
            PyGILState_Release(state);
            throw;
        }
    });
}

// Holds the interpreter lock for a scope that does not give it up (safe when
// it is already held); code that runs Python code uses with_lock().
class Gil {
public:
    Gil() : state_(take_lock()) {}
    ~Gil() {
        if (holds_lock()) PyGILState_Release(state_);
    }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

// The Python class of an exception kind (the internal kind is our own
// BaseException subclass, never a module attribute).
PyObject* exc_type(Exc kind);

// Sets the Python error for the exception currently being handled.
void set_error_from_current_exception();

// Runs body and turns any C++ failure into a set Python error, returning
// `failed` in that case. Every entry point from Python goes through this.
// The unwinding of a thread that the shutting-down interpreter ends (Python
// code run inside body gave up the lock) passes on to the interpreter's frames.
template <class R, class F>
R guard(R failed, F&& body) {
    const CallOnThread call;
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return failed;
    }
}

// "ClassName: message" of the Python error that is set, leaving it set.
std::string displayed_python_error();

// "ClassName: message" for the exception being handled (a C++ Error, or a set
// Python error). Several layers decide what to do next from this text. An
// Interrupted has no text: it is rethrown.
std::string displayed_current_exception();

// Helpers over common calls.
Ref str(std::string_view s);         // a new str from UTF-8
std::string to_string(PyObject* s);  // UTF-8 text of a str object (TypeError otherwise)
Ref import(const char* module);
// The module, or ValueError `message` when it cannot be imported (the
// import's own error is dropped): for optional packages.
Ref import_or(const char* module, const char* message);
// Drops the failure being handled (inside a catch block); a Python error set
// for it is cleared. An Interrupted is never dropped: it is rethrown.
void drop_current_failure();
Ref getattr(PyObject* o, const char* name);
Ref call(PyObject* callable, PyObject* args_tuple = nullptr, PyObject* kwargs = nullptr);
Ref none();
std::string type_name(PyObject* o);  // the object's type __name__
std::string repr(PyObject* o);
std::string str_of(PyObject* o);

}  // namespace vv::py
