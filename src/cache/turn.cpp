#include "cache/turn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/caller_lock.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/file_write.hpp"
#include "utils/text.hpp"
#include "utils/warning.hpp"

namespace vv::cache {

namespace {

using utils::files::Fd;

constexpr std::string_view kLockSuffix = ".velta-lock";
constexpr std::string_view kTakeSuffix = ".velta-take";
// A lock or take-over file being made, under a name of its maker's own:
// ".velta-new-{machine}-{pid}-{start}-{serial}" (Holder::machine(), the
// maker's pid and start time, a count of this process), so that what a
// maker killed meanwhile leaves can be judged by its name alone.
constexpr std::string_view kNewPrefix = ".velta-new-";

// The longest a holder's value is shown in a warning.
constexpr size_t kShownValue = 64;

bool no_locks(int err) { return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// A link(2) that fails this way says the file system has no hard links.
bool no_hard_links(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// The folder of `path`, with its trailing slash.
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The take-over file of the lock file at `lock`: its name with "take" for "lock".
std::string take_over_path(std::string_view lock) {
    return std::string(lock.substr(0, lock.size() - kLockSuffix.size())) + std::string(kTakeSuffix);
}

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

// A holder's value as a warning shows it: printable ASCII alone (anything
// else as "?"), at most kShownValue characters; "?" when there is none.
std::string shown(const std::string& value) {
    if (value.empty()) return "?";
    std::string out;
    for (const char c : std::string_view(value).substr(0, kShownValue)) out += c >= 0x20 && c < 0x7f ? c : '?';
    if (value.size() > kShownValue) out += "...";
    return out;
}

// Who holds a lock or take-over file, as the file says in "key=value"
// lines: the host name, the boot id, the pid namespace, the pid and the
// process's start time (so that a pid used again by a later process does
// not count as the holder), and how it holds the turn ("flock" or "made";
// none in a file of an older release). A line without its line end is not
// read.
struct Holder {
    std::string host, boot, pidns, pid, start, way;

    // This process: read once a process, since every turn writes it (a child
    // made by fork() reads its own; the parent's copy is left to any thread
    // still reading it, never freed).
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
            else if (key == "way") h.way = std::move(value);
        }
        return h;
    }

    std::string text(std::string_view how) const {
        return "host=" + host + "\nboot=" + boot + "\npidns=" + pidns + "\npid=" + pid + "\nstart=" + start +
               "\nway=" + std::string(how) + "\n";
    }

    bool described() const {
        return !host.empty() && !boot.empty() && !pidns.empty() && !pid.empty() && !start.empty();
    }

    // The machine and pid namespace, as 16 hexadecimal digits (FNV-1a of
    // the host name, boot id and pid namespace).
    std::string machine() const {
        uint64_t hash = 0xcbf29ce484222325u;
        for (const std::string* part : {&host, &boot, &pidns}) {
            for (const char c : *part + '\n') hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
        return hex;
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

// Takes `how` (LOCK_EX, LOCK_SH) on the file open at `fd` without waiting:
// 0, EWOULDBLOCK while another holds it, or the error.
int lock(int fd, int how) {
    for (;;) {
        if (::flock(fd, how | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
}

// Opens `path` through Holds, never waiting (a FIFO there does not block)
// nor following a symbolic link: the descriptor, or -1 with errno set.
int open_file(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = Holds::open(path, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `path` names the file open at `fd`, symbolic links not followed.
bool names(const std::string& path, int fd) {
    struct stat at_fd, at_path;
    return ::fstat(fd, &at_fd) == 0 && ::lstat(path.c_str(), &at_path) == 0 && same_file(at_fd, at_path);
}

// names(), asked of the file system itself (an open, where an NFS client
// may answer a stat from its cache).
bool names_now(const std::string& path, int fd) {
    const Fd now(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat at_now, at_fd;
    return now.is_open() && ::fstat(now.get(), &at_now) == 0 && ::fstat(fd, &at_fd) == 0 && same_file(at_now, at_fd);
}

// A lock or take-over file made by this turn, or why there is none.
struct Made {
    Hold file;           // made and in place; held by flock where locks work
    bool taken = false;  // another's file stands at the path
    bool stale = false;  // the lock answered ESTALE
    int failed = 0;      // the lock failed with this error
    int refused = 0;     // the file could not be written (the caller may only read)
};

// Makes the file at `at` (O_CREAT | O_EXCL), locks it where locks work and
// writes this process's lines into it, saying which way it holds it. On
// every failure the file is gone again.
Made describe_new(const std::string& at) {
    Made made;
    made.file = Hold(open_file(at, O_RDWR | O_CREAT | O_EXCL, 0666));
    if (!made.file.is_open()) {
        if (errno == EEXIST) made.taken = true;
        else made.refused = errno;
        return made;
    }
    const int locked = lock(made.file.get(), LOCK_EX);
    if (locked == ESTALE) {
        made.stale = true;
    } else if (locked != 0 && !no_locks(locked)) {
        made.failed = locked;
    } else {
        const std::string text = Holder::of_this_process().text(locked == 0 ? "flock" : "made");
        const ssize_t n = ::pwrite(made.file.get(), text.data(), text.size(), 0);
        if (n == static_cast<ssize_t>(text.size())) return made;
        made.refused = n < 0 ? errno : ENOSPC;
    }
    ::unlink(at.c_str());
    made.file.reset();
    return made;
}

// Makes the lock or take-over file at `path` for this process, whole: its
// lines are written into a new file of this process's own beside it first,
// which is then linked into place. Where the file system refuses hard links,
// it is made in place.
Made make_whole(const std::string& path) {
    static std::atomic<uint64_t> serial{0};
    const Holder& self = Holder::of_this_process();
    const std::string fresh = folder_of(path) + std::string(kNewPrefix) + self.machine() + "-" + self.pid + "-" +
                              self.start + "-" + std::to_string(serial++);
    Made made = describe_new(fresh);
    if (!made.file.is_open()) return made;
    int err = ::link(fresh.c_str(), path.c_str()) == 0 ? 0 : errno;
    struct stat st;
    // An NFS client may answer EEXIST for a link it made, when the server's
    // first answer was lost: the file's own count of names tells.
    if (err == EEXIST && ::fstat(made.file.get(), &st) == 0 && st.st_nlink == 2) err = 0;
    ::unlink(fresh.c_str());
    if (!err) return made;
    made.file.reset();
    if (no_hard_links(err)) return describe_new(path);
    if (err == EEXIST) made.taken = true;
    else made.refused = err;
    return made;
}

// What the file at `path` (a lock or take-over file) says of the turn as it
// is now, seen through a lock of kind `how` taken without waiting: LOCK_EX
// on the file opened for writing (the Linux NFS client makes an exclusive
// flock a lock on the whole file, which it grants only on a file open for
// writing), LOCK_SH on the file opened for reading.
struct Sight {
    enum class Kind {
        Missing,   // no file there
        Unopened,  // there, but it could not be opened so (err)
        Left,      // its holder has ended (file: it, locked as asked)
        Held,      // held by a lock, or by a process of this machine that runs (holder)
        Unjudged,  // held by a process that nothing here can judge (holder)
        Moved,     // removed or replaced while it was looked at
        Stale,     // the lock answered ESTALE
        Failed,    // not a regular file, or the lock failed (err)
    };
    Kind kind = Kind::Missing;
    int err = 0;
    Hold file;
    Holder holder;
};

Sight look_at(const std::string& path, int how) {
    Sight s;
    s.file = Hold(open_file(path, how == LOCK_EX ? O_RDWR : O_RDONLY));
    if (!s.file.is_open()) {
        s.err = errno;
        s.kind = s.err == ENOENT ? Sight::Kind::Missing : Sight::Kind::Unopened;
        return s;
    }
    const int fd = s.file.get();
    struct stat st;
    if (::fstat(fd, &st) != 0) s.err = errno;
    else if (!S_ISREG(st.st_mode)) s.err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    if (s.err) {
        s.kind = Sight::Kind::Failed;
        s.file.reset();
        return s;
    }
    const int locked = lock(fd, how);
    if (locked == ESTALE || (locked && locked != EWOULDBLOCK && !no_locks(locked))) {
        s.kind = locked == ESTALE ? Sight::Kind::Stale : Sight::Kind::Failed;
        s.err = locked;
        s.file.reset();
        return s;
    }
    s.holder = Holder::read(fd);
    if (locked == EWOULDBLOCK) {
        s.kind = Sight::Kind::Held;
    } else if (!names_now(path, fd)) {
        s.kind = Sight::Kind::Moved;
    } else if (locked == 0 && s.holder.way != "made") {
        // Held by a flock, which its holder's end dropped. (A file of an
        // older release says no way, and was held by its flock where locks
        // work; so was one made in place whose lines are not written yet,
        // where the file system has no hard links: its maker holds the flock
        // before it writes them, unless it has no locks, and callers with and
        // without locks on one file system without hard links is more than
        // this allows for.)
        s.kind = Sight::Kind::Left;
    } else {
        // Held by having made the file: the holder's lines say whether it runs.
        switch (s.holder.judge()) {
            case Holder::Judged::Ended: s.kind = Sight::Kind::Left; break;
            case Holder::Judged::Runs: s.kind = Sight::Kind::Held; break;
            case Holder::Judged::CannotTell: s.kind = Sight::Kind::Unjudged; break;
        }
    }
    if (s.kind != Sight::Kind::Left) s.file.reset();
    return s;
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes what makers of this machine that have ended left beside the lock
// file at `lock`: files they were making, and a take-over file.
void remove_what_ended_makers_left(const std::string& lock) {
    const std::string folder = folder_of(lock);
    Holder maker = Holder::of_this_process();
    const std::string ours = std::string(kNewPrefix) + maker.machine() + "-";
    if (const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str())); dir) {
        while (const struct dirent* e = ::readdir(dir.get())) {
            const std::string_view name = e->d_name;
            if (name.substr(0, ours.size()) != ours) continue;
            // "{pid}-{start}-{serial}"
            const std::string_view rest = name.substr(ours.size());
            const size_t dash = rest.find('-');
            if (dash == std::string_view::npos) continue;
            maker.pid = std::string(rest.substr(0, dash));
            maker.start = std::string(rest.substr(dash + 1, rest.find('-', dash + 1) - dash - 1));
            if (maker.judge() == Holder::Judged::Ended) ::unlink((folder + std::string(name)).c_str());
        }
    }
    const std::string take = take_over_path(lock);
    const Sight left = look_at(take, LOCK_SH);
    if (left.kind == Sight::Kind::Left && names_now(take, left.file.get())) ::unlink(take.c_str());
}

// The first and the longest sleep between two looks at a turn that another
// has.
constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause = utils::interrupt::kCheckInterval;

}  // namespace

// The waits of one turn: sleeps from kFirstPause growing to kLongestPause,
// each after a look for interrupts and with the caller's lock given up; the
// one warning of a long wait; and the bound on the tries of a lock that
// answers ESTALE.
class TurnWaits {
public:
    TurnWaits(const utils::interrupt::Watch& interrupts, const TurnTiming& timing)
        : interrupts_(interrupts), timing_(timing) {}

    // One sleep while the file at `path` is held by `holder`: once the turn
    // has waited timing.warn_after, it says so (once a turn), with the
    // advice to remove the file when its holder cannot be judged.
    void pause_for(const std::string& path, const Holder& holder, bool unjudged) {
        interrupts_.check();
        if (!warned_ && Clock::now() - began_ >= timing_.warn_after) {
            warned_ = true;
            utils::warning::warn(utils::text::utf8_lossy(
                "Waiting for another download into the same cache folder: its lock file " + path +
                " is held by process " + shown(holder.pid) + " on " + shown(holder.host) + "." +
                (unjudged ? " If that process has ended, remove the file and this call goes on." : "")));
        }
        pause();
    }

    void pause() {
        interrupts_.check();
        const utils::caller_lock::Released unlocked(true);
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(pause_ * 2, kLongestPause);
    }

    // After a lock that answered ESTALE: false once they have answered it
    // for timing.stale_bound; otherwise pauses and true.
    bool stale_again() {
        const auto now = Clock::now();
        if (!stale_since_) stale_since_ = now;
        if (now - *stale_since_ >= timing_.stale_bound) return false;
        pause();
        return true;
    }
    // After a lock that answered anything else.
    void not_stale() { stale_since_.reset(); }

private:
    using Clock = std::chrono::steady_clock;
    const utils::interrupt::Watch& interrupts_;
    const TurnTiming timing_;
    const Clock::time_point began_ = Clock::now();
    std::chrono::milliseconds pause_ = kFirstPause;
    std::optional<Clock::time_point> stale_since_;
    bool warned_ = false;
};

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
    constexpr size_t kNameMax = 255;
    name.insert(0, 1, '.');
    name.resize(std::min(name.size(), kNameMax - kLockSuffix.size()));
    lock = where + name + std::string(kLockSuffix);
    return 0;
}

void end_turn(const std::string& path, int fd) noexcept {
    if (fd < 0) return;
    if (names(path, fd)) ::unlink(path.c_str());
    Holds::close(fd);
}

// One look at the turn, and what to do next.
struct Turn::Look {
    enum class Next { Held, Wait, TakeOver, Again, Stale, Fail };
    Next next = Next::Again;
    int err = 0;            // Fail
    Hold left;              // TakeOver: the lock file left
    Holder holder;          // Wait: who holds the turn
    bool unjudged = false;  // Wait: a holder that cannot be judged
};

Turn::Look Turn::attempt() {
    using Kind = Sight::Kind;
    using Next = Look::Next;
    Look look;
    Sight seen = look_at(path_, refused_ ? LOCK_SH : LOCK_EX);
    if (seen.kind == Kind::Unopened && !refused_) {
        // Not to be written by this caller (a read-only file system, another
        // user's file): it may only read.
        refused_ = seen.err;
        seen = look_at(path_, LOCK_SH);
    }
    switch (seen.kind) {
        case Kind::Missing:
            if (refused_) {
                look.next = Next::Held;  // no fill is under way
            } else {
                Made made = make_whole(path_);
                if (made.file.is_open()) {
                    held_ = std::move(made.file);
                    look.next = Next::Held;
                } else if (made.stale) {
                    look.next = Next::Stale;
                } else if (made.failed) {
                    look.next = Next::Fail;
                    look.err = made.failed;
                } else if (made.refused) {
                    refused_ = made.refused;  // looked at again as a caller who may only read
                }
            }
            break;
        case Kind::Left:
            if (refused_) {
                shared_ = std::move(seen.file);  // no fill is under way
                look.next = Next::Held;
            } else {
                look.next = Next::TakeOver;
                look.left = std::move(seen.file);
            }
            break;
        case Kind::Held:
        case Kind::Unjudged:
            look.next = Next::Wait;
            look.holder = std::move(seen.holder);
            look.unjudged = seen.kind == Kind::Unjudged;
            break;
        case Kind::Moved: break;
        case Kind::Stale: look.next = Next::Stale; break;
        case Kind::Unopened:
        case Kind::Failed:
            look.next = Next::Fail;
            look.err = seen.err;
            break;
    }
    return look;
}

void Turn::sweep() const {
    if (held_.is_open()) remove_what_ended_makers_left(path_);
}

int Turn::take(const utils::interrupt::Watch& interrupts, const TurnTiming& timing) {
    using Next = Look::Next;
    TurnWaits waits(interrupts, timing);
    for (;;) {
        Look look = attempt();
        if (look.next == Next::Stale) {
            // Removed by its holder on another NFS client: looked at anew.
            if (!waits.stale_again()) return ESTALE;
            continue;
        }
        waits.not_stale();
        switch (look.next) {
            case Next::Held: return 0;
            case Next::Fail: return look.err;
            case Next::Wait: waits.pause_for(path_, look.holder, look.unjudged); break;
            case Next::TakeOver:
                if (int err = take_over(look.left.get(), waits)) return err;
                break;
            case Next::Again:
            case Next::Stale: break;
        }
    }
}

// Removes the lock file open at `left`, whose holder has ended, so that a
// turn can make it anew. Two turns may find it at once, and removing it by
// its name is safe only while it is still the one at the path: a turn that
// judged it and removes it after another turn removed it and made its own
// would remove that one, and two turns would go on. So a take-over is done
// by one turn at a time, the one that made the take-over file beside the
// lock file (made whole, as a lock file is): it removes the lock file only
// when the path still names the file judged, which nothing else removes or
// replaces meanwhile (its holder has ended, and a new lock file cannot be
// made while it is there), then removes the take-over file. A turn that
// finds the take-over file judges it as a lock file: it waits for a holder
// that runs or cannot be judged, and removes one left by a holder that has
// ended (killed within those few steps), when the path still names the file
// judged. That removal is the one step left open: two turns that both
// judged such a file, and a third that made a new one between the first
// one's removal and the second one's, could both remove; it needs a process
// killed within a take-over and three turns within a few system calls of
// each other. 0, or the error that ends the turn.
int Turn::take_over(int left, TurnWaits& waits) {
    using Kind = Sight::Kind;
    const std::string take = take_over_path(path_);
    Made mine = make_whole(take);
    if (mine.file.is_open()) {
        if (names_now(path_, left)) ::unlink(path_.c_str());
        end_turn(take, mine.file.release());
        return 0;
    }
    if (mine.stale) return waits.stale_again() ? 0 : ESTALE;
    if (mine.failed) return mine.failed;
    if (mine.refused) {
        refused_ = mine.refused;  // looked at again as a caller who may only read
        return 0;
    }
    const Sight other = look_at(take, LOCK_SH);
    switch (other.kind) {
        case Kind::Left:
            if (names_now(take, other.file.get())) ::unlink(take.c_str());
            return 0;
        case Kind::Held:
        case Kind::Unjudged: waits.pause_for(take, other.holder, other.kind == Kind::Unjudged); return 0;
        case Kind::Stale: return waits.stale_again() ? 0 : ESTALE;
        case Kind::Unopened:
        case Kind::Failed: return other.err;
        case Kind::Missing:
        case Kind::Moved: return 0;  // a take-over just ended: look again
    }
    return 0;
}

}  // namespace vv::cache
