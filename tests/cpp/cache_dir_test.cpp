// Cache directories: preparing, wiping and marking them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/cache_dir.hpp"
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

    for (const char* name : {"done", "half", "odd", "link", "link_done", "new/nested"})
        EXPECT_EQ(failure_text([&] { cd::prepare_cache_dir(tmp / name); }), std::nullopt) << name;
    EXPECT_EQ(listing(tmp / "done"), (std::vector<std::string>{".velta-cache-complete", "data.txt"}));
    EXPECT_TRUE(listing(tmp / "half").empty());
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
    EXPECT_EQ(failure_text([&] { cd::prepare_cache_dir(tmp / "file"); }), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(tmp / "file"), "f");
    EXPECT_EQ(failure_text([&] { cd::prepare_cache_dir(tmp / "dangling"); }), "File exists (os error 17)");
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
    auto failure = failure_text([&] { cd::prepare_cache_dir(tmp / "deep"); });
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

}  // namespace
