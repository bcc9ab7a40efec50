// What a blocking wait needs from the interpreter, behind a header without
// Python: the hooks through which waits and loops below the binding layer act
// on pending signals (utils/interrupt.hpp) and give up the interpreter lock
// for a transfer (utils/caller_lock.hpp).
#pragma once

namespace vv::py {

// Notes which thread handles signals (the process's main thread; a child made
// by fork() takes its forking thread as main, as the interpreter does) and
// installs the interrupt hook; called when the module starts, with the
// interpreter lock held. A watch acts only for a thread that holds the lock
// when it starts (none in plain C++ code or C++ tests without an
// interpreter):
// - on the main thread, it runs the signal handlers (taking the lock for
//   that moment when it was released) and throws Interrupted when a
//   handler raised, KeyboardInterrupt for Ctrl-C;
// - on any other thread, where handlers never run, it throws Interrupted
//   with KeyboardInterrupt set once a SIGINT has arrived since the call began
//   (see CallOnThread; outside a call, since the watch started) while
//   Python's own SIGINT handler (the one raising KeyboardInterrupt) is in
//   place. Under a handler of the script's own, the call goes on, and each
//   check after such a SIGINT gives the lock up for a moment until the main
//   thread has run that handler; so does each check while the main thread
//   ends the script (see waiting.cpp). The check runs no Python code of its
//   own (the handler is read through _signal.getsignal, kept from the
//   start); while the script's own handler may run, it reads the main
//   thread's stack through sys._current_frames, which raises that audit
//   event (so audit hooks run there). Once it has seen the handler end, the
//   checks are again those of a call no SIGINT came in. A SIGINT
//   is seen through a C-level handler put in front of Python's, put back at
//   every such watch when signal.signal() replaced it; an ignored SIGINT is
//   left alone.
// The exception stays set on the watch's thread, to be seen once the lock is
// held again. Also installs clear_error_already_set() as the error dropper
// of errors.hpp, and the release of the interpreter lock (when this thread
// holds it and the rule in waiting.cpp gives it up) as the caller-lock hook
// of utils/caller_lock.hpp.
void install_interrupt_hook();

// True on the thread that handles signals and shuts the interpreter down:
// the one noted when the module started (or by fork(), see above), the
// process's first thread before that. Needs no lock.
bool on_main_thread() noexcept;

// Marks a call from Python for its thread (every entry point makes one, with
// the lock held). On a thread other than the main one:
// - for 200 ms after a SIGINT arrived, the call begins by giving the lock up
//   until then, so that a call that keeps the lock cannot keep the main
//   thread from its handler, nor from ending the script;
// - a SIGINT that arrives after the outermost call began ends the call's
//   waits, whenever they start.
// When else a call gives the lock up is decided in one place, waiting.cpp.
class CallOnThread {
public:
    CallOnThread();
    ~CallOnThread();
    CallOnThread(const CallOnThread&) = delete;
    CallOnThread& operator=(const CallOnThread&) = delete;
};

}  // namespace vv::py
