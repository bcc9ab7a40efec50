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

// True when `path` is a directory holding the marker as a regular file,
// symbolic links followed.
bool looks_complete(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           is_regular_path(path + "/" + std::string(kCacheMarker));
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

// The descriptors of fills that this process holds or waits to hold: the
// lock files and the directories. A child made by fork() shares them, and
// with them the holds, which would then last as long as the child: in the
// child each is pointed at /dev/null instead (the number stays taken, for a
// fill that may still end there, and no longer names the lock file or the
// directory). Opening and closing them (with the noting) is one step that
// fork() waits for, so no child gets a descriptor that is not noted.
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

// One descriptor of Holds (or -1), closed at the end unless handed on.
class HoldFd {
public:
    explicit HoldFd(int fd = -1) : fd_(fd) {}
    ~HoldFd() { reset(); }
    HoldFd(HoldFd&& other) noexcept : fd_(other.release()) {}
    HoldFd& operator=(HoldFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) Holds::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// ---- the turn of the fills of one directory
//
// Fills take turns through an flock(2) on a lock file beside the directory
// (lock_path()), which exists only while one is held: not on the directory
// itself, since the Linux NFS client makes an exclusive flock a lock on the
// whole file, which it grants only on a file open for writing. A turn:
//
// 1. Opens the lock file for writing, making it when it is missing.
// 2. Takes an exclusive flock on it, waiting while another holds one.
// 3. Opens the path again: when it names another file (or makes a new one),
//    the file held was removed by the holder before it let go (step 5), so
//    the hold counts for nothing; 2 again, with the file the path names now.
//    Opening asks the file system itself, where an NFS client may answer a
//    stat from its cache.
// 4. The directory is the turn's: a fill prepares and fills it, a look reads
//    its marker.
// 5. Removes the lock file (while the path still names the file held), then
//    closes it, which lets the hold go.
//
// So the lock file at the path is always the one the holder holds, a fill's
// end leaves nothing beside the directory, and one left by a process that
// was killed holds nothing (the kernel dropped its lock): the next turn takes
// it at once and removes it at its end.
//
// A caller that cannot open the lock file for writing (a read-only file
// system, a cache root it may not write, a full disk) takes a shared flock
// on the one there is, opened for reading, to wait for the fill that holds
// it, and then may only read; with no lock file there, no fill is under way
// as it looks. Where the file system has no locks at all (ENOLCK, ENOTSUP,
// ENOSYS), the turn goes on without a hold; every other lock error fails it.

// The lock file of the directory at `dir`: ".{name}.velta-lock" in its
// parent. A name too long for one leaves its end out: two directories whose
// names begin alike then take turns with each other, which is harmless.
std::filesystem::path lock_path(const std::filesystem::path& dir) {
    std::filesystem::path named = dir.lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    if (named.filename() == "." || named.filename() == "..") {
        std::error_code ec;
        named = std::filesystem::absolute(named, ec).lexically_normal();
        if (ec) fail(utils::text::os_error(ec.value()));
        if (!named.has_filename()) named = named.parent_path();
    }
    constexpr std::string_view kSuffix = ".velta-lock";
    constexpr size_t kNameMax = 255;
    std::string name = "." + named.filename().native();
    name.resize(std::min(name.size(), kNameMax - kSuffix.size()));
    return named.parent_path() / (name + std::string(kSuffix));
}

bool no_locks(int err) { return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// The first and the longest sleep between two tries for a hold that
// another has.
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause = utils::interrupt::kCheckInterval;

// Takes `how` (LOCK_EX, LOCK_SH) on the file open at `fd`, waiting while
// another holds it. 0, or the error of the lock that failed.
int lock(int fd, int how, const utils::interrupt::Watch& interrupts) {
    for (std::chrono::milliseconds pause = kFirstPause;; pause = std::min(pause * 2, kLongestPause)) {
        if (::flock(fd, how | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        interrupts.check();
        const utils::caller_lock::Released unlocked(true);
        std::this_thread::sleep_for(pause);
    }
}

// True when `path` names the file open at `fd`, symbolic links not followed.
bool names(const std::string& path, int fd) {
    struct stat at_fd, at_path;
    return ::fstat(fd, &at_fd) == 0 && ::lstat(path.c_str(), &at_path) == 0 && same_file(at_fd, at_path);
}

// Removes the lock file at `path` when it is the one open at `fd` (in a
// child made by fork(), `fd` is /dev/null), then closes `fd`: the end of a
// turn that held it, or of one that made it and could not lock it.
void end_turn(const std::string& path, int fd) noexcept {
    if (fd < 0) return;
    if (names(path, fd)) ::unlink(path.c_str());
    Holds::close(fd);
}

// One turn (see above), from take() to its end.
class Turn {
public:
    explicit Turn(std::string path) : path_(std::move(path)) {}
    ~Turn() { end_turn(path_, held_.release()); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Waits for the turn and takes it: 0, or the error of an open or a lock
    // that failed (nothing is held then, and a lock file made for it is gone).
    int take(const utils::interrupt::Watch& interrupts) {
        int err = 0;
        HoldFd file(open_file(err));
        for (;;) {
            // A caller who may only read and finds no lock file: no fill is under way.
            if (!file.is_open()) return refused_ && err == ENOENT ? 0 : err;
            if (int failed = lock(file.get(), refused_ ? LOCK_SH : LOCK_EX, interrupts)) {
                if (failed == ESTALE) {
                    // Removed by its holder on another NFS client: the path's file now.
                    file = HoldFd(open_file(err));
                    continue;
                }
                if (made_) end_turn(path_, file.release());
                return no_locks(failed) ? 0 : failed;
            }
            HoldFd again(open_file(err));
            if (again.is_open() && same(file.get(), again.get())) {
                (refused_ ? shared_ : held_) = std::move(file);
                return 0;
            }
            file = std::move(again);
        }
    }

    // 0 when the lock file could be opened for writing; otherwise the error
    // that kept it from being, and the caller may only read.
    int refused() const { return refused_; }

    // The lock file held exclusively, handed on to the end of a fill
    // (end_turn()): its path, and its descriptor or -1.
    const std::string& path() const { return path_; }
    int release() { return held_.release(); }

private:
    static bool same(int a, int b) {
        struct stat sa, sb;
        return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && same_file(sa, sb);
    }

    // Opens the lock file: for writing, made when it is missing (made_
    // tells); once that is refused (refused_ keeps why), for reading, when it
    // exists. The descriptor, or -1 with `err` set.
    int open_file(int& err) {
        constexpr int kFlags = O_NOFOLLOW | O_NOCTTY;
        for (;;) {
            made_ = false;
            if (!refused_) {
                int fd = Holds::open(path_, O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
                made_ = fd >= 0;
                if (fd < 0 && errno == EEXIST) {
                    fd = Holds::open(path_, O_RDWR | kFlags);
                    if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: to be made anew
                }
                if (fd >= 0) return fd;
                if (errno == EINTR) continue;
                refused_ = errno;
            }
            const int fd = Holds::open(path_, O_RDONLY | kFlags);
            if (fd >= 0) return fd;
            if (errno != EINTR) {
                err = errno;
                return fd;
            }
        }
    }

    std::string path_;
    HoldFd held_;    // the lock file, held exclusively
    HoldFd shared_;  // or held shared, by a caller who may only read
    bool made_ = false;
    int refused_ = 0;
};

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
    if (has_nul(p) || !looks_complete(p)) return false;
    // A fill under way may have brought a marker along in an archive; unless
    // it succeeds, it removes it before its turn ends. So the look takes the
    // turn too, for a moment, and looks again within it: no fill holds the
    // directory then, and a marker there is one that a fill that succeeded
    // wrote. (A caller who may only read waits for the fill that holds the
    // lock file, if any; with none there as it looked, a fill that starts
    // right after would have to reach its archive's marker before the second
    // look, a few system calls later.) A turn that fails answers false: the
    // fill that follows reports why.
    const utils::interrupt::Watch interrupts;
    Turn turn(lock_path(dir));
    return turn.take(interrupts) == 0 && looks_complete(p);
}

void write_cache_marker(const std::filesystem::path& dir) {
    std::string marker = child(dir, kCacheMarker);
    if (has_nul(marker)) fail(kNulInPath);
    if (int err = utils::files::replace_file(marker, kMarkerContent)) fail(utils::text::os_error(err));
}

CacheFill::~CacheFill() {
    // A marker that is not ours to keep: one that an archive brought along.
    struct stat st;
    if (dir_ >= 0 && !complete_ && !done_ && ::fstatat(dir_, kCacheMarker.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode))
        ::unlinkat(dir_, kCacheMarker.data(), 0);
    if (dir_ >= 0) Holds::close(dir_);
    // Last, once the directory is as the next fill or look may find it.
    end_turn(lock_path_, lock_);
}

CacheFill prepare_cache_dir(const std::filesystem::path& dir) {
    const std::string& p = dir.native();
    if (has_nul(p)) fail(kNulInPath);
    const utils::interrupt::Watch interrupts;
    const std::filesystem::path lock = lock_path(dir);
    if (lock.has_parent_path()) utils::files::create_dir_all(lock.parent_path().native());
    Turn turn(lock.native());
    if (int err = turn.take(interrupts)) fail(utils::text::os_error(err));
    if (int err = turn.refused()) {
        // Nothing may be written here: a complete directory is answered as
        // it is, anything else refused with what kept the lock file closed.
        if (looks_complete(p)) return CacheFill(-1, -1, {}, true);
        fail(utils::text::os_error(err));
    }
    for (;;) {
        if (!make_dir_at(p)) continue;
        HoldFd held(Holds::open(p, O_RDONLY | O_DIRECTORY));
        if (!held.is_open()) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            fail(utils::text::os_error(errno));
        }
        // Something other than a fill may have changed the path meanwhile:
        // the fill is of the directory the path names now.
        struct stat at_fd, at_path;
        if (::fstat(held.get(), &at_fd) != 0) fail(utils::text::os_error(errno));
        const bool complete = holds_marker(held.get()) && ::stat(p.c_str(), &at_path) == 0 && same_file(at_fd, at_path);
        if (!complete) {
            if (::lstat(p.c_str(), &at_path) != 0 || !same_file(at_fd, at_path)) continue;
            if (int err = empty_tree(held.get())) fail(utils::text::os_error(err));
        }
        std::string lock_file = turn.path();
        const int lock_fd = turn.release();
        return CacheFill(held.release(), lock_fd, std::move(lock_file), complete);
    }
}

}  // namespace vv::cache
