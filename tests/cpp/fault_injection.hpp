// Real failures of system and library calls for tests. The test binary's own
// close(), flock() and libcrypto digest calls (fault_injection.cpp) stand in front of
// the C library's and libcrypto's for every call the code under test makes,
// and pass each on unchanged unless a fault is armed.
#pragma once

#include <atomic>
#include <functional>
#include <string>

// While armed, closing a descriptor of a file whose path ends with `suffix`
// closes it and then reports `error`, as NFS or a full quota can report a
// write failure only at close().
class FailingClose {
public:
    FailingClose(std::string suffix, int error);
    ~FailingClose();
    FailingClose(const FailingClose&) = delete;
    FailingClose& operator=(const FailingClose&) = delete;

    // How many closes failed so far.
    int failed() const;
};

// While armed, the libcrypto digest call named (EVP_DigestInit_ex,
// EVP_DigestUpdate or EVP_DigestFinal_ex) reports failure (0) without doing
// anything.
class FailingDigest {
public:
    explicit FailingDigest(std::string call);
    ~FailingDigest();
    FailingDigest(const FailingDigest&) = delete;
    FailingDigest& operator=(const FailingDigest&) = delete;
};

// While armed, every flock() that takes a lock (an unlock aside) calls
// `on_call` (when set) and then fails with `error`, as a file system without
// locks (ENOLCK), a failing one (EIO) or one whose answers are stale every
// time (ESTALE) does. Armed for every thread, or for the thread that makes it
// alone (Threads::This, which that thread ends too): there its locks fail,
// while the other threads' locks are flock(2)'s own, as two callers on one
// file system can see it differently (one on a client without locks). An
// arming for one thread comes before one for all.
class FailingFlock {
public:
    enum class Threads { All, This };
    explicit FailingFlock(int error, Threads threads = Threads::All);
    ~FailingFlock();
    FailingFlock(const FailingFlock&) = delete;
    FailingFlock& operator=(const FailingFlock&) = delete;

    // The locks asked for since the last arming (unlocks aside), on every thread.
    static int calls();
    // Called at each failing lock before it answers (set before any turn starts).
    static inline std::function<void()> on_call;

private:
    const Threads threads_;
};
