// What a blocking wait needs from the interpreter, behind a header without
// Python: giving up the interpreter lock for a transfer, and acting on
// pending signals (Ctrl-C) while it waits. Both do nothing for a caller that
// does not hold the lock (plain C++ code, C++ tests without an interpreter).
#pragma once

namespace vv::py {

// Notes which thread handles signals (the process's main thread); called when
// the module starts, with the interpreter lock held. A child made by fork()
// takes its forking thread as main, as the interpreter does.
void note_main_thread();

// Releases the interpreter lock for a scope when `wanted` and this thread
// holds it; takes it back at the end of the scope.
class ReleasedLock {
public:
    explicit ReleasedLock(bool wanted) noexcept;
    ~ReleasedLock();
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    void* saved_ = nullptr;  // the thread state while the lock is released
};

// Acts on pending signals for a wait that started on this thread. Made
// before the lock is released (if it is): check() runs the signal handlers
// when the wait's thread is the one that handles signals, taking the lock
// for that moment when it was released, and throws py::Interrupted when a
// handler raised (KeyboardInterrupt for Ctrl-C); the exception stays set on
// this thread, to be seen once the lock is held again.
class SignalCheck {
public:
    SignalCheck() noexcept;
    // True when check() can ever act (this thread held the lock on entry).
    bool active() const noexcept { return active_; }
    void check() const;

private:
    bool active_ = false;
};

}  // namespace vv::py
