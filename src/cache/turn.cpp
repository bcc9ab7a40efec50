#include "cache/turn.hpp"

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
#include "utils/dir.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/file_write.hpp"
#include "utils/text.hpp"
#include "utils/warning.hpp"

namespace vv::cache {

// Where the file system refuses hard links, a lock or take-over file is made
// in place and stands without lines until its maker has locked it and
// written them. Four guards keep one turn at a time then; a change to one
// wants a look at the others:
//  1. A file found without lines, its flock granted, counts as left only
//     once that file (device, inode number and change time) has been seen
//     so for TurnTiming::lineless_after (Lineless, in look_at()).
//  2. A maker whose flock on its new file is refused tries again a few
//     times (a look holds it for a moment), and if it stays refused leaves
//     the file to the turn that holds it, never removing it
//     (make_in_place()).
//  3. A maker holds the turn only if the name still names its file once it
//     is locked and described (make_in_place()).
//  4. A take-over reads the lines of the file it judged left again just
//     before removing it, and looks again if they changed (take_over()).

namespace {

using utils::files::Fd;
using utils::files::same_file;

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

// A holder's value as a warning shows it.
std::string shown(std::string_view value) { return utils::text::printable(value, kShownValue); }

// Who holds a lock or take-over file, as the file says in "key=value"
// lines: the host name, the boot id, the pid namespace, the pid and the
// process's start time (so that a pid used again by a later process does
// not count as the holder), and how it holds the turn ("flock" or "made";
// none in a file of an older release). A line without its line end is not
// read.
struct Holder {
    std::string host, boot, pidns, pid, start, way;

    bool operator==(const Holder&) const = default;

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

// True when `path` names the file open at `fd`, symbolic links not followed.
bool names(const std::string& path, int fd) {
    struct stat at_fd, at_path;
    return ::fstat(fd, &at_fd) == 0 && ::lstat(path.c_str(), &at_path) == 0 && same_file(at_fd, at_path);
}

// names(), asked of the file system itself (an open, where an NFS client
// may answer a stat from its cache). An open that fails for another reason
// than the name being gone (a process out of descriptors, say) would fail
// at every look: names() answers then.
bool names_now(const std::string& path, int fd) {
    const Fd now(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!now.is_open()) return errno != ENOENT && names(path, fd);
    struct stat at_now, at_fd;
    return ::fstat(now.get(), &at_now) == 0 && ::fstat(fd, &at_fd) == 0 && same_file(at_now, at_fd);
}

// Removes `path` when it still names the file open at `fd`.
void remove_if_names(const std::string& path, int fd) {
    if (names(path, fd)) ::unlink(path.c_str());
}

// What one look at a lock or take-over file, or one try to make it, found.
struct Sight {
    enum class Kind {
        Ours,     // made by this turn, described and in place (file: held by flock where locks work)
        Missing,  // no file there
        Left,     // its holder has ended (file: it, locked as asked)
        Held,     // held by another (holder; unjudged: one that nothing here can judge)
        Again,    // it changed while it was looked at or made: look again
        Stale,    // the lock answered ESTALE
        Refused,  // it could not be made, or opened for writing (err): the caller may only read
        Failed,   // not a regular file, or the lock failed (err)
    };
    Kind kind = Kind::Missing;
    int err = 0;
    Hold file;
    std::string path;  // the file looked at
    Holder holder;
    bool unjudged = false;

    static Sight of(Kind kind, int err = 0) {
        Sight s;
        s.kind = kind;
        s.err = err;
        return s;
    }
};
using Kind = Sight::Kind;

// The files that one turn found without lines, flock granted, and since
// when: a file made in place (where there are no hard links) has none
// until its maker has locked it and written them, so such a file counts
// as left only once it has stayed so for longer than a maker needs. A file
// is told by its device, inode number and change time: a file system may
// give a removed file's inode number to the next file made at once, and
// that file has a grace of its own.
class Lineless {
public:
    explicit Lineless(std::chrono::milliseconds span) : span_(span) {}

    // True once the file of `st` has been found without lines for the span.
    bool for_long(const struct stat& st) {
        const auto now = Clock::now();
        const Seen file{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, now};
        auto seen = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.same(file); });
        if (seen == seen_.end()) {
            if (seen_.size() == kKept) seen_.erase(seen_.begin());
            seen_.push_back(file);
            seen = seen_.end() - 1;
        }
        return now - seen->since >= span_;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Seen {
        dev_t dev;
        ino_t ino;
        time_t changed_s;
        long changed_ns;
        Clock::time_point since;

        bool same(const Seen& o) const {
            return dev == o.dev && ino == o.ino && changed_s == o.changed_s && changed_ns == o.changed_ns;
        }
    };
    static constexpr size_t kKept = 4;
    std::chrono::milliseconds span_;
    std::vector<Seen> seen_;
};

// What the file at `path` (a lock or take-over file) says of the turn as it
// is now, seen through a lock of kind `how` taken without waiting: LOCK_EX
// on the file opened for writing (the Linux NFS client makes an exclusive
// flock a lock on the whole file, which it grants only on a file open for
// writing), LOCK_SH on the file opened for reading. A file that cannot be
// opened for writing is Refused, for reading Failed.
Sight look_at(const std::string& path, int how, Lineless& lineless) {
    Sight s;
    s.path = path;
    s.file = Hold(open_file(path, how == LOCK_EX ? O_RDWR : O_RDONLY));
    if (!s.file.is_open()) {
        s.err = errno;
        s.kind = s.err == ENOENT ? Kind::Missing : how == LOCK_EX ? Kind::Refused : Kind::Failed;
        return s;
    }
    const int fd = s.file.get();
    struct stat st;
    if (::fstat(fd, &st) != 0) s.err = errno;
    else if (!S_ISREG(st.st_mode)) s.err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    const int locked = s.err ? s.err : lock(fd, how);
    if (locked == ESTALE || (locked && locked != EWOULDBLOCK && !no_locks(locked))) {
        s.kind = locked == ESTALE ? Kind::Stale : Kind::Failed;
        s.err = locked;
        s.file.reset();
        return s;
    }
    s.holder = Holder::read(fd);
    if (locked == EWOULDBLOCK) {
        s.kind = Kind::Held;  // by a flock: its holder runs
    } else if (!names_now(path, fd)) {
        // The name names another file by now. The lines read still tell
        // the wait's warning whom it waits for, unless their holder has
        // ended.
        const Holder::Judged judged = s.holder.judge();
        s.kind = Kind::Again;
        s.unjudged = judged == Holder::Judged::CannotTell;
        if (judged == Holder::Judged::Ended) s.holder = {};
    } else if (locked == 0 && s.holder.way != "made") {
        // Held by a flock, which its holder's end dropped (a file of an
        // older release says no way, and was held so where locks work).
        // One without any lines may be one made in place whose maker has
        // not locked it yet: waited for a while.
        const bool without_lines = s.holder.way.empty() && !s.holder.described();
        s.kind = without_lines && !lineless.for_long(st) ? Kind::Held : Kind::Left;
    } else {
        // Held by having made the file: the holder's lines say whether it runs.
        const Holder::Judged judged = s.holder.judge();
        s.kind = judged == Holder::Judged::Ended ? Kind::Left : Kind::Held;
        s.unjudged = judged == Holder::Judged::CannotTell;
    }
    if (s.kind != Kind::Left) s.file.reset();
    return s;
}

// The sight of a lock that was not taken on a file this turn made.
Sight not_locked(int locked) {
    return Sight::of(locked == EWOULDBLOCK ? Kind::Again : locked == ESTALE ? Kind::Stale : Kind::Failed, locked);
}

// Writes this process's lines into the file open at `fd`, saying the way it
// holds it (`locked`: what its flock answered, 0 or a want of locks): 0 or
// the error (ENOSPC for a short write).
int write_lines(int fd, int locked) {
    const std::string text = Holder::of_this_process().text(locked == 0 ? "flock" : "made");
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    return n == static_cast<ssize_t>(text.size()) ? 0 : n < 0 ? errno : ENOSPC;
}

// Makes the file at `at` (O_CREAT | O_EXCL): Ours with the file open, or
// Again (it is there) or Refused.
Sight create(const std::string& at) {
    Sight made;
    made.path = at;
    made.file = Hold(open_file(at, O_RDWR | O_CREAT | O_EXCL, 0666));
    if (!made.file.is_open()) return Sight::of(errno == EEXIST ? Kind::Again : Kind::Refused, errno);
    made.kind = Kind::Ours;
    return made;
}

// Makes a file of this process's own name at `at`, locked where locks work
// and described, to be linked into place. Nobody else opens it, so a
// failure removes it.
Sight make_to_link(const std::string& at) {
    Sight made = create(at);
    if (made.kind != Kind::Ours) return made;
    const int fd = made.file.get();
    const int locked = lock(fd, LOCK_EX);
    int err = locked && !no_locks(locked) ? locked : 0;
    if (err) {
        remove_if_names(at, fd);
        return not_locked(err);
    }
    if ((err = write_lines(fd, locked))) {
        remove_if_names(at, fd);
        return Sight::of(Kind::Refused, err);
    }
    return made;
}

// The pauses before a maker tries again the lock on a file it made in place
// and finds another turn looking at (about 60 ms in all).
constexpr std::chrono::milliseconds kFirstLockRetry{1};
constexpr std::chrono::milliseconds kLastLockRetry{32};

// Makes the lock or take-over file at `path` in place, where the file
// system refuses hard links: until it is locked and described, another
// turn may find it without lines (guards 2 and 3 above).
Sight make_in_place(const std::string& path) {
    Sight made = create(path);
    if (made.kind != Kind::Ours) return made;
    const int fd = made.file.get();
    int locked = lock(fd, LOCK_EX);
    // Another turn's look may hold its flock for a moment (one that finds
    // the file without lines and waits): tried again a few times while the
    // name still names it.
    for (auto pause = kFirstLockRetry; locked == EWOULDBLOCK && pause <= kLastLockRetry && names(path, fd);
         pause *= 2) {
        {
            const utils::caller_lock::Released unlocked(true);
            std::this_thread::sleep_for(pause);
        }
        locked = lock(fd, LOCK_EX);
    }
    // Still refused: another turn judges the file as left, and removes it
    // before it lets its lock go. Never removed here: by then the name may
    // name that turn's own lock file.
    if (locked && !no_locks(locked)) return not_locked(locked);
    if (const int err = write_lines(fd, locked)) {
        remove_if_names(path, fd);
        return Sight::of(Kind::Refused, err);
    }
    // Taken as left (and removed) before it was locked: another turn's now.
    if (!names_now(path, fd)) return Sight::of(Kind::Again);
    return made;
}

// Makes the lock or take-over file at `path` for this process, whole: its
// lines are written into a new file of this process's own beside it first,
// which is then linked into place. Where the file system refuses hard links,
// it is made in place.
Sight make_whole(const std::string& path) {
    static std::atomic<uint64_t> serial{0};
    const Holder& self = Holder::of_this_process();
    const std::string fresh = folder_of(path) + std::string(kNewPrefix) + self.machine() + "-" + self.pid + "-" +
                              self.start + "-" + std::to_string(serial++);
    Sight made = make_to_link(fresh);
    if (made.kind != Kind::Ours) return made;
    int err = ::link(fresh.c_str(), path.c_str()) == 0 ? 0 : errno;
    struct stat st;
    // An NFS client may answer EEXIST for a link it made, when the server's
    // first answer was lost: the file's own count of names tells.
    if (err == EEXIST && ::fstat(made.file.get(), &st) == 0 && st.st_nlink == 2) err = 0;
    ::unlink(fresh.c_str());
    made.path = path;
    if (!err) return made;
    made.file.reset();
    if (no_hard_links(err)) return make_in_place(path);
    return Sight::of(err == EEXIST ? Kind::Again : Kind::Refused, err);
}

// Removes the left file at `path` that a take-over judged: Again once it is
// gone. A caller that may not remove it (another user's file in a folder
// with the sticky bit) would find it at every look: it is refused, as one
// that may not make the lock file is (EACCES, whichever of the two errors
// the system gave), and may only read. Any other error fails the turn.
Sight remove_left(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Sight::of(Kind::Again);
    const int err = errno;
    Sight s = Sight::of(err == EACCES || err == EPERM ? Kind::Refused : Kind::Failed, err == EPERM ? EACCES : err);
    s.path = path;
    return s;
}

// Removes what makers of this machine that have ended left in the folder of
// the lock file at `lock`: files they were making, and take-over files.
void remove_what_ended_makers_left(const std::string& lock, std::chrono::milliseconds lineless_after) {
    const std::string folder = folder_of(lock);
    Holder maker = Holder::of_this_process();
    const std::string ours = std::string(kNewPrefix) + maker.machine() + "-";
    std::vector<utils::files::DirEntry> entries;
    utils::files::list_dir(folder, entries);
    Lineless lineless(lineless_after);
    for (const utils::files::DirEntry& e : entries) {
        const std::string_view name = e.name;
        if (name.size() > kTakeSuffix.size() && name.front() == '.' &&
            name.substr(name.size() - kTakeSuffix.size()) == kTakeSuffix) {
            const std::string take = folder + e.name;
            const Sight left = look_at(take, LOCK_SH, lineless);
            if (left.kind == Kind::Left && names_now(take, left.file.get())) ::unlink(take.c_str());
            continue;
        }
        if (name.substr(0, ours.size()) != ours) continue;
        // "{pid}-{start}-{serial}"
        const std::string_view rest = name.substr(ours.size());
        const size_t dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        maker.pid = std::string(rest.substr(0, dash));
        maker.start = std::string(rest.substr(dash + 1, rest.find('-', dash + 1) - dash - 1));
        if (maker.judge() == Holder::Judged::Ended) ::unlink((folder + e.name).c_str());
    }
}

// The first sleep between two looks at a turn that another has.
constexpr std::chrono::milliseconds kFirstPause{5};

// The waits of one turn: sleeps from kFirstPause growing to
// timing.longest_pause, each after a look for interrupts and with the
// caller's lock given up; the one warning of a long wait; the bound on the
// tries of a lock that answers ESTALE; and the files found without lines.
class TurnWaits {
public:
    TurnWaits(const utils::interrupt::Watch& interrupts, const TurnTiming& timing)
        : lineless(timing.lineless_after), interrupts_(interrupts), timing_(timing) {}

    // One sleep before the next look, after `seen` (Held or Again). Once
    // the turn has waited timing.warn_after, it says what it waits for
    // (once a turn), with the advice to remove the file when its holder
    // cannot be judged: at a file seen held, or at a look to be repeated
    // that read a holder who may run (not one that names none, or the
    // ended holder of a file that is gone). A file held as it should be
    // ends a run of ESTALE answers.
    void pause_after(const Sight& seen) {
        interrupts_.check();
        if (seen.kind == Kind::Held) stale_since_.reset();
        if (!warned_ && (seen.kind == Kind::Held || seen.holder.described()) &&
            Clock::now() - began_ >= timing_.warn_after) {
            warned_ = true;
            utils::warning::warn(utils::text::utf8_lossy(
                "Waiting for another download into the same cache folder: its " +
                std::string(seen.path.ends_with(kTakeSuffix) ? "take-over file " : "lock file ") +
                utils::text::printable(seen.path) + " is held by process " + shown(seen.holder.pid) + " on " +
                shown(seen.holder.host) + "." +
                (seen.unjudged ? " If that process has ended, remove the file and this call goes on." : "")));
        }
        pause();
    }

    // After a lock that answered ESTALE: false once the locks of this turn
    // have answered only that (a take-over's among them) for
    // timing.stale_bound; otherwise pauses and true.
    bool stale_again() {
        const auto now = Clock::now();
        if (!stale_since_) stale_since_ = now;
        if (now - *stale_since_ >= timing_.stale_bound) return false;
        pause();
        return true;
    }

    Lineless lineless;

private:
    using Clock = std::chrono::steady_clock;

    void pause() {
        interrupts_.check();
        const utils::caller_lock::Released unlocked(true);
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(pause_ * 2, timing_.longest_pause);
    }

    const utils::interrupt::Watch& interrupts_;
    const TurnTiming timing_;
    const Clock::time_point began_ = Clock::now();
    std::chrono::milliseconds pause_ = kFirstPause;
    std::optional<Clock::time_point> stale_since_;
    bool warned_ = false;
};

// Removes the lock file at `lock`, open at `left`, whose holder has ended,
// and makes it anew for this turn. Two turns may find it at once, and
// removing it by its name is safe only while it is still the one at the
// path: a turn that judged it and removes it after another turn removed it
// and made its own would remove that one, and two turns would go on. So a
// take-over is done by one turn at a time, the one that made the take-over
// file beside the lock file (made whole, as a lock file is): it removes the
// lock file only when the path still names the file judged, which nothing
// else removes or replaces meanwhile (its holder has ended, and a new lock
// file cannot be made while it is there), then removes the take-over file.
// A turn that finds the take-over file judges it as a lock file: it waits
// for a holder that runs or cannot be judged, and removes one left by a
// holder that has ended (killed within those few steps), when the path
// still names the file judged. That removal is the one step left open: two
// turns that both judged such a file, and a third that made a new one
// between the first one's removal and the second one's, could both remove;
// it needs a process killed within a take-over and three turns within a
// few system calls of each other. What it found, as a look at the lock
// file would say it.
Sight take_over(const std::string& lock, Sight left, TurnWaits& waits) {
    const std::string take = take_over_path(lock);
    Sight mine = make_whole(take);
    if (mine.kind == Kind::Ours) {
        // Its lines as judged: a maker that had not written them yet has
        // not come back meanwhile.
        const bool still_left = Holder::read(left.file.get()) == left.holder;
        Sight removed = still_left && names_now(lock, left.file.get()) ? remove_left(lock) : Sight::of(Kind::Again);
        end_turn(take, mine.file.release());
        left.file.reset();
        if (still_left && removed.kind == Kind::Again) return make_whole(lock);
        return removed;
    }
    if (mine.kind != Kind::Again) return mine;
    // Another's take-over file there.
    Sight other = look_at(take, LOCK_SH, waits.lineless);
    if (other.kind == Kind::Left) return names_now(take, other.file.get()) ? remove_left(take) : Sight::of(Kind::Again);
    // A take-over that just ended (Missing): look again.
    return other.kind == Kind::Missing ? Sight::of(Kind::Again) : std::move(other);
}

}  // namespace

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
    remove_if_names(path, fd);
    Holds::close(fd);
}

void Turn::sweep(const TurnTiming& timing) const {
    if (held_.is_open()) remove_what_ended_makers_left(path_, timing.lineless_after);
}

int Turn::take(const utils::interrupt::Watch& interrupts, const TurnTiming& timing) {
    TurnWaits waits(interrupts, timing);
    for (;;) {
        Sight seen = look_at(path_, refused_ ? LOCK_SH : LOCK_EX, waits.lineless);
        if (!refused_ && seen.kind == Kind::Missing) seen = make_whole(path_);
        else if (!refused_ && seen.kind == Kind::Left) seen = take_over(path_, std::move(seen), waits);
        if (seen.path.empty()) seen.path = path_;
        switch (seen.kind) {
            case Kind::Ours: held_ = std::move(seen.file); return 0;
            // A caller who may only read: no fill is under way.
            case Kind::Missing: return 0;
            case Kind::Left: shared_ = std::move(seen.file); return 0;
            case Kind::Held:
            case Kind::Again: waits.pause_after(seen); break;
            case Kind::Stale:
                // Removed by its holder on another NFS client: looked at anew.
                if (!waits.stale_again()) return ESTALE;
                break;
            case Kind::Refused:
                // Not to be written by this caller (a read-only file system,
                // another user's file, a full disk): it may only read, and
                // looks again as such.
                refused_ = seen.err;
                refused_at_ = seen.path;
                break;
            case Kind::Failed: return seen.err;
        }
    }
}

}  // namespace vv::cache
