#include "cache/cache_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/turn_seam.hpp"
#include "utils/caller_lock.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/file_write.hpp"
#include "utils/interrupt.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/warning.hpp"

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

// ---- the turn of the fills of one directory
//
// Fills take turns on a lock file beside the directory (lock_path()), which
// exists only while one holds the turn. A turn:
//
// 1. Opens the lock file for writing, making it when it is missing. The turn
//    that makes it writes who it is into it (Holder, below).
// 2. Takes an exclusive flock(2) on it, waiting while another holds one. Not
//    on the directory itself: the Linux NFS client makes an exclusive flock a
//    lock on the whole file, which it grants only on a file open for writing.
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
// Where the file system has no locks (flock answers ENOLCK, ENOTSUP or
// ENOSYS: Lustre without its flock option, NFSv3 without a lock daemon), the
// turn is held the other way: making the lock file in step 1, which one turn
// alone can do (O_CREAT | O_EXCL), holds it; a turn that finds the file there
// waits until it is gone and makes it then. What the file says of its holder
// decides the wait:
// - a process of this machine (same host name, boot and pid namespace) that
//   runs (a stopped one too) is waited for;
// - one of this machine that no longer runs (no such pid, a zombie, or a pid
//   reused by a process that started at another time) left the file behind:
//   it is removed at once (take_over(), which says how two turns that both
//   find it never both go on), and the turn makes its own;
// - one of another machine, container or pid namespace, or a file not
//   described yet (its maker is writing it), is waited for, since nothing
//   here can tell whether it still runs; a wait that lasts says so once, as
//   a warning naming the file, and goes on when the file is removed.
// Steps 3 to 5 are the same on both ways.
//
// A caller that cannot open the lock file for writing (a read-only file
// system, a cache root it may not write, a full disk) takes a shared flock
// on the one there is, opened for reading, to wait for the fill that holds
// it, and then may only read; with no lock file there, no fill is under way
// as it looks. Without locks it waits until the file is gone, or found left
// by a process of this machine that has ended. Every other lock error fails
// the turn; one that answers ESTALE (the file removed by another NFS client)
// is tried again with the path's file, for a bounded while.

// The lock file of the directory at `dir`: ".{name}.velta-lock" in its
// parent, placed by the parent's real path (symbolic links and ".."
// resolved), so that every spelling of one directory has the one lock file.
// With `make`, the parent is made first, with its missing parents (throws
// the system's error text when it cannot be). 0 with `lock` set, or the errno
// of the failure. A name too long for one leaves its end out: two
// directories whose names begin alike then take turns with each other, which
// is harmless.
int lock_path(const std::filesystem::path& dir, bool make, std::string& lock) {
    std::string named = dir.native();
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    const size_t slash = named.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : named.substr(0, slash);
    std::string name = slash == std::string::npos ? named : named.substr(slash + 1);
    if (name == "." || name == ".." || name.empty()) {
        // Named through itself: its own real path tells its parent and name.
        parent = named;
        name.clear();
    }
    if (make) utils::files::create_dir_all(parent);
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
    if (!real) return errno;
    std::string where = real.get();
    if (name.empty()) {
        const size_t last = where.rfind('/');
        name = where.substr(last + 1);
        where.resize(last);
    }
    if (where.empty() || where.back() != '/') where += '/';
    constexpr std::string_view kSuffix = ".velta-lock";
    constexpr size_t kNameMax = 255;
    name.insert(0, 1, '.');
    name.resize(std::min(name.size(), kNameMax - kSuffix.size()));
    lock = where + name + std::string(kSuffix);
    return 0;
}

// The file that one take-over at a time holds (see take_over()): the lock
// file's name with "take" for "lock", as long.
std::string take_over_path(std::string_view lock) { return std::string(lock.substr(0, lock.size() - 4)) + "take"; }

bool no_locks(int err) { return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// The whole of a small file open at `fd` (at most `limit` bytes), or what
// could be read of it.
std::string read_small(int fd, size_t limit = 4096) {
    std::string text(limit, '\0');
    text.resize(utils::files::read_block_at(fd, 0, text.data(), limit).bytes);
    return text;
}

std::string read_line(const char* path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return {};
    std::string text = read_small(fd.get());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The state (field 3) and the start time (field 22, in clock ticks since
// boot) of process `pid` as /proc/{pid}/stat gives them; false when it
// cannot be read.
bool process_stat(const std::string& pid, char& state, std::string& start) {
    const std::string text = read_line(("/proc/" + pid + "/stat").c_str());
    const size_t name_end = text.rfind(')');  // the command name may hold blanks and parentheses
    if (name_end == std::string::npos) return false;
    std::vector<std::string_view> fields;  // from field 3 on
    std::string_view rest = std::string_view(text).substr(name_end + 1);
    while (!rest.empty()) {
        const size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const size_t end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (fields.size() < 20 || fields[0].size() != 1) return false;
    state = fields[0][0];
    start = std::string(fields[19]);
    return true;
}

// Who holds a lock file, as the file says in "key=value" lines: the host
// name, the boot id, the pid namespace, the pid and the process's start time
// (so that a pid used again by a later process does not count as the
// holder). A line without its line end is still being written.
struct Holder {
    std::string host, boot, pidns, pid, start;

    // This process, as a lock file it makes says: read once a process,
    // since every turn writes it (a child made by fork() reads its own; the
    // parent's copy is left to any thread still reading it, never freed).
    static const Holder& of_this_process() {
        static std::atomic<const Holder*> kept{nullptr};
        const Holder* self = kept.load(std::memory_order_acquire);
        if (!self || self->pid != std::to_string(::getpid())) {
            self = new Holder(read_this_process());
            kept.store(self, std::memory_order_release);
        }
        return *self;
    }

    static Holder read_this_process() {
        Holder self;
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) self.host = host;
        self.boot = read_line("/proc/sys/kernel/random/boot_id");
        char ns[128] = {};
        if (::readlink("/proc/self/ns/pid", ns, sizeof ns - 1) > 0) self.pidns = ns;
        self.pid = std::to_string(::getpid());
        char state = 0;
        process_stat(self.pid, state, self.start);
        return self;
    }

    static Holder read(int fd) {
        Holder h;
        const std::string whole = read_small(fd);
        std::string_view text = whole;
        for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
            const std::string_view line = text.substr(0, end);
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view key = line.substr(0, eq);
            std::string value(line.substr(eq + 1));
            if (key == "host") h.host = std::move(value);
            else if (key == "boot") h.boot = std::move(value);
            else if (key == "pidns") h.pidns = std::move(value);
            else if (key == "pid") h.pid = std::move(value);
            else if (key == "start") h.start = std::move(value);
        }
        return h;
    }

    std::string text() const {
        return "host=" + host + "\nboot=" + boot + "\npidns=" + pidns + "\npid=" + pid + "\nstart=" + start + "\n";
    }

    bool described() const {
        return !host.empty() && !boot.empty() && !pidns.empty() && !pid.empty() && !start.empty();
    }

    enum class Judged { Runs, Ended, CannotTell };

    // Whether the holder runs, as far as this process can tell.
    Judged judge() const {
        const Holder& self = of_this_process();
        if (!described() || !self.described() || host != self.host || boot != self.boot || pidns != self.pidns ||
            pid.size() > 9 || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return Judged::CannotTell;
        const pid_t number = static_cast<pid_t>(std::stol(pid));
        if (number <= 0) return Judged::CannotTell;
        if (::kill(number, 0) != 0 && errno == ESRCH) return Judged::Ended;
        char state = 0;
        std::string started;
        // A process that /proc hides (hidepid) runs, as kill() says.
        if (!process_stat(pid, state, started)) return Judged::Runs;
        return started != start || state == 'Z' || state == 'X' ? Judged::Ended : Judged::Runs;
    }
};

// The first and the longest sleep between two looks at a turn that another
// has.
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause = utils::interrupt::kCheckInterval;

// The waits of one turn: sleeps from kFirstPause growing to kLongestPause,
// each after a look for interrupts and with the caller's lock given up; the
// one warning of a long wait for a holder that cannot be judged; and the
// bound on the tries of a lock that answers ESTALE.
class Waits {
public:
    explicit Waits(const utils::interrupt::Watch& interrupts) : interrupts_(interrupts) {}

    // One sleep. With `unjudged`, the wait is for that holder of the lock
    // file at `lock`: once the turn has waited turn_seam::warn_after, it says
    // so (once a turn).
    void pause(const std::string& lock = {}, const Holder* unjudged = nullptr) {
        interrupts_.check();
        if (unjudged && !warned_ && Clock::now() - began_ >= turn_seam::warn_after) {
            warned_ = true;
            const auto or_unknown = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
            utils::warning::warn(utils::text::utf8_lossy(
                "Waiting for another download into the same cache folder: its lock file " + lock +
                " is held by process " + or_unknown(unjudged->pid) + " on " + or_unknown(unjudged->host) +
                ". If that process has ended, remove the file and this call goes on."));
        }
        const utils::caller_lock::Released unlocked(true);
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(pause_ * 2, kLongestPause);
    }

    // After a lock that answered ESTALE: false once they have answered it
    // for turn_seam::stale_bound; otherwise pauses and true.
    bool stale_again() {
        const auto now = Clock::now();
        if (!stale_since_) stale_since_ = now;
        if (now - *stale_since_ >= turn_seam::stale_bound) return false;
        pause();
        return true;
    }
    // After a lock that answered anything else.
    void not_stale() { stale_since_.reset(); }

private:
    using Clock = std::chrono::steady_clock;
    const utils::interrupt::Watch& interrupts_;
    const Clock::time_point began_ = Clock::now();
    std::chrono::milliseconds pause_ = kFirstPause;
    std::optional<Clock::time_point> stale_since_;
    bool warned_ = false;
};

// True when `path` names the file open at `fd`, symbolic links not followed.
bool names(const std::string& path, int fd) {
    struct stat at_fd, at_path;
    return ::fstat(fd, &at_fd) == 0 && ::lstat(path.c_str(), &at_path) == 0 && same_file(at_fd, at_path);
}

// True when the files open at `a` and `b` are one.
bool same(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && same_file(sa, sb);
}

// names(), asked of the file system itself (an open, where an NFS client
// may answer a stat from its cache).
bool names_now(const std::string& path, int fd) {
    const Fd now(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    return now.is_open() && same(now.get(), fd);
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
        Waits waits(interrupts);
        int err = 0;
        Hold file(open_file(err));
        for (;;) {
            // A caller who may only read and finds no lock file: no fill is under way.
            if (!file.is_open()) return refused_ && err == ENOENT ? 0 : err;
            const int failed = lock(file.get(), refused_ ? LOCK_SH : LOCK_EX);
            if (failed != ESTALE) waits.not_stale();
            if (failed == 0 || (no_locks(failed) && made_)) {
                // Held: by the lock, or, without locks, by having made the file.
                const bool made = made_;
                Hold again(open_file(err));
                if (again.is_open() && same(file.get(), again.get())) {
                    (refused_ ? shared_ : held_) = std::move(file);
                    return 0;
                }
                if (made) end_turn(path_, file.release());
                file = std::move(again);
            } else if (failed == EWOULDBLOCK) {
                waits.pause();
            } else if (failed == ESTALE) {
                // Removed by its holder on another NFS client: the path's file now.
                if (made_) end_turn(path_, file.release());
                file.reset();
                if (!waits.stale_again()) return ESTALE;
                file = Hold(open_file(err));
            } else if (!no_locks(failed)) {
                if (made_) end_turn(path_, file.release());
                return failed;
            } else {
                // No locks, and another made the file: wait until it is gone.
                const Holder holder = Holder::read(file.get());
                const Holder::Judged judged = holder.judge();
                if (judged == Holder::Judged::Ended) {
                    // Left by a process that has ended: no fill is under way.
                    if (refused_) return 0;
                    if (int taken = take_over(file.get(), waits)) return taken;
                } else {
                    file.reset();
                    waits.pause(path_, judged == Holder::Judged::CannotTell ? &holder : nullptr);
                }
                file = Hold(open_file(err));
            }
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
    // Takes `how` (LOCK_EX, LOCK_SH) on the file open at `fd` without
    // waiting: 0, EWOULDBLOCK while another holds it, or the error.
    static int lock(int fd, int how) {
        for (;;) {
            if (turn_seam::flock(fd, how | LOCK_NB) == 0) return 0;
            if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
        }
    }

    // Opens the lock file: for writing, made when it is missing (made_
    // tells, and the file then says who made it); once that is refused
    // (refused_ keeps why), for reading, when it exists. The descriptor, or
    // -1 with `err` set.
    int open_file(int& err) {
        constexpr int kFlags = O_NOFOLLOW | O_NOCTTY;
        for (;;) {
            made_ = false;
            if (!refused_) {
                int fd = Holds::open(path_, O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
                made_ = fd >= 0;
                if (made_) {
                    const std::string text = Holder::of_this_process().text();
                    // Unwritten (a full disk), it reads as not described yet.
                    (void)!::pwrite(fd, text.data(), text.size(), 0);
                }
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

    // Removes the lock file open at `stale`, left by a process of this
    // machine that has ended, so that a turn can make it anew. Two turns (of
    // this machine: no other judges the file left) may find it at once, and
    // removing it by its name is safe only while it is still the one at the
    // path: a turn that judged it and removes it after another turn removed
    // it and made its own would remove that one, and two turns would go on.
    // So a take-over is done by one turn at a time, the one that made the
    // take-over file beside the lock file (O_CREAT | O_EXCL, saying who made
    // it as the lock file does): it removes the lock file only when the path
    // still names the file judged, which nothing else removes or replaces
    // meanwhile (its holder has ended, and a new lock file cannot be made
    // while it is there), then removes the take-over file. A turn that finds
    // the take-over file waits for it as for a lock file; one whose maker
    // has ended (killed within those few steps) is removed the same way,
    // when the path still names the file judged. That removal is the one
    // step left open: two turns that both judged such a file, and a third
    // that made a new one between the first one's removal and the second
    // one's, could both remove; it needs a process killed within a take-over
    // and three turns within a few system calls of each other.
    // 0, or the error of a take-over file that could not be made.
    int take_over(int stale, Waits& waits) {
        const std::string take = take_over_path(path_);
        Hold mine(Holds::open(take, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666));
        if (!mine.is_open()) {
            if (errno == ENOENT || errno == EINTR) return 0;  // a take-over just ended: look again
            if (errno != EEXIST) return errno;
            const Fd other(::open(take.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            if (!other.is_open()) return 0;
            const Holder holder = Holder::read(other.get());
            const Holder::Judged judged = holder.judge();
            if (judged == Holder::Judged::Ended) {
                if (names_now(take, other.get())) ::unlink(take.c_str());
            } else {
                waits.pause(take, judged == Holder::Judged::CannotTell ? &holder : nullptr);
            }
            return 0;
        }
        const std::string text = Holder::of_this_process().text();
        (void)!::pwrite(mine.get(), text.data(), text.size(), 0);
        if (names_now(path_, stale)) ::unlink(path_.c_str());
        end_turn(take, mine.release());
        return 0;
    }

    std::string path_;
    Hold held_;    // the lock file, held exclusively
    Hold shared_;  // or held shared, by a caller who may only read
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
    std::string lock;
    if (lock_path(dir, false, lock) != 0) return false;
    const utils::interrupt::Watch interrupts;
    Turn turn(std::move(lock));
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
    std::string lock;
    if (int err = lock_path(dir, true, lock)) fail(utils::text::os_error(err));
    Turn turn(std::move(lock));
    if (int err = turn.take(interrupts)) fail(utils::text::os_error(err));
    if (int err = turn.refused()) {
        // Nothing may be written here: a complete directory is answered as
        // it is, anything else refused with what kept the lock file closed.
        if (looks_complete(p)) return CacheFill(-1, -1, {}, true);
        fail(utils::text::os_error(err));
    }
    for (;;) {
        if (!make_dir_at(p)) continue;
        Hold held(Holds::open(p, O_RDONLY | O_DIRECTORY));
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
