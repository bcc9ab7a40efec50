#include "utils/git_utils.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "errors.hpp"
#include "utils/digest.hpp"
#include "utils/fd.hpp"
#include "utils/file_read.hpp"
#include "utils/text.hpp"

extern char** environ;

namespace vv::utils::git_utils {

namespace {

[[noreturn]] void fail(const std::string& text) { throw Error(Exc::OSError, text); }
[[noreturn]] void fail_os(int code) { fail(utils::text::os_error(code)); }

using files::Fd;

constexpr size_t kHashBlock = 8192;

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The child starts with no blocked signals and SIGPIPE at its default (the
// interpreter ignores SIGPIPE, and an ignored signal survives exec).
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() { posix_spawnattr_init(&attr); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
    int prepare() {
        sigset_t none, pipe_only;
        sigemptyset(&none);
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        int rc = posix_spawnattr_setsigmask(&attr, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &pipe_only);
        if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        return rc;
    }
};

// The argument naming the file for git: its bytes unchanged, never taken
// for an option.
std::string path_argument(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (!raw.empty() && raw.front() == '-') return "./" + raw;
    return raw;
}

}  // namespace

std::string git_hash_object(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        fail("Not a file: " + utils::text::utf8_lossy(path.native()));
    try {
        return try_git_cli_hash(path);
    } catch (const Error&) {
        // Whatever went wrong with git, the id is computed instead.
    }
    return compute_git_blob_sha1(path);
}

std::string try_git_cli_hash(const std::filesystem::path& path) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail_os(errno);
    Fd read_end{pipe_fds[0]}, write_end{pipe_fds[1]};

    FileActions fa;
    int rc = posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, write_end.get(), STDOUT_FILENO);
    // Git's standard error is of no use here.
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc != 0) fail_os(rc);
    SpawnAttributes sa;
    if ((rc = sa.prepare()) != 0) fail_os(rc);

    std::string program = "git", command = "hash-object", file = path_argument(path);
    char* argv[] = {program.data(), command.data(), file.data(), nullptr};
    pid_t pid;
    rc = ::posix_spawnp(&pid, "git", &fa.actions, &sa.attr, argv, environ);
    if (rc != 0) fail_os(rc);
    write_end.reset();

    // A failed read leaves the output short; the exit status decides.
    std::string out;
    (void)files::read_rest(read_end.get(), out);
    read_end.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail_os(errno);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("Git CLI failed");
    std::string id = utils::text::trim(utils::text::utf8_lossy(out));
    if (id.empty()) fail("Git CLI failed");
    return id;
}

std::string compute_git_blob_sha1(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file.is_open()) fail_os(errno);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) fail_os(errno);

    digest::Hasher hasher(digest::Algorithm::Sha1);
    // The header counts the size measured before reading, "blob {size}\0".
    std::string header = "blob " + std::to_string(static_cast<uint64_t>(st.st_size));
    hasher.update(header.c_str(), header.size() + 1);
    if (int error = hasher.update_from_fd(file.get(), kHashBlock)) fail_os(error);
    return hasher.hex_digest();
}

}  // namespace vv::utils::git_utils
