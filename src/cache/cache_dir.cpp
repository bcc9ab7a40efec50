#include "cache/cache_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "utils/fd.hpp"
#include "utils/file_write.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::cache {

namespace {

using utils::files::has_nul;
using utils::files::kNulInPath;

[[noreturn]] void fail(std::string text) { throw Error(Exc::OSError, std::move(text)); }

constexpr std::string_view kMarkerContent = "ok";

bool is_regular_path(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string child(const std::filesystem::path& dir, std::string_view name) {
    return (dir / std::string(name)).native();
}

using utils::files::Fd;

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Levels of a tree that remove_tree() holds open at once.
constexpr int kRemoveDepth = 16;

// Empties the directory open at `fd` (`depth` levels below `top`), symbolic
// links removed themselves. A subdirectory kRemoveDepth levels down is moved
// into `top` under a fresh name instead, and `moved` set. Returns 0 or the
// errno of the first failure.
int empty_dir(int fd, int top, int depth, bool& moved, uint64_t& serial) {
    Fd listed(::dup(fd));
    if (!listed.is_open()) return errno;
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listed.get()));
    if (!dir) return errno;
    listed.release();        // the stream owns the duplicate now
    ::rewinddir(dir.get());  // the duplicate shares the offset of `fd`, which an earlier pass may have moved
    int err = 0;
    while (!err) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) {
            err = errno;
            break;
        }
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
        const int unlink_err = errno;
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            err = unlink_err;
            break;
        }
        if (depth + 1 >= kRemoveDepth) {
            // Too deep to open: move it up, to be emptied by a later pass over the top.
            for (;;) {
                const std::string fresh = ".velta-remove-" + std::to_string(serial++);
                if (::renameat(fd, name, top, fresh.c_str()) == 0) break;
                if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) {
                    err = errno;
                    break;
                }
            }
            moved = true;
            continue;
        }
        Fd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.is_open()) {
            err = errno;
            break;
        }
        err = empty_dir(sub.get(), top, depth + 1, moved, serial);
        sub.reset();
        if (!err && ::unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
    }
    return err;
}

// Removes what stands at `path` so that a directory can be made there: a
// directory with its content, a symbolic link itself; anything else is
// refused with the error of a path that is not a directory.
void remove_for_prepare(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) fail(utils::text::os_error(errno));
    if (S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) fail(utils::text::os_error(errno));
        return;
    }
    if (!S_ISDIR(st.st_mode)) fail(utils::text::os_error(ENOTDIR));
    if (int err = remove_tree(path)) fail(utils::text::os_error(err));
}

}  // namespace

int remove_tree(const std::string& path) {
    Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.is_open()) return errno;
    uint64_t serial = 0;
    int err = 0;
    for (bool moved = true; moved && !err;) {
        moved = false;
        err = empty_dir(top.get(), top.get(), 0, moved, serial);
    }
    top.reset();
    if (!err && ::rmdir(path.c_str()) != 0) err = errno;
    return err;
}

bool is_cache_complete(const std::filesystem::path& dir) {
    const std::string& p = dir.native();
    if (has_nul(p)) return false;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && is_regular_path(child(dir, kCacheMarker));
}

void write_cache_marker(const std::filesystem::path& dir) {
    std::string marker = child(dir, kCacheMarker);
    if (has_nul(marker)) fail(kNulInPath);
    if (int err = utils::files::replace_file(marker, kMarkerContent)) fail(utils::text::os_error(err));
}

void discard_cache_marker(const std::filesystem::path& dir) {
    std::string marker = child(dir, kCacheMarker);
    if (has_nul(marker)) return;
    struct stat st;
    if (::lstat(marker.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(marker.c_str());
}

void prepare_cache_dir(const std::filesystem::path& dir) {
    const std::string& p = dir.native();
    if (has_nul(p)) fail(kNulInPath);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && is_regular_path(child(dir, kCacheMarker))))
        remove_for_prepare(p);
    utils::files::create_dir_all(p);
}

}  // namespace vv::cache
