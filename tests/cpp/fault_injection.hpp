// Real failures of system and library calls for tests. The test binary's own
// close(), flock(), link(), unlink(), pwrite() and libcrypto digest calls
// (fault_injection.cpp) stand in front of the C library's and libcrypto's for
// every call the code under test makes, and pass each on unchanged unless a
// fault or a hook is armed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// Which threads an arming binds: every thread, or the thread that makes it
// alone (which ends it too). An arming for one thread comes before one for
// all.
enum class FaultThreads { All, This };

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
// alone (Threads::This): there its locks fail, while the other threads' locks
// are flock(2)'s own, as two callers on one file system can see it
// differently (one on a client without locks). With `path_text`, only locks
// on a file whose path holds it fail; the others are flock(2)'s own.
class FailingFlock {
public:
    using Threads = FaultThreads;
    explicit FailingFlock(int error, Threads threads = Threads::All, std::string path_text = {});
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

// While armed, every link() fails with `error` without linking, as a file
// system without hard links does (EPERM), on every thread or on the thread
// that makes it alone.
class FailingLink {
public:
    explicit FailingLink(int error, FaultThreads threads = FaultThreads::All);
    ~FailingLink();
    FailingLink(const FailingLink&) = delete;
    FailingLink& operator=(const FailingLink&) = delete;

    // The links refused since the last arming, on every thread.
    static int calls();

private:
    const FaultThreads threads_;
};

// While armed, pwrite() on a file whose path holds `path_text` fails with
// `error` without writing, as a full disk (ENOSPC) does, on every thread.
class FailingWrite {
public:
    FailingWrite(std::string path_text, int error);
    ~FailingWrite();
    FailingWrite(const FailingWrite&) = delete;
    FailingWrite& operator=(const FailingWrite&) = delete;

    // The writes refused since the last arming.
    static int calls();
};

// While armed, unlink() of a path that holds `path_text` fails with `error`
// without removing the file, on every thread, as another user's file in a
// folder with the sticky bit (EPERM, EACCES) or a failing file system (EIO)
// answers.
class FailingUnlink {
public:
    FailingUnlink(std::string path_text, int error);
    ~FailingUnlink();
    FailingUnlink(const FailingUnlink&) = delete;
    FailingUnlink& operator=(const FailingUnlink&) = delete;

    // The removals refused since the last arming.
    static int calls();
};

// While it lasts, each call of `call` ("flock", "link", "unlink" or
// "pwrite") made on the threads it binds, on a file whose path holds
// `path_text` (the descriptor's file for flock and pwrite, the new name for
// link), calls `hook` with that path: before the call (When::Before, before
// any failure armed above too), or once it has succeeded (When::After). So a
// test can hold a thread at one step of its work, or look at the files
// between two steps. An unlock is no call here. What a hook calls itself
// passes through unhooked; hooks on one call run the latest armed first (so
// a watch armed before a hook that changes the files sees them changed). A
// hook must not throw, and every wait in it must be bounded. It goes away
// once no call of its hook runs.
class CallHook {
public:
    enum class When { Before, After };
    CallHook(std::string call, When when, std::string path_text, FaultThreads threads,
             std::function<void(const std::string& path)> hook);
    ~CallHook();
    CallHook(const CallHook&) = delete;
    CallHook& operator=(const CallHook&) = delete;

    struct Armed;

private:
    std::shared_ptr<Armed> armed_;
};
