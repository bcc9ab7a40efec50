/*
 * Tests the read helpers of utils/file_read.hpp on temporary files, directories, a pipe and a
 * scripted read(2). Interruptions and short reads are hard to produce at will on real files, so
 * read_block() is given scripted_read(), which plays the steps of g_script from g_next on. The
 * test sets both before each call and then looks at what is left of the script, which shows
 * whether read_block() read more than it needed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "failure_text.hpp"
#include "temp_dir.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"

namespace {

using vv::utils::files::BlockRead;
using vv::utils::files::Fd;
using vv::utils::files::read_block;
using vv::utils::files::read_block_at;
using vv::utils::files::read_file;
using vv::utils::files::read_rest;

// The text repeats every 26 bytes, so losing one 64 KiB piece would shift it: 65536 % 26 is 16,
// and the byte there is 'q', not 'a'.
std::string letters(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
}

// The lowest descriptor number a new open would get.
int next_fd() {
    // open() takes the lowest free number, so the same answer before and after a call shows that
    // it left no descriptor open.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

TEST(FileRead, WholeFileAndLimits) {
    TempDir dir;
    // Sizes around the 64 KiB read piece.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
        std::string bytes = letters(size);
        auto path = dir.write("f" + std::to_string(size), bytes);
        EXPECT_EQ(read_file(path.string()), bytes) << size;
        // One byte more than a piece: only the 200000-byte file is cut, the smaller ones come back
        // whole.
        EXPECT_EQ(read_file(path.string(), 65537), bytes.substr(0, 65537)) << size;
        EXPECT_EQ(read_file(path.string(), 0), "") << size;
    }
}

TEST(FileRead, FailuresCarryTheSystemTextAndCloseTheFile) {
    TempDir dir;
    int before = next_fd();
    EXPECT_EQ(failure_text([&] { read_file((dir.path() / "missing").string()); }),
              "No such file or directory (os error 2)");
    // A directory opens but cannot be read.
    EXPECT_EQ(failure_text([&] { read_file(dir.path().string()); }), "Is a directory (os error 21)");
    EXPECT_EQ(next_fd(), before);
}

// A scripted read(2): each step either hands out `bytes` (capped at what the
// caller asks for, the rest kept for the next call) or fails with `error`.
struct ReadStep {
    std::string bytes;
    int error = 0;
};
// Global because the parameters of read(2) leave no room for a script.
std::vector<ReadStep> g_script;
size_t g_next = 0;

ssize_t scripted_read(int, void* buf, size_t n) {
    if (g_next == g_script.size()) {
        ADD_FAILURE() << "read called after the script ended";
        return 0;
    }
    ReadStep& step = g_script[g_next];
    if (step.error != 0) {
        ++g_next;
        errno = step.error;
        return -1;
    }
    // Asked for 5 bytes of "abcdefgh", it hands out "abcde" and keeps "fgh" in the current step. A
    // step with no bytes gives 0, the end of the file, and is used up at once.
    size_t take = std::min(n, step.bytes.size());
    std::memcpy(buf, step.bytes.data(), take);
    step.bytes.erase(0, take);
    if (step.bytes.empty()) ++g_next;
    return static_cast<ssize_t>(take);
}

TEST(FileRead, BlockReadRetriesInterruptionsAndStopsAtFullOrEnd) {
    struct Case {
        const char* name;
        std::vector<ReadStep> script;  // an empty `bytes` without error is the end of the file
        size_t want;
        std::string got;
        int error;
        std::string unread = "";  // what the script still holds afterwards ("!" for a failure)
    };
    // In the second case 2 + 1 + 4 bytes fill the 7 wanted, so the EIO step must stay unread and
    // shows up as "!".
    const Case cases[] = {
        {"interrupted before and between pieces",
         {{"", EINTR}, {"abcd"}, {"", EINTR}, {"", EINTR}, {"efghij"}},
         10,
         "abcdefghij",
         0},
        {"full after short pieces, nothing more is read", {{"ab"}, {"c"}, {"defg"}, {"", EIO}}, 7, "abcdefg", 0, "!"},
        {"a piece larger than the rest wanted", {{"abcdefgh"}}, 5, "abcde", 0, "fgh"},
        {"end of file before full", {{"abc"}, {"", EINTR}, {"de"}, {""}}, 10, "abcde", 0},
        {"failure keeps the bytes before it", {{"abc"}, {"", EINTR}, {"", EIO}}, 10, "abc", EIO},
        {"failure first", {{"", EBADF}}, 4, "", EBADF},
        {"nothing wanted, nothing read", {}, 0, "", 0},
    };
    for (const Case& c : cases) {
        g_script = c.script;
        g_next = 0;
        // The four spare bytes reveal a write past the end of the block.
        std::string buf(c.want + 4, '*');
        BlockRead r = read_block(-1, buf.data(), c.want, scripted_read);
        EXPECT_EQ(buf.substr(0, r.bytes), c.got) << c.name;
        EXPECT_EQ(r.bytes, c.got.size()) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        std::string unread;
        for (size_t i = g_next; i < g_script.size(); ++i) unread += g_script[i].error ? "!" : g_script[i].bytes;
        EXPECT_EQ(unread, c.unread) << c.name;
        EXPECT_EQ(buf.substr(c.want), "****") << c.name << ": wrote past the block";
    }
}

TEST(FileRead, BlockReadsOfRealDescriptors) {
    TempDir dir;
    std::string bytes = letters(100);
    auto path = dir.write("f", bytes);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    char buf[128];

    // From the position, which moves.
    BlockRead r = read_block(fd.get(), buf, 60);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(std::string(buf, r.bytes), bytes.substr(0, 60));
    // Only 40 of the 100 bytes are left, so this read ends short.
    r = read_block(fd.get(), buf, 60);
    EXPECT_EQ(std::string(buf, r.bytes), bytes.substr(60));

    // At offsets, the position untouched.
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    struct At {
        uint64_t offset;
        size_t want;
        std::string got;
    };
    // At 95 only 5 bytes are left. The last two offsets do not fit off_t (the largest uint64_t
    // would turn into -1) and must read as past the end, without an error.
    const At cases[] = {
        {0, 10, bytes.substr(0, 10)},
        {95, 10, bytes.substr(95)},
        {100, 10, ""},
        {1000, 10, ""},
        {static_cast<uint64_t>(std::numeric_limits<off_t>::max()) + 1, 10, ""},
        {std::numeric_limits<uint64_t>::max(), 10, ""},
    };
    for (const At& c : cases) {
        r = read_block_at(fd.get(), c.offset, buf, c.want);
        EXPECT_EQ(r.error, 0) << c.offset;
        EXPECT_EQ(std::string(buf, r.bytes), c.got) << c.offset;
    }
    // Seeking by 0 only reports the position.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);

    // Failures carry errno.
    Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(directory.get(), 0);
    EXPECT_EQ(read_block(directory.get(), buf, 10).error, EISDIR);
    EXPECT_EQ(read_block_at(directory.get(), 0, buf, 10).error, EISDIR);
    EXPECT_EQ(read_block(-1, buf, 10).error, EBADF);
}

TEST(FileRead, RestOfADescriptorUpToALimit) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Fd read_end(ends[0]), write_end(ends[1]);
    const std::string text = "hello, world";
    ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the write end open, the unlimited read_rest() below would wait for more data instead of
    // reaching the end of the pipe.
    ASSERT_EQ(write_end.close(), 0);

    std::string out = "> ";
    // The limit counts the bytes read, not the 2 already in `out`; the other 7 stay in the pipe
    // for the next call.
    EXPECT_EQ(read_rest(read_end.get(), out, 5), 0);
    EXPECT_EQ(out, "> hello");
    EXPECT_EQ(read_rest(read_end.get(), out), 0);
    EXPECT_EQ(out, "> hello, world");
    EXPECT_EQ(read_rest(read_end.get(), out), 0);
    EXPECT_EQ(out, "> hello, world");

    TempDir dir;
    Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(directory.get(), 0);
    std::string none;
    // A failure comes back as the errno, with `out` left as it was.
    EXPECT_EQ(read_rest(directory.get(), none), EISDIR);
    EXPECT_EQ(none, "");
}

}  // namespace
