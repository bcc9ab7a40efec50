#include "py/waiting.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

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

// When the last of them arrived, on the steady clock (ns).
std::atomic<int64_t> sigint_at{0};

int64_t now_ns() noexcept {  // safe in a signal handler (clock_gettime)
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The handler ours hands each SIGINT on to (Python's), written only while
// ours is not installed.
struct sigaction next_sigint {};

// Counted once Python's handler has noted the SIGINT for the main thread, so
// that a count seen moved means the main thread has it to take in.
void on_sigint(int sig, siginfo_t* info, void* context) {
    sigint_at.store(now_ns(), std::memory_order_release);
    if (next_sigint.sa_flags & SA_SIGINFO) next_sigint.sa_sigaction(sig, info, context);
    else if (next_sigint.sa_handler != SIG_DFL && next_sigint.sa_handler != SIG_IGN) next_sigint.sa_handler(sig);
    sigint_count.fetch_add(1, std::memory_order_acq_rel);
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
// default handler, which raises KeyboardInterrupt; and what tells where the
// main thread is. Kept for the life of the process.
struct SigintLookup {
    PyObject* getsignal = nullptr;
    PyObject* number = nullptr;
    PyObject* default_handler = nullptr;
    PyObject* current_frames = nullptr;  // sys._current_frames, C as well
};
std::atomic<const SigintLookup*> sigint_lookup{nullptr};

void keep_sigint_lookup() {
    if (sigint_lookup.load(std::memory_order_acquire)) return;
    Ref module = import("_signal");
    Ref sys = import("sys");
    auto* kept = new SigintLookup{getattr(module.borrowed(), "getsignal").release(),
                                  Ref::check(PyLong_FromLong(SIGINT)).release(),
                                  getattr(module.borrowed(), "default_int_handler").release(),
                                  getattr(sys.borrowed(), "_current_frames").release()};
    sigint_lookup.store(kept, std::memory_order_release);
}

// Python's SIGINT handler (the lock is held), or null when the look-up
// failed.
Ref sigint_handler() {
    const SigintLookup* kept = sigint_lookup.load(std::memory_order_acquire);
    if (!kept) return Ref();
    Ref handler = Ref::steal(PyObject_CallOneArg(kept->getsignal, kept->number));
    if (!handler) PyErr_Clear();
    return handler;
}

// True when `handler` is Python's default SIGINT handler, which raises
// KeyboardInterrupt. A failed look-up (null) counts as true.
bool raises_keyboard_interrupt(PyObject* handler) {
    const SigintLookup* kept = sigint_lookup.load(std::memory_order_acquire);
    return !kept || !handler || handler == kept->default_handler;
}

// True when the main thread is running `handler` (a Python function or a
// bound method): its code is on the main thread's stack. The lock is held.
bool main_thread_runs(PyObject* handler) {
    const SigintLookup* kept = sigint_lookup.load(std::memory_order_acquire);
    PyObject* function = PyMethod_Check(handler) ? PyMethod_GET_FUNCTION(handler) : handler;
    if (!kept || !PyFunction_Check(function)) return false;
    PyObject* code = PyFunction_GET_CODE(function);
    Ref frames = Ref::steal(PyObject_CallNoArgs(kept->current_frames));
    Ref ident = Ref::steal(PyLong_FromUnsignedLong(main_thread_ident.load(std::memory_order_acquire)));
    PyObject* top = frames && ident && PyDict_Check(frames.borrowed())
                        ? PyDict_GetItemWithError(frames.borrowed(), ident.borrowed())
                        : nullptr;
    if (!top || !PyFrame_Check(top)) {
        PyErr_Clear();
        return false;
    }
    for (Ref frame = Ref::borrow(top); frame;) {
        Ref frame_code = Ref::steal(
            reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.borrowed()))));
        if (frame_code.borrowed() == code) return true;
        frame = Ref::steal(
            reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.borrowed()))));
    }
    return false;
}

// ---- When a call gives the interpreter lock up
//
// A call from Python keeps the interpreter lock for all its work (network
// work included), except:
// 1. where giving it up is wanted: the transfers of the lock-releasing
//    operations, and the sleeps of a wait for another fill of a cache
//    directory (cache/cache_dir.cpp), which a thread of this process may be
//    making;
// 2. on a worker thread, for 200 ms after a SIGINT arrived: the call begins
//    by giving the lock up until then (hand_over), so that no call keeps the
//    main thread from its handlers, nor from the end of the script that its
//    KeyboardInterrupt may bring (3);
// 3. on a worker thread, while the main thread ends the script (from the
//    start of threading's shutdown on): for each transfer, and for a moment
//    at each check of the call's other waits, so that no call holds the main
//    thread up there, whatever the call waits for;
// 4. on a worker thread whose call is under way when a SIGINT arrives and
//    Python's handler is the script's own (which raises nothing there): for
//    a moment at each check until the main thread has begun to handle the
//    SIGINT (taken_in(); for 1 s after the SIGINT at the most), and while
//    the main thread runs the handler, so that the handler runs whatever it
//    waits for on its way; once a check has seen the handler end, the call
//    keeps the lock again, and its checks are those of a call that no SIGINT
//    came in (sigint_settled).
// 2 and 4 end by themselves soon after the SIGINT and 3 with the process: a
// SIGINT that a script survives changes nothing for the calls after it, nor
// for the rest of the call it came in. gives_lock_up() decides 1 and 3,
// handler_due() 4.

// Set on the main thread when threading's shutdown begins (threading runs
// the callables registered with threading._register_atexit first thing
// there); cleared in a child made by fork().
std::atomic<bool> main_ending{false};

PyObject* note_main_ending(PyObject*, PyObject*) {
    main_ending.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

PyMethodDef note_main_ending_def{"_velta_vox_main_ending", note_main_ending, METH_NOARGS, nullptr};

// Has threading call note_main_ending() when its shutdown begins. In the
// main interpreter only, whose main thread ends the process; an interpreter
// already shutting down (threading refuses the registration) is ending now.
void watch_main_ending() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return;
    Ref threading = import("threading");
    Ref note = Ref::check(PyCFunction_New(&note_main_ending_def, nullptr));
    Ref registered = Ref::steal(PyObject_CallMethod(threading.borrowed(), "_register_atexit", "O", note.borrowed()));
    if (registered) return;
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) main_ending.store(true, std::memory_order_release);
    PyErr_Clear();  // a threading without the registration: no end is marked
}

bool gives_lock_up(bool wanted) noexcept {
    return wanted || (main_ending.load(std::memory_order_acquire) && !on_main_thread());
}

// Gives the interpreter lock up for a moment when this thread holds it, so
// that the main thread, when it waits for it (to run the script's own SIGINT
// handler, to end the script), gets it first.
void let_main_thread_run() {
    if (!PyGILState_Check()) return;
    PyThreadState* saved = PyEval_SaveThread();
    ::usleep(1000);
    restore_lock(saved);
}

// How long after a SIGINT arrived a worker's call begins by giving the lock
// up (rule 2): time for the main thread to run its handlers and, when its
// KeyboardInterrupt ends the script, to reach threading's shutdown.
constexpr int64_t kHandOverNs = 200'000'000;

bool since_sigint_below(int64_t ns) noexcept { return now_ns() - sigint_at.load(std::memory_order_acquire) < ns; }

// The start of a worker's call: gives the lock up, 1 ms at a time, until
// kHandOverNs after the last SIGINT arrived, unless the main thread is ending
// the script (rule 2).
void hand_over() {
    while (!gives_lock_up(false) && since_sigint_below(kHandOverNs)) let_main_thread_run();
}

// The longest a call under way gives the lock up for the script's own
// SIGINT handler before the main thread began to handle the SIGINT (rule 4).
constexpr int64_t kHandlerNs = 1'000'000'000;

// The SIGINT count that the main thread has begun to handle, and the highest
// count a note of it was asked for.
std::atomic<uint64_t> sigint_taken{0};
std::atomic<uint64_t> taken_in_asked{0};

// Run by the main thread among its pending calls, which it makes after the
// signal handlers of the same pass, or inside a handler (at any point where
// it looks for pending work): the handlers of the `count` SIGINTs began.
int note_taken_in(void* count) {
    const auto seen = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(count));
    uint64_t taken = sigint_taken.load(std::memory_order_acquire);
    while (taken < seen && !sigint_taken.compare_exchange_weak(taken, seen, std::memory_order_acq_rel)) {
    }
    return 0;
}

// True once the main thread has begun to handle the first `count` SIGINTs;
// until then, asks it (once per count) to note when it has. The lock is held.
bool taken_in(uint64_t count) {
    if (sigint_taken.load(std::memory_order_acquire) >= count) return true;
    uint64_t asked = taken_in_asked.load(std::memory_order_acquire);
    if (asked < count && taken_in_asked.compare_exchange_strong(asked, count, std::memory_order_acq_rel) &&
        Py_AddPendingCall(note_taken_in, reinterpret_cast<void*>(static_cast<uintptr_t>(count))) != 0)
        taken_in_asked.store(asked, std::memory_order_release);  // a full queue: asked again at the next check
    return false;
}

// The SIGINT count whose handlers, the script's own, a worker's check has
// seen begin and end: once the count is still that, a check does as it did
// before any SIGINT (it reads no stack, so raises no audit event and runs no
// Python code).
std::atomic<uint64_t> sigint_settled{0};

// Rule 4, for a worker's call under the script's own SIGINT `handler` after
// the `count` SIGINTs came. The lock is held.
bool handler_due(PyObject* handler, uint64_t count) {
    if (!taken_in(count)) return since_sigint_below(kHandlerNs);
    if (main_thread_runs(handler)) return true;
    uint64_t settled = sigint_settled.load(std::memory_order_acquire);
    while (settled < count && !sigint_settled.compare_exchange_weak(settled, count, std::memory_order_acq_rel)) {
    }
    return false;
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
        if (with_lock([] { return PyErr_CheckSignals() != 0; })) throw Interrupted{};
        return;
    }
    const uint64_t count = sigint_count.load(std::memory_order_acquire);
    if (count == token.since || count == sigint_settled.load(std::memory_order_acquire)) {
        if (gives_lock_up(false)) let_main_thread_run();
        return;
    }
    // A SIGINT came: KeyboardInterrupt under Python's default handler; under
    // the script's own, its handler runs on the main thread and the call goes
    // on, giving the lock up while that serves the handler (rule 4).
    const bool interrupted = with_lock([count] {
        const Ref handler = sigint_handler();
        if (!raises_keyboard_interrupt(handler.borrowed())) {
            if (handler_due(handler.borrowed(), count) || gives_lock_up(false)) let_main_thread_run();
            return false;
        }
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return true;
    });
    if (interrupted) throw Interrupted{};
}

const utils::interrupt::Hook hook{&start_watch, &check_watch};

// ---- Giving up the interpreter lock

// The transfers of a call, through the caller-lock hook.
void* release_lock(bool wanted) noexcept {
    if (!gives_lock_up(wanted)) return nullptr;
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
                   main_ending.store(false, std::memory_order_release);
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
        if (worker) {
            chain_sigint();
            hand_over();
        }
        calls.since = sigint_count.load(std::memory_order_acquire);
    }
    ++calls.depth;
}

CallOnThread::~CallOnThread() { --calls.depth; }

void install_interrupt_hook() {
    note_main_thread();
    watch_main_ending();
    keep_sigint_lookup();
    chain_sigint();
    utils::interrupt::install(&hook);
    utils::caller_lock::install(&lock_hook);
    install_error_dropper(&clear_error_already_set);
}

}  // namespace vv::py
