#include "py/waiting.hpp"

#include "py/py.hpp"

namespace vv::py {

namespace {

bool holds_lock() noexcept { return Py_IsInitialized() && PyGILState_Check(); }

}  // namespace

ReleasedLock::ReleasedLock(bool wanted) noexcept {
    if (wanted && holds_lock()) saved_ = PyEval_SaveThread();
}

ReleasedLock::~ReleasedLock() {
    if (!saved_) return;
    wait_out_shutdown();
    PyEval_RestoreThread(static_cast<PyThreadState*>(saved_));
}

// Signal handlers run only in the main thread of the main interpreter: a
// wait anywhere else has nothing to check.
SignalCheck::SignalCheck() noexcept : active_(holds_lock() && _PyOS_IsMainThread()) {}

void SignalCheck::check() const {
    if (!active_) return;
    if (PyGILState_Check()) {
        if (PyErr_CheckSignals() != 0) throw Interrupted{};
        return;
    }
    // The lock was released for the wait: taken for the check alone. The
    // error a handler raised stays set in this thread's state.
    PyGILState_STATE state = PyGILState_Ensure();
    int failed = PyErr_CheckSignals();
    PyGILState_Release(state);
    if (failed != 0) throw Interrupted{};
}

}  // namespace vv::py
