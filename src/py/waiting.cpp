#include "py/waiting.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "py/py.hpp"
#include "utils/caller_lock.hpp"
#include "utils/interrupt.hpp"

namespace vv::py {

namespace {

bool running_and_held() noexcept { return Py_IsInitialized() && holds_lock(); }

// The ident of the thread that handles signals; 0 until the module starts.
std::atomic<unsigned long> main_thread_ident{0};

// ---- SIGINT seen from any thread

// SIGINTs delivered to the process; a watch compares it with its start.
std::atomic<uint64_t> sigint_count{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// How many of them the main thread has taken in (its signal handlers ran
// after they arrived), and up to which one it was asked to say so.
std::atomic<uint64_t> sigint_taken{0};
std::atomic<uint64_t> sigint_note_asked{0};

// Raises value to at least n; true when this call raised it.
bool raise_to(std::atomic<uint64_t>& value, uint64_t n) noexcept {
    uint64_t current = value.load(std::memory_order_acquire);
    while (current < n && !value.compare_exchange_weak(current, n, std::memory_order_acq_rel)) {
    }
    return current < n;
}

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

// What tells Python's SIGINT handler, kept from the module's start: the C
// function _signal.getsignal (a call of it runs no Python code, so a thread
// that makes it never gives the lock up there), SIGINT as an int and the
// default handler, which raises KeyboardInterrupt. Kept for the life of the
// process.
struct SigintLookup {
    PyObject* getsignal = nullptr;
    PyObject* number = nullptr;
    PyObject* default_handler = nullptr;
};
std::atomic<const SigintLookup*> sigint_lookup{nullptr};

void keep_sigint_lookup() {
    if (sigint_lookup.load(std::memory_order_acquire)) return;
    Ref module = import("_signal");
    auto* kept = new SigintLookup{getattr(module.borrowed(), "getsignal").release(),
                                  Ref::check(PyLong_FromLong(SIGINT)).release(),
                                  getattr(module.borrowed(), "default_int_handler").release()};
    sigint_lookup.store(kept, std::memory_order_release);
}

// True when Python's SIGINT handler is its default one, which raises
// KeyboardInterrupt (the lock is held). A failed look-up counts as true.
bool sigint_raises_keyboard_interrupt() {
    const SigintLookup* kept = sigint_lookup.load(std::memory_order_acquire);
    if (!kept) return true;
    PyObject* handler = PyObject_CallOneArg(kept->getsignal, kept->number);
    if (!handler) {
        PyErr_Clear();
        return true;
    }
    const bool raises = handler == kept->default_handler;
    Py_DECREF(handler);  // still held by the signal module
    return raises;
}

// Gives the interpreter lock up for a moment when this thread holds it, so
// that the main thread, which waits for it to run the script's own SIGINT
// handler, gets it first.
void let_main_thread_run() {
    if (!PyGILState_Check()) return;
    PyThreadState* saved = PyEval_SaveThread();
    ::usleep(1000);
    restore_lock(saved);
}

// Run by the main thread among its pending calls, which the interpreter runs
// right after its signal handlers: SIGINT number n is taken in.
int note_sigint_taken(void* n) {
    raise_to(sigint_taken, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(n)));
    return 0;
}

// Gives the lock up until the main thread has taken SIGINT number n in, or
// for about 100 ms when it does not (it waits for something else than the
// lock: its handlers run once it wakes). Either way the SIGINT has been the
// main thread's to handle: it counts as taken in afterwards.
void let_main_thread_take_in(uint64_t n) {
    if (raise_to(sigint_note_asked, n))
        Py_AddPendingCall(&note_sigint_taken, reinterpret_cast<void*>(static_cast<uintptr_t>(n)));
    for (int i = 0; i < 100 && sigint_taken.load(std::memory_order_acquire) < n; ++i) let_main_thread_run();
    raise_to(sigint_taken, n);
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
    if (!running_and_held() || PyInterpreterState_Get() != PyInterpreterState_Main()) return {};
    if (on_main_thread()) return {kMainThread, 0};
    chain_sigint();
    return {kOtherThread, calls.depth ? calls.since : sigint_count.load(std::memory_order_acquire)};
}

void check_watch(const utils::interrupt::Token& token) {
    if (token.kind == kMainThread) {
        // With the lock released for the wait, it is taken for the check alone.
        const uint64_t arrived = sigint_count.load(std::memory_order_acquire);
        const bool raised = with_lock([] { return PyErr_CheckSignals() != 0; });
        raise_to(sigint_taken, arrived);
        if (raised) throw Interrupted{};
        return;
    }
    if (sigint_count.load(std::memory_order_acquire) == token.since) {
        // A call that began after a SIGINT, which the main thread took in:
        // the main thread may be ending the script, and a call that keeps the
        // lock must not hold it up there.
        if (token.since != 0) let_main_thread_run();
        return;
    }
    // A SIGINT came: KeyboardInterrupt under Python's default handler; under
    // the script's own, its handler runs on the main thread and the call goes
    // on, giving the lock up at each check so that the handler can run.
    const bool interrupted = with_lock([] {
        if (!sigint_raises_keyboard_interrupt()) {
            let_main_thread_run();
            return false;
        }
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return true;
    });
    if (interrupted) throw Interrupted{};
}

const utils::interrupt::Hook hook{&start_watch, &check_watch};

// ---- Giving up the interpreter lock

// A wanted release, or any on a worker thread whose call began after a
// SIGINT: the main thread may be ending the script, and a transfer that kept
// the lock would hold it up there, whatever the transfer waits for.
void* release_lock(bool wanted) noexcept {
    if (!wanted && !(calls.depth && calls.since != 0 && !on_main_thread())) return nullptr;
    return running_and_held() ? PyEval_SaveThread() : nullptr;
}

// A thread that the shutting-down interpreter ends while it takes the lock
// back waits for the process to end inside restore_lock(), never unwound
// through this noexcept frame.
void take_lock_back(void* saved) noexcept { restore_lock(static_cast<PyThreadState*>(saved)); }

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

bool on_main_thread() noexcept {
    const unsigned long main = main_thread_ident.load(std::memory_order_acquire);
    return main ? PyThread_get_thread_ident() == main : ::gettid() == ::getpid();
}

CallOnThread::CallOnThread() {
    if (calls.depth == 0) {
        const bool worker =
            !on_main_thread() && running_and_held() && PyInterpreterState_Get() == PyInterpreterState_Main();
        if (worker) chain_sigint();
        const uint64_t arrived = sigint_count.load(std::memory_order_acquire);
        if (worker && arrived != sigint_taken.load(std::memory_order_acquire)) let_main_thread_take_in(arrived);
        calls.since = arrived;
    }
    ++calls.depth;
}

CallOnThread::~CallOnThread() { --calls.depth; }

void install_interrupt_hook() {
    note_main_thread();
    keep_sigint_lookup();
    chain_sigint();
    utils::interrupt::install(&hook);
    utils::caller_lock::install(&lock_hook);
    install_error_dropper(&clear_error_already_set);
}

}  // namespace vv::py
