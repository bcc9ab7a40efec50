#include "py/waiting.hpp"

#include <pthread.h>

#include <atomic>

#include "py/py.hpp"

namespace vv::py {

namespace {

bool holds_lock() noexcept { return Py_IsInitialized() && PyGILState_Check(); }

// The ident of the thread that handles signals; 0 until the module starts.
std::atomic<unsigned long> main_thread_ident{0};

// Signal handlers run only in the main thread of the main interpreter.
bool on_main_thread() noexcept {
    return PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_acquire) &&
           PyInterpreterState_Get() == PyInterpreterState_Main();
}

}  // namespace

void note_main_thread() {
    Ref threading = import("threading");
    Ref main = call(getattr(threading.borrowed(), "main_thread").borrowed());
    Ref ident = getattr(main.borrowed(), "ident");
    unsigned long value = PyLong_AsUnsignedLong(ident.borrowed());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    main_thread_ident.store(value, std::memory_order_release);
    static const bool hooked = [] {
        return ::pthread_atfork(nullptr, nullptr, [] {
                   main_thread_ident.store(PyThread_get_thread_ident(), std::memory_order_release);
               }) == 0;
    }();
    (void)hooked;
}

ReleasedLock::ReleasedLock(bool wanted) noexcept {
    if (wanted && holds_lock()) saved_ = PyEval_SaveThread();
}

ReleasedLock::~ReleasedLock() {
    if (!saved_) return;
    wait_out_shutdown();
    PyEval_RestoreThread(static_cast<PyThreadState*>(saved_));
}

// A wait anywhere but the thread that handles signals has nothing to check.
SignalCheck::SignalCheck() noexcept : active_(holds_lock() && on_main_thread()) {}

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
