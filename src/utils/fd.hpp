// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace vv::utils::files {

// How a descriptor is closed: close(2) itself, or an owner's close that also
// keeps its own account of the descriptors it handed out (a static member
// `int close(int) noexcept` with the result and errno of close(2)).
struct SystemClose {
    static int close(int fd) noexcept { return ::close(fd); }
};

template <class Closer>
class BasicFd {
public:
    BasicFd() = default;
    explicit BasicFd(int fd) : fd_(fd) {}
    // Closes silently: a caller who needs the outcome calls close() first.
    ~BasicFd() { reset(); }
    BasicFd(BasicFd&& o) noexcept : fd_(o.release()) {}
    BasicFd& operator=(BasicFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    BasicFd(const BasicFd&) = delete;
    BasicFd& operator=(const BasicFd&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (its outcome ignored) and holds `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) Closer::close(fd_);
        fd_ = fd;
    }
    // Closes the held descriptor: 0, or the errno of a failed close (the
    // descriptor is released either way). 0 when nothing is held.
    int close() noexcept {
        if (fd_ < 0) return 0;
        int fd = release();
        return Closer::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

using Fd = BasicFd<SystemClose>;

}  // namespace vv::utils::files
