// An embedded interpreter for C++ tests that need Python objects. It is
// started once, before the first test, and the interpreter lock is then given
// up, so every test (and every thread a test starts) takes it with py::Gil
// for as long as it works with Python objects. The interpreter is never
// finalised: objects held by static test fixtures may outlive the tests.
// Interrupts are watched for as in the module (py/waiting.hpp).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "failure_text.hpp"
#include "py/py.hpp"
#include "py/waiting.hpp"

class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (Py_IsInitialized()) return;
        Py_InitializeEx(0);
        vv::py::install_interrupt_hook();
        PyEval_SaveThread();
    }
};

inline ::testing::Environment* const python_environment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// Runs Python statements in a fresh namespace and returns that namespace
// (a dict), so a test can define helper functions and read their results.
// The caller holds the interpreter lock.
inline vv::py::Ref python_namespace(const char* source) {
    vv::py::Ref globals = vv::py::Ref::check(PyDict_New());
    if (PyDict_SetItemString(globals.borrowed(), "__builtins__", PyEval_GetBuiltins()) != 0)
        throw vv::ErrorAlreadySet{};
    vv::py::Ref result =
        vv::py::Ref::check(PyRun_String(source, Py_file_input, globals.borrowed(), globals.borrowed()));
    return globals;
}

// outcome() of a step that may also fail with a Python error set (a callback
// that raised): that error as displayed, then cleared. The caller holds the
// interpreter lock.
template <class Step>
std::string python_outcome(Step&& step) {
    try {
        return outcome(std::forward<Step>(step));
    } catch (const vv::ErrorAlreadySet&) {
        std::string shown = vv::py::displayed_python_error();
        PyErr_Clear();
        return shown;
    }
}

// repr() of the Python object a step returns, or its failure as python_outcome
// displays it. The caller holds the interpreter lock.
template <class Step>
std::string repr_or_failure(Step&& step) {
    const std::string shown = python_outcome([&] { return vv::py::repr(step().borrowed()); });
    return shown.rfind("ok:", 0) == 0 ? shown.substr(3) : shown;
}
