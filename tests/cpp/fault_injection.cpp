#include "fault_injection.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex armed_mutex;
std::string armed_suffix;  // empty: not armed
int armed_error = 0;
int failures = 0;

// The path of the file open at `fd`, as /proc/self/fd tells it ("" when it
// cannot be read).
std::string path_of(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The error to report for closing fd, or 0.
int armed_for(int fd) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    if (armed_suffix.empty()) return 0;
    const std::string path = path_of(fd);
    if (path.empty()) return 0;
    if (path.size() < armed_suffix.size() ||
        path.compare(path.size() - armed_suffix.size(), armed_suffix.size(), armed_suffix) != 0)
        return 0;
    ++failures;
    return armed_error;
}

std::mutex digest_mutex;
std::string failing_digest_call;

bool digest_fails(const char* call) {
    std::lock_guard<std::mutex> lock(digest_mutex);
    return failing_digest_call == call;
}

template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int close(int fd) {
    static const auto real = next_definition<int (*)(int)>("close");
    const int error = armed_for(fd);
    const int rc = real(fd);
    if (rc == 0 && error != 0) {
        errno = error;
        return -1;
    }
    return rc;
}

FailingClose::FailingClose(std::string suffix, int error) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    armed_suffix = std::move(suffix);
    armed_error = error;
    failures = 0;
}

FailingClose::~FailingClose() {
    std::lock_guard<std::mutex> lock(armed_mutex);
    armed_suffix.clear();
}

int FailingClose::failed() const {
    std::lock_guard<std::mutex> lock(armed_mutex);
    return failures;
}

extern "C" int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
    static const auto real = next_definition<int (*)(EVP_MD_CTX*, const EVP_MD*, ENGINE*)>("EVP_DigestInit_ex");
    return digest_fails("EVP_DigestInit_ex") ? 0 : real(ctx, type, impl);
}

extern "C" int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
    static const auto real = next_definition<int (*)(EVP_MD_CTX*, const void*, size_t)>("EVP_DigestUpdate");
    return digest_fails("EVP_DigestUpdate") ? 0 : real(ctx, data, count);
}

extern "C" int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
    static const auto real = next_definition<int (*)(EVP_MD_CTX*, unsigned char*, unsigned int*)>("EVP_DigestFinal_ex");
    return digest_fails("EVP_DigestFinal_ex") ? 0 : real(ctx, md, size);
}

FailingDigest::FailingDigest(std::string call) {
    std::lock_guard<std::mutex> lock(digest_mutex);
    failing_digest_call = std::move(call);
}

FailingDigest::~FailingDigest() {
    std::lock_guard<std::mutex> lock(digest_mutex);
    failing_digest_call.clear();
}

// ---- hooks

struct CallHook::Armed {
    std::string call;
    When when;
    std::string path_text;
    bool all_threads;
    std::thread::id thread;
    std::function<void(const std::string&)> hook;
    std::atomic<int> running{0};
};

namespace {

std::mutex hooks_mutex;
std::vector<std::shared_ptr<CallHook::Armed>> hooks;
std::atomic<int> hooks_armed{0};
thread_local bool in_hook = false;

// Calls the hooks armed for `call` at `when` on this thread whose path text
// `path` (made by `path_for` once needed) holds.
template <class PathFor>
void run_hooks(const char* call, CallHook::When when, PathFor path_for) noexcept {
    if (hooks_armed.load() == 0 || in_hook) return;
    std::vector<std::shared_ptr<CallHook::Armed>> due;
    {
        std::lock_guard<std::mutex> lock(hooks_mutex);
        for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {  // the latest armed first
            const auto& armed = *it;
            if (armed->call != call || armed->when != when) continue;
            if (!armed->all_threads && armed->thread != std::this_thread::get_id()) continue;
            ++armed->running;
            due.push_back(armed);
        }
    }
    if (due.empty()) return;
    const std::string path = path_for();
    in_hook = true;
    for (const auto& armed : due) {
        if (path.find(armed->path_text) != std::string::npos) armed->hook(path);
        --armed->running;
    }
    in_hook = false;
}

}  // namespace

CallHook::CallHook(std::string call, When when, std::string path_text, FaultThreads threads,
                   std::function<void(const std::string& path)> hook)
    : armed_(std::make_shared<Armed>()) {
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

CallHook::~CallHook() {
    {
        std::lock_guard<std::mutex> lock(hooks_mutex);
        hooks.erase(std::remove(hooks.begin(), hooks.end(), armed_), hooks.end());
        --hooks_armed;
    }
    while (armed_->running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- flock

namespace {

std::atomic<int> flock_error{0};
std::mutex flock_text_mutex;
std::string flock_text;  // for an arming for every thread
thread_local int thread_flock_error = 0;
thread_local std::string thread_flock_text;
std::atomic<int> flock_calls{0};

// True when a lock on `fd` fails as armed with `text` ("" for every file).
bool flock_fails_on(int fd, const std::string& text) {
    return text.empty() || path_of(fd).find(text) != std::string::npos;
}

}  // namespace

extern "C" int flock(int fd, int operation) {
    if (operation & LOCK_UN) return static_cast<int>(::syscall(SYS_flock, fd, operation));
    run_hooks("flock", CallHook::When::Before, [fd] { return path_of(fd); });
    int error = thread_flock_error;
    std::string text = thread_flock_text;
    if (error == 0) {
        error = flock_error.load();
        std::lock_guard<std::mutex> lock(flock_text_mutex);
        text = flock_text;
    }
    if (error == 0 || !flock_fails_on(fd, text)) {
        const int rc = static_cast<int>(::syscall(SYS_flock, fd, operation));
        if (rc == 0) run_hooks("flock", CallHook::When::After, [fd] { return path_of(fd); });
        return rc;
    }
    ++flock_calls;
    if (FailingFlock::on_call) FailingFlock::on_call();
    errno = error;
    return -1;
}

FailingFlock::FailingFlock(int error, Threads threads, std::string path_text) : threads_(threads) {
    flock_calls = 0;
    if (threads_ == Threads::This) {
        thread_flock_error = error;
        thread_flock_text = std::move(path_text);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(flock_text_mutex);
        flock_text = std::move(path_text);
    }
    flock_error = error;
}

FailingFlock::~FailingFlock() {
    if (threads_ == Threads::This) {
        thread_flock_error = 0;
        thread_flock_text.clear();
        return;
    }
    flock_error = 0;
    on_call = nullptr;
}

int FailingFlock::calls() { return flock_calls.load(); }

// ---- link, unlink, pwrite

namespace {

std::atomic<int> link_error{0};
thread_local int thread_link_error = 0;
std::atomic<int> link_calls{0};

std::mutex unlink_mutex;
std::string unlink_text;  // empty: not armed
int unlink_error = 0;
std::atomic<int> unlink_calls{0};

// The error to answer a removal of `path` with, or 0.
int unlink_fails_on(const char* path) {
    std::lock_guard<std::mutex> lock(unlink_mutex);
    if (unlink_text.empty() || std::string(path).find(unlink_text) == std::string::npos) return 0;
    ++unlink_calls;
    return unlink_error;
}

std::mutex write_mutex;
std::string write_text;  // empty: not armed
int write_error = 0;
std::atomic<int> write_calls{0};

// The error to answer a write to `fd` with, or 0.
int write_fails_on(int fd) {
    std::lock_guard<std::mutex> lock(write_mutex);
    if (write_text.empty() || path_of(fd).find(write_text) == std::string::npos) return 0;
    ++write_calls;
    return write_error;
}

}  // namespace

extern "C" int link(const char* from, const char* to) {
    static const auto real = next_definition<int (*)(const char*, const char*)>("link");
    run_hooks("link", CallHook::When::Before, [to] { return std::string(to); });
    const int error = thread_link_error != 0 ? thread_link_error : link_error.load();
    if (error != 0) {
        ++link_calls;
        errno = error;
        return -1;
    }
    const int rc = real(from, to);
    if (rc == 0) run_hooks("link", CallHook::When::After, [to] { return std::string(to); });
    return rc;
}

extern "C" int unlink(const char* path) {
    static const auto real = next_definition<int (*)(const char*)>("unlink");
    run_hooks("unlink", CallHook::When::Before, [path] { return std::string(path); });
    if (const int error = unlink_fails_on(path)) {
        errno = error;
        return -1;
    }
    const int rc = real(path);
    if (rc == 0) run_hooks("unlink", CallHook::When::After, [path] { return std::string(path); });
    return rc;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    static const auto real = next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    run_hooks("pwrite", CallHook::When::Before, [fd] { return path_of(fd); });
    if (const int error = write_fails_on(fd)) {
        errno = error;
        return -1;
    }
    const ssize_t n = real(fd, data, count, offset);
    if (n >= 0) run_hooks("pwrite", CallHook::When::After, [fd] { return path_of(fd); });
    return n;
}

FailingLink::FailingLink(int error, FaultThreads threads) : threads_(threads) {
    link_calls = 0;
    if (threads_ == FaultThreads::This) thread_link_error = error;
    else link_error = error;
}

FailingLink::~FailingLink() {
    if (threads_ == FaultThreads::This) thread_link_error = 0;
    else link_error = 0;
}

int FailingLink::calls() { return link_calls.load(); }

FailingUnlink::FailingUnlink(std::string path_text, int error) {
    std::lock_guard<std::mutex> lock(unlink_mutex);
    unlink_text = std::move(path_text);
    unlink_error = error;
    unlink_calls = 0;
}

FailingUnlink::~FailingUnlink() {
    std::lock_guard<std::mutex> lock(unlink_mutex);
    unlink_text.clear();
}

int FailingUnlink::calls() { return unlink_calls.load(); }

FailingWrite::FailingWrite(std::string path_text, int error) {
    std::lock_guard<std::mutex> lock(write_mutex);
    write_text = std::move(path_text);
    write_error = error;
    write_calls = 0;
}

FailingWrite::~FailingWrite() {
    std::lock_guard<std::mutex> lock(write_mutex);
    write_text.clear();
}

int FailingWrite::calls() { return write_calls.load(); }
