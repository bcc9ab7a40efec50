#include "fault_injection.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex armed_mutex;
std::string armed_suffix;  // empty: not armed
int armed_error = 0;
int failures = 0;

// The error to report for closing fd, or 0.
int armed_for(int fd) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    if (armed_suffix.empty()) return 0;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0) return 0;
    const std::string path(target, static_cast<size_t>(n));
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

namespace {

std::atomic<int> flock_error{0};
thread_local int thread_flock_error = 0;
std::atomic<int> flock_calls{0};

}  // namespace

extern "C" int flock(int fd, int operation) {
    const int error = thread_flock_error != 0 ? thread_flock_error : flock_error.load();
    if (error == 0 || (operation & LOCK_UN)) return static_cast<int>(::syscall(SYS_flock, fd, operation));
    ++flock_calls;
    if (FailingFlock::on_call) FailingFlock::on_call();
    errno = error;
    return -1;
}

FailingFlock::FailingFlock(int error, Threads threads) : threads_(threads) {
    flock_calls = 0;
    if (threads_ == Threads::This) thread_flock_error = error;
    else flock_error = error;
}

FailingFlock::~FailingFlock() {
    if (threads_ == Threads::This) {
        thread_flock_error = 0;
        return;
    }
    flock_error = 0;
    on_call = nullptr;
}

int FailingFlock::calls() { return flock_calls.load(); }
