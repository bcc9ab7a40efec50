// Giving up the lock a caller holds while a long wait runs, without knowing
// what that lock is: the binding layer installs a hook when the module starts
// (the interpreter lock). Without one (plain C++, the C++ tests without an
// interpreter) nothing is released.
#pragma once

namespace vv::utils::caller_lock {

struct Hook {
    // Releases the lock when the calling thread holds it and the release is
    // wanted, or when the lock's owner gives it up for any long wait of this
    // thread (the binding layer: on a worker thread while the main thread
    // ends the script, see py/waiting.cpp); returns what take_back needs, or
    // null when nothing was released.
    void* (*release)(bool wanted) noexcept;
    // Takes the lock back, given what release returned (never null).
    void (*take_back)(void* saved) noexcept;
};

// Installs the hook for every release made afterwards (the hook lives for the
// rest of the process).
void install(const Hook* hook) noexcept;

// Releases the caller's lock for a scope when `wanted` (or when the hook
// gives it up anyway, see above); takes it back at the end of the scope.
class Released {
public:
    explicit Released(bool wanted) noexcept;
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    const Hook* hook_ = nullptr;
    void* saved_ = nullptr;  // what the hook needs to take the lock back
};

}  // namespace vv::utils::caller_lock
