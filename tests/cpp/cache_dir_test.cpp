// Cache directories: preparing, wiping and marking them, and fills that
// meet (threads, processes, one that dies, one that is interrupted).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_dir.hpp"
#include "utils/caller_lock.hpp"
#include "utils/interrupt.hpp"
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
// the caller's lock up, and end the wait once interrupt() was called.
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

    static interrupt::Token start() noexcept { return {1, 0}; }
    static void check(const interrupt::Token&) {
        std::lock_guard lock(current->mutex_);
        current->waiting_ = true;
        current->changed_.notify_all();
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
    static inline WaitWatch* current = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool interrupted_ = false;
    bool gave_lock_up_ = false;
};

const interrupt::Hook kInterruptHook{&WaitWatch::start, &WaitWatch::check};
const caller_lock::Hook kCallerLockHook{&WaitWatch::release, &WaitWatch::take_back};

WaitWatch::WaitWatch() {
    current = this;
    interrupt::install(&kInterruptHook);
    caller_lock::install(&kCallerLockHook);
}

WaitWatch::~WaitWatch() {
    caller_lock::install(nullptr);
    interrupt::install(nullptr);
    current = nullptr;
}

// For a scope, the turns' locks answer `error` every time (0: flock(2)
// itself), as a file system without locks (ENOLCK), a failing one (EIO) or
// one whose answers are stale (ESTALE) does; the bound on stale answers and
// the wait before a warning are made short.
class LockAnswers {
public:
    explicit LockAnswers(int error) : failing_(error) {
        turn_timing.stale_bound = std::chrono::milliseconds(300);
        turn_timing.warn_after = std::chrono::milliseconds(0);
    }
    ~LockAnswers() { turn_timing = {}; }
    LockAnswers(const LockAnswers&) = delete;
    LockAnswers& operator=(const LockAnswers&) = delete;
    // The locks asked for so far (unlocks aside).
    static int calls() { return FailingFlock::calls(); }

private:
    FailingFlock failing_;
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

// What a lock file made by this process says of it, read here from the
// system's own sources; with `way`, how it holds the turn ("flock", "made").
std::string this_process_as_holder(const char* way = nullptr) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string boot = read_file("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && boot.back() == '\n') boot.pop_back();
    const std::string stat = read_file("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string start;
    for (int field = 3; field <= 22; ++field) fields >> start;
    return std::string("host=") + host + "\nboot=" + boot +
           "\npidns=" + fs::read_symlink("/proc/self/ns/pid").string() + "\npid=" + std::to_string(::getpid()) +
           "\nstart=" + start + "\n" + (way ? std::string("way=") + way + "\n" : std::string());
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
// listing right after.
class SecondFill {
public:
    enum class Kind { Fill, Look };
    explicit SecondFill(fs::path dir, Kind kind = Kind::Fill)
        : dir_(std::move(dir)), thread_([this, kind] {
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

private:
    fs::path dir_;
    bool first_had_ended_ = false;
    std::optional<bool> complete_;
    std::vector<std::string> found_;
    bool interrupted_ = false;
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

    void start_second(SecondFill::Kind kind = SecondFill::Kind::Fill) { second.emplace(dir, kind); }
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
        if (c.found == Found::LeftLockFile) tmp.write(lock, "");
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
        if (stale) EXPECT_GT(LockAnswers::calls(), 2);
        if (stale) EXPECT_LT(LockAnswers::calls(), 100);
        if (!stale) EXPECT_EQ(LockAnswers::calls(), 1);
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

// Without locks, turns that find a lock file left by a process of this
// machine that has ended, all at once, take it over and hold the turn one at
// a time (a few rounds, since the turns meet as the scheduler has them).
TEST(CacheFill, WithoutLocksTurnsThatTakeOverAtOnceHoldOneAtATime) {
    LockAnswers answers(ENOLCK);
    constexpr int kTurns = 8;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir tmp;
        WaitWatch watch;
        tmp.write(".cats_1.velta-lock", holder_with({"pid=" + std::to_string(ended_pid())}));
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
    FailingFlock::on_call = [&] {
        if (std::this_thread::get_id() == main) return;
        std::unique_lock lock(mutex);
        if (late_one_at_lock) return;  // its first lock alone is held back
        late_one_at_lock = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go_on; });
    };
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

}  // namespace
