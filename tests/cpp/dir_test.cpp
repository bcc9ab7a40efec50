/*
 * Checks directory listing by path and by descriptor, and the comparison of two stat results. Each
 * listing case builds its own tree, lists it by path, compares the result with std::filesystem and
 * lstat, then lists it again through a descriptor where the path opens. Descriptor leaks are found
 * by asking which number the next open() gets before and after a call. These probes hold only
 * while nothing else in the process opens or closes descriptors between them.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "temp_dir.hpp"
#include "utils/dir.hpp"
#include "utils/fd.hpp"

namespace {

namespace fs = std::filesystem;
using vv::utils::files::DirEntry;
using vv::utils::files::Fd;

// The number the next open() gets: the lowest free one, so a listing that
// leaves a descriptor of its own open changes it.
int next_descriptor() {
    // The probe closes on return, so the number handed back is free again and serves only for
    // comparison.
    Fd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return probe.get();
}

std::vector<std::string> names_of(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const DirEntry& e : entries) names.push_back(e.name);
    return names;
}

// The names as std::filesystem lists the directory, in its order.
std::vector<std::string> listed_by_filesystem(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// d_type of what lstat says the entry is.
unsigned char type_by_lstat(const fs::path& p) {
    struct stat st;
    // lstat does not follow links, so a symlink is reported as DT_LNK and not as the type of its
    // target. A failed call gives DT_UNKNOWN, which matches no type the caller compares, as it
    // skips entries of unknown type.
    if (::lstat(p.c_str(), &st) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

std::vector<std::string> many_names() {
    // Enough names to take several reads of the directory.
    std::vector<std::string> names;
    // Names are 27 to 30 bytes long, so the names alone come to more than 80,000 bytes.
    for (int i = 0; i < 3000; ++i) names.push_back("entry-with-a-longish-name-" + std::to_string(i));
    return names;
}

struct ListCase {
    const char* label;
    // Makes what is listed below `root` and returns its path.
    std::function<fs::path(const TempDir& root)> make;
    // The errno value expected from listing by path and by descriptor alike; 0 when the listing
    // succeeds.
    int error;
    std::vector<std::string> names;  // in any order
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class ListDir : public testing::TestWithParam<ListCase> {};

// Runs one row through both functions. The order of entries is compared before sorting, and the
// set of names after it.
TEST_P(ListDir, ListsEveryEntryButDotAndDotDot) {
    const ListCase& c = GetParam();
    TempDir root;
    const fs::path path = c.make(root);
    std::vector<std::string> want = c.names;
    std::sort(want.begin(), want.end());

    // Taken before the first listing and compared after it. The iterator opened by
    // listed_by_filesystem is gone by then and does not disturb the number.
    const int free_before = next_descriptor();
    // An entry put in beforehand shows that the list is added to, not replaced, also when the
    // listing fails.
    std::vector<DirEntry> by_path{{"kept", DT_REG}};
    EXPECT_EQ(vv::utils::files::list_dir(path.string(), by_path), c.error);
    // Appended after what was there.
    ASSERT_FALSE(by_path.empty());
    EXPECT_EQ(by_path.front().name, "kept");
    by_path.erase(by_path.begin());
    std::vector<std::string> got = names_of(by_path);
    // Only for a listing that succeeded, because directory_iterator throws on a path it cannot
    // open as a directory.
    if (c.error == 0) EXPECT_EQ(got, listed_by_filesystem(path)) << "not in the order the file system gives";
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // A file system may leave d_type unset, so DT_UNKNOWN is accepted; a type that is given must
    // be the right one.
    for (const DirEntry& e : by_path)
        if (e.type != DT_UNKNOWN) EXPECT_EQ(e.type, type_by_lstat(path / e.name)) << e.name;
    EXPECT_EQ(next_descriptor(), free_before) << "a descriptor left open";

    // The same through a descriptor of what the path names, where it opens.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return;
    // A new baseline is needed, since fd now occupies the number that was free before.
    const int free_with_fd = next_descriptor();
    std::vector<DirEntry> by_fd;
    EXPECT_EQ(vv::utils::files::list_dir_at(fd.get(), by_fd), c.error);
    // by_path was never sorted, only its copy in got, so this compares the order as well as the
    // names.
    EXPECT_EQ(names_of(by_fd), names_of(by_path));
    EXPECT_EQ(next_descriptor(), free_with_fd) << "a descriptor left open";
}

// "d/sub/inner" must not appear, as only the top level is listed. Names such as "..." and "..x"
// catch a filter that drops by prefix instead of by the exact names "." and "..". The link to a
// file gives ENOTDIR, so the link is followed before the type is judged.
INSTANTIATE_TEST_SUITE_P(
    Table, ListDir,
    testing::Values(
        ListCase{"files a directory and a link",
                 [](const TempDir& root) {
                     root.write("d/a.txt", "a");
                     root.write("d/b", "");
                     fs::create_directory(root / "d/sub");
                     root.write("d/sub/inner", "not listed");
                     fs::create_symlink("a.txt", root / "d/link");
                     return root / "d";
                 },
                 0,
                 {"a.txt", "b", "sub", "link"}},
        ListCase{"empty directory", [](const TempDir& root) { return root.path(); }, 0, {}},
        ListCase{"names that start with dots",
                 [](const TempDir& root) {
                     for (const char* name : {".hidden", "...", "..x", ".x."}) root.write(name, "");
                     return root.path();
                 },
                 0,
                 {".hidden", "...", "..x", ".x."}},
        ListCase{"many entries",
                 [](const TempDir& root) {
                     for (const std::string& name : many_names()) root.write(name, "");
                     return root.path();
                 },
                 0, many_names()},
        ListCase{"missing path", [](const TempDir& root) { return root / "absent"; }, ENOENT, {}},
        ListCase{"below a missing directory", [](const TempDir& root) { return root / "absent/deeper"; }, ENOENT, {}},
        ListCase{"file path", [](const TempDir& root) { return root.write("file", "x"); }, ENOTDIR, {}},
        ListCase{"link to a file",
                 [](const TempDir& root) {
                     root.write("file", "x");
                     fs::create_symlink("file", root / "link");
                     return root / "link";
                 },
                 ENOTDIR,
                 {}}),
    case_names::by([](const ListCase& c) { return std::string(c.label); }));

// getdents64(2): what a caller reading its own descriptor does, moving its offset.
long read_entries(int fd) {
    // The kernel's records begin with 64-bit fields, hence the alignment. 256 bytes hold just a
    // few entries, which leaves the caller part way through a large directory. The result is the
    // byte count, 0 at the end and -1 on failure.
    alignas(8) char buf[256];
    return ::syscall(SYS_getdents64, fd, buf, sizeof buf);
}

// Listing through a borrowed descriptor must start from the first entry and yet leave the caller's
// read position alone.
TEST(ListDirAt, LeavesTheCallersDescriptorAsItWas) {
    TempDir root;
    for (const std::string& name : many_names()) root.write(name, "");
    Fd fd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.is_open());
    ASSERT_GT(read_entries(fd.get()), 0);
    const off_t offset = ::lseek(fd.get(), 0, SEEK_CUR);
    // The offset must not be zero, or a listing that rewinds the descriptor would go unnoticed.
    ASSERT_GT(offset, 0);

    // The second round shows that the first left nothing behind that shortens or shifts the next
    // listing.
    for (int round = 0; round < 2; ++round) {
        std::vector<DirEntry> got;
        ASSERT_EQ(vv::utils::files::list_dir_at(fd.get(), got), 0);
        // Every entry, from the start, however far the caller had read.
        EXPECT_EQ(got.size(), many_names().size()) << "round " << round;
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), offset) << "round " << round;
    }
    // Still open, and the caller reads on from where it stood.
    EXPECT_GT(read_entries(fd.get()), 0);
    // A successful close shows the descriptor was still this Fd's to close.
    EXPECT_EQ(fd.close(), 0);
}

TEST(ListDirAt, ReportsABadDescriptor) {
    std::vector<DirEntry> got;
    EXPECT_EQ(vv::utils::files::list_dir_at(-1, got), EBADF);
    // On failure the list stays empty.
    EXPECT_TRUE(got.empty());
}

struct SameFileCase {
    const char* label;
    dev_t dev_a;
    ino_t ino_a;
    dev_t dev_b;
    ino_t ino_b;
    bool same;
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.label; }

class SameFile : public testing::TestWithParam<SameFileCase> {};

// Fills two stat structures by hand, so that device and inode can be set apart from real files,
// and asks in both directions because the answer must not depend on the order.
TEST_P(SameFile, ComparesDeviceAndInode) {
    const SameFileCase& c = GetParam();
    struct stat a {};
    struct stat b {};
    a.st_dev = c.dev_a;
    a.st_ino = c.ino_a;
    b.st_dev = c.dev_b;
    b.st_ino = c.ino_b;
    // Everything else differs, and does not count.
    a.st_size = 1;
    b.st_size = 2;
    a.st_mode = S_IFREG;
    b.st_mode = S_IFDIR;
    EXPECT_EQ(vv::utils::files::same_file(a, b), c.same);
    EXPECT_EQ(vv::utils::files::same_file(b, a), c.same);
}

// An inode number is unique only within its device, so 42 on device 7 and 42 on device 8 are
// different files.
INSTANTIATE_TEST_SUITE_P(Table, SameFile,
                         testing::Values(SameFileCase{"device and inode alike", 7, 42, 7, 42, true},
                                         SameFileCase{"inode alike on other devices", 7, 42, 8, 42, false},
                                         SameFileCase{"other inodes on one device", 7, 42, 7, 43, false},
                                         SameFileCase{"nothing alike", 7, 42, 8, 43, false}),
                         case_names::by([](const SameFileCase& c) { return std::string(c.label); }));

// A hard link shares the inode of its file, and stat on a symlink reports the target's. lstat
// reports the link's own inode, and the copy has another one in spite of equal content and size.
TEST(SameFile, TellsLinksFromCopies) {
    TempDir root;
    const fs::path file = root.write("file", "x");
    const fs::path copy = root.write("copy", "x");
    fs::create_hard_link(file, root / "hard");
    fs::create_symlink("file", root / "soft");
    struct stat at_file, at_copy, at_hard, soft_followed, soft_itself;
    ASSERT_EQ(::stat(file.c_str(), &at_file), 0);
    ASSERT_EQ(::stat(copy.c_str(), &at_copy), 0);
    ASSERT_EQ(::stat((root / "hard").c_str(), &at_hard), 0);
    ASSERT_EQ(::stat((root / "soft").c_str(), &soft_followed), 0);
    ASSERT_EQ(::lstat((root / "soft").c_str(), &soft_itself), 0);
    EXPECT_TRUE(vv::utils::files::same_file(at_file, at_hard));
    EXPECT_TRUE(vv::utils::files::same_file(at_file, soft_followed));
    EXPECT_FALSE(vv::utils::files::same_file(at_file, soft_itself));
    EXPECT_FALSE(vv::utils::files::same_file(at_file, at_copy));
}

}  // namespace
