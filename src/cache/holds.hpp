// The descriptors of fills that this process holds or waits to hold: lock
// files and directories. A child made by fork() shares them, and with them
// the holds, which would then last as long as the child: in the child each
// is pointed at /dev/null instead (the number stays taken, for a fill that
// may still end there, and no longer names the lock file or the directory).
// Opening and closing them (with the noting) is one step that fork() waits
// for, so no child gets a descriptor that is not noted.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "utils/fd.hpp"

namespace vv::cache {

class Holds {
public:
    // Opens `path` as open(2) does: the descriptor, or -1 with errno set.
    static int open(const std::string& path, int flags, mode_t mode = 0) {
        static const int registered = ::pthread_atfork(before_fork, after_fork, in_child);
        (void)registered;
        const std::lock_guard lock(mutex_);
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0) return fd;
        try {
            fds_.push_back(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        return fd;
    }
    // Closes as close(2) does, and forgets the descriptor.
    static int close(int fd) noexcept {
        const std::lock_guard lock(mutex_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        return ::close(fd);
    }

private:
    static void before_fork() { mutex_.lock(); }
    static void after_fork() { mutex_.unlock(); }
    static void in_child() {
        for (int fd : fds_) {
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (null < 0 || ::dup3(null, fd, O_CLOEXEC) < 0) ::close(fd);
            if (null >= 0) ::close(null);
        }
        fds_.clear();
        mutex_.unlock();
    }

    static inline std::mutex mutex_;
    static inline std::vector<int> fds_;
};

// One descriptor of Holds (or none), closed through Holds.
using Hold = utils::files::BasicFd<Holds>;

}  // namespace vv::cache
