// Watching, holding and failing system and library calls for tests. The test
// binary's own close(), flock(), link(), unlink(), pwrite() and libcrypto
// digest calls (fault_injection.cpp) stand in front of the C library's and
// libcrypto's for every call the code under test makes, and pass each on
// unchanged unless a CallHook is armed on it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

// Which threads an arming binds: every thread, or the thread that makes it
// alone.
enum class FaultThreads { All, This };

// While it lasts, each call of `call` ("close", "flock", "link", "unlink",
// "pwrite", "EVP_DigestInit_ex", "EVP_DigestUpdate" or "EVP_DigestFinal_ex")
// made on the threads it binds, on a file whose path holds `path_text` (an
// empty text: every call), calls `hook` with that path (the descriptor's file
// for close, flock and pwrite, the new name for link, "" for the digest
// calls): before the call (When::Before), or once it has succeeded
// (When::After). So a test can hold a thread at one step of its work, look at
// the files between two steps, or make the call fail: a hook that returns an
// int answers an errno before the call (0: it goes on). The call then fails
// with it without being made, as a full disk or a file system without locks
// or hard links answers; close() closes first and then reports it, as NFS or
// a full quota can; a digest call reports failure (0). An unlock is no call
// here. What a hook calls itself passes through unhooked. The hooks on one
// call run the latest armed first (so a watch armed before a hook that
// changes the files sees them changed), until one answers an error: those
// armed before it do not see the call. A hook must not throw, and every wait
// in it must be bounded. It goes away once no call of its hook runs.
class CallHook {
    using Answer = std::function<int(const std::string& path)>;

public:
    enum class When { Before, After };

    // `hook`: void(const std::string& path), or int(const std::string& path)
    // with When::Before.
    template <class Hook>
    CallHook(std::string call, When when, std::string path_text, FaultThreads threads, Hook hook)
        : CallHook(std::move(call), when, std::move(path_text), threads, answer_of(std::move(hook)),
                   !std::is_void_v<std::invoke_result_t<Hook&, const std::string&>>) {}
    ~CallHook();
    CallHook(const CallHook&) = delete;
    CallHook& operator=(const CallHook&) = delete;

    // Fails each call of `call` on a file whose path holds `path_text` with
    // `error` (0: every one goes on).
    static CallHook fail(std::string call, int error, std::string path_text = {},
                         FaultThreads threads = FaultThreads::All);

    // The calls its hook has run at so far.
    int calls() const;

    struct Armed;

private:
    CallHook(std::string call, When when, std::string path_text, FaultThreads threads, Answer hook, bool answers);
    template <class Hook>
    static Answer answer_of(Hook hook) {
        if constexpr (std::is_void_v<std::invoke_result_t<Hook&, const std::string&>>)
            return [hook = std::move(hook)](const std::string& path) mutable {
                hook(path);
                return 0;
            };
        else return hook;
    }

    std::shared_ptr<Armed> armed_;
};
