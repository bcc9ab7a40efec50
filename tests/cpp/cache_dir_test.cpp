// Cache directories: preparing, wiping and marking them, and fills that
// meet (threads, processes, one that dies, one that is interrupted).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/cache_dir.hpp"
#include "utils/caller_lock.hpp"
#include "utils/fd.hpp"
#include "utils/interrupt.hpp"
#include "utils/text.hpp"
#include "utils/warning.hpp"
#include "failure_text.hpp"
#include "fault_injection.hpp"
#include "temp_dir.hpp"
#include "tree_listing.hpp"

namespace {

namespace fs = std::filesystem;
namespace cd = vv::cache;
using tree_listing::listing;
using tree_listing::read_file;

// The spans of the turns' waits in these tests: the real ones, unless a
// LockAnswers makes them short.
vv::cache::TurnTiming turn_timing;

cd::CacheFill prepare(const fs::path& dir) { return cd::prepare_cache_dir(dir, turn_timing); }
bool is_complete(const fs::path& dir) { return cd::is_cache_complete(dir, turn_timing); }

TEST(CacheDir, Prepare) {
    TempDir tmp;
    // complete: kept with its content
    tmp.write("done/.velta-cache-complete", "");
    tmp.write("done/data.txt", "d");
    // incomplete: emptied
    tmp.write("half/temp_archive.zip", "z");
    tmp.write("half/.shards_tmp/00000_a.zip", "z");
    // marker that is a directory: incomplete
    fs::create_directories(tmp / "odd/.velta-cache-complete");
    tmp.write("odd/x", "x");
    // a link to an incomplete directory: the link goes, its target stays
    tmp.write("target/keep.txt", "k");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    // a link to a complete directory counts as complete
    fs::create_directory_symlink(tmp / "done", tmp / "link_done");

    struct stat half_before;
    ASSERT_EQ(::stat((tmp / "half").c_str(), &half_before), 0);
    for (const char* name : {"done", "half", "odd", "link", "link_done", "new/nested"}) {
        std::optional<bool> complete;
        EXPECT_EQ(failure_text([&] { complete = prepare(tmp / name).complete(); }), std::nullopt) << name;
        EXPECT_EQ(complete, name == std::string("done") || name == std::string("link_done")) << name;
    }
    EXPECT_EQ(listing(tmp / "done"), (std::vector<std::string>{".velta-cache-complete", "data.txt"}));
    EXPECT_TRUE(listing(tmp / "half").empty());
    // Emptied, not made anew: a fill waiting for it still has the directory the path names.
    struct stat half_after;
    ASSERT_EQ(::stat((tmp / "half").c_str(), &half_after), 0);
    EXPECT_EQ(half_after.st_ino, half_before.st_ino);
    EXPECT_TRUE(listing(tmp / "odd").empty());
    EXPECT_FALSE(fs::is_symlink(tmp / "link"));
    EXPECT_TRUE(fs::is_directory(tmp / "link") && listing(tmp / "link").empty());
    EXPECT_EQ(read_file(tmp / "target/keep.txt"), "k");
    EXPECT_TRUE(fs::is_symlink(tmp / "link_done"));
    EXPECT_TRUE(fs::is_directory(tmp / "new/nested"));
    EXPECT_TRUE(is_complete(tmp / "link_done"));
    EXPECT_FALSE(is_complete(tmp / "odd"));

    // A regular file is refused and stays; a dangling link stays and blocks the creation.
    tmp.write("file", "f");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(failure_text([&] { (void)prepare(tmp / "file"); }), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(tmp / "file"), "f");
    EXPECT_EQ(failure_text([&] { (void)prepare(tmp / "dangling"); }), "File exists (os error 17)");
    EXPECT_TRUE(fs::is_symlink(tmp / "dangling"));
}

// An archive can make a directory tree far deeper than the number of files a
// process may hold open; the next prepare must still wipe what a failed fill
// left of it.
TEST(CacheDir, DeepIncompleteTreeIsWiped) {
    TempDir tmp;
    constexpr int kDepth = 1500;
    {
        fs::create_directory(tmp / "deep");
        int fd = ::open((tmp / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < kDepth; ++i) {
            int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            ::close(f);
            ASSERT_EQ(::mkdirat(fd, "d", 0777), 0);
            int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(next, 0);
            ::close(fd);
            fd = next;
        }
        ::close(fd);
    }
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto failure = failure_text([&] { (void)prepare(tmp / "deep"); });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_TRUE(fs::is_directory(tmp / "deep"));
    EXPECT_TRUE(fs::is_empty(tmp / "deep"));
}

TEST(CacheDir, MarkerIsWrittenWhole) {
    TempDir tmp;
    EXPECT_EQ(failure_text([&] { cd::write_cache_marker(tmp.path()); }), std::nullopt);
    EXPECT_EQ(read_file(tmp / ".velta-cache-complete"), "ok");
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{".velta-cache-complete"});
    EXPECT_EQ(failure_text([&] { cd::write_cache_marker(tmp / "missing"); }), "No such file or directory (os error 2)");
}

// ---- fills that meet

namespace interrupt = vv::utils::interrupt;
namespace caller_lock = vv::utils::caller_lock;

// The test's interrupt and caller-lock hooks, for a scope: they tell when a
// wait has looked for interrupts (the wait is under way) and whether it gave
// the caller's lock up, and end the wait once interrupt() was called. Every
// turn under it is bounded (one that hangs must not hang the tests): a wait
// that still looks for interrupts kBound after the watch began is ended as
// interrupted, and the test fails; a turn that neither ends nor looks by
// twice that (it spins, or waits in a system call) ends the test binary,
// saying so.
class WaitWatch {
public:
    WaitWatch();
    ~WaitWatch();
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;

    // True once a wait is under way (false when none began within 30 s).
    bool until_waiting() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_; });
    }
    void interrupt() {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    bool gave_lock_up() {
        std::lock_guard lock(mutex_);
        return gave_lock_up_;
    }
    // True when a wait has looked for interrupts.
    bool waited() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    // Called at each look for interrupts, on the thread that waits, before
    // the watch's own (set before any turn starts). A turn holds no lock or
    // take-over file open in its pauses.
    std::function<void()> at_each_check;

    static interrupt::Token start() noexcept { return {1, 0}; }
    static void check(const interrupt::Token&) {
        if (current->at_each_check) current->at_each_check();
        std::lock_guard lock(current->mutex_);
        current->waiting_ = true;
        current->changed_.notify_all();
        if (!current->interrupted_ && std::chrono::steady_clock::now() >= current->deadline_)
            current->interrupted_ = current->outlasted_ = true;
        if (current->interrupted_) throw vv::Interrupted();
    }
    static void* release(bool wanted) noexcept {
        if (!wanted) return nullptr;
        std::lock_guard lock(current->mutex_);
        current->gave_lock_up_ = true;
        return current;
    }
    static void take_back(void*) noexcept {}

private:
    static constexpr std::chrono::seconds kBound{30};
    static inline WaitWatch* current = nullptr;
    const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kBound;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool interrupted_ = false;
    bool outlasted_ = false;
    bool gave_lock_up_ = false;
    bool done_ = false;
    std::thread guard_;  // last: it reads the members above
};

const interrupt::Hook kInterruptHook{&WaitWatch::start, &WaitWatch::check};
const caller_lock::Hook kCallerLockHook{&WaitWatch::release, &WaitWatch::take_back};

WaitWatch::WaitWatch()
    : guard_([this] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_until(lock, deadline_ + kBound, [this] { return done_; })) return;
          std::fprintf(stderr, "a turn neither ended nor looked for interrupts within %d s: the tests end here\n",
                       static_cast<int>(2 * kBound.count()));
          std::abort();
      }) {
    current = this;
    interrupt::install(&kInterruptHook);
    caller_lock::install(&kCallerLockHook);
}

WaitWatch::~WaitWatch() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    guard_.join();
    caller_lock::install(nullptr);
    interrupt::install(nullptr);
    current = nullptr;
    EXPECT_FALSE(outlasted_) << "a wait outlasted " << kBound.count() << " s and was ended";
}

// For a scope, the turns' locks answer `error` every time (0: flock(2)
// itself), as a file system without locks (ENOLCK), a failing one (EIO) or
// one whose answers are stale (ESTALE) does; the bound on stale answers and
// the wait before a warning are made short.
class LockAnswers {
public:
    explicit LockAnswers(int error) : failing_(CallHook::fail("flock", error)) {
        turn_timing.stale_bound = std::chrono::milliseconds(300);
        turn_timing.warn_after = std::chrono::milliseconds(0);
    }
    ~LockAnswers() { turn_timing = {}; }
    LockAnswers(const LockAnswers&) = delete;
    LockAnswers& operator=(const LockAnswers&) = delete;
    // The locks asked for so far (unlocks aside).
    int calls() const { return failing_.calls(); }

private:
    const CallHook failing_;
};

// The warnings given while it lasts (utils/warning.hpp), in order.
class Warnings {
public:
    Warnings() { vv::utils::warning::install(&kHook); }
    ~Warnings() {
        vv::utils::warning::install(nullptr);
        given_.clear();
    }
    std::vector<std::string> given() {
        std::lock_guard lock(mutex_);
        return given_;
    }

private:
    static void warn(const std::string& text) {
        std::lock_guard lock(mutex_);
        given_.push_back(text);
    }
    static inline const vv::utils::warning::Hook kHook{&Warnings::warn};
    static inline std::mutex mutex_;
    static inline std::vector<std::string> given_;
};

// The start time of the process `pid` ("self": this one) as a lock file's
// lines give it: field 22 of /proc/{pid}/stat, in clock ticks since boot.
std::string start_of(const std::string& pid) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string start;
    for (int field = 3; field <= 22; ++field) fields >> start;
    return start;
}

// What a lock file made by this process says of it, read here from the
// system's own sources; with `way`, how it holds the turn ("flock", "made").
std::string this_process_as_holder(const char* way = nullptr) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string boot = read_file("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && boot.back() == '\n') boot.pop_back();
    return std::string("host=") + host + "\nboot=" + boot +
           "\npidns=" + fs::read_symlink("/proc/self/ns/pid").string() + "\npid=" + std::to_string(::getpid()) +
           "\nstart=" + start_of("self") + "\n" + (way ? std::string("way=") + way + "\n" : std::string());
}

// The lines of a holder description with `changes` put in place of this
// process's values ("key=value" each).
std::string holder_with(const std::vector<std::string>& changes) {
    std::istringstream lines(this_process_as_holder());
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        for (const std::string& change : changes)
            if (change.substr(0, change.find('=')) == line.substr(0, line.find('='))) line = change;
        out += line + "\n";
    }
    return out;
}

// The pid of a process of this machine that has ended.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A second fill of the directory, or a look at whether it is complete, on
// a thread of its own: what it found (complete or not) and the directory's
// listing right after. With `lock_error`, that thread's locks answer it
// (for that thread alone); its locks that failed and that were granted are
// counted.
class SecondFill {
public:
    enum class Kind { Fill, Look };
    explicit SecondFill(fs::path dir, Kind kind = Kind::Fill, int lock_error = 0)
        : dir_(std::move(dir)), thread_([this, kind, lock_error] {
              const CallHook locks("flock", CallHook::When::Before, {}, FaultThreads::This,
                                   [this, lock_error](const std::string&) {
                                       if (lock_error) ++locks_failed_;
                                       return lock_error;
                                   });
              const CallHook granted("flock", CallHook::When::After, {}, FaultThreads::This,
                                     [this](const std::string&) { ++locks_granted_; });
              try {
                  std::optional<cd::CacheFill> fill;
                  if (kind == Kind::Fill) fill.emplace(prepare(dir_));
                  complete_ = fill ? fill->complete() : is_complete(dir_);
                  first_had_ended_ = first_ended.load();
                  found_ = listing(dir_);
              } catch (const vv::Interrupted&) {
                  interrupted_ = true;
              }
              ended_ = true;
          }) {}
    ~SecondFill() {
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }
    // True once its turn waits; false when it ended without a wait (or
    // neither came within 30 s).
    bool waits(WaitWatch& watch) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended_ && !watch.waited() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return watch.waited();
    }
    // Joins once it has ended by itself within `within`; otherwise ends its
    // wait through `watch` first and answers false.
    bool join_within(WaitWatch& watch, std::chrono::seconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (!ended_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool ended = ended_;
        if (!ended) watch.interrupt();
        thread_.join();
        return ended;
    }

    std::atomic<bool> first_ended{false};  // set by the test before the first fill ends
    bool first_had_ended() const { return first_had_ended_; }
    std::optional<bool> complete() const { return complete_; }
    const std::vector<std::string>& found() const { return found_; }
    bool interrupted() const { return interrupted_; }
    int locks_failed() const { return locks_failed_; }
    int locks_granted() const { return locks_granted_; }

private:
    fs::path dir_;
    bool first_had_ended_ = false;
    std::optional<bool> complete_;
    std::vector<std::string> found_;
    bool interrupted_ = false;
    std::atomic<int> locks_failed_{0};
    std::atomic<int> locks_granted_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Two fills of the directory "cats_1": the test's own, and a second one on a
// thread. Whatever ends a test, the first fill ends before the second is
// waited for.
struct TwoFills {
    TempDir tmp;
    WaitWatch watch;
    const fs::path dir = tmp / "cats_1";
    std::optional<SecondFill> second;
    std::optional<cd::CacheFill> first;

    void start_second(SecondFill::Kind kind = SecondFill::Kind::Fill, int lock_error = 0) {
        second.emplace(dir, kind, lock_error);
    }
    // The first fill holds the directory and writes `file` there; then the
    // second starts. True once it waits.
    bool second_waits(const std::string& file) {
        first.emplace(prepare(dir));
        tmp.write(fs::path("cats_1") / file, file);
        start_second();
        return watch.until_waiting();
    }
    void end_first() {
        second->first_ended = true;
        first.reset();
    }
};

// The two ways a turn is held: an flock, and (where the file system has no
// locks) having made the lock file.
const std::vector<std::pair<const char*, int>> kRoutes{{"with locks", 0}, {"without locks", ENOLCK}};

// ---- watching a turn's steps

// Waits (polling) until `done` answers true, at most `within`: true then.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The name of the lock file of `dir`, beside it.
std::string lock_name(const fs::path& dir) { return "." + dir.filename().string() + ".velta-lock"; }

// For a scope, the spans of the turns' waits in these tests.
class Timing {
public:
    explicit Timing(const cd::TurnTiming& timing) : saved_(turn_timing) { turn_timing = timing; }
    ~Timing() { turn_timing = saved_; }
    Timing(const Timing&) = delete;
    Timing& operator=(const Timing&) = delete;

private:
    const cd::TurnTiming saved_;
};

// The flocks that one thread asks for on a lock file (each look at it, and
// its making in place), counted from 1: the test can hold the thread before
// its next one until it lets it go on. The thread arms it itself (arm(), for
// as long as the hook lasts; with When::After, the flocks granted are
// counted, and the thread is held with its lock); `each`, when set before,
// is called at every one.
class Steps {
public:
    std::function<void()> each;

    CallHook arm(const std::string& file_name, CallHook::When when = CallHook::When::Before) {
        return CallHook("flock", when, file_name, FaultThreads::This, [this](const std::string&) { step(); });
    }
    // Holds the thread before its next flock, until go_on().
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void go_on() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // True once the thread has come to its `n`th flock (within 30 s).
    bool reached(int n) {
        return eventually([&] { return count() >= n; });
    }
    // True once the thread is held (within 30 s).
    bool held() {
        return eventually([&] {
            std::lock_guard lock(mutex_);
            return held_;
        });
    }

private:
    void step() {
        if (each) each();
        std::unique_lock lock(mutex_);
        ++count_;
        held_ = holding_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !holding_; });  // bounded: the turn goes on
        held_ = false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool holding_ = false;
    bool held_ = false;
};

// What the fills of one test did with the turn of a directory: how many held
// it at once at most, and every removal of the lock file (unlink() watched)
// while another fill held it as its own.
class TurnRecord {
public:
    explicit TurnRecord(const std::string& lock_name)
        : watch_("unlink", CallHook::When::Before, lock_name, FaultThreads::All,
                 [this](const std::string& path) { removing(path); }) {}

    // This thread's fill holds the turn, its lock file at `lock`.
    void enter(const fs::path& lock) {
        struct stat st;
        const ino_t in_place = ::lstat(lock.c_str(), &st) == 0 ? st.st_ino : 0;
        std::lock_guard guard(mutex_);
        holders_.emplace_back(std::this_thread::get_id(), in_place);
        most_ = std::max(most_, holders_.size());
    }
    // It lets the turn go (next, its end removes its lock file).
    void leave() {
        std::lock_guard guard(mutex_);
        holders_.erase(std::remove_if(holders_.begin(), holders_.end(),
                                      [](const auto& h) { return h.first == std::this_thread::get_id(); }),
                       holders_.end());
    }
    size_t most() {
        std::lock_guard guard(mutex_);
        return most_;
    }
    std::vector<std::string> removed_while_held() {
        std::lock_guard guard(mutex_);
        return removed_;
    }

private:
    void removing(const std::string& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return;
        std::lock_guard guard(mutex_);
        for (const auto& [thread, lock] : holders_)
            if (thread != std::this_thread::get_id() && lock == st.st_ino)
                removed_.push_back(path + ", held by another fill");
    }

    std::mutex mutex_;
    std::vector<std::pair<std::thread::id, ino_t>> holders_;
    size_t most_ = 0;
    std::vector<std::string> removed_;
    const CallHook watch_;  // last: it reads the members above
};

// A fill of `dir` on a thread of its own, its locks answering `lock_error`
// (for that thread alone; 0: flock(2)'s own, or what a LockAnswers arms),
// its flocks on the lock file counted in `steps` (held at the first one with
// `held_at_first`; `each_step` called at every one), and the flocks granted
// on the take-over file in `taking`. Once it holds the turn
// it notes so in `record`, keeps the turn until let_go() (at once when let go
// before), and notes whether its lock file was still the one it found in
// place as it began to hold.
class Filler {
public:
    Filler(fs::path dir, TurnRecord& record, int lock_error = 0, bool held_at_first = false,
           std::function<void()> each_step = {})
        : dir_(std::move(dir)), record_(record) {
        steps.each = std::move(each_step);
        if (held_at_first) steps.hold();
        thread_ = std::thread([this, lock_error] { run(lock_error); });
    }
    ~Filler() {
        let_go();
        steps.go_on();
        taking.go_on();
        if (thread_.joinable()) thread_.join();
    }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    void let_go() {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        changed_.notify_all();
    }
    bool holding() {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // True once it holds the turn (within 30 s).
    bool until_holding() {
        return eventually([this] { return holding() || ended(); }) && holding();
    }
    // Lets it go and waits for its end.
    void join() {
        let_go();
        thread_.join();
    }

    std::thread::id id() const { return thread_.get_id(); }

    Steps steps;
    Steps taking;
    // What it came to, once joined: the text of its failure, or whether it
    // was interrupted, or whether it found the directory complete.
    std::optional<std::string> failure;
    bool interrupted = false;
    std::optional<bool> complete;
    std::string lock_lines;    // its lock file's lines as it began to hold the turn
    bool lock_stayed = false;  // the same file, with those lines, as it let the turn go

private:
    void run(int lock_error) {
        const CallHook locks = CallHook::fail("flock", lock_error, {}, FaultThreads::This);
        const CallHook counted = steps.arm(lock_name(dir_));
        const std::string take_name = "." + dir_.filename().string() + ".velta-take";
        const CallHook taken = taking.arm(take_name, CallHook::When::After);
        const fs::path lock = dir_.parent_path() / lock_name(dir_);
        try {
            failure = failure_text([&] {
                cd::CacheFill fill = prepare(dir_);
                complete = fill.complete();
                struct stat then, now;
                const bool in_place = ::lstat(lock.c_str(), &then) == 0;
                if (in_place) lock_lines = read_file(lock);
                record_.enter(lock);
                {
                    std::unique_lock guard(mutex_);
                    holding_ = true;
                    changed_.wait_for(guard, std::chrono::seconds(30), [this] { return let_go_; });
                    holding_ = false;
                }
                lock_stayed = in_place && ::lstat(lock.c_str(), &now) == 0 && now.st_ino == then.st_ino &&
                              read_file(lock) == lock_lines;
                record_.leave();
            });
        } catch (const vv::Interrupted&) {
            interrupted = true;
        }
        std::lock_guard guard(mutex_);
        ended_ = true;
    }

    const fs::path dir_;
    TurnRecord& record_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool let_go_ = false;
    bool holding_ = false;
    bool ended_ = false;
    std::thread thread_;  // last: it reads the members above
};

// What a fill on a thread of its own came to: it ended whole, and its lock
// file (its lines saying `way`) stayed in place as long as it held the turn.
void expect_held_whole(Filler& filler, const char* way) {
    EXPECT_EQ(filler.failure, std::nullopt);
    EXPECT_EQ(filler.lock_lines, this_process_as_holder(way));
    EXPECT_TRUE(filler.lock_stayed) << "its lock file was removed or replaced while it held the turn";
}

// The fills of "cats_1" in `root` held the turn one at a time, none removed
// a lock file that another held, and nothing is left beside the directory.
void expect_one_turn_at_a_time(TurnRecord& record, const fs::path& root) {
    EXPECT_EQ(record.most(), 1u);
    EXPECT_EQ(record.removed_while_held(), std::vector<std::string>{});
    EXPECT_EQ(listing(root), std::vector<std::string>{"cats_1/"});
}

// A fill that meets one under way waits for it, giving the caller's lock up,
// then finds what it left: a complete directory it keeps, or an unfinished
// one it empties for itself. A look at whether the directory is complete
// waits for it too when it has a marker (one that an archive brought along).
TEST(CacheFill, WaitsForTheFillUnderWayThenFindsWhatItLeft) {
    using Kind = SecondFill::Kind;
    const std::vector<std::string> left{".velta-cache-complete", "a.txt"};
    for (const auto& [route, lock_error] : kRoutes) {
        for (Kind kind : {Kind::Fill, Kind::Look}) {
            for (bool first_succeeds : {true, false}) {
                SCOPED_TRACE(std::string(route) + ", " + (kind == Kind::Fill ? "a second fill" : "a look") +
                             (first_succeeds ? " after a fill that succeeds" : " after a fill that fails"));
                LockAnswers answers(lock_error);
                TwoFills fills;
                fills.tmp.write("cats_1/stale.txt", "left by an older fill");
                fills.first.emplace(prepare(fills.dir));
                ASSERT_FALSE(fills.first->complete());
                fills.tmp.write("cats_1/a.txt", "a");
                fills.tmp.write("cats_1/.velta-cache-complete", "ok");

                fills.start_second(kind);
                ASSERT_TRUE(fills.watch.until_waiting());
                EXPECT_EQ(listing(fills.dir), left);
                if (first_succeeds) fills.first->done();
                fills.end_first();
                fills.second->join();

                EXPECT_TRUE(fills.second->first_had_ended());
                EXPECT_TRUE(fills.watch.gave_lock_up());
                EXPECT_EQ(fills.second->complete(), first_succeeds);
                const std::vector<std::string> unfinished =
                    kind == Kind::Fill ? std::vector<std::string>{} : std::vector<std::string>{"a.txt"};
                EXPECT_EQ(fills.second->found(), first_succeeds ? left : unfinished);
                EXPECT_EQ(is_complete(fills.dir), first_succeeds);
            }
        }
    }
}

// Ctrl-C ends the wait; the fill under way goes on untouched.
TEST(CacheFill, AnInterruptEndsTheWait) {
    for (const auto& [route, lock_error] : kRoutes) {
        SCOPED_TRACE(route);
        LockAnswers answers(lock_error);
        TwoFills fills;
        ASSERT_TRUE(fills.second_waits("a.txt"));
        fills.watch.interrupt();
        fills.second->join();
        EXPECT_TRUE(fills.second->interrupted());
        EXPECT_EQ(fills.second->complete(), std::nullopt);
        EXPECT_EQ(listing(fills.dir), std::vector<std::string>{"a.txt"});
    }
}

// A process killed in the middle of its fill keeps the next fill waiting
// only while it lives; that fill then starts afresh. Without locks, the lock
// file it left names it, and the next turn takes it over once it has ended
// (a zombie until it is reaped).
TEST(CacheFill, AFillWhoseProcessDiedKeepsNoOneWaiting) {
    for (const auto& [route, lock_error] : kRoutes) {
        SCOPED_TRACE(route);
        LockAnswers answers(lock_error);
        TwoFills fills;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            try {
                cd::CacheFill fill = prepare(fills.dir);
                fills.tmp.write("cats_1/part.txt", "half");
                if (::write(ready[1], "h", 1) == 1) ::pause();
            } catch (...) {
            }
            ::_exit(1);
        }
        ::close(ready[1]);
        char got = 0;
        const bool holding = ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
        if (holding) {
            fills.start_second();
            EXPECT_TRUE(fills.watch.until_waiting());  // the child's hold keeps it waiting
            EXPECT_EQ(listing(fills.dir), std::vector<std::string>{"part.txt"});
            fills.second->first_ended = true;
        }
        ::kill(child, SIGKILL);
        if (holding) EXPECT_TRUE(fills.second->join_within(fills.watch, std::chrono::seconds(10)));  // not reaped yet
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(holding) << "the child did not prepare the directory";
        EXPECT_TRUE(fills.second->first_had_ended());
        EXPECT_EQ(fills.second->complete(), false);
        EXPECT_TRUE(fills.second->found().empty());
    }
}

// A path that names another directory by the time the wait ends (the one
// waited for was moved away): the fill holds and prepares the directory the
// path names now, and leaves the other alone.
TEST(CacheFill, HoldsTheDirectoryThePathNamesWhenTheWaitEnds) {
    TwoFills fills;
    ASSERT_TRUE(fills.second_waits("old.txt"));
    fs::rename(fills.dir, fills.tmp / "moved");
    fills.tmp.write("cats_1/new.txt", "n");
    fills.end_first();
    fills.second->join();
    EXPECT_EQ(fills.second->complete(), false);
    EXPECT_TRUE(fills.second->found().empty());
    EXPECT_EQ(listing(fills.tmp / "moved"), std::vector<std::string>{"old.txt"});
}

// A child made by fork() while a fill holds the directory (a worker process
// started meanwhile) does not keep it held once the fill ended.
TEST(CacheFill, AForkedChildDoesNotKeepTheHold) {
    TempDir tmp;
    const fs::path dir = tmp / "cats_1";
    std::optional<cd::CacheFill> first(prepare(dir));
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::write(started[1], "s", 1) == 1) ::pause();
        ::_exit(0);
    }
    ::close(started[1]);
    char got = 0;
    EXPECT_EQ(::read(started[0], &got, 1), 1);  // the child runs: fork() has returned there
    ::close(started[0]);
    first.reset();
    bool waited = false;
    {
        WaitWatch watch;
        watch.interrupt();  // a wait ends at its first look
        try {
            EXPECT_FALSE(prepare(dir).complete());
        } catch (const vv::Interrupted&) {
            waited = true;
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(waited) << "the child kept the directory held";
}

// The fills' lock file is beside the directory, named after it, while a fill
// holds the turn, and only then: however the fill ends, and whatever it found
// (one left by a killed process included), nothing is left beside the
// directory afterwards, nor by a look or by a preparation that fails.
TEST(CacheFill, TheLockFileLastsAsLongAsTheTurn) {
    const std::string lock = ".cats_1.velta-lock";
    enum class Found { Nothing, Complete, LeftLockFile };
    struct Case {
        const char* what;
        Found found;
        bool succeeds;
    };
    for (const Case& c :
         {Case{"a fill that succeeds", Found::Nothing, true}, Case{"a fill that ends early", Found::Nothing, false},
          Case{"a fill that finds the directory complete", Found::Complete, false},
          Case{"a fill that finds a lock file a killed process left", Found::LeftLockFile, false}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dir = tmp / "cats_1";
        if (c.found == Found::Complete) tmp.write("cats_1/.velta-cache-complete", "ok");
        if (c.found == Found::LeftLockFile)
            tmp.write(lock, holder_with({"pid=" + std::to_string(ended_pid())}) + "way=flock\n");
        const bool complete = c.succeeds || c.found == Found::Complete;
        const std::vector<std::string> left = complete
                                                  ? std::vector<std::string>{"cats_1/", "cats_1/.velta-cache-complete"}
                                                  : std::vector<std::string>{"cats_1/"};
        {
            std::optional<cd::CacheFill> fill;
            {
                WaitWatch watch;
                watch.interrupt();  // nothing holds the turn: a wait ends at its first look
                ASSERT_EQ(failure_text([&] { fill.emplace(prepare(dir)); }), std::nullopt);
            }
            EXPECT_EQ(fill->complete(), c.found == Found::Complete);
            std::vector<std::string> during = left;
            during.insert(during.begin(), lock);
            if (c.succeeds) cd::write_cache_marker(dir);
            EXPECT_EQ(listing(tmp.path()), during);
            if (c.succeeds) fill->done();
        }
        EXPECT_EQ(listing(tmp.path()), left);
        EXPECT_EQ(is_complete(dir), complete);
        EXPECT_EQ(listing(tmp.path()), left);
    }
    TempDir tmp;
    tmp.write("file", "f");
    EXPECT_EQ(failure_text([&] { (void)prepare(tmp / "file"); }), "Not a directory (os error 20)");
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"file"});
}

// A child made by fork() in the middle of a fill that ends its copy of the
// fill (the fill's own thread forked) leaves the fill alone: its lock file,
// its turn, and the marker its archive brought along.
TEST(CacheFill, AForkedChildEndingItsCopyLeavesTheFillAlone) {
    TwoFills fills;
    fills.first.emplace(prepare(fills.dir));
    fills.tmp.write("cats_1/.velta-cache-complete", "ok");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fills.first.reset();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(listing(fills.tmp.path()),
              (std::vector<std::string>{".cats_1.velta-lock", "cats_1/", "cats_1/.velta-cache-complete"}));
    fills.start_second();
    EXPECT_TRUE(fills.watch.until_waiting());
    fills.end_first();
    fills.second->join();
    EXPECT_TRUE(fills.second->first_had_ended());
    EXPECT_EQ(fills.second->complete(), false);
}

// ---- locks that fail, and turns without locks

// A lock that fails: without locks the fill holds the turn by the lock file
// it made, which says who made it; a lock that is stale every time is tried
// again, in pauses that look for interrupts and give the caller's lock up,
// until the bound, and an interrupt ends that wait; any other error fails
// at once. Nothing is left beside the directory afterwards.
TEST(CacheFill, ALockThatFails) {
    struct Case {
        const char* what;
        int error;
        std::optional<std::string> failure;
    };
    for (const Case& c : {Case{"ENOLCK", ENOLCK, std::nullopt}, Case{"ENOTSUP", ENOTSUP, std::nullopt},
                          Case{"ENOSYS", ENOSYS, std::nullopt}, Case{"EIO", EIO, "Input/output error (os error 5)"},
                          Case{"ESTALE every time", ESTALE, "Stale file handle (os error 116)"}}) {
        SCOPED_TRACE(c.what);
        LockAnswers answers(c.error);
        TempDir tmp;
        WaitWatch watch;
        std::optional<cd::CacheFill> fill;
        EXPECT_EQ(failure_text([&] { fill.emplace(prepare(tmp / "cats_1")); }), c.failure);
        if (fill) {
            EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{".cats_1.velta-lock", "cats_1/"}));
            EXPECT_EQ(read_file(tmp / ".cats_1.velta-lock"), this_process_as_holder("made"));
            fill.reset();
            EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"cats_1/"});
        } else {
            EXPECT_TRUE(listing(tmp.path()).empty());
        }
        const bool stale = c.error == ESTALE;
        EXPECT_EQ(watch.waited(), stale);
        EXPECT_EQ(watch.gave_lock_up(), stale);
        // Tried again while stale (in pauses, not a spin: a spin asks thousands of times); once otherwise.
        if (stale) EXPECT_GT(answers.calls(), 2);
        if (stale) EXPECT_LT(answers.calls(), 100);
        if (!stale) EXPECT_EQ(answers.calls(), 1);
    }
    LockAnswers answers(ESTALE);
    TempDir tmp;
    WaitWatch watch;
    watch.interrupt();
    EXPECT_THROW((void)prepare(tmp / "cats_1"), vv::Interrupted);
    EXPECT_TRUE(listing(tmp.path()).empty());
}

// Without locks, a lock file that a fill finds: one whose holder was of this
// machine and no longer runs (its pid ended, or was taken since by a process
// that started later) is taken over at once; one whose holder runs here is
// waited for; one that nothing here can judge (another machine, boot or pid
// namespace, a description still being written) is waited for too. A wait
// says so once, naming the file and its holder, and where the holder cannot
// be judged, what to do. The fill goes on once the file is removed.
TEST(CacheFill, WithoutLocksALockFileFoundIsTakenOverOrWaitedFor) {
    enum class Then { TakenOver, Waited, Warned };
    struct Case {
        const char* what;
        std::function<std::string()> content;
        Then then;
        std::string holder;  // as the warning names it
    };
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const auto ended = [] { return "pid=" + std::to_string(ended_pid()); };
    const std::vector<Case> cases{
        {"a process here that ended", [&] { return holder_with({ended()}); }, Then::TakenOver, ""},
        {"a pid here taken since by a later process", [] { return holder_with({"start=1"}); }, Then::TakenOver, ""},
        {"a process here that runs", [] { return this_process_as_holder(); }, Then::Waited,
         "process " + std::to_string(::getpid()) + " on " + host},
        {"a process on another machine",
         [&] {
             return holder_with({"host=another-node", "pid=7"});
         },
         Then::Warned, "process 7 on another-node"},
        {"a process here before a restart",
         [&] {
             return holder_with({"boot=0-1-2-3-4", "pid=8", "host=h"});
         },
         Then::Warned, "process 8 on h"},
        {"a process of another pid namespace",
         [&] {
             return holder_with({"pidns=pid:[1]", "pid=9", "host=h"});
         },
         Then::Warned, "process 9 on h"},
        {"a description still being written", [] { return std::string("host=another-node\npid=7"); }, Then::Warned,
         "process ? on another-node"},
        {"no description yet", [] { return std::string(); }, Then::Warned, "process ? on ?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LockAnswers answers(ENOLCK);
        Warnings warnings;
        TempDir tmp;
        WaitWatch watch;
        const fs::path lock = tmp.write(".cats_1.velta-lock", c.content());
        if (c.then == Then::TakenOver) {
            watch.interrupt();  // a wait would end at its first look
            std::optional<cd::CacheFill> fill;
            ASSERT_EQ(failure_text([&] { fill.emplace(prepare(tmp / "cats_1")); }), std::nullopt);
            EXPECT_EQ(read_file(lock), this_process_as_holder("made"));
            fill.reset();
        } else {
            SecondFill fill(tmp / "cats_1");
            ASSERT_TRUE(watch.until_waiting());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // pauses enough to warn again
            fill.first_ended = true;
            fs::remove(lock);
            fill.join();
            EXPECT_TRUE(fill.first_had_ended());
            EXPECT_EQ(fill.complete(), false);
        }
        // A wait says what it waits for; where nothing here can judge the
        // holder, what to do if it has ended.
        const std::string said = "Waiting for another download into the same cache folder: its lock file " +
                                 lock.string() + " is held by " + c.holder + ".";
        const std::vector<std::string> warned{
            c.then == Then::Warned ? said + " If that process has ended, remove the file and this call goes on."
                                   : said};
        EXPECT_EQ(warnings.given(), c.then == Then::TakenOver ? std::vector<std::string>{} : warned);
        EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"cats_1/"});
    }
}

// Turns of one directory that come all at once, with a lock file left by a
// process of this machine that has ended beside it (`left`) or none, hold
// the turn one at a time (a few rounds, since the turns meet as the
// scheduler has them), and leave nothing beside the directory.
void turns_at_once_hold_one_at_a_time(bool left) {
    constexpr int kTurns = 8;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir tmp;
        WaitWatch watch;
        if (left) tmp.write(".cats_1.velta-lock", holder_with({"pid=" + std::to_string(ended_pid())}));
        std::latch start(kTurns);
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0, most = 0, ended = 0;
        std::vector<std::thread> turns;
        for (int i = 0; i < kTurns; ++i)
            turns.emplace_back([&, i] {
                start.arrive_and_wait();
                std::this_thread::sleep_for(std::chrono::microseconds(40 * i));  // some judge as others take over
                try {
                    cd::CacheFill fill = prepare(tmp / "cats_1");
                    {
                        std::lock_guard lock(mutex);
                        most = std::max(most, ++inside);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    std::lock_guard lock(mutex);
                    --inside;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "a turn failed: " << e.what();
                }
                std::lock_guard lock(mutex);
                ++ended;
                changed.notify_all();
            });
        {
            std::unique_lock lock(mutex);
            // Turns that do not end (the left lock file waited for) are ended as interrupted.
            if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended == kTurns; })) watch.interrupt();
        }
        for (std::thread& t : turns) t.join();
        EXPECT_EQ(most, 1);
        EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"cats_1/"});
    }
}

// Without locks, turns that find a lock file left by a process of this
// machine that has ended, all at once, take it over and hold the turn one at
// a time.
TEST(CacheFill, WithoutLocksTurnsThatTakeOverAtOnceHoldOneAtATime) {
    LockAnswers answers(ENOLCK);
    turns_at_once_hold_one_at_a_time(true);
}

// Where link() is refused (no hard links), turns that come at once make the
// lock file in place, each only where none is (O_EXCL), and hold the turn
// one at a time: with locks and without, with a left lock file to take over
// and without. A lock file made in place whose maker lost its flock to
// another's look stays without lines: it is taken as left after a short
// span here.
TEST(CacheFill, WithoutHardLinksTurnsThatComeAtOnceHoldOneAtATime) {
    for (const auto& [route, lock_error] : kRoutes) {
        for (const bool left : {false, true}) {
            SCOPED_TRACE(std::string(route) + (left ? ", a lock file left" : ", nothing left"));
            LockAnswers answers(lock_error);
            cd::TurnTiming timing = turn_timing;
            timing.lineless_after = std::chrono::milliseconds(200);
            timing.longest_pause = std::chrono::milliseconds(10);  // turns handed on sooner, more rounds a second
            const Timing short_lineless(timing);
            const CallHook no_hard_links = CallHook::fail("link", EPERM);
            turns_at_once_hold_one_at_a_time(left);
            EXPECT_GT(no_hard_links.calls(), 0);
        }
    }
}

// Without locks, a turn that found a lock file left by a process of this
// machine that has ended, and judges it only once another turn has taken it
// over and holds the turn (its lock held back here until then), does not
// remove the new holder's lock file: it waits for that turn.
TEST(CacheFill, WithoutLocksATurnThatJudgesALeftFileLateWaitsForTheOneThatTookItOver) {
    LockAnswers answers(ENOLCK);
    TwoFills fills;
    fills.tmp.write(".cats_1.velta-lock", holder_with({"pid=" + std::to_string(ended_pid())}));
    std::mutex mutex;
    std::condition_variable changed;
    bool late_one_at_lock = false, go_on = false;
    const std::thread::id main = std::this_thread::get_id();
    const CallHook at_lock("flock", CallHook::When::Before, {}, FaultThreads::All, [&](const std::string&) {
        if (std::this_thread::get_id() == main) return;
        std::unique_lock lock(mutex);
        if (late_one_at_lock) return;  // its first lock alone is held back
        late_one_at_lock = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return go_on; });  // bounded: the turn ends
    });
    fills.start_second();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return late_one_at_lock; }));
    }
    fills.first.emplace(prepare(fills.dir));  // takes the left file over
    const std::string holder = read_file(fills.tmp / ".cats_1.velta-lock");
    EXPECT_EQ(holder, this_process_as_holder("made"));
    {
        std::lock_guard lock(mutex);
        go_on = true;
        changed.notify_all();
    }
    EXPECT_TRUE(fills.watch.until_waiting());
    EXPECT_EQ(read_file(fills.tmp / ".cats_1.velta-lock"), holder);
    fills.end_first();
    fills.second->join();
    EXPECT_TRUE(fills.second->first_had_ended());
    EXPECT_EQ(listing(fills.tmp.path()), std::vector<std::string>{"cats_1/"});
}

// One directory spelled two ways (through a link and "..") has one lock
// file, in its real parent: a fill through one spelling waits for the fill
// through the other. A parent that cannot be made fails with the system's
// error, as before.
TEST(CacheFill, OneDirectorySpelledTwoWaysTakesOneTurn) {
    TempDir tmp;
    WaitWatch watch;
    fs::create_directories(tmp / "sub/deeper");
    fs::create_directory_symlink(tmp / "sub/deeper", tmp / "lnk");
    std::optional<cd::CacheFill> first(prepare(tmp / "sub/x"));
    EXPECT_EQ(listing(tmp / "sub"), (std::vector<std::string>{".x.velta-lock", "deeper/", "x/"}));
    tmp.write("sub/x/a.txt", "a");
    SecondFill second(tmp / "lnk/../x");
    EXPECT_TRUE(watch.until_waiting());
    second.first_ended = true;
    first.reset();
    second.join();
    EXPECT_TRUE(second.first_had_ended());
    EXPECT_EQ(second.complete(), false);
    EXPECT_TRUE(second.found().empty());
    EXPECT_EQ(listing(tmp / "sub"), (std::vector<std::string>{"deeper/", "x/"}));

    tmp.write("file", "f");
    EXPECT_EQ(failure_text([&] { (void)prepare(tmp / "file/sub/x"); }), "Not a directory (os error 20)");
    EXPECT_FALSE(is_complete(tmp / "file/sub/x"));
}

// ---- callers with and without locks, the lock file's lines, and what ended makers leave

// The value of `key` in a holder's lines.
std::string value_of(const std::string& lines, const std::string& key) {
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
        if (line.substr(0, key.size() + 1) == key + "=") return line.substr(key.size() + 1);
    return {};
}

// A turn on one directory held one way while a caller of the other way
// comes, both in this process: a turn held by an flock is waited for by a
// caller without locks (the lines name this process, which runs), and a turn
// held by having made the lock file is waited for by a caller whose flock
// works (its flock is granted, but the lines say "way=made" and name a
// holder that runs). The waiter goes on once the holder's fill has ended.
TEST(CacheFill, CallersWithAndWithoutLocksOnOneDirectoryHonourEachOther) {
    struct Case {
        const char* what;
        int holder_locks;  // what the holder's thread's locks answer (0: flock(2)'s own)
        int waiter_locks;  // and the waiter's
        const char* way;   // the holder's lines
    };
    for (const Case& c : {Case{"held by an flock, a caller without locks comes", 0, ENOLCK, "flock"},
                          Case{"held by having made the file, a caller with locks comes", ENOLCK, 0, "made"}}) {
        SCOPED_TRACE(c.what);
        TwoFills fills;
        const fs::path lock = fills.tmp / ".cats_1.velta-lock";
        {
            const CallHook locks = CallHook::fail("flock", c.holder_locks, {}, FaultThreads::This);
            fills.first.emplace(prepare(fills.dir));
        }
        ASSERT_EQ(read_file(lock), this_process_as_holder(c.way));
        fills.tmp.write("cats_1/a.txt", "a");
        fills.start_second(SecondFill::Kind::Fill, c.waiter_locks);
        ASSERT_TRUE(fills.second->waits(fills.watch)) << "the second fill went on while the first held the turn";
        // The waiter's locks were answered as its way says: every one failed
        // (without locks), or none failed (flock's own, granted).
        EXPECT_EQ(fills.second->locks_failed() > 0, c.waiter_locks != 0);
        EXPECT_EQ(fills.second->locks_granted() > 0, c.waiter_locks == 0);
        EXPECT_EQ(read_file(lock), this_process_as_holder(c.way));  // the holder's still
        EXPECT_EQ(listing(fills.dir), std::vector<std::string>{"a.txt"});
        fills.end_first();
        fills.second->join();
        EXPECT_TRUE(fills.second->first_had_ended());
        EXPECT_EQ(fills.second->complete(), false);
        EXPECT_TRUE(fills.second->found().empty());
        EXPECT_EQ(listing(fills.tmp.path()), std::vector<std::string>{"cats_1/"});
    }
}

// The lock file holds its holder's lines and how it holds the turn:
// "way=flock" where locks work, "way=made" where they do not. A lock file
// left by a holder of this machine that has ended (whichever way it held the
// turn) is taken over, and the lock file then holds the taker's own lines,
// none of the ended holder's; without locks that includes a file whose
// holder held it by an flock (its end dropped the flock; here its lines say
// it has ended).
TEST(CacheFill, TheLockFileHoldsItsHoldersLinesAndWay) {
    for (const auto& [route, lock_error] : kRoutes) {
        const std::string way = lock_error ? "made" : "flock";
        for (const char* left : {"", "flock", "made"}) {
            SCOPED_TRACE(std::string(route) + (*left ? std::string(", a file left with way=") + left : ", none left"));
            LockAnswers answers(lock_error);
            TempDir tmp;
            WaitWatch watch;
            watch.interrupt();  // taken over at once: a wait would end at its first look
            const fs::path lock = tmp / ".cats_1.velta-lock";
            std::string dead;
            if (*left) {
                dead = holder_with({"pid=" + std::to_string(ended_pid())}) + "way=" + left + "\n";
                tmp.write(lock, dead);
            }
            std::optional<cd::CacheFill> fill;
            ASSERT_EQ(failure_text([&] { fill.emplace(prepare(tmp / "cats_1")); }), std::nullopt);
            EXPECT_EQ(read_file(lock), this_process_as_holder(way.c_str()));
            EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{".cats_1.velta-lock", "cats_1/"}));
            fill.reset();
            EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"cats_1/"});
        }
    }
}

// Runs `step` on a thread of its own whose effective capabilities are
// dropped (capabilities are a thread's own): the permission bits bind it as
// they bind a plain user, root or not.
void without_capabilities(const std::function<void()>& step) {
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[0].effective = data[1].effective = 0;
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        step();
    }).join();
}

// A bound on a wait to open the FIFO at `path` for reading (which lasts until
// a writer comes): once 10 s have passed, it opens the FIFO for writing, as
// often as it takes until it goes away, and so ends such a wait; released()
// tells whether it had to.
class FifoWatchdog {
public:
    explicit FifoWatchdog(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { run(); }) {}
    ~FifoWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;
    bool released() const { return released_; }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (auto pause = std::chrono::milliseconds(10'000); !changed_.wait_for(lock, pause, [this] { return done_; });
             pause = std::chrono::milliseconds(10)) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO while no one reads
            if (fd >= 0) {
                released_ = true;
                ::close(fd);
            }
        }
    }

    const fs::path fifo_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// Something other than a regular file at the lock file's name, or at the
// take-over file's name beside a lock file left by a holder that has ended,
// is refused at once with the system's text, never waited at (a FIFO opened
// for reading would wait for a writer), and the call leaves nothing it made.
// A caller that may only read (the folder and the FIFO not writable for it)
// looks at the lock file as a reader: the same.
TEST(CacheFill, WhatIsNoRegularFileAtTheTurnsNamesIsRefused) {
    enum class Thing { Fifo, Directory, Link };
    enum class At { Lock, TakeOver };
    struct Kind {
        const char* what;
        Thing thing;
        const char* failure;
    };
    const std::vector<Kind> kinds{{"a FIFO", Thing::Fifo, "No such device or address (os error 6)"},
                                  {"a directory", Thing::Directory, "Is a directory (os error 21)"},
                                  {"a symbolic link", Thing::Link, "Too many levels of symbolic links (os error 40)"}};
    for (const auto& [route, lock_error] : kRoutes) {
        for (const At at : {At::Lock, At::TakeOver}) {
            for (const Kind& kind : kinds) {
                // A caller that may only read takes nothing over: it is asked of the lock file alone.
                for (const bool may_only_read :
                     at == At::Lock ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
                    SCOPED_TRACE(std::string(route) + ", " + kind.what + " at the " +
                                 (at == At::Lock ? "lock file's name" : "take-over file's name") +
                                 (may_only_read ? ", a caller that may only read" : ""));
                    LockAnswers answers(lock_error);
                    TempDir tmp;
                    WaitWatch watch;
                    const fs::path folder = tmp / "cache";
                    fs::create_directory(folder);
                    const std::string target = "a regular file";
                    tmp.write("target", target);
                    std::string left;
                    if (at == At::TakeOver) {
                        left = holder_with({"pid=" + std::to_string(ended_pid())}) +
                               "way=" + (lock_error ? "made" : "flock") + "\n";
                        tmp.write("cache/.cats_1.velta-lock", left);
                    }
                    const fs::path name = folder / (at == At::Lock ? ".cats_1.velta-lock" : ".cats_1.velta-take");
                    std::optional<FifoWatchdog> watchdog;
                    switch (kind.thing) {
                        case Thing::Fifo:
                            ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
                            watchdog.emplace(name);
                            break;
                        case Thing::Directory: fs::create_directory(name); break;
                        case Thing::Link: fs::create_symlink(tmp / "target", name); break;
                    }
                    const std::vector<std::string> before = listing(folder);
                    std::optional<std::string> failure;
                    const auto step = [&] {
                        try {
                            failure = failure_text([&] { (void)prepare(folder / "cats_1"); });
                        } catch (const vv::Interrupted&) {
                            failure = "(the call waited, and was interrupted)";
                        }
                    };
                    if (may_only_read) {
                        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                    fs::perms::group_exec);
                        if (kind.thing == Thing::Fifo) fs::permissions(name, fs::perms::owner_read);
                        without_capabilities([&] {
                            // It may not write there (so it exercised what it names).
                            const fs::path probe = folder / "probe";
                            EXPECT_EQ(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644), -1);
                            EXPECT_EQ(errno, EACCES);
                            if (kind.thing == Thing::Fifo) {
                                EXPECT_EQ(::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), -1);
                                EXPECT_EQ(errno, EACCES);
                            }
                            step();
                        });
                        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
                    } else {
                        step();
                    }
                    if (watchdog) {
                        const bool released = watchdog->released();
                        watchdog.reset();
                        EXPECT_FALSE(released) << "the call waited at the FIFO for a writer";
                    }
                    EXPECT_EQ(failure, std::optional<std::string>(kind.failure));
                    EXPECT_EQ(listing(folder), before);
                    if (at == At::TakeOver) EXPECT_EQ(read_file(folder / ".cats_1.velta-lock"), left);
                    EXPECT_EQ(read_file(tmp / "target"), target);
                    EXPECT_FALSE(watch.waited());
                }
            }
        }
    }
}

// A look at a lock file left by a holder that has ended, whose second open
// of the name (to see that it still names the file looked at) fails for
// another reason than the name being gone, because the name names another
// file by then (put there right before the look's lock: a symbolic link,
// which an open that does not follow it answers with ELOOP, or a socket,
// answered with ENXIO), judges nothing: the call neither removes that file
// nor takes it over, for it never judged it; it looks again, and refuses
// it with the system's text as no regular file. With locks and without.
TEST(CacheFill, ALookWhoseSecondOpenFailsAtAnotherFileLeavesIt) {
    enum class Thing { Link, Socket };
    struct Kind {
        const char* what;
        Thing thing;
        const char* failure;
        fs::file_type type;
    };
    const std::vector<Kind> kinds{
        {"a symbolic link", Thing::Link, "Too many levels of symbolic links (os error 40)", fs::file_type::symlink},
        {"a socket", Thing::Socket, "No such device or address (os error 6)", fs::file_type::socket}};
    for (const auto& [route, lock_error] : kRoutes) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(route) + ", " + kind.what + " put at the lock file's name during the look");
            LockAnswers answers(lock_error);
            TempDir tmp;
            WaitWatch watch;
            const fs::path folder = tmp / "cache";
            const fs::path dir = folder / "cats_1";
            const fs::path lock =
                tmp.write("cache/" + lock_name(dir), holder_with({"pid=" + std::to_string(ended_pid())}) +
                                                         "way=" + (lock_error ? "made" : "flock") + "\n");
            const std::string target = "a regular file";
            tmp.write("target", target);
            // Made aside first, and moved into place at the look.
            const fs::path other = tmp / "other";
            std::optional<vv::utils::files::Fd> socket;
            switch (kind.thing) {
                case Thing::Link: fs::create_symlink(tmp / "target", other); break;
                case Thing::Socket: {
                    socket.emplace(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    ASSERT_TRUE(socket->is_open());
                    sockaddr_un at{};
                    at.sun_family = AF_UNIX;
                    ASSERT_LT(other.native().size(), sizeof at.sun_path);
                    std::memcpy(at.sun_path, other.c_str(), other.native().size());
                    ASSERT_EQ(::bind(socket->get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
                    break;
                }
            }
            struct stat put;
            ASSERT_EQ(::lstat(other.c_str(), &put), 0);
            std::optional<int> moved;  // the move into place: 0 or its errno
            const CallHook at_the_look("flock", CallHook::When::Before, lock_name(dir), FaultThreads::All,
                                       [&](const std::string&) {
                                           if (!moved) moved = ::rename(other.c_str(), lock.c_str()) == 0 ? 0 : errno;
                                       });
            std::optional<std::string> failure;
            try {
                failure = failure_text([&] { (void)prepare(dir); });
            } catch (const vv::Interrupted&) {
                failure = "(the call waited, and was interrupted)";
            }
            EXPECT_EQ(moved, std::optional(0));
            EXPECT_EQ(failure, std::optional<std::string>(kind.failure));
            struct stat now;
            const bool there = ::lstat(lock.c_str(), &now) == 0;
            EXPECT_TRUE(there) << "the file put in place was removed";
            if (there)
                EXPECT_TRUE(now.st_dev == put.st_dev && now.st_ino == put.st_ino)
                    << "the file put in place was replaced";
            EXPECT_EQ(fs::symlink_status(lock).type(), kind.type);
            // Nothing made is left (a listing would name the link by its target).
            std::vector<std::string> names;
            for (const fs::directory_entry& e : fs::directory_iterator(folder))
                names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{lock_name(dir)});
            EXPECT_EQ(read_file(tmp / "target"), target);
        }
    }
}

// The file a maker left as it was killed while it made the lock file of `dir`
// (a child process, stopped at its first lock: the file is made by then, its
// lines not yet written), and the maker's pid; the child has ended.
std::pair<std::string, pid_t> left_by_a_killed_maker(const fs::path& dir) {
    const fs::path folder = dir.parent_path();
    const std::vector<std::string> before = listing(folder);
    int making[2];
    if (::pipe(making) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(making[0]);
        const CallHook stop("flock", CallHook::When::Before, {}, FaultThreads::All, [&](const std::string&) {
            if (::write(making[1], "m", 1) == 1) ::pause();
            return ENOLCK;
        });
        try {
            (void)cd::prepare_cache_dir(dir);
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(making[1]);
    char got = 0;
    const bool stopped = ::read(making[0], &got, 1) == 1;  // 0 when the child ended before its lock
    ::close(making[0]);
    std::vector<std::string> made;
    for (const std::string& name : listing(folder))
        if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(made.size(), 1u);
    return {made.empty() ? std::string() : made.front(), child};
}

// Another process of this machine, running as long as the object lasts (a
// child made by fork() that waits for its end).
class RunningProcess {
public:
    RunningProcess() : pid_(::fork()) {
        if (pid_ == 0)
            for (;;) ::pause();
    }
    ~RunningProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    pid_t pid() const { return pid_; }

private:
    const pid_t pid_;
};

// Files being made (".velta-new-{machine}-{pid}-{start}-{serial}") that a
// maker of this machine left as it ended are removed by the next turn in
// their folder: the one a killed process left, and one whose pid is now
// another process's (its start time differs). One whose maker runs (this
// process, or another one), one of another machine and one whose name does
// not say are left alone.
TEST(CacheFill, FilesBeingMadeThatEndedMakersLeftAreRemovedByTheNextTurn) {
    for (const auto& [route, lock_error] : kRoutes) {
        SCOPED_TRACE(route);
        LockAnswers answers(lock_error);
        TempDir tmp;
        WaitWatch watch;
        watch.interrupt();  // nothing holds the turn: a wait would end at its first look
        const auto [killed, pid] = left_by_a_killed_maker(tmp / "cats_1");
        // ".velta-new-{machine}-{pid}-{start}-{serial}", named by its maker
        const std::string prefix = ".velta-new-";
        ASSERT_EQ(killed.substr(0, prefix.size()), prefix) << killed;
        const std::string machine = killed.substr(prefix.size(), 16);
        ASSERT_EQ(killed.substr(prefix.size() + 16, 2 + std::to_string(pid).size()), "-" + std::to_string(pid) + "-")
            << killed;
        std::string another = machine;
        another[0] = another[0] == '0' ? '1' : '0';
        const std::string self = this_process_as_holder();
        const std::string mine = std::to_string(::getpid()) + "-" + value_of(self, "start");
        const std::string runs = prefix + machine + "-" + mine + "-900";
        const std::string pid_taken = prefix + machine + "-" + std::to_string(::getpid()) + "-1-901";
        const std::string other_machine = prefix + another + killed.substr(prefix.size() + 16);
        const std::string unsaid = prefix + machine + "-x-1-902";
        const RunningProcess other;
        ASSERT_GT(other.pid(), 0);
        const std::string other_pid = std::to_string(other.pid());
        const std::string other_runs = prefix + machine + "-" + other_pid + "-" + start_of(other_pid) + "-903";
        for (const std::string& name : {runs, pid_taken, other_machine, unsaid, other_runs}) tmp.write(name, "");

        std::optional<cd::CacheFill> fill;
        ASSERT_EQ(failure_text([&] { fill.emplace(prepare(tmp / "cats_1")); }), std::nullopt);
        fill.reset();
        std::vector<std::string> kept{other_machine, runs, unsaid, other_runs, "cats_1/"};
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(listing(tmp.path()), kept);
    }
}

// A take-over file whose maker of this machine has ended (whichever way it
// held it) is removed by the next fill in its folder, even where no lock
// file is left beside it, and whatever directory it is of: one that a look
// at another, complete, directory left too. One whose maker runs (its lines
// say so, or it holds its flock), or that nothing here can judge, stays.
TEST(CacheFill, ATakeOverFileAnEndedMakerLeftIsRemovedByTheNextTurn) {
    struct Case {
        const char* what;
        std::function<std::string()> lines;
        bool removed;
        bool flock_held = false;  // by this process, on the take-over file
    };
    const auto ended = [] { return "pid=" + std::to_string(ended_pid()); };
    const std::vector<Case> cases{
        {"an ended maker that held it by an flock", [&] { return holder_with({ended()}) + "way=flock\n"; }, true},
        {"an ended maker that made it", [&] { return holder_with({ended()}) + "way=made\n"; }, true},
        {"a maker that runs", [] { return this_process_as_holder("made"); }, false},
        {"a maker that holds its flock", [] { return this_process_as_holder("flock"); }, false, true},
        {"a maker on another machine",
         [] {
             return holder_with({"host=another-node", "pid=7"}) + "way=made\n";
         },
         false},
    };
    for (const auto& [route, lock_error] : kRoutes) {
        for (const Case& c : cases) {
            for (const bool of_another : {false, true}) {
                SCOPED_TRACE(std::string(route) + ", " + c.what +
                             (of_another ? ", of another directory, complete" : ", of the directory filled"));
                LockAnswers answers(lock_error);
                TempDir tmp;
                WaitWatch watch;
                watch.interrupt();  // no lock file: a wait would end at its first look
                const std::string lines = c.lines();
                const std::string take = of_another ? ".dogs_2.velta-take" : ".cats_1.velta-take";
                std::vector<std::string> folders{"cats_1/"};
                if (of_another) {
                    tmp.write("dogs_2/.velta-cache-complete", "ok");
                    folders.insert(folders.end(), {"dogs_2/", "dogs_2/.velta-cache-complete"});
                }
                const fs::path take_path = tmp.write(take, lines);
                std::optional<vv::utils::files::Fd> held;
                if (c.flock_held) {
                    held.emplace(::open(take_path.c_str(), O_RDWR | O_CLOEXEC));
                    // flock(2) itself: the turns' locks may be armed to fail here.
                    ASSERT_EQ(::syscall(SYS_flock, held->get(), LOCK_EX | LOCK_NB), 0);
                }
                std::optional<cd::CacheFill> fill;
                ASSERT_EQ(failure_text([&] { fill.emplace(prepare(tmp / "cats_1")); }), std::nullopt);
                fill.reset();
                std::vector<std::string> kept = folders;
                kept.insert(kept.begin(), take);
                EXPECT_EQ(listing(tmp.path()), c.removed ? folders : kept);
                if (!c.removed) EXPECT_EQ(read_file(take_path), lines);
            }
        }
    }
}

// True when the text is UTF-8 and holds no control character (C0, DEL, C1),
// bidirectional formatting character, or line or paragraph separator.
bool shows_nothing_hidden(const std::string& text) {
    if (!vv::utils::text::is_valid_utf8(text)) return false;
    const std::pair<uint32_t, uint32_t> hidden[] = {{0x00, 0x1F},     {0x7F, 0x9F},     {0x061C, 0x061C},
                                                    {0x200E, 0x200F}, {0x2028, 0x202E}, {0x2066, 0x2069}};
    for (const auto& [first, last] : hidden)
        for (uint32_t cp = first; cp <= last; ++cp) {
            std::string character;
            vv::utils::text::append_utf8(character, cp);
            if (text.find(character) != std::string::npos) return false;
        }
    return true;
}

// A wait's warning shows the holder's values as printable text (letters in
// UTF-8 as they are; a control character, a bidirectional override and each
// byte that is no UTF-8 as "?"), each cut to 64 characters and "..." after a
// longer one, and the lock file's path printable too, whole: neither a lock
// file's lines nor a directory's name can move the cursor, clear the screen,
// reorder the line or fill it. Each case waits as long as its timing says
// before the warning, for a caller without locks and for one whose flock is
// granted (a file held by having made it, judged by its lines either way).
TEST(CacheFill, TheWarningShowsTheHoldersValuesPrintableAndShort) {
    struct Case {
        const char* what;
        std::string host, pid;              // the lock file's
        std::string shown_host, shown_pid;  // as the warning shows them
        std::string dir = "cats_1";         // the directory's name
        std::string shown_dir = "cats_1";   // as the lock file's path in the warning shows it
        cd::TurnTiming timing = {.warn_after = std::chrono::milliseconds(0)};
    };
    const std::string x(3000, 'x');
    const std::string y(120, 'y');
    const auto times = [](const std::string& text, int n) {
        std::string out;
        while (n-- > 0) out += text;
        return out;
    };
    const std::vector<Case> cases{
        {"terminal controls and a long host", "evil\x1b[2J\x1b[31mhost\rFAKE" + x, "7",
         "evil?[2J?[31mhost?FAKE" + std::string(42, 'x') + "...", "7"},
        {"a value of 64 characters, whole", "h", std::string(64, '9'), "h", std::string(64, '9')},
        {"a value of 65 characters, cut", "h", std::string(65, '9'), "h", std::string(64, '9') + "..."},
        {"a letter in UTF-8, a tab and DEL", "caf\xc3\xa9\t\x7f", "8", "caf\xc3\xa9??", "8"},
        {"a byte that is no UTF-8, C1 CSI and a bidi override", "caf\xe9\xc2\x9b\xe2\x80\xaeh", "8", "caf???h", "8"},
        {"65 two-byte letters, cut", times("\xc3\xa9", 65), "9", times("\xc3\xa9", 64) + "...", "9"},
        {"a directory's name in UTF-8 letters", "h", "9", "h", "9", "Jos\xc3\xa9", "Jos\xc3\xa9"},
        {"a directory's name in latin-1 with a bidi override", "h", "9", "h", "9", "Jos\xe9\xe2\x80\xaeh", "Jos??h"},
        {"a directory's name with terminal controls, long", "h", "9", "h", "9", "cats\x1b[2J\r" + y, "cats?[2J?" + y},
        {"a warning after a while",
         "h",
         "9",
         "h",
         "9",
         "cats_1",
         "cats_1",
         {.warn_after = std::chrono::milliseconds(200)}},
    };
    for (const auto& [route, error] : kRoutes)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", a caller " + route);
            LockAnswers answers(error);
            const Timing timing(c.timing);
            Warnings warnings;
            TempDir tmp;
            WaitWatch watch;
            const fs::path lock =
                tmp.write("." + c.dir + ".velta-lock", holder_with({"host=" + c.host, "pid=" + c.pid}) + "way=made\n");
            SecondFill fill(tmp / c.dir);
            ASSERT_TRUE(watch.until_waiting());
            ASSERT_TRUE(eventually([&] { return !warnings.given().empty(); }));
            fill.first_ended = true;
            fs::remove(lock);
            fill.join();
            EXPECT_TRUE(fill.first_had_ended());
            const std::vector<std::string> given = warnings.given();
            EXPECT_EQ(given,
                      std::vector<std::string>{"Waiting for another download into the same cache folder: its lock "
                                               "file " +
                                               tmp.path().string() + "/." + c.shown_dir + ".velta-lock" +
                                               " is held by process " + c.shown_pid + " on " + c.shown_host +
                                               ". If that process has ended, remove the file and this call goes "
                                               "on."});
            for (const std::string& text : given) EXPECT_TRUE(shows_nothing_hidden(text)) << text;
        }
}

// A wait on a lock file that another holds by an flock (its lines naming a
// process on another machine, or a running one of this machine), or on a
// take-over file that another holds so beside a lock file left by a holder
// that has ended, warns once, naming the file for what it is, and without
// the advice to remove it: the flock says the holder runs. It goes on once
// the holder has removed the file and given the flock up (and takes the
// left lock file over, if any). Where the held lock file takes the place of
// a left one during the first look (the look must be repeated), the warning
// names the holder of the file that stands there, never the ended holder of
// the one that went.
TEST(CacheFill, AWaitOnALockOrTakeOverFileHeldByAnFlockWarnsOnceWithoutAdvice) {
    enum class Held { LockFile, TakeOverFile, LockFilePutInPlaceAtTheLook };
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string self = std::to_string(::getpid());
    for (const Held held_file : {Held::LockFile, Held::TakeOverFile, Held::LockFilePutInPlaceAtTheLook}) {
        for (const auto& [lines, holder] :
             {std::pair{holder_with({"host=another-node", "pid=7"}), std::string("process 7 on another-node")},
              std::pair{this_process_as_holder(), "process " + self + " on " + host}}) {
            const bool take_over = held_file == Held::TakeOverFile;
            const bool put_in_place = held_file == Held::LockFilePutInPlaceAtTheLook;
            SCOPED_TRACE(std::string(take_over      ? "a take-over file"
                                     : put_in_place ? "a lock file put in place at the look"
                                                    : "a lock file") +
                         " held by " + holder);
            LockAnswers answers(0);  // flock(2)'s own; the wait warns at once
            Warnings warnings;
            TempDir tmp;
            WaitWatch watch;
            const std::string left = holder_with({"pid=" + std::to_string(ended_pid())}) + "way=flock\n";
            const fs::path file = tmp / (take_over ? ".cats_1.velta-take" : ".cats_1.velta-lock");
            if (take_over || put_in_place) tmp.write(".cats_1.velta-lock", left);
            const fs::path made = tmp.write(put_in_place ? "other" : file.filename().string(), lines + "way=flock\n");
            const int held = ::open(made.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            std::optional<int> moved;  // the move into place at the first look: 0 or its errno
            std::optional<CallHook> at_the_look;
            if (put_in_place)
                at_the_look.emplace("flock", CallHook::When::Before, ".cats_1.velta-lock", FaultThreads::All,
                                    [&](const std::string&) {
                                        if (!moved) moved = ::rename(made.c_str(), file.c_str()) == 0 ? 0 : errno;
                                    });
            SecondFill fill(tmp / "cats_1");
            ASSERT_TRUE(watch.until_waiting());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // pauses enough to warn again
            fill.first_ended = true;
            fs::remove(file);
            ::close(held);
            fill.join();
            if (put_in_place) EXPECT_EQ(moved, std::optional(0));
            EXPECT_TRUE(fill.first_had_ended());
            EXPECT_EQ(fill.complete(), false);
            EXPECT_EQ(warnings.given(),
                      std::vector<std::string>{"Waiting for another download into the same cache folder: its " +
                                               std::string(take_over ? "take-over file " : "lock file ") +
                                               file.string() + " is held by " + holder + "."});
            EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"cats_1/"});
        }
    }
}

}  // namespace

// ---- where there are no hard links, and the turn's steps one at a time

// Where link() is refused, the lock file is made in place (O_CREAT |
// O_EXCL), then locked, then described: a maker held right after making it
// (its flock not asked yet) leaves a file without lines, and callers come
// meanwhile. A caller whose flock is granted waits for such a file while it
// is younger than lineless_after, and takes it over after; one without locks
// cannot judge it and waits for it, saying what to do. The maker holds the
// turn only if the name still names its file once described (it waits
// otherwise), and removes no name that is not its file: whatever the order,
// the fills hold the turn one at a time, each its own lock file in place
// while it holds, and every call ends whole.
TEST(CacheFill, WithoutHardLinksAMakerHeldBeforeItLocksItsLockFileAndCallersThatComeMeanwhile) {
    enum class Held { ShorterThanLinelessAfter, LongerThanLinelessAfter };
    struct Callers {
        const char* what;
        bool with_locks, without_locks;
    };
    for (const auto& [maker_route, maker_error] : kRoutes) {
        for (const Held held : {Held::ShorterThanLinelessAfter, Held::LongerThanLinelessAfter}) {
            for (const Callers& callers :
                 {Callers{"a caller with locks", true, false}, Callers{"a caller without locks", false, true},
                  Callers{"callers with and without locks", true, true}}) {
                const bool long_held = held == Held::LongerThanLinelessAfter;
                SCOPED_TRACE(std::string("a maker ") + maker_route + ", held " + (long_held ? "longer" : "shorter") +
                             " than lineless_after, " + callers.what);
                cd::TurnTiming timing;
                timing.warn_after = std::chrono::milliseconds(0);
                // Long enough that no look outlasts it by chance, or short.
                timing.lineless_after = long_held ? std::chrono::milliseconds(100) : std::chrono::seconds(10);
                const Timing spans(timing);
                const CallHook no_hard_links = CallHook::fail("link", EPERM);
                Warnings warnings;
                TempDir tmp;
                WaitWatch watch;
                const fs::path dir = tmp / "cats_1";
                const fs::path lock = tmp / ".cats_1.velta-lock";
                TurnRecord record(lock_name(dir));
                Filler maker(dir, record, maker_error, true);
                ASSERT_TRUE(maker.steps.held());
                EXPECT_EQ(read_file(lock), "");  // made in place, not locked nor described yet
                std::optional<Filler> with_locks, without_locks;
                if (callers.with_locks) with_locks.emplace(dir, record, 0);
                if (callers.without_locks) without_locks.emplace(dir, record, ENOLCK);
                std::vector<Filler*> all{&maker};
                for (std::optional<Filler>* caller : {&with_locks, &without_locks})
                    if (*caller) all.push_back(&**caller);
                if (!long_held) {
                    // The callers wait at the file without lines, and are held
                    // at their next look while the maker goes on.
                    for (Filler* caller : all) {
                        if (caller == &maker) continue;
                        ASSERT_TRUE(caller->steps.reached(2));
                        caller->steps.hold();
                        ASSERT_TRUE(caller->steps.held());
                    }
                    maker.steps.go_on();
                    ASSERT_TRUE(maker.until_holding());
                    for (Filler* caller : all) {
                        if (caller == &maker) continue;
                        const int now = caller->steps.count();
                        caller->steps.go_on();
                        ASSERT_TRUE(caller->steps.reached(now + 1));  // it judged the maker's file, and looks again
                        EXPECT_FALSE(caller->holding());
                    }
                } else if (with_locks) {
                    // It takes the file over, and it or the caller without
                    // locks (which may find the name free meanwhile) holds
                    // the turn; then the maker goes on, finds its name no
                    // longer names its file, and looks again.
                    ASSERT_TRUE(eventually(
                        [&] { return with_locks->holding() || (without_locks && without_locks->holding()); }));
                    maker.steps.go_on();
                    ASSERT_TRUE(eventually([&] { return maker.steps.count() >= 2 || maker.holding(); }));
                    EXPECT_FALSE(maker.holding());
                } else {
                    // The caller without locks waits for the file without
                    // lines however long it lasts; then the maker goes on.
                    ASSERT_TRUE(without_locks->steps.reached(2));
                    std::this_thread::sleep_for(3 * timing.lineless_after);
                    EXPECT_FALSE(without_locks->holding());
                    maker.steps.go_on();
                    ASSERT_TRUE(maker.until_holding());
                }
                for (Filler* filler : all) filler->let_go();
                for (Filler* filler : all) filler->join();
                for (Filler* filler : all) {
                    const bool by_maker = filler == &maker;
                    SCOPED_TRACE(by_maker                 ? "the maker"
                                 : filler == &*with_locks ? "the caller with locks"
                                                          : "the caller without locks");
                    EXPECT_FALSE(filler->interrupted);
                    const int error = by_maker ? maker_error : filler == &*with_locks ? 0 : ENOLCK;
                    expect_held_whole(*filler, error ? "made" : "flock");
                }
                expect_one_turn_at_a_time(record, tmp.path());
                EXPECT_GT(no_hard_links.calls(), 0);
                // A caller without locks said what it waited for, and what to do.
                const std::string advised = "Waiting for another download into the same cache folder: its lock file " +
                                            lock.string() +
                                            " is held by process ? on ?. If that process has ended, remove the file "
                                            "and this call goes on.";
                const std::vector<std::string> given = warnings.given();
                EXPECT_EQ(std::count(given.begin(), given.end(), advised), callers.without_locks ? 1 : 0);
            }
        }
    }
}

// A caller that cannot write the lock file's lines (a full disk: ENOSPC)
// may only read: it answers a complete directory as it is, and fails on
// any other with the system's text, leaving nothing beside the directory;
// with locks and without, where the lock file is made whole and where it is
// made in place. Where a fill is under way, it waits for it first, and then
// answers what it left.
TEST(CacheFill, ACallerThatCannotWriteTheLockFilesLinesMayOnlyRead) {
    enum class Found { Complete, Unfinished, Nothing };
    struct Case {
        const char* what;
        Found found;
        bool under_way;  // a fill under way leaves it
    };
    const std::string no_space = "No space left on device (os error 28)";
    for (const auto& [route, lock_error] : kRoutes) {
        for (const bool hard_links : {true, false}) {
            for (const Case& c : {Case{"a complete directory", Found::Complete, false},
                                  Case{"an unfinished directory", Found::Unfinished, false},
                                  Case{"no directory", Found::Nothing, false},
                                  Case{"a fill under way that succeeds", Found::Complete, true},
                                  Case{"a fill under way that fails", Found::Unfinished, true}}) {
                SCOPED_TRACE(std::string(route) + (hard_links ? ", hard links" : ", no hard links") + ", " + c.what);
                LockAnswers answers(lock_error);
                const CallHook no_hard_links = CallHook::fail("link", hard_links ? 0 : EPERM);
                Warnings warnings;
                TempDir tmp;
                WaitWatch watch;
                const fs::path dir = tmp / "cats_1";
                const bool complete = c.found == Found::Complete;
                std::optional<cd::CacheFill> first;
                if (c.under_way) first.emplace(prepare(dir));
                if (c.found != Found::Nothing) tmp.write("cats_1/part.txt", "p");
                if (complete) tmp.write("cats_1/.velta-cache-complete", "ok");
                std::vector<std::string> left = listing(tmp.path());
                if (c.under_way) std::erase(left, lock_name(dir));
                const CallHook full_disk = CallHook::fail("pwrite", ENOSPC, ".velta-");
                if (c.under_way) {
                    TurnRecord record(lock_name(dir));
                    Filler second(dir, record);
                    second.let_go();
                    ASSERT_TRUE(second.steps.reached(2));  // it waits
                    if (complete) first->done();
                    first.reset();
                    second.join();
                    EXPECT_EQ(second.failure, complete ? std::nullopt : std::optional(no_space));
                    EXPECT_EQ(second.complete, complete ? std::optional(true) : std::nullopt);
                } else {
                    std::optional<bool> found_complete;
                    EXPECT_EQ(failure_text([&] { found_complete = prepare(dir).complete(); }),
                              complete ? std::nullopt : std::optional(no_space));
                    EXPECT_EQ(found_complete, complete ? std::optional(true) : std::nullopt);
                }
                EXPECT_EQ(is_complete(dir), complete);
                EXPECT_GT(full_disk.calls(), 0);
                EXPECT_EQ(listing(tmp.path()), left);
                for (const std::string& text : warnings.given())
                    EXPECT_EQ(text.find("Cannot fill"), std::string::npos) << text;
            }
        }
    }
}

// A take-over whose removal of the left file fails (an unlink() stand-in
// answers for the system) ends the call at once, never waiting nor looking
// again for ever. Refused for want of permission (EPERM or EACCES, as
// another user's file in a folder with the sticky bit is), the caller may
// only read: a complete directory is answered as it is, an unfinished one
// refused with "Permission denied" (for EPERM too), and without a warning,
// the file being its own user's. Any other error fails the call with its
// text. Either way the call leaves nothing it made (its take-over file is
// removed again). The left file is the lock file, or a take-over file left
// beside it; with locks and without.
TEST(CacheFill, ALeftFileTheCallerMayNotRemoveEndsTheCall) {
    enum class Left { LockFile, TakeOverFile };
    struct Error {
        const char* what;
        int error;
        std::optional<std::string> failure;  // the call's on an unfinished directory
        bool may_read;                       // a complete directory is answered
    };
    const std::string denied = "Permission denied (os error 13)";
    const std::vector<Error> errors{{"EPERM", EPERM, denied, true},
                                    {"EACCES", EACCES, denied, true},
                                    {"EIO", EIO, "Input/output error (os error 5)", false}};
    for (const auto& [route, lock_error] : kRoutes) {
        for (const Left left : {Left::LockFile, Left::TakeOverFile}) {
            for (const Error& e : errors) {
                for (const bool complete : {true, false}) {
                    SCOPED_TRACE(std::string(route) + ", " +
                                 (left == Left::LockFile ? "a left lock file" : "a left take-over file") + ", " +
                                 e.what + ", " + (complete ? "a complete directory" : "an unfinished directory"));
                    LockAnswers answers(lock_error);
                    Warnings warnings;
                    TempDir tmp;
                    WaitWatch watch;
                    watch.interrupt();  // a wait would end at its first look
                    const fs::path dir = tmp / "cats_1";
                    const std::string lines = holder_with({"pid=" + std::to_string(ended_pid())}) +
                                              "way=" + (lock_error ? "made" : "flock") + "\n";
                    tmp.write(lock_name(dir), lines);
                    const std::string take_name = ".cats_1.velta-take";
                    if (left == Left::TakeOverFile) tmp.write(take_name, lines);
                    tmp.write("cats_1/part.txt", "p");
                    if (complete) tmp.write("cats_1/.velta-cache-complete", "ok");
                    const std::vector<std::string> before = listing(tmp.path());
                    const CallHook refused =
                        CallHook::fail("unlink", e.error, left == Left::LockFile ? lock_name(dir) : take_name);
                    const bool answered = complete && e.may_read;
                    std::optional<bool> found_complete;
                    std::optional<std::string> failure;
                    try {
                        failure = failure_text([&] { found_complete = prepare(dir).complete(); });
                    } catch (const vv::Interrupted&) {
                        failure = "(the call waited, and was interrupted)";
                    }
                    EXPECT_EQ(failure, answered ? std::nullopt : e.failure);
                    EXPECT_EQ(found_complete, answered ? std::optional(true) : std::nullopt);
                    EXPECT_GT(refused.calls(), 0);
                    EXPECT_EQ(listing(tmp.path()), before);
                    std::optional<bool> looked;
                    try {
                        looked = is_complete(dir);
                    } catch (const vv::Interrupted&) {
                    }
                    EXPECT_EQ(looked, answered);
                    EXPECT_EQ(listing(tmp.path()), before);
                    EXPECT_FALSE(watch.waited());
                    EXPECT_EQ(warnings.given(), std::vector<std::string>{});
                }
            }
        }
    }
}

// A left lock file, or a take-over file left beside it, that another caller
// removes right before this caller's own removal of it (an unlink() stand-in
// removes it first: the caller's removal answers ENOENT) is gone, as the
// caller meant it to be: the call goes on, takes the turn and fills the
// directory, and leaves nothing beside it. With locks and without.
TEST(CacheFill, ALeftFileAnotherCallerRemovesFirstIsGoneAsMeant) {
    enum class Left { LockFile, TakeOverFile };
    for (const auto& [route, lock_error] : kRoutes) {
        for (const Left left : {Left::LockFile, Left::TakeOverFile}) {
            SCOPED_TRACE(std::string(route) + ", " +
                         (left == Left::LockFile ? "a left lock file" : "a left take-over file"));
            LockAnswers answers(lock_error);
            TempDir tmp;
            WaitWatch watch;
            const fs::path dir = tmp / "cats_1";
            const char* way = lock_error ? "made" : "flock";
            const std::string lines = holder_with({"pid=" + std::to_string(ended_pid())}) + "way=" + way + "\n";
            const fs::path lock = tmp.write(lock_name(dir), lines);
            const std::string take_name = ".cats_1.velta-take";
            if (left == Left::TakeOverFile) tmp.write(take_name, lines);
            std::optional<int> removed_first;  // the stand-in's removal: 0 or its errno
            const CallHook another("unlink", CallHook::When::Before,
                                   left == Left::LockFile ? lock_name(dir) : take_name, FaultThreads::All,
                                   [&](const std::string& path) {
                                       if (!removed_first) removed_first = ::unlink(path.c_str()) == 0 ? 0 : errno;
                                   });
            std::optional<cd::CacheFill> fill;
            EXPECT_EQ(failure_text([&] { fill.emplace(prepare(dir)); }), std::nullopt);
            EXPECT_EQ(removed_first, std::optional(0)) << "the stand-in found nothing to remove first";
            EXPECT_EQ(read_file(lock), this_process_as_holder(way));
            fill.reset();
            EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"cats_1/"});
        }
    }
}

// A caller whose own cache root is closed to it (mode 555; as root, its
// capabilities dropped), with a lock file of its own user left there or
// none, may only read: a complete directory is answered, an unfinished one
// fails with "Permission denied", and no warning names an owner: the file
// in the way is the caller's own user's.
TEST(CacheFill, ACallerWhoseOwnCacheRootIsReadOnlyIsNotWarnedOfAnOwner) {
    for (const bool lock_left : {false, true}) {
        for (const bool complete : {true, false}) {
            SCOPED_TRACE(std::string(lock_left ? "a lock file left" : "no lock file") + ", " +
                         (complete ? "a complete directory" : "an unfinished directory"));
            Warnings warnings;
            TempDir tmp;
            WaitWatch watch;
            watch.interrupt();  // a wait would end at its first look
            const fs::path root = tmp / "root";
            const fs::path dir = root / "cats_1";
            if (lock_left)
                tmp.write("root/" + lock_name(dir),
                          holder_with({"pid=" + std::to_string(ended_pid())}) + "way=flock\n");
            tmp.write("root/cats_1/part.txt", "p");
            if (complete) tmp.write("root/cats_1/.velta-cache-complete", "ok");
            const std::vector<std::string> before = listing(root);
            fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
            std::optional<std::string> failure;
            std::optional<bool> found_complete;
            without_capabilities([&] {
                const fs::path probe = root / "probe";
                EXPECT_EQ(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644), -1);
                EXPECT_EQ(errno, EACCES);  // it may not write there
                try {
                    failure = failure_text([&] { found_complete = prepare(dir).complete(); });
                } catch (const vv::Interrupted&) {
                    failure = "(the call waited, and was interrupted)";
                }
            });
            fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
            EXPECT_EQ(failure, complete ? std::nullopt : std::optional<std::string>("Permission denied (os error 13)"));
            EXPECT_EQ(found_complete, complete ? std::optional(true) : std::nullopt);
            EXPECT_EQ(warnings.given(), std::vector<std::string>{});
            EXPECT_EQ(listing(root), before);
        }
    }
}

// A turn's end removes its lock file before it lets its flock go: a turn
// that looks between the two (let in by an unlink() stand-in as the fill
// that holds the turn removes its lock file) finds it held and waits; it
// never takes the file over as left, and its own lock file stays in place
// while it holds the turn.
TEST(CacheFill, AFillsEndRemovesItsLockFileBeforeItLetsItsFlockGo) {
    for (const auto& [route, lock_error] : kRoutes) {
        SCOPED_TRACE(route);
        LockAnswers answers(lock_error);
        TempDir tmp;
        WaitWatch watch;
        const fs::path dir = tmp / "cats_1";
        TurnRecord record(lock_name(dir));
        std::optional<cd::CacheFill> first(prepare(dir));
        record.enter(tmp / lock_name(dir));
        Filler waiter(dir, record);
        ASSERT_TRUE(waiter.steps.reached(2));  // it waits
        int ends = 0;
        {
            const CallHook at_the_end(
                "unlink", CallHook::When::Before, lock_name(dir), FaultThreads::This, [&](const std::string&) {
                    ++ends;
                    // It looks once more (it waits again), or holds the turn.
                    const int looked = waiter.steps.count();
                    eventually([&] { return waiter.steps.count() >= looked + 2 || waiter.holding(); });
                });
            record.leave();
            first.reset();
        }
        EXPECT_EQ(ends, 1);
        ASSERT_TRUE(waiter.until_holding());
        waiter.join();
        expect_held_whole(waiter, lock_error ? "made" : "flock");
        expect_one_turn_at_a_time(record, tmp.path());
    }
}

// A new lock file is locked before it is linked into place: a turn that
// looks right after the link (let in by a link() stand-in before the maker
// goes on) finds it held and waits for the fill, never taking it as left.
TEST(CacheFill, ANewLockFileIsLockedBeforeItIsLinkedIntoPlace) {
    for (const auto& [route, lock_error] : kRoutes) {
        SCOPED_TRACE(route);
        LockAnswers answers(lock_error);
        TempDir tmp;
        WaitWatch watch;
        const fs::path dir = tmp / "cats_1";
        const fs::path lock = tmp / lock_name(dir);
        TurnRecord record(lock_name(dir));
        std::optional<Filler> waiter;
        bool waited = false;
        std::optional<cd::CacheFill> first;
        {
            const CallHook linked(
                "link", CallHook::When::After, lock_name(dir), FaultThreads::This, [&](const std::string&) {
                    if (waiter) return;
                    waiter.emplace(dir, record);
                    // It looks twice (it waited once), or holds the turn.
                    waited = eventually([&] { return waiter->steps.count() >= 2 || waiter->holding(); }) &&
                             !waiter->holding();
                });
            first.emplace(prepare(dir));
        }
        record.enter(lock);
        ASSERT_TRUE(waiter);
        EXPECT_TRUE(waited) << "the turn that looked right after the link did not wait";
        EXPECT_EQ(read_file(lock), this_process_as_holder(lock_error ? "made" : "flock"));
        record.leave();
        first.reset();
        ASSERT_TRUE(waiter->until_holding());
        waiter->join();
        expect_held_whole(*waiter, lock_error ? "made" : "flock");
        expect_one_turn_at_a_time(record, tmp.path());
    }
}

// A lock file that looks moved at every look (its name names another file
// each time: replaced here right before each of the caller's locks) is
// looked at again through the turn's pause: the wait looks for interrupts
// and gives the caller's lock up, says once what it waits for after
// warn_after, and an interrupt ends it.
TEST(CacheFill, ALockFileThatKeepsMovingIsWaitedForInPauses) {
    for (const auto& [route, lock_error] : kRoutes) {
        SCOPED_TRACE(route);
        const Timing timing({.warn_after = std::chrono::milliseconds(100)});
        Warnings warnings;
        TempDir tmp;
        WaitWatch watch;
        const fs::path dir = tmp / "cats_1";
        const std::string lines = holder_with({"host=another-node", "pid=7"}) + "way=flock\n";
        const fs::path lock = tmp.write(lock_name(dir), lines);
        std::atomic<bool> moving{true};
        std::atomic<int> moved{0};
        TurnRecord record(lock_name(dir));
        Filler waiter(dir, record, lock_error, false, [&] {
            if (!moving) return;
            tmp.write("next", lines);
            std::error_code ec;
            fs::rename(tmp / "next", lock, ec);
            if (!ec) ++moved;
        });
        const bool waits = watch.until_waiting();
        if (!waits) moving = false;  // a turn that looks again at once ends once the file stays
        ASSERT_TRUE(waits);
        ASSERT_TRUE(eventually([&] { return !warnings.given().empty(); }));
        watch.interrupt();
        EXPECT_TRUE(eventually([&] { return waiter.ended(); }, std::chrono::seconds(10)));
        moving = false;
        waiter.join();
        EXPECT_TRUE(waiter.interrupted);
        EXPECT_GE(moved, 2);
        EXPECT_TRUE(watch.gave_lock_up());
        EXPECT_EQ(warnings.given(),
                  std::vector<std::string>{"Waiting for another download into the same cache folder: its lock file " +
                                           lock.string() +
                                           " is held by process 7 on another-node. If that process has ended, remove "
                                           "the file and this call goes on."});
    }
}

// A take-over whose every lock answers ESTALE (its new file's, where it is
// made whole and linked into place, or the take-over file's own, where it
// is made in place) counts towards the bound on stale answers as the lock
// file's own would: the turn ends with the system's text once the bound has
// passed (not sooner, and not much later), and leaves the lock file it
// found as it was.
TEST(CacheFill, AStaleTakeOverEndsTheTurnAfterTheBound) {
    struct Case {
        const char* what;
        bool hard_links;
        const char* stale_on;  // the path text of the files whose locks answer ESTALE
    };
    for (const Case& c : {Case{"made whole", true, ".velta-new-"}, Case{"made in place", false, ".velta-take"}}) {
        SCOPED_TRACE(c.what);
        const cd::TurnTiming spans{.stale_bound = std::chrono::milliseconds(300)};
        const Timing timing(spans);
        const CallHook no_hard_links = CallHook::fail("link", c.hard_links ? 0 : EPERM);
        TempDir tmp;
        WaitWatch watch;
        const fs::path dir = tmp / "cats_1";
        const std::string left = holder_with({"pid=" + std::to_string(ended_pid())}) + "way=flock\n";
        const fs::path lock = tmp.write(lock_name(dir), left);
        const CallHook stale = CallHook::fail("flock", ESTALE, c.stale_on);
        TurnRecord record(lock_name(dir));
        const auto began = std::chrono::steady_clock::now();
        Filler fill(dir, record);
        const bool ended = eventually([&] { return fill.ended(); }, 20 * spans.stale_bound);
        const auto took = std::chrono::steady_clock::now() - began;
        if (!ended) watch.interrupt();
        fill.join();
        EXPECT_TRUE(ended) << "the turn went on long past the bound on stale answers";
        EXPECT_EQ(fill.failure, std::optional<std::string>("Stale file handle (os error 116)"));
        EXPECT_GE(took, spans.stale_bound);
        EXPECT_GT(stale.calls(), 2);
        EXPECT_TRUE(watch.waited());
        EXPECT_EQ(read_file(lock), left);
    }
}

// What `work` answers in a child made by fork(), or "(no answer)" when the
// child gives none within 30 s (it is killed then).
std::string answer_of_child(const std::function<std::string()>& work) {
    int answer[2];
    if (::pipe(answer) != 0) return "(no pipe)";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        const std::string said = work();
        for (size_t done = 0; done < said.size();) {
            const ssize_t n = ::write(answer[1], said.data() + done, said.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string said;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ::fcntl(answer[0], F_SETFL, O_NONBLOCK);
    for (char buf[4096];;) {
        const ssize_t n = ::read(answer[0], buf, sizeof buf);
        if (n > 0) {
            said.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(answer[0]);
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return "(no answer)";
    }
    return said;
}

// What a fill of `dir` comes to in a child process that runs as the plain
// user `uid` (its groups `uid` alone): the warnings it gave, then its
// failure's text ("(no error)" when it holds the turn), one a line;
// "(no answer)" when the child could not say (it ended within 30 s or was
// killed).
std::string fill_as_user(const fs::path& dir, uid_t uid) {
    return answer_of_child([&] {
        const gid_t gid = uid;
        if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            return std::string("(cannot change to the user)");
        Warnings warnings;
        const std::string failure = error_of([&] { (void)cd::prepare_cache_dir(dir); });
        std::string said;
        for (const std::string& text : warnings.given()) said += text + "\n";
        return said + failure;
    });
}

// A caller out of descriptors but for the one its look at a left lock file
// takes: each look opens the file again, to see that its name still names
// it, and that open fails at every look. The call ends all the same: a
// complete directory is answered, an unfinished one fails with the
// system's error.
TEST(CacheFill, ACallerWithOneDescriptorLeftEndsItsCall) {
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete" : "unfinished");
        TempDir tmp;
        const fs::path dir = tmp / "cats_1";
        fs::create_directories(dir);
        if (complete) cd::write_cache_marker(dir);
        tmp.write(lock_name(dir), holder_with({"pid=" + std::to_string(ended_pid())}) + "way=flock\n");
        const std::string said = answer_of_child([&] {
            struct rlimit limit;
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("(no limit)");
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("(no limit)");
            int last = -1;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) last = fd;
            if (errno != EMFILE || last < 0) return std::string("(descriptors not used up)");
            ::close(last);
            if (complete) return std::string(is_complete(dir) ? "complete" : "not complete");
            return error_of([&] { (void)prepare(dir); });
        });
        EXPECT_EQ(said, complete ? "complete" : "Too many open files (os error 24)");
    }
}

// A fill that fails for want of permission names the other user's file that
// stands in its way, in a warning before the error: a lock file another user
// left, another user's directory in an unfinished cache directory, and a
// folder of another user's that the lock file cannot be made in. In a folder
// with the sticky bit that every user (1777) or the plain user's group
// (3775) may write, another user's lock file left there, or their take-over
// file left beside it, may be opened for writing (666, 664 for the group) but
// not removed: the take-over is refused, and the fill names that file. The
// warning says what to do: ask that user to download it again or to remove
// it. A user without a name is named by their uid. The fill runs as a plain
// user (nobody, in a child process); the files are root's (or a nameless
// user's), so it needs root to set up.
TEST(CacheFill, AFailureForWantOfPermissionNamesTheOtherUsersFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of one user and fill as another";
    constexpr uid_t kNobody = 65534;
    // A uid that no user's name is given for.
    uid_t nameless = 40000;
    while (::getpwuid(nameless)) ++nameless;
    struct Case {
        const char* what;
        std::function<fs::path(const TempDir&)> make;  // makes the files, and answers the one that stands in the way
        uid_t owner = 0;                               // of the one in the way
    };
    const auto open_to_all = [](const fs::path& folder) { fs::permissions(folder, fs::perms::all); };
    // The folder "root" with the sticky bit, writable by all (1777) or by the
    // plain user's group (3775), and files there of root's, left by a holder
    // that has ended (one of `names`), writable as the folder is: the last one
    // stands in the way.
    const auto sticky = [&](const TempDir& tmp, bool group, const std::vector<std::string>& names) {
        const fs::path root = tmp / "root";
        fs::create_directory(root);
        const fs::perms writable = group ? fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                               fs::perms::others_exec | fs::perms::set_gid
                                         : fs::perms::all;
        const gid_t plain_group = kNobody;  // fill_as_user's group
        EXPECT_EQ(::chown(root.c_str(), 0, plain_group), 0);
        fs::permissions(root, writable | fs::perms::sticky_bit);
        const std::string lines = holder_with({"pid=" + std::to_string(ended_pid())}) + "way=flock\n";
        fs::path file;
        for (const std::string& name : names) {
            file = tmp.write("root/" + name, lines);
            EXPECT_EQ(::chown(file.c_str(), 0, plain_group), 0);
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::group_write | fs::perms::others_read |
                                      (group ? fs::perms::none : fs::perms::others_write));
        }
        return fs::canonical(root) / file.filename();
    };
    const std::string lock = ".cats_1.velta-lock", take = ".cats_1.velta-take";
    const std::vector<Case> cases{
        {"a lock file another user left",
         [&](const TempDir& tmp) {
             const fs::path lock = tmp.write("root/.cats_1.velta-lock",
                                             holder_with({"pid=" + std::to_string(ended_pid())}) + "way=flock\n");
             open_to_all(tmp / "root");
             return fs::canonical(tmp / "root") / ".cats_1.velta-lock";
         }},
        {"another user's directory in an unfinished cache directory",
         [&](const TempDir& tmp) {
             tmp.write("root/cats_1/sub/part.bin", "p");
             open_to_all(tmp / "root");
             open_to_all(tmp / "root/cats_1");
             return tmp / "root/cats_1/sub";
         }},
        {"a folder of another user's that the lock file cannot be made in",
         [&](const TempDir& tmp) {
             fs::create_directory(tmp / "root");
             return fs::canonical(tmp / "root");
         }},
        {"a lock file another user left in a folder with the sticky bit (1777)",
         [&](const TempDir& tmp) { return sticky(tmp, false, {lock}); }},
        {"a lock file another user left in a folder with the sticky bit (3775, the group's)",
         [&](const TempDir& tmp) { return sticky(tmp, true, {lock}); }},
        {"a lock file a user without a name left in a folder with the sticky bit (1777)",
         [&](const TempDir& tmp) {
             const fs::path file = sticky(tmp, false, {lock});
             EXPECT_EQ(::chown(file.c_str(), nameless, -1), 0);
             return file;
         },
         nameless},
        {"a take-over file another user left beside their lock file, in a folder with the sticky bit (1777)",
         [&](const TempDir& tmp) {
             return sticky(tmp, false, {lock, take});
         }},
        {"a take-over file another user left beside their lock file, in a folder with the sticky bit (3775, the "
         "group's)",
         [&](const TempDir& tmp) {
             return sticky(tmp, true, {lock, take});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        for (fs::path up = tmp.path().parent_path(); up != up.parent_path(); up = up.parent_path()) {
            struct stat st;
            if (::stat(up.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
                GTEST_SKIP() << up << " is closed to other users, so the plain user cannot reach the test's folder";
        }
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        const fs::path in_the_way = c.make(tmp);
        const fs::path dir = tmp / "root/cats_1";
        const std::vector<std::string> before = listing(tmp / "root");
        struct stat st;
        ASSERT_EQ(::lstat(in_the_way.c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, c.owner);
        const std::string owner = c.owner == 0 ? "user root (uid 0)" : "uid " + std::to_string(c.owner);
        EXPECT_EQ(fill_as_user(dir, kNobody),
                  "Cannot fill the cache folder " + dir.string() + ": " + in_the_way.string() + " belongs to " + owner +
                      ", and you may not change it; ask that user to download it again or to remove it.\n"
                      "Permission denied (os error 13)");
        EXPECT_EQ(listing(tmp / "root"), before);  // nothing made is left
    }
}

// Where link() is refused, a maker whose flock on the lock file it just made
// in place is refused (another turn holds it, judging the file, which has no
// lines, as left) tries again a few times, then leaves the file to that turn
// and never removes it: the name may name that turn's own lock file by the
// time a removal would come (here the other turn, held with its flock while
// it makes its take-over file, goes on and holds the turn right as the maker
// would remove it). Removals are counted until the maker, its tries given
// up, has paused and looked again.
TEST(CacheFill, WithoutHardLinksAMakerWhoseLockOnItsNewFileIsRefusedLeavesIt) {
    const Timing timing({.warn_after = std::chrono::milliseconds(0), .lineless_after = std::chrono::milliseconds(0)});
    const CallHook no_hard_links = CallHook::fail("link", EPERM);
    TempDir tmp;
    WaitWatch watch;
    const fs::path dir = tmp / "cats_1";
    TurnRecord record(lock_name(dir));
    Filler maker(dir, record, 0, true);
    ASSERT_TRUE(maker.steps.held());
    Filler taker(dir, record);
    taker.taking.hold();
    ASSERT_TRUE(taker.taking.held());  // it holds the flock on the maker's file, judged left
    int removals = 0;
    std::atomic<bool> making{true};  // until the maker looks again (then it ends its own turn later)
    const CallHook removing("unlink", CallHook::When::Before, lock_name(dir), FaultThreads::All,
                            [&](const std::string&) {
                                if (!making || std::this_thread::get_id() != maker.id()) return;
                                ++removals;
                                taker.taking.go_on();
                                eventually([&] { return taker.holding(); });
                            });
    maker.steps.go_on();
    ASSERT_TRUE(maker.steps.reached(2));  // its lock refused, it tries again
    // Only the maker waits here (the taker is held): it gave its tries up.
    ASSERT_TRUE(watch.until_waiting());
    const int tried = maker.steps.count();
    ASSERT_TRUE(maker.steps.reached(tried + 1));  // it looks again
    making = false;
    taker.taking.go_on();
    ASSERT_TRUE(taker.until_holding());
    EXPECT_FALSE(maker.holding());
    maker.let_go();
    taker.let_go();
    taker.join();
    maker.join();
    EXPECT_EQ(removals, 0);
    for (Filler* filler : {&maker, &taker}) {
        expect_held_whole(*filler, "flock");
    }
    expect_one_turn_at_a_time(record, tmp.path());
}

// Where there are no hard links, a maker whose lock on the file it made in
// place meets another turn's look for a moment (one that finds it without
// lines, and waits) tries again and holds the turn, rather than leaving its
// file to be taken as left once it has stood without lines for
// lineless_after (here longer than the watch lets any wait last).
TEST(CacheFill, WithoutHardLinksAMakerWhoseNewFileIsLookedAtForAMomentHoldsTheTurn) {
    const Timing timing({.lineless_after = std::chrono::hours(1)});
    const CallHook no_hard_links = CallHook::fail("link", EPERM);
    TempDir tmp;
    const fs::path dir = tmp / "cats_1";
    std::thread looker;
    std::atomic<int> looks{0};
    {
        // Before the maker's first lock on its lock file, another open of it
        // holds an flock for 20 ms, as a look does.
        const CallHook look("flock", CallHook::When::Before, lock_name(dir), FaultThreads::This,
                            [&](const std::string& path) {
                                if (looks++ != 0) return;
                                const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                                ASSERT_GE(fd, 0);
                                ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                                looker = std::thread([fd] {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    ::close(fd);
                                });
                            });
        WaitWatch watch;
        std::optional<cd::CacheFill> fill;
        EXPECT_EQ(failure_text([&] { fill.emplace(prepare(dir)); }), std::nullopt);
        ASSERT_TRUE(looker.joinable());
        looker.join();
        EXPECT_EQ(read_file(tmp / lock_name(dir)), this_process_as_holder("flock"));
    }
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"cats_1/"});
}

// A lock file without lines whose flock is granted counts as left only once
// it has stood so for lineless_after; a file that replaces it meanwhile has
// a grace of its own, counted from when it came: whether it has another
// inode number (the first file kept by a second name) or the same one (a
// file system gives a removed file's number to the next file made at once,
// as ext4 does). The replacement is made in the turn's own pause (it holds
// no file open then, so the number is free), and the take-over is seen as
// the turn removes the lock file.
TEST(CacheFill, ALockFileWithoutLinesThatReplacesAnotherHasAGraceOfItsOwn) {
    constexpr auto kGrace = std::chrono::milliseconds(600);
    using Clock = std::chrono::steady_clock;
    for (const bool same_number : {true, false}) {
        SCOPED_TRACE(same_number ? "the same inode number" : "another inode number");
        const Timing timing({.lineless_after = kGrace});
        TempDir tmp;
        WaitWatch watch;
        const fs::path dir = tmp / "cats_1";
        const fs::path lock = tmp.write(lock_name(dir), "");
        if (!same_number) fs::create_hard_link(lock, tmp / "kept");
        struct stat first;
        ASSERT_EQ(::lstat(lock.c_str(), &first), 0);
        std::optional<Clock::time_point> seen, came, taken;
        ino_t number = 0;
        watch.at_each_check = [&] {
            const auto now = Clock::now();
            if (!seen) seen = now;  // its first pause: it found the file without lines
            if (came || now - *seen < kGrace / 2) return;
            // Removed and made anew. For the first one's number, files that
            // get another one (a lower number free in the folder's group, or
            // the first one's taken by another process meanwhile) are kept
            // aside under other names while it is made again (up to 1000).
            const Clock::time_point made = Clock::now();
            ::unlink(lock.c_str());
            std::vector<fs::path> aside;
            for (int tries = 0; tries < 1000; ++tries) {
                const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                struct stat st;
                number = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_ino : 0;
                if (fd >= 0) ::close(fd);
                if (!same_number || number == first.st_ino || fd < 0) break;
                aside.push_back(tmp / ("aside-" + std::to_string(tries)));
                std::error_code ec;
                fs::rename(lock, aside.back(), ec);
            }
            std::error_code ec;
            for (const fs::path& file : aside) fs::remove(file, ec);
            came = made;
        };
        const CallHook removal("unlink", CallHook::When::Before, lock_name(dir), FaultThreads::All,
                               [&](const std::string&) {
                                   if (came && !taken) taken = Clock::now();
                               });
        TurnRecord record(lock_name(dir));
        Filler filler(dir, record);
        ASSERT_TRUE(filler.until_holding());
        filler.join();
        EXPECT_FALSE(filler.interrupted);
        expect_held_whole(filler, "flock");
        ASSERT_TRUE(came) << "the turn held it before the file was replaced";
        if (same_number && number != first.st_ino) {
            std::fprintf(stderr,
                         "the file system gave the new lock file another inode number: the row of the same "
                         "number is not checked here\n");
        } else {
            EXPECT_EQ(number == first.st_ino, same_number);
            ASSERT_TRUE(taken);
            const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*taken - *came);
            EXPECT_GE(after.count(), kGrace.count()) << "taken over this many ms after the new file came";
        }
        std::vector<std::string> left{"cats_1/"};
        if (!same_number) left.push_back("kept");
        EXPECT_EQ(listing(tmp.path()), left);
    }
}
