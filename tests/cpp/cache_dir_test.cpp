// Cache directories: preparing, wiping and marking them, and fills that
// meet (threads, processes, one that dies, one that is interrupted).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_dir.hpp"
#include "utils/caller_lock.hpp"
#include "utils/interrupt.hpp"
#include "failure_text.hpp"
#include "temp_dir.hpp"
#include "tree_listing.hpp"

namespace {

namespace fs = std::filesystem;
namespace cd = vv::cache;
using tree_listing::listing;
using tree_listing::read_file;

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
        EXPECT_EQ(failure_text([&] { complete = cd::prepare_cache_dir(tmp / name).complete(); }), std::nullopt) << name;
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
    EXPECT_TRUE(cd::is_cache_complete(tmp / "link_done"));
    EXPECT_FALSE(cd::is_cache_complete(tmp / "odd"));

    // A regular file is refused and stays; a dangling link stays and blocks the creation.
    tmp.write("file", "f");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(failure_text([&] { (void)cd::prepare_cache_dir(tmp / "file"); }), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(tmp / "file"), "f");
    EXPECT_EQ(failure_text([&] { (void)cd::prepare_cache_dir(tmp / "dangling"); }), "File exists (os error 17)");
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
    auto failure = failure_text([&] { (void)cd::prepare_cache_dir(tmp / "deep"); });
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
                  if (kind == Kind::Fill) fill.emplace(cd::prepare_cache_dir(dir_));
                  complete_ = fill ? fill->complete() : cd::is_cache_complete(dir_);
                  first_had_ended_ = first_ended.load();
                  found_ = listing(dir_);
              } catch (const vv::Interrupted&) {
                  interrupted_ = true;
              }
          }) {}
    ~SecondFill() {
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }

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
        first.emplace(cd::prepare_cache_dir(dir));
        tmp.write(fs::path("cats_1") / file, file);
        start_second();
        return watch.until_waiting();
    }
    void end_first() {
        second->first_ended = true;
        first.reset();
    }
};

// A fill that meets one under way waits for it, giving the caller's lock up,
// then finds what it left: a complete directory it keeps, or an unfinished
// one it empties for itself. A look at whether the directory is complete
// waits for it too when it has a marker (one that an archive brought along).
TEST(CacheFill, WaitsForTheFillUnderWayThenFindsWhatItLeft) {
    using Kind = SecondFill::Kind;
    const std::vector<std::string> left{".velta-cache-complete", "a.txt"};
    for (Kind kind : {Kind::Fill, Kind::Look}) {
        for (bool first_succeeds : {true, false}) {
            SCOPED_TRACE(std::string(kind == Kind::Fill ? "a second fill" : "a look") +
                         (first_succeeds ? " after a fill that succeeds" : " after a fill that fails"));
            TwoFills fills;
            fills.tmp.write("cats_1/stale.txt", "left by an older fill");
            fills.first.emplace(cd::prepare_cache_dir(fills.dir));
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
            EXPECT_EQ(cd::is_cache_complete(fills.dir), first_succeeds);
        }
    }
}

// Ctrl-C ends the wait; the fill under way goes on untouched.
TEST(CacheFill, AnInterruptEndsTheWait) {
    TwoFills fills;
    ASSERT_TRUE(fills.second_waits("a.txt"));
    fills.watch.interrupt();
    fills.second->join();
    EXPECT_TRUE(fills.second->interrupted());
    EXPECT_EQ(fills.second->complete(), std::nullopt);
    EXPECT_EQ(listing(fills.dir), std::vector<std::string>{"a.txt"});
}

// A process killed in the middle of its fill keeps the next fill waiting
// only while it lives; that fill then starts afresh.
TEST(CacheFill, AFillWhoseProcessDiedKeepsNoOneWaiting) {
    TwoFills fills;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        try {
            cd::CacheFill fill = cd::prepare_cache_dir(fills.dir);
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
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(holding) << "the child did not prepare the directory";
    fills.second->join();
    EXPECT_TRUE(fills.second->first_had_ended());
    EXPECT_EQ(fills.second->complete(), false);
    EXPECT_TRUE(fills.second->found().empty());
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
    std::optional<cd::CacheFill> first(cd::prepare_cache_dir(dir));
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
            EXPECT_FALSE(cd::prepare_cache_dir(dir).complete());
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
                ASSERT_EQ(failure_text([&] { fill.emplace(cd::prepare_cache_dir(dir)); }), std::nullopt);
            }
            EXPECT_EQ(fill->complete(), c.found == Found::Complete);
            std::vector<std::string> during = left;
            during.insert(during.begin(), lock);
            if (c.succeeds) cd::write_cache_marker(dir);
            EXPECT_EQ(listing(tmp.path()), during);
            if (c.succeeds) fill->done();
        }
        EXPECT_EQ(listing(tmp.path()), left);
        EXPECT_EQ(cd::is_cache_complete(dir), complete);
        EXPECT_EQ(listing(tmp.path()), left);
    }
    TempDir tmp;
    tmp.write("file", "f");
    EXPECT_EQ(failure_text([&] { (void)cd::prepare_cache_dir(tmp / "file"); }), "Not a directory (os error 20)");
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"file"});
}

// A child made by fork() in the middle of a fill that ends its copy of the
// fill (the fill's own thread forked) leaves the fill alone: its lock file,
// its turn, and the marker its archive brought along.
TEST(CacheFill, AForkedChildEndingItsCopyLeavesTheFillAlone) {
    TwoFills fills;
    fills.first.emplace(cd::prepare_cache_dir(fills.dir));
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

}  // namespace
