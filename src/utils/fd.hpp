// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace vv::utils::files {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // Closes silently: a caller who needs the outcome calls close() first.
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (its outcome ignored) and holds `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes the held descriptor: 0, or the errno of a failed close (the
    // descriptor is released either way). 0 when nothing is held.
    int close() noexcept {
        if (fd_ < 0) return 0;
        int fd = release();
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

}  // namespace vv::utils::files
