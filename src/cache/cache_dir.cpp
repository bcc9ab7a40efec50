#include "cache/cache_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/caller_lock.hpp"
#include "utils/fd.hpp"
#include "utils/file_write.hpp"
#include "utils/interrupt.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::cache {

namespace {

using utils::files::has_nul;
using utils::files::kNulInPath;

[[noreturn]] void fail(std::string text) { throw Error(Exc::OSError, std::move(text)); }

constexpr std::string_view kMarkerContent = "ok";

bool is_regular_path(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string child(const std::filesystem::path& dir, std::string_view name) {
    return (dir / std::string(name)).native();
}

using utils::files::Fd;

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Levels of a tree that remove_tree() holds open at once.
constexpr int kRemoveDepth = 16;

// Empties the directory open at `fd` (`depth` levels below `top`), symbolic
// links removed themselves. A subdirectory kRemoveDepth levels down is moved
// into `top` under a fresh name instead, and `moved` set. Returns 0 or the
// errno of the first failure.
int empty_dir(int fd, int top, int depth, bool& moved, uint64_t& serial) {
    // An open file of its own for the listing: a duplicate of `fd` would share
    // its offset, which an earlier pass may have moved, and its hold.
    Fd listed(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.is_open()) return errno;
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listed.get()));
    if (!dir) return errno;
    listed.release();  // the stream owns it now
    int err = 0;
    while (!err) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) {
            err = errno;
            break;
        }
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
        const int unlink_err = errno;
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            err = unlink_err;
            break;
        }
        if (depth + 1 >= kRemoveDepth) {
            // Too deep to open: move it up, to be emptied by a later pass over the top.
            for (;;) {
                const std::string fresh = ".velta-remove-" + std::to_string(serial++);
                if (::renameat(fd, name, top, fresh.c_str()) == 0) break;
                if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) {
                    err = errno;
                    break;
                }
            }
            moved = true;
            continue;
        }
        Fd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.is_open()) {
            err = errno;
            break;
        }
        err = empty_dir(sub.get(), top, depth + 1, moved, serial);
        sub.reset();
        if (!err && ::unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
    }
    return err;
}

// Empties the directory open at `fd`, however deep its tree. Returns 0 or
// the errno of the first failure.
int empty_tree(int fd) {
    uint64_t serial = 0;
    int err = 0;
    for (bool moved = true; moved && !err;) {
        moved = false;
        err = empty_dir(fd, fd, 0, moved, serial);
    }
    return err;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the directory open at `fd` holds the marker as a regular file.
bool holds_marker(int fd) {
    struct stat st;
    return ::fstatat(fd, kCacheMarker.data(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

// Makes a directory stand at `path`, as a fill finds it: an existing one
// (a link to a complete one included) is left as it is; a symbolic link to
// anything else is removed itself; a regular file is refused. Returns false
// when the path changed meanwhile (another fill made the directory), to be
// looked at again.
bool make_dir_at(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        struct stat link;
        if (::lstat(path.c_str(), &link) != 0) return false;
        if (!S_ISLNK(link.st_mode)) {
            if (!S_ISDIR(link.st_mode)) fail(utils::text::os_error(ENOTDIR));
            return true;
        }
        if (S_ISDIR(st.st_mode) && is_regular_path(path + "/" + std::string(kCacheMarker))) return true;
        if (::unlink(path.c_str()) != 0) {
            if (errno == ENOENT || errno == EISDIR) return false;
            fail(utils::text::os_error(errno));
        }
    }
    utils::files::create_dir_all(path);
    return true;
}

// The directories this process holds or waits to hold, open. A child made
// by fork() shares their descriptors, and with them the holds, which would
// then last as long as the child: in the child each is pointed at /dev/null
// instead (the number stays taken, for a fill that may still end there).
// Opening and closing them (with the noting) is one step that fork() waits
// for, so no child gets a descriptor that is not noted.
class Holds {
public:
    // Opens the directory at `path`: the descriptor, or -1 with errno set.
    static int open(const std::string& path) {
        static const int registered = ::pthread_atfork(before_fork, after_fork, in_child);
        (void)registered;
        const std::lock_guard lock(mutex_);
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fd;
        try {
            fds_.push_back(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        return fd;
    }
    static void close(int fd) noexcept {
        const std::lock_guard lock(mutex_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        ::close(fd);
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

// One directory of Holds, closed at the end unless handed on.
class HoldFd {
public:
    explicit HoldFd(const std::string& path) : fd_(Holds::open(path)) {}
    ~HoldFd() {
        if (fd_ >= 0) Holds::close(fd_);
    }
    HoldFd(const HoldFd&) = delete;
    HoldFd& operator=(const HoldFd&) = delete;
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The first and the longest sleep between two tries for the hold of a
// directory that another fill holds.
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause = utils::interrupt::kCheckInterval;

// Takes a hold on the directory open at `fd` (`how`: LOCK_EX for a fill,
// LOCK_SH for a look at it), waiting while a fill has it. Where the file
// system has no locks, returns without it.
void hold(int fd, int how, const utils::interrupt::Watch& interrupts) {
    for (std::chrono::milliseconds pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
        if (::flock(fd, how | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return;
        interrupts.check();
        const utils::caller_lock::Released unlocked(true);
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

int remove_tree(const std::string& path) {
    Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.is_open()) return errno;
    int err = empty_tree(top.get());
    top.reset();
    if (!err && ::rmdir(path.c_str()) != 0) err = errno;
    return err;
}

bool is_cache_complete(const std::filesystem::path& dir) {
    const std::string& p = dir.native();
    if (has_nul(p)) return false;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !is_regular_path(child(dir, kCacheMarker))) return false;
    // A fill under way may have brought a marker along in an archive: its
    // end decides.
    const utils::interrupt::Watch interrupts;
    const HoldFd held(p);
    if (!held.is_open()) return true;
    hold(held.get(), LOCK_SH, interrupts);
    return holds_marker(held.get());
}

void write_cache_marker(const std::filesystem::path& dir) {
    std::string marker = child(dir, kCacheMarker);
    if (has_nul(marker)) fail(kNulInPath);
    if (int err = utils::files::replace_file(marker, kMarkerContent)) fail(utils::text::os_error(err));
}

CacheFill::~CacheFill() {
    if (dir_ < 0) return;
    // A marker that is not ours to keep: one that an archive brought along.
    struct stat st;
    if (!complete_ && !done_ && ::fstatat(dir_, kCacheMarker.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode))
        ::unlinkat(dir_, kCacheMarker.data(), 0);
    Holds::close(dir_);
}

CacheFill prepare_cache_dir(const std::filesystem::path& dir) {
    const std::string& p = dir.native();
    if (has_nul(p)) fail(kNulInPath);
    const utils::interrupt::Watch interrupts;
    for (;;) {
        if (!make_dir_at(p)) continue;
        HoldFd held(p);
        if (!held.is_open()) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            fail(utils::text::os_error(errno));
        }
        hold(held.get(), LOCK_EX, interrupts);
        // Another fill may have changed the path before the hold was ours:
        // the hold counts only for the directory the path names now.
        struct stat at_fd, at_path;
        if (::fstat(held.get(), &at_fd) != 0) fail(utils::text::os_error(errno));
        if (holds_marker(held.get()) && ::stat(p.c_str(), &at_path) == 0 && same_file(at_fd, at_path))
            return CacheFill(held.release(), true);
        if (::lstat(p.c_str(), &at_path) != 0 || !same_file(at_fd, at_path)) continue;
        if (int err = empty_tree(held.get())) fail(utils::text::os_error(err));
        return CacheFill(held.release(), false);
    }
}

}  // namespace vv::cache
