#include "py/waiting.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "py/py.hpp"
#include "utils/caller_lock.hpp"
#include "utils/interrupt.hpp"

namespace vv::py {

namespace {

bool holds_lock() noexcept { return Py_IsInitialized() && PyGILState_Check(); }

// The ident of the thread that handles signals; 0 until the module starts.
std::atomic<unsigned long> main_thread_ident{0};

// ---- SIGINT seen from any thread

// SIGINTs delivered to the process; a watch compares it with its start.
std::atomic<uint64_t> sigint_count{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The handler ours hands each SIGINT on to (Python's), written only while
// ours is not installed.
struct sigaction next_sigint {};

void on_sigint(int sig, siginfo_t* info, void* context) {
    sigint_count.fetch_add(1, std::memory_order_acq_rel);
    if (next_sigint.sa_flags & SA_SIGINFO) next_sigint.sa_sigaction(sig, info, context);
    else if (next_sigint.sa_handler != SIG_DFL && next_sigint.sa_handler != SIG_IGN) next_sigint.sa_handler(sig);
}

// Puts on_sigint in front of the SIGINT handler in place, unless it is there
// already or SIGINT is ignored or left to its default (which ends the
// process). Runs with the interpreter lock held, as signal.signal() does.
void chain_sigint() noexcept {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0) return;
    if (current.sa_flags & SA_SIGINFO) {
        if (current.sa_sigaction == on_sigint) return;
    } else if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
        return;
    }
    next_sigint = current;
    struct sigaction ours = current;
    ours.sa_sigaction = on_sigint;
    ours.sa_flags |= SA_SIGINFO;
    ::sigaction(SIGINT, &ours, nullptr);
}

// True when Python's SIGINT handler is its default one, which raises
// KeyboardInterrupt (the lock is held). A failed look-up counts as true.
bool sigint_raises_keyboard_interrupt() noexcept {
    PyObject* signal_module = PyImport_ImportModule("signal");
    PyObject* handler = signal_module ? PyObject_CallMethod(signal_module, "getsignal", "i", SIGINT) : nullptr;
    PyObject* fallback = signal_module ? PyObject_GetAttrString(signal_module, "default_int_handler") : nullptr;
    const bool raises = !handler || !fallback || handler == fallback;
    if (!handler || !fallback) PyErr_Clear();
    Py_XDECREF(fallback);
    Py_XDECREF(handler);
    Py_XDECREF(signal_module);
    return raises;
}

// The calls from Python running on this thread, and the SIGINT count when
// the outermost began.
struct Calls {
    unsigned depth = 0;
    uint64_t since = 0;
};
thread_local Calls calls;

// ---- The hook

enum Kind : uint8_t { kNone = 0, kMainThread = 1, kOtherThread = 2 };

utils::interrupt::Token start_watch() noexcept {
    // Only in the main interpreter; signal handlers run only in its main thread.
    if (!holds_lock() || PyInterpreterState_Get() != PyInterpreterState_Main()) return {};
    if (PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_acquire)) return {kMainThread, 0};
    chain_sigint();
    return {kOtherThread, calls.depth ? calls.since : sigint_count.load(std::memory_order_acquire)};
}

void check_watch(const utils::interrupt::Token& token) {
    if (token.kind == kMainThread) {
        // With the lock released for the wait, it is taken for the check alone.
        Gil gil;
        if (PyErr_CheckSignals() != 0) throw Interrupted{};
        return;
    }
    if (sigint_count.load(std::memory_order_acquire) == token.since) return;
    bool interrupted;
    {
        Gil gil;
        interrupted = sigint_raises_keyboard_interrupt();
        if (interrupted) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    if (interrupted) throw Interrupted{};
}

const utils::interrupt::Hook hook{&start_watch, &check_watch};

// ---- Giving up the interpreter lock

void* release_lock() noexcept { return holds_lock() ? PyEval_SaveThread() : nullptr; }

void take_lock_back(void* saved) noexcept {
    wait_out_shutdown();
    PyEval_RestoreThread(static_cast<PyThreadState*>(saved));
}

const utils::caller_lock::Hook lock_hook{&release_lock, &take_lock_back};

// Notes which thread handles signals (the process's main thread). A child
// made by fork() takes its forking thread as main, as the interpreter does.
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

}  // namespace

CallOnThread::CallOnThread() noexcept {
    if (calls.depth++ == 0) calls.since = sigint_count.load(std::memory_order_acquire);
}

CallOnThread::~CallOnThread() { --calls.depth; }

void install_interrupt_hook() {
    note_main_thread();
    chain_sigint();
    utils::interrupt::install(&hook);
    utils::caller_lock::install(&lock_hook);
    install_error_dropper(&clear_error_already_set);
}

}  // namespace vv::py
