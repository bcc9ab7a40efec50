#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "utils/fd.hpp"

namespace {

using vv::utils::files::Fd;

// A number no descriptor of this process can have (above any open-file limit
// the tests run with).
constexpr int kNeverOpen = 1 << 24;

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, CloseReportsZeroAndReleases) {
    int raw = open_null();
    ASSERT_GE(raw, 0);
    Fd fd(raw);
    EXPECT_TRUE(fd.is_open());
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(fd.get(), -1);
    EXPECT_FALSE(fd.is_open());
    // Nothing held: nothing to close, nothing to report.
    EXPECT_EQ(fd.close(), 0);
}

TEST(Fd, CloseReportsTheErrnoOfAFailedClose) {
    Fd never(kNeverOpen);
    EXPECT_EQ(never.close(), EBADF);
    EXPECT_EQ(never.get(), -1);

    // A number closed behind the guard's back.
    int raw = open_null();
    ASSERT_GE(raw, 0);
    Fd closed(raw);
    ASSERT_EQ(::close(raw), 0);
    EXPECT_EQ(closed.close(), EBADF);
}

TEST(Fd, DestructorAndResetCloseSilently) {
    int raw = open_null();
    ASSERT_GE(raw, 0);
    { Fd fd(raw); }
    EXPECT_FALSE(is_open(raw));

    int first = open_null();
    int second = open_null();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    Fd fd(first);
    fd.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    EXPECT_EQ(fd.get(), second);

    // A failing close in the destructor is not reported and does not throw.
    { Fd never(kNeverOpen); }
}

TEST(Fd, MovesKeepOneOwner) {
    int raw = open_null();
    ASSERT_GE(raw, 0);
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(b.get(), -1);
    EXPECT_EQ(c.release(), raw);
    EXPECT_TRUE(is_open(raw));  // released, so nobody closed it
    EXPECT_EQ(::close(raw), 0);
}

}  // namespace
