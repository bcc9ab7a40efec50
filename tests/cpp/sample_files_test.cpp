/*
 * Checks the recursive scan for source files and the random draw built on it, against real
 * directory trees made in temporary directories. Most scan tests turn the records into
 * "path|name|language" texts and compare them sorted, so they do not depend on the order the file
 * system lists entries. Failures are compared as exact text through error_of, which gives "(no
 * error)" when nothing was thrown. Permission failures are provoked in a forked child without
 * superuser rights, which sends its result back through a pipe. The draw is checked for its size,
 * for repeats and for a varying order.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "benchmarks/sample_files.hpp"
#include "case_names.hpp"
#include "errors.hpp"
#include "failure_text.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vv::benchmarks::ProgrammingFile;
using vv::benchmarks::randomly_select_files;
using vv::benchmarks::scan_directory_recursive;

// A record as "relative/path|name|language", relative to the scanned root.
std::string describe(const ProgrammingFile& f, const fs::path& root) {
    // Works on the path text alone without resolving links, so a file reached through linked_dir
    // keeps that directory in its record.
    return f.path.lexically_relative(root).string() + "|" + f.name + "|" + f.language;
}

// Duplicates are kept, so a file recorded twice under one path shows up as a difference.
std::vector<std::string> scan_sorted(const fs::path& root) {
    std::vector<ProgrammingFile> out;
    scan_directory_recursive(root, out);
    std::vector<std::string> got;
    for (const auto& f : out) got.push_back(describe(f, root));
    std::sort(got.begin(), got.end());
    return got;
}

struct TreeCase {
    const char* name;
    std::vector<std::string> files;                          // relative paths created with a line of text
    std::vector<std::pair<std::string, std::string>> links;  // link -> target (as written in the link)
    std::vector<std::string> expected;                       // "path|name|language", any order
};

class ScanTree : public testing::TestWithParam<TreeCase> {};

TEST_P(ScanTree, FindsTheKeptSourceFiles) {
    const TreeCase& c = GetParam();
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, "x\n");
    // A target may be missing or part of a loop, since creating a link does not follow it. A
    // relative target is read from the link's own directory: ".." in a/b/up means a.
    for (const auto& [link, target] : c.links) {
        fs::create_directories((dir / link).parent_path());
        fs::create_symlink(target, dir / link);
    }
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(scan_sorted(dir.path()), expected);
}

// Extensions match in any case, directory names to skip only in the given one. In
// "mod.\xE2\x84\xAAt" the bytes are the Kelvin sign U+212A, whose lower case is k, so the
// extension reads kt. A file name that is not UTF-8 is reported as unknown, but a directory with
// such a name is not entered. Links back to a directory above, or to the directory itself, add no
// records, while a link to a sibling is followed: x/f.c is found again as y/to_x/f.c.
INSTANTIATE_TEST_SUITE_P(
    SampleFiles, ScanTree,
    testing::Values(
        TreeCase{"SkippedDirectories",
                 {"node_modules/a.py", "build/b.py", "__pycache__/c.py", ".git/d.py", ".hidden/e.js", "dist/f.ts",
                  "target/g.rs", "src/node_modules/h.go"},
                 {},
                 {}},
        TreeCase{"SkippedNamesAreCaseSensitive",
                 {"Build/a.c", "Dist/b.h", "src/.cache/x.py", "src/y.py"},
                 {},
                 {"Build/a.c|a.c|C", "Dist/b.h|b.h|Header", "src/y.py|y.py|Python"}},
        TreeCase{"Extensions",
                 {"Main.PY", ".py", "x.tar.py", "README", "notes.txt", "trail.", "..py", "mod.\xE2\x84\xAAt"},
                 {},
                 {"..py|..py|Python", "Main.PY|Main.PY|Python", "mod.\xE2\x84\xAAt|mod.\xE2\x84\xAAt|Kotlin",
                  "x.tar.py|x.tar.py|Python"}},
        TreeCase{"EveryKeptLanguage",
                 {"a.c", "a.h", "a.r", "a.py", "a.js", "a.ts", "a.rs", "a.cs", "a.rb", "a.go", "a.kt", "a.cpp", "a.hpp",
                  "a.php", "a.java", "a.swift", "a.scala", "a.cc", "a.pyc"},
                 {},
                 {"a.c|a.c|C", "a.cpp|a.cpp|C++", "a.cs|a.cs|C#", "a.go|a.go|Go", "a.h|a.h|Header",
                  "a.hpp|a.hpp|Header", "a.java|a.java|Java", "a.js|a.js|JavaScript", "a.kt|a.kt|Kotlin",
                  "a.php|a.php|PHP", "a.py|a.py|Python", "a.r|a.r|R", "a.rb|a.rb|Ruby", "a.rs|a.rs|Rust",
                  "a.scala|a.scala|Scala", "a.swift|a.swift|Swift", "a.ts|a.ts|TypeScript"}},
        TreeCase{"NamesThatAreNotUtf8",
                 {"\xff.py", "dir\xfe/inside.py", "ok.py"},
                 {},
                 {"ok.py|ok.py|Python", "\xff.py|unknown|Python"}},
        TreeCase{"SymbolicLinks",
                 {"real/lib.py", "other/tool.go"},
                 {{"linked_dir", "other"},
                  {"alias.py", "real/lib.py"},
                  {"broken.py", "missing.py"},
                  {"hidden_alias", ".nothing"}},
                 {"alias.py|alias.py|Python", "linked_dir/tool.go|tool.go|Go", "other/tool.go|tool.go|Go",
                  "real/lib.py|lib.py|Python"}},
        TreeCase{"LinkCycles",
                 {"a/one.py", "a/b/two.rs"},
                 {{"a/b/up", ".."}, {"a/self", "."}, {"a/b/top", "../.."}, {"loop1", "loop2"}, {"loop2", "loop1"}},
                 {"a/b/two.rs|two.rs|Rust", "a/one.py|one.py|Python"}},
        TreeCase{"LinkToASiblingIsEnteredOnce",
                 {"x/f.c", "y/g.c"},
                 {{"y/to_x", "../x"}},
                 {"x/f.c|f.c|C", "y/g.c|g.c|C", "y/to_x/f.c|f.c|C"}}),
    [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST(SampleFiles, SubdirectoryRecordsStayTogetherInDiscoveryOrder) {
    TempDir dir;
    for (const char* f : {"top1.py", "top2.py", "d1/a.py", "d1/b.py", "d1/e/c.py", "d2/x.py", "d2/y.py"})
        dir.write(f, "x\n");
    std::vector<ProgrammingFile> out;
    scan_directory_recursive(dir.path(), out);
    ASSERT_EQ(out.size(), 7u);
    // Each directory's records form one run in the list.
    for (const char* sub : {"d1", "d1/e", "d2"}) {
        std::vector<size_t> at;
        for (size_t i = 0; i < out.size(); ++i) {
            std::string rel = out[i].path.lexically_relative(dir.path()).string();
            // The slash keeps a longer name with the same start from matching. Files of d1/e also
            // count for d1, so a nested directory must lie inside its parent's run.
            if (rel.rfind(std::string(sub) + "/", 0) == 0) at.push_back(i);
        }
        // Stops the test here when nothing matched, because front and back need at least one
        // index.
        ASSERT_FALSE(at.empty());
        // Indices without a gap span exactly their own number: 2, 3, 4 give 4 - 2 + 1 = 3, while
        // 2, 3, 5 give 4 for three files.
        EXPECT_EQ(at.back() - at.front() + 1, at.size()) << sub;
    }
}

TEST(SampleFiles, PathsKeepTheDirectoryAsGiven) {
    TempDir dir;
    dir.write("proj/src/m.py", "x\n");
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    std::vector<ProgrammingFile> out;
    // The working directory belongs to the whole process, so a failure is caught as text here and
    // checked only after the old directory is back; otherwise later tests would run in the wrong
    // place.
    std::string error = error_of([&] { out = randomly_select_files("proj", std::nullopt, 10); });
    fs::current_path(old);
    EXPECT_EQ(error, "(no error)");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path.string(), "proj/src/m.py");
    EXPECT_EQ(out[0].name, "m.py");
}

TEST(SampleFiles, DeepTreesNeedNoRecursion) {
    TempDir dir;
    fs::path p = dir.path();
    // Each level adds two characters, so 400 levels take about 800, deep for a scan yet well
    // within the usual Linux path limit.
    for (int i = 0; i < 400; ++i) p /= "d";
    fs::create_directories(p);
    dir.write(p.lexically_relative(dir.path()) / "deep.go", "x\n");
    std::vector<ProgrammingFile> out;
    scan_directory_recursive(dir.path(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, p / "deep.go");
}

// Runs `body` in a child process that has no right to read what its mode
// bits refuse (the superuser becomes the user nobody there) and returns the
// text the child reported.
std::string in_unprivileged_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "(no pipe)";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        // The order matters: groups and group id go first, because after setuid the process no
        // longer has the right to change them.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            text = "(could not give up the superuser's rights)";
        else text = body();
        // The child leaves through _exit, so it does not run on into the remaining tests or the
        // parent's exit handlers.
        ssize_t written = ::write(fds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    // Reading ends when no write end is open, which is why the parent closes its own first. It
    // reads before it waits, because a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST(SampleFiles, UnreadableSubdirectoryFailsTheWholeSelection) {
    TempDir dir;
    dir.write("a.py", "x\n");
    dir.write("locked/b.py", "x\n");
    dir.write("open/c.py", "x\n");
    // The child may run as another user and must get through the root; if the root were closed to
    // it, the failure would not show anything about the locked subdirectory.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "locked", fs::perms::none);
    // a.py and open/c.py are readable, yet the selection fails as a whole instead of leaving out
    // the locked part.
    EXPECT_EQ(
        in_unprivileged_child([&] { return error_of([&] { randomly_select_files(dir.path(), std::nullopt, 10); }); }),
        "Permission denied (os error 13)");
    // The same failure when the unreadable directory is itself the root of the scan.
    EXPECT_EQ(in_unprivileged_child([&] {
                  std::vector<ProgrammingFile> out;
                  return error_of([&] { scan_directory_recursive(dir / "locked", out); });
              }),
              "Permission denied (os error 13)");
    // The child reads what its mode bits allow: the failure is the lock's.
    EXPECT_EQ(in_unprivileged_child([&] {
                  std::vector<ProgrammingFile> out;
                  std::string error = error_of([&] { scan_directory_recursive(dir / "open", out); });
                  return error + " " + std::to_string(out.size());
              }),
              "(no error) 1");
}

TEST(SampleFiles, SelectionRefusesWhatIsNotADirectory) {
    TempDir dir;
    fs::path file = dir.write("a.py", "x\n");
    // The byte FF is not valid UTF-8; the message below shows it as the replacement character
    // U+FFFD, bytes EF BF BD.
    fs::path missing = dir / "missing\xff";
    EXPECT_EQ(error_of([&] { randomly_select_files(file, std::nullopt, 1); }),
              "Path is not a directory: " + file.string());
    // The second argument is checked like the first, and the message names the path that was
    // refused.
    EXPECT_EQ(error_of([&] { randomly_select_files(dir.path(), file, 1); }),
              "Path is not a directory: " + file.string());
    EXPECT_EQ(error_of([&] { randomly_select_files(missing, std::nullopt, 1); }),
              "Directory does not exist: " + (dir / "missing\xEF\xBF\xBD").string());
    // The given directory replaces the base directory.
    EXPECT_EQ(randomly_select_files(missing, dir.path(), 5).size(), 1u);
    std::vector<ProgrammingFile> out;
    // A direct scan reports the system's own error, not the "Directory does not exist" wording of
    // the selection.
    EXPECT_EQ(error_of([&] { scan_directory_recursive(dir / "missing", out); }),
              "No such file or directory (os error 2)");
}

// The draw gives the smaller of the two numbers: 10 asked of 3 files gives 3, and 2 asked of 5
// gives 2. Asking for none, or having no source files, gives an empty list and no error.
struct CountCase {
    size_t files;
    size_t count;
    size_t expected;
};

class SelectCount : public testing::TestWithParam<CountCase> {};

TEST_P(SelectCount, DrawsDistinctFilesOfTheProject) {
    const CountCase& c = GetParam();
    TempDir dir;
    std::set<std::string> all;
    for (size_t i = 0; i < c.files; ++i) all.insert(dir.write("src/f" + std::to_string(i) + ".py", "x\n").string());
    // A file the scan must leave out; it also makes src exist when the case has no source files.
    dir.write("src/skip.txt", "x\n");
    auto drawn = randomly_select_files(dir.path(), std::nullopt, c.count);
    std::set<std::string> seen;
    for (const auto& f : drawn) {
        EXPECT_EQ(all.count(f.path.string()), 1u) << f.path;
        EXPECT_EQ(f.language, "Python");
        seen.insert(f.path.string());
    }
    EXPECT_EQ(drawn.size(), c.expected);
    // The set drops repeats, so a file drawn twice would make it smaller than the list.
    EXPECT_EQ(seen.size(), c.expected);  // no file twice
}

INSTANTIATE_TEST_SUITE_P(SampleFiles, SelectCount,
                         testing::Values(CountCase{3, 10, 3}, CountCase{5, 2, 2}, CountCase{5, 5, 5},
                                         CountCase{4, 0, 0}, CountCase{0, 10, 0}),
                         case_names::by([](const CountCase& c) {
                             return std::to_string(c.count) + " of " + std::to_string(c.files) + " files";
                         }));

TEST(SampleFiles, EveryFileCanComeFirst) {
    TempDir dir;
    for (int i = 0; i < 6; ++i) dir.write("f" + std::to_string(i) + ".rs", "x\n");
    std::map<std::string, int> first;
    std::set<std::vector<std::string>> orders;
    // One given file fails to lead all 300 draws with probability (5/6)^300, about 2e-24, so a
    // fair draw practically cannot fail this test.
    for (int round = 0; round < 300; ++round) {
        auto drawn = randomly_select_files(dir.path(), std::nullopt, 6);
        // All six files are asked for, so each draw is a full reordering, and front below has an
        // element to return.
        ASSERT_EQ(drawn.size(), 6u);
        std::vector<std::string> order;
        for (const auto& f : drawn) order.push_back(f.name);
        ++first[order.front()];
        orders.insert(order);
    }
    // Not scan order every time: each of the six files leads some draw
    // (a fair draw misses one with probability below 1e-20).
    EXPECT_EQ(first.size(), 6u);
    EXPECT_GT(orders.size(), 1u);
}

}  // namespace
