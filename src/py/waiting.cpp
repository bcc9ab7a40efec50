#include "py/waiting.hpp"

#include "py/py.hpp"

namespace py {

namespace {

bool holds_lock() noexcept { return Py_IsInitialized() && PyGILState_Check(); }

// Signal handlers run only in the main thread: a wait elsewhere has nothing
// to check. The main thread's id is read once from `threading` (the lock is
// held); when it cannot be read, every thread checks.
bool handles_signals() noexcept {
    static unsigned long main_ident = [] {
        unsigned long ident = 0;
        PyObject* threading = PyImport_ImportModule("threading");
        PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
        PyObject* id = main ? PyObject_GetAttrString(main, "ident") : nullptr;
        if (id) ident = PyLong_AsUnsignedLong(id);
        Py_XDECREF(id);
        Py_XDECREF(main);
        Py_XDECREF(threading);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            ident = 0;
        }
        return ident;
    }();
    return main_ident == 0 || PyThread_get_thread_ident() == main_ident;
}

}  // namespace

ReleasedLock::ReleasedLock(bool wanted) noexcept {
    if (wanted && holds_lock()) saved_ = PyEval_SaveThread();
}

ReleasedLock::~ReleasedLock() {
    if (saved_) PyEval_RestoreThread(static_cast<PyThreadState*>(saved_));
}

SignalCheck::SignalCheck() noexcept : active_(holds_lock() && handles_signals()) {}

void SignalCheck::check() const {
    if (!active_) return;
    if (PyGILState_Check()) {
        if (PyErr_CheckSignals() != 0) throw ErrorAlreadySet{};
        return;
    }
    // The lock was released for the wait: taken for the check alone. The
    // error a handler raised stays set in this thread's state.
    PyGILState_STATE state = PyGILState_Ensure();
    int failed = PyErr_CheckSignals();
    PyGILState_Release(state);
    if (failed != 0) throw ErrorAlreadySet{};
}

}  // namespace py
