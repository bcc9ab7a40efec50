#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "failure_text.hpp"
#include "temp_dir.hpp"
#include "utils/file_read.hpp"

namespace {

using vv::utils::files::read_file;

std::string letters(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    return bytes;
}

// The lowest descriptor number a new open would get.
int next_fd() {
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

}  // namespace
