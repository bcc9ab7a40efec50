// The core of the binding layer: owned references, the interpreter lock and
// the one boundary where C++ failures become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "py/error.hpp"
#include "py/waiting.hpp"

namespace vv::py {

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
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* borrowed() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    Ref copy() const noexcept { return borrow(obj_); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// While the interpreter shuts down, a thread other than the main one that
// asks for the interpreter lock is ended by the interpreter with a forced
// unwind through our frames, which aborts the process in any destructor on
// the way. Such a thread waits here for the process to end instead; at any
// other time this returns at once.
void wait_out_shutdown() noexcept;

// Holds the interpreter lock for a scope (safe when it is already held).
class Gil {
public:
    Gil() noexcept : state_((PyGILState_Check() ? void() : wait_out_shutdown(), PyGILState_Ensure())) {}
    // A thread ended by the shutting-down interpreter while Python code ran
    // in this scope holds no lock to give back.
    ~Gil() {
        if (PyGILState_Check()) PyGILState_Release(state_);
    }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope; must be entered holding it.
class AllowThreads {
public:
    AllowThreads() noexcept : save_(PyEval_SaveThread()) {}
    ~AllowThreads() {
        wait_out_shutdown();
        PyEval_RestoreThread(save_);
    }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* save_;
};

// The Python class of an exception kind (the internal kind is our own
// BaseException subclass, never a module attribute).
PyObject* exc_type(Exc kind);

// Sets the Python error for the exception currently being handled.
void set_error_from_current_exception() noexcept;

// Runs body and turns any C++ failure into a set Python error, returning
// `failed` in that case. Every entry point from Python goes through this.
template <class R, class F>
R guard(R failed, F&& body) noexcept {
    const CallOnThread call;
    try {
        return body();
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
