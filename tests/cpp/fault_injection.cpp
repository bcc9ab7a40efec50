#include "fault_injection.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Shared by the CallHook and the threads about to run its hook. Apart from the counters it is
// filled in before it enters the list, so threads read it without a lock. Nothing serialises the
// hook: armed for all threads, it can run on several at once.
struct CallHook::Armed {
    std::string call;
    When when;
    std::string path_text;
    bool all_threads;
    std::thread::id thread;
    Answer hook;
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
};

namespace {

std::mutex hooks_mutex;
std::vector<std::shared_ptr<CallHook::Armed>> hooks;
// Lets a call skip the mutex when nothing is armed.
std::atomic<int> hooks_armed{0};
thread_local bool in_hook = false;

// Runs the hooks armed for `call` at `when` on this thread whose path text
// `path` (made by `path_for` once needed) holds, the latest armed first,
// until one answers an error: that error, or 0.
template <class PathFor>
int run_hooks(const char* call, CallHook::When when, PathFor path_for) noexcept {
    if (hooks_armed.load() == 0 || in_hook) return 0;
    std::vector<std::shared_ptr<CallHook::Armed>> due;
    {
        std::lock_guard<std::mutex> lock(hooks_mutex);
        for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
            const auto& armed = *it;
            if (armed->call != call || armed->when != when) continue;
            if (!armed->all_threads && armed->thread != std::this_thread::get_id()) continue;
            // Counted while the mutex is held: the destructor removes the record under the same
            // mutex, so it either sees this run or the record was never picked.
            ++armed->running;
            due.push_back(armed);
        }
    }
    if (due.empty()) return 0;
    const std::string path = path_for();
    int error = 0;
    in_hook = true;
    for (const auto& armed : due) {
        if (error == 0 && path.find(armed->path_text) != std::string::npos) {
            ++armed->calls;
            error = armed->hook(path);
        }
        // Done for skipped records too, since the destructor waits until the count is 0.
        --armed->running;
    }
    in_hook = false;
    return error;
}

// The path of the file open at `fd`, as /proc/self/fd tells it ("" when it
// cannot be read).
std::string path_of(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// A call answering -1 and errno on failure, made by `make` unless a hook
// answers an error first.
template <class PathFor, class Make>
auto hooked(const char* call, PathFor path_for, Make make) {
    if (const int error = run_hooks(call, CallHook::When::Before, path_for)) {
        errno = error;
        return decltype(make())(-1);
    }
    const auto rc = make();
    // A short pwrite() counts as a success too. The answer is dropped: the constructor rejects
    // hooks that answer errors here.
    if (rc >= 0) run_hooks(call, CallHook::When::After, path_for);
    return rc;
}

// A libcrypto digest call answering 1 on success and 0 on failure.
template <class Make>
int digest_hooked(const char* call, Make make) {
    const auto no_path = [] { return std::string(); };
    if (run_hooks(call, CallHook::When::Before, no_path) != 0) return 0;
    const int rc = make();
    if (rc == 1) run_hooks(call, CallHook::When::After, no_path);
    return rc;
}

}  // namespace

CallHook::CallHook(std::string call, When when, std::string path_text, FaultThreads threads, Answer hook, bool answers)
    : armed_(std::make_shared<Armed>()) {
    // After the call its result is settled and the answer ignored, so such a hook could never make
    // it fail.
    if (answers && when == When::After) {
        std::fprintf(stderr, "a CallHook on %s answers an error after the call: arm it When::Before\n", call.c_str());
        std::abort();
    }
    armed_->call = std::move(call);
    armed_->when = when;
    armed_->path_text = std::move(path_text);
    armed_->all_threads = threads == FaultThreads::All;
    armed_->thread = std::this_thread::get_id();
    armed_->hook = std::move(hook);
    std::lock_guard<std::mutex> lock(hooks_mutex);
    hooks.push_back(armed_);
    ++hooks_armed;
}

// Removal under the mutex stops new runs, and the wait lets those already picked end, so that what
// the hook refers to can go afterwards. The mutex is released first because a running hook may be
// waiting for a thread whose own call needs it.
CallHook::~CallHook() {
    {
        std::lock_guard<std::mutex> lock(hooks_mutex);
        hooks.erase(std::remove(hooks.begin(), hooks.end(), armed_), hooks.end());
        --hooks_armed;
    }
    while (armed_->running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CallHook CallHook::fail(std::string call, int error, std::string path_text, FaultThreads threads) {
    return CallHook(std::move(call), When::Before, std::move(path_text), threads,
                    [error](const std::string&) { return error; });
}

int CallHook::calls() const { return armed_->calls.load(); }

// ---- the stand-ins

extern "C" int close(int fd) {
    static const auto real = next_definition<int (*)(int)>("close");
    // Read before the close, while /proc/self/fd still has the entry; both kinds of hook get this
    // text.
    const std::string path = hooks_armed.load() != 0 ? path_of(fd) : std::string();
    const auto path_for = [&path] { return path; };
    const int error = run_hooks("close", CallHook::When::Before, path_for);
    const int rc = real(fd);
    // The descriptor is closed even when a hook answers an error. With ENOSPC answered and a real
    // result of 0 the caller gets -1 and ENOSPC; a real failure keeps its own errno.
    if (rc == 0 && error != 0) {
        errno = error;
        return -1;
    }
    if (rc == 0) run_hooks("close", CallHook::When::After, path_for);
    return rc;
}

extern "C" int flock(int fd, int operation) {
    // Unlocking bypasses the hooks, so a failing hook on flock cannot keep a lock held.
    if (operation & LOCK_UN) return static_cast<int>(::syscall(SYS_flock, fd, operation));
    return hooked(
        "flock", [fd] { return path_of(fd); }, [&] { return static_cast<int>(::syscall(SYS_flock, fd, operation)); });
}

// Hooks match the new name as the caller passed it, perhaps relative, while calls on a descriptor
// match the path that /proc/self/fd shows.
extern "C" int link(const char* from, const char* to) {
    static const auto real = next_definition<int (*)(const char*, const char*)>("link");
    return hooked(
        "link", [to] { return std::string(to); }, [&] { return real(from, to); });
}

extern "C" int unlink(const char* path) {
    static const auto real = next_definition<int (*)(const char*)>("unlink");
    return hooked(
        "unlink", [path] { return std::string(path); }, [&] { return real(path); });
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    static const auto real = next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return hooked(
        "pwrite", [fd] { return path_of(fd); }, [&] { return real(fd, data, count, offset); });
}

extern "C" int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
    static const auto real = next_definition<int (*)(EVP_MD_CTX*, const EVP_MD*, ENGINE*)>("EVP_DigestInit_ex");
    return digest_hooked("EVP_DigestInit_ex", [&] { return real(ctx, type, impl); });
}

extern "C" int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
    static const auto real = next_definition<int (*)(EVP_MD_CTX*, const void*, size_t)>("EVP_DigestUpdate");
    return digest_hooked("EVP_DigestUpdate", [&] { return real(ctx, data, count); });
}

// When a hook answers an error, `md` and `size` stay unwritten.
extern "C" int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
    static const auto real = next_definition<int (*)(EVP_MD_CTX*, unsigned char*, unsigned int*)>("EVP_DigestFinal_ex");
    return digest_hooked("EVP_DigestFinal_ex", [&] { return real(ctx, md, size); });
}
