/*
 * Checks three ways to a git blob id: computed in process, asked of a git program found on the
 * PATH, and git_hash_object, which the cases expect to take the program's answer and to fall back
 * to the computed id when that fails. A case picks the git that answers by setting PATH through
 * PathGuard: the installed one, a script from fake_git, or none at all in an empty directory. PATH
 * and the working directory belong to the whole process, so the guards put them back at scope end
 * and the cases must not run in parallel threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "errors.hpp"
#include "failure_text.hpp"
#include "temp_dir.hpp"
#include "utils/git_utils.hpp"

namespace {

namespace fs = std::filesystem;
namespace gu = vv::utils::git_utils;

const char* kEmptyId = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
const char* kHelloId = "ce013625030ba8dba906f756967f9e9ca394464a";  // "hello\n"

// Sets PATH for a scope and restores it afterwards.
class PathGuard {
public:
    explicit PathGuard(const std::string& path) {
        // Copied at once, because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() {
        // An unset PATH is restored as unset, which is not the same as an empty one.
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

// Changes the working directory for a scope.
class CwdGuard {
public:
    explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~CwdGuard() { fs::current_path(old_); }

private:
    fs::path old_;
};

// The id the installed git gives a file, run by a shell in the file's
// directory, which lies outside any repository.
std::string real_git_id(const fs::path& file) {
    // Only the file name goes to git, after "--", so a leading dash is not read as an option. The
    // quoting needs a path without single quotes.
    std::string cmd =
        "cd '" + file.parent_path().string() + "' && git hash-object -- '" + file.filename().string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "(popen failed)";
    char buf[128] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Looks along the PATH of the moment, so ask before a PathGuard replaces it.
bool git_installed() { return std::system("git --version >/dev/null 2>&1") == 0; }

// A stand-in for git: a shell script named "git" in its own directory.
// Returns a PATH that finds it ahead of any installed git.
std::string fake_git(const TempDir& dir, const std::string& body) {
    fs::path p = dir.write("bin/git", "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    // The system directories stay on the PATH for the tools the scripts call, such as cat and awk.
    return p.parent_path().string() + ":/usr/bin:/bin";
}

struct ContentCase {
    const char* name;
    std::string content;
};

class BlobId : public testing::TestWithParam<ContentCase> {};

TEST_P(BlobId, ComputedAndCliIdsMatchGit) {
    if (!git_installed()) GTEST_SKIP() << "git is not installed";
    TempDir dir;
    fs::path f = dir.write("f.bin", GetParam().content);
    std::string expected = real_git_id(f);
    // A failed shell call leaves an empty or short text; stopping here keeps it from serving as
    // the expected id.
    ASSERT_EQ(expected.size(), 40u);
    EXPECT_EQ(gu::compute_git_blob_sha1(f), expected);
    EXPECT_EQ(gu::try_git_cli_hash(f), expected);
    EXPECT_EQ(gu::git_hash_object(f), expected);
    {
        // With no git on the PATH the computed id comes back, no error.
        TempDir empty_bin;
        PathGuard path(empty_bin.path().string());
        // The direct call reports the missing program, while git_hash_object hides the same
        // failure behind the computed id.
        EXPECT_EQ(error_of([&] { gu::try_git_cli_hash(f); }), "No such file or directory (os error 2)");
        EXPECT_EQ(gu::git_hash_object(f), expected);
    }
}

std::string binary_content() {
    std::string s;
    // Makes 24593 bytes, 17 more than three times 8192, so a read in 8192-byte pieces ends on a
    // partial one. The factor is odd, so 256 steps in a row pass through every byte value, NUL
    // included: 0x00, 0xEF, 0xDE and so on.
    for (int i = 0; i < 3 * 8192 + 17; ++i) s += static_cast<char>((i * 7919) & 0xFF);
    return s;
}

// The explicit length 6 keeps the bytes after the leading NUL; without it the string would be
// empty.
INSTANTIATE_TEST_SUITE_P(GitUtils, BlobId,
                         testing::Values(ContentCase{"Empty", ""}, ContentCase{"Hello", "hello\n"},
                                         ContentCase{"NulAndHighBytes", std::string("\0\xff\x00\x80\r\n", 6)},
                                         ContentCase{"SeveralChunks", binary_content()},
                                         ContentCase{"ExactChunk", std::string(8192, 'x')}),
                         [](const testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

TEST(GitUtils, KnownIdsWithoutGit) {
    TempDir dir, empty_bin;
    fs::path empty = dir.write("empty", "");
    fs::path hello = dir.write("hello.txt", "hello\n");
    PathGuard path(empty_bin.path().string());
    EXPECT_EQ(gu::compute_git_blob_sha1(empty), kEmptyId);
    EXPECT_EQ(gu::compute_git_blob_sha1(hello), kHelloId);
    EXPECT_EQ(gu::git_hash_object(empty), kEmptyId);
    EXPECT_EQ(gu::git_hash_object(hello), kHelloId);
}

// What a git stand-in makes of the call: the answer of git_hash_object and
// the error of try_git_cli_hash.
struct FakeGitCase {
    const char* name;
    std::string script;
    std::string hash;       // git_hash_object's answer
    std::string cli_error;  // try_git_cli_hash's error, "(no error)" when it answers
};

class FakeGit : public testing::TestWithParam<FakeGitCase> {};

TEST_P(FakeGit, AnswerOrFallback) {
    const FakeGitCase& c = GetParam();
    TempDir dir;
    fs::path f = dir.write("hello.txt", "hello\n");
    PathGuard path(fake_git(dir, c.script));
    EXPECT_EQ(gu::git_hash_object(f), c.hash);
    EXPECT_EQ(error_of([&] { gu::try_git_cli_hash(f); }), c.cli_error);
}

// An answer counts when git exits with 0 and prints more than white space, which is trimmed at
// both ends: " abc " gives "abc", with no check of length or digits. NonZeroExit prints 40 digits
// and still falls back, because of its exit code 3. In StdinIsEmpty, cat could hang or print extra
// text if the script inherited the caller's input.
INSTANTIATE_TEST_SUITE_P(
    GitUtils, FakeGit,
    testing::Values(FakeGitCase{"OnlyWhiteSpace", "printf ' \\n\\t '", kHelloId, "Git CLI failed"},
                    FakeGitCase{"NonZeroExit", "echo 0123456789012345678901234567890123456789; exit 3", kHelloId,
                                "Git CLI failed"},
                    FakeGitCase{"KilledBySignal", "kill -9 $$", kHelloId, "Git CLI failed"},
                    FakeGitCase{"StderrIgnored", "echo oops >&2; echo ' abc '", "abc", "(no error)"},
                    FakeGitCase{"LongerIdTakenAsPrinted", "echo '  00112233445566778899aabbccddeeff0011223344556677  '",
                                "00112233445566778899aabbccddeeff0011223344556677", "(no error)"},
                    FakeGitCase{"StdinIsEmpty", "cat; echo done", "done", "(no error)"}),
    [](const testing::TestParamInfo<FakeGitCase>& info) { return std::string(info.param.name); });

TEST(GitUtils, GitThatCannotRunFallsBack) {
    TempDir dir;
    fs::path f = dir.write("hello.txt", "hello\n");
    fs::path bin = dir / "bin";
    dir.write("bin/git", "#!/bin/sh\necho x\n");
    // Readable and writable but not executable, so git is found and cannot be started.
    fs::permissions(bin / "git", fs::perms::owner_read | fs::perms::owner_write);
    PathGuard path(bin.string());
    if (::geteuid() != 0) EXPECT_EQ(error_of([&] { gu::try_git_cli_hash(f); }), "Permission denied (os error 13)");
    EXPECT_EQ(gu::git_hash_object(f), kHelloId);
}

// The exact arguments git receives, recorded NUL-separated by a stand-in.
std::vector<std::string> recorded_args(const TempDir& dir, const fs::path& file_arg) {
    fs::path log = dir / "args.log";
    // The shell's printf repeats its format for each argument, ending each with a NUL, which no
    // argument can contain. The word "recorded" on standard output then passes for the id and
    // shows that the script ran.
    PathGuard path(fake_git(dir, "printf '%s\\0' \"$@\" > '" + log.string() + "'; echo recorded"));
    EXPECT_EQ(gu::git_hash_object(file_arg), "recorded");
    std::ifstream in(log, std::ios::binary);
    std::vector<std::string> args;
    std::string a;
    while (std::getline(in, a, '\0')) args.push_back(a);
    return args;
}

TEST(GitUtils, PathReachesGitAsTheFileNeverAsAnOption) {
    TempDir dir;
    dir.write("-w.txt", "hello\n");
    std::string raw_name = "caf\xe9-\xff.txt";  // not UTF-8
    dir.write(raw_name, "hello\n");
    // Made after dir and so destroyed before it: the process leaves the directory first.
    CwdGuard cwd(dir.path());
    using V = std::vector<std::string>;
    // A relative name starting with a dash gets "./" in front. Names starting with "/" or "./"
    // pass unchanged, and the non-UTF-8 name arrives byte for byte.
    EXPECT_EQ(recorded_args(dir, "-w.txt"), (V{"hash-object", "./-w.txt"}));
    EXPECT_EQ(recorded_args(dir, dir / "-w.txt"), (V{"hash-object", (dir / "-w.txt").string()}));
    EXPECT_EQ(recorded_args(dir, "./-w.txt"), (V{"hash-object", "./-w.txt"}));
    EXPECT_EQ(recorded_args(dir, raw_name), (V{"hash-object", raw_name}));
}

TEST(GitUtils, OptionLikeNamesHashTheirOwnContentWithRealGit) {
    if (!git_installed()) GTEST_SKIP() << "git is not installed";
    TempDir dir;
    // Read as an option, "--stdin" would make git hash its empty input.
    dir.write("--stdin", "hello\n");
    dir.write("-w", "hello\n");
    CwdGuard cwd(dir.path());
    EXPECT_EQ(gu::try_git_cli_hash("--stdin"), kHelloId);
    EXPECT_EQ(gu::try_git_cli_hash("-w"), kHelloId);
    EXPECT_EQ(gu::git_hash_object("--stdin"), kHelloId);
}

TEST(GitUtils, GitStartsWithDefaultSignalHandling) {
    // Like the interpreter, ignore SIGPIPE and block a signal in the caller.
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    // Ignored signals and the blocked mask are inherited across fork and exec, so the child shows
    // both unless they are reset before it starts.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    TempDir dir;
    fs::path f = dir.write("hello.txt", "hello\n");
    std::string masks;
    {
        // exec: the status read is the spawned process's own, not that of a
        // shell that may block signals for a moment around its own forks.
        PathGuard path(fake_git(dir, "exec awk '/^Sig(Blk|Ign)/ {printf \"%s=%s \", $1, $2}' /proc/$$/status"));
        masks = gu::try_git_cli_hash(f);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Both settings are back before the assertion below, which may leave the test early.
    std::signal(SIGPIPE, old_pipe);
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(masks.c_str(), "SigBlk:=%llx SigIgn:=%llx", &blocked, &ignored), 2) << masks;
    EXPECT_EQ(blocked, 0u);
    // Bit n-1 stands for signal n: SIGPIPE is 13 on Linux, so bit 12 must be clear.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST(GitUtils, OnlyRegularFilesAreHashed) {
    TempDir dir;
    fs::path target = dir.write("t.txt", "hello\n");
    fs::path link = dir / "link.txt";
    fs::create_symlink(target, link);
    fs::path dangling = dir / "dangling";
    fs::create_symlink(dir / "missing", dangling);
    fs::path sub = dir / "sub";
    fs::create_directory(sub);

    // A link counts as what it points to, so a link to nothing is refused like a directory.
    EXPECT_EQ(gu::git_hash_object(link), kHelloId);
    EXPECT_EQ(error_of([&] { gu::git_hash_object(sub); }), "Not a file: " + sub.string());
    EXPECT_EQ(error_of([&] { gu::git_hash_object(dangling); }), "Not a file: " + dangling.string());
    fs::path odd = dir / "no\xff";
    // The message shows the byte 0xFF, which is not UTF-8, as the replacement character U+FFFD.
    EXPECT_EQ(error_of([&] { gu::git_hash_object(odd); }), "Not a file: " + (dir / "no\xEF\xBF\xBD").string());
    EXPECT_EQ(error_of([&] { gu::compute_git_blob_sha1(dir / "missing"); }), "No such file or directory (os error 2)");
    EXPECT_EQ(error_of([&] { gu::compute_git_blob_sha1(sub); }), "Is a directory (os error 21)");
}

}  // namespace
