#include "cache/cache_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "cache/holds.hpp"
#include "cache/turn.hpp"
#include "utils/dir.hpp"
#include "utils/fd.hpp"
#include "utils/file_write.hpp"
#include "utils/interrupt.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/warning.hpp"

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
using utils::files::same_file;

// Levels of a tree that remove_tree() holds open at once.
constexpr int kRemoveDepth = 16;

// One emptying of a tree: its top, the names given to subdirectories moved
// up to it, and the directory whose entry could not be removed.
struct Emptying {
    int top;
    uint64_t serial = 0;
    bool moved = false;
    std::string failed_in;  // relative to the top ("" for the top itself)
};

// Empties the directory open at `fd`, `at` (`depth` levels below the top),
// symbolic links removed themselves. A subdirectory kRemoveDepth levels down
// is moved into the top under a fresh name instead, and `moved` set.
// Returns 0 or the errno of the first failure.
int empty_dir(int fd, const std::string& at, int depth, Emptying& e) {
    std::vector<utils::files::DirEntry> entries;
    int err = utils::files::list_dir_at(fd, entries);
    for (size_t i = 0; !err && i < entries.size(); ++i) {
        const char* name = entries[i].name.c_str();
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
                const std::string fresh = ".velta-remove-" + std::to_string(e.serial++);
                if (::renameat(fd, name, e.top, fresh.c_str()) == 0) break;
                if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) {
                    err = errno;
                    break;
                }
            }
            e.moved = true;
            continue;
        }
        Fd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.is_open()) {
            err = errno;
            break;
        }
        const std::string sub_at = at.empty() ? entries[i].name : at + "/" + entries[i].name;
        err = empty_dir(sub.get(), sub_at, depth + 1, e);
        sub.reset();
        if (err) return err;
        if (::unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
    }
    if (err) e.failed_in = at;
    return err;
}

// Empties the directory open at `fd`, however deep its tree. Returns 0 or
// the errno of the first failure, and in `failed_in` the directory (relative
// to `fd`) whose entry could not be removed.
int empty_tree(int fd, std::string* failed_in = nullptr) {
    Emptying e{fd};
    int err = 0;
    for (e.moved = true; e.moved && !err;) {
        e.moved = false;
        err = empty_dir(fd, "", 0, e);
    }
    if (failed_in) *failed_in = e.failed_in;
    return err;
}

// Before a failure for want of permission (`err`): when `file` belongs to
// another user, says so, since nothing in the error names it, and what to
// do: that user's next fill puts it right.
void warn_of_owner(const std::string& dir, const std::string& file, int err) {
    struct stat st;
    if ((err != EACCES && err != EPERM) || ::lstat(file.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return;
    const std::optional<std::string> user = utils::files::user_name(st.st_uid);
    const std::string uid = std::to_string(st.st_uid);
    utils::warning::warn("Cannot fill the cache folder " + utils::text::printable(dir) + ": " +
                         utils::text::printable(file) + " belongs to " +
                         (user ? "user " + utils::text::printable(*user) + " (uid " + uid + ")" : "uid " + uid) +
                         ", and you may not change it; ask that user to download it again or to remove it.");
}

// True when the directory open at `fd` holds the marker as a regular file.
bool holds_marker(int fd) {
    struct stat st;
    return ::fstatat(fd, kCacheMarker.data(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

// True when `path` is a directory holding the marker as a regular file,
// symbolic links followed.
bool looks_complete(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           is_regular_path(path + "/" + std::string(kCacheMarker));
}

// Makes a directory stand at `path`, as a fill finds it: an existing one
// (a link to a complete one included) is left as it is; a symbolic link to
// anything else is removed itself; a regular file is refused. Returns false
// when the path changed meanwhile (another fill made the directory), to be
// looked at again.
bool make_dir_at(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        struct stat link;
        if (::lstat(path.c_str(), &link) != 0) return false;
        if (!S_ISLNK(link.st_mode)) {
            if (!S_ISDIR(link.st_mode)) fail(utils::text::os_error(ENOTDIR));
            return true;
        }
        if (S_ISDIR(st.st_mode) && is_regular_path(path + "/" + std::string(kCacheMarker))) return true;
        if (::unlink(path.c_str()) != 0) {
            if (errno == ENOENT || errno == EISDIR) return false;
            fail(utils::text::os_error(errno));
        }
    }
    utils::files::create_dir_all(path);
    return true;
}

}  // namespace

int remove_tree(const std::string& path) {
    Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.is_open()) return errno;
    int err = empty_tree(top.get());
    top.reset();
    if (!err && ::rmdir(path.c_str()) != 0) err = errno;
    return err;
}

bool is_cache_complete(const std::filesystem::path& dir, const TurnTiming& timing) {
    const std::string& p = dir.native();
    if (has_nul(p) || !looks_complete(p)) return false;
    // A fill under way may have brought a marker along in an archive; unless
    // it succeeds, it removes it before its turn ends. So the look takes the
    // turn too, for a moment, and looks again within it: no fill holds the
    // directory then, and a marker there is one that a fill that succeeded
    // wrote. (A caller who may only read waits for the fill that holds the
    // lock file, if any; with none there as it looked, a fill that starts
    // right after would have to reach its archive's marker before the second
    // look, a few system calls later.) A turn that fails answers false: the
    // fill that follows reports why.
    std::string lock;
    if (lock_path(dir, false, lock) != 0) return false;
    const utils::interrupt::Watch interrupts;
    Turn turn(std::move(lock));
    return turn.take(interrupts, timing) == 0 && looks_complete(p);
}

void write_cache_marker(const std::filesystem::path& dir) {
    std::string marker = child(dir, kCacheMarker);
    if (has_nul(marker)) fail(kNulInPath);
    if (int err = utils::files::replace_file(marker, kMarkerContent)) fail(utils::text::os_error(err));
}

CacheFill::~CacheFill() {
    // A marker that is not ours to keep: one that an archive brought along.
    struct stat st;
    if (dir_.is_open() && !complete_ && !done_ &&
        ::fstatat(dir_.get(), kCacheMarker.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        ::unlinkat(dir_.get(), kCacheMarker.data(), 0);
    dir_.reset();
    // Last, once the directory is as the next fill or look may find it.
    end_turn(lock_path_, lock_.release());
}

CacheFill prepare_cache_dir(const std::filesystem::path& dir, const TurnTiming& timing) {
    const std::string& p = dir.native();
    if (has_nul(p)) fail(kNulInPath);
    const utils::interrupt::Watch interrupts;
    std::string lock;
    if (int err = lock_path(dir, true, lock)) fail(utils::text::os_error(err));
    Turn turn(std::move(lock));
    if (int err = turn.take(interrupts, timing)) fail(utils::text::os_error(err));
    if (int err = turn.refused()) {
        // Nothing may be written here: a complete directory is answered as
        // it is, anything else refused with what kept the lock file closed
        // (another user's lock file, or their folder it is made in).
        if (looks_complete(p)) return CacheFill(Hold(), Hold(), {}, true);
        struct stat st;
        const std::string& file = turn.refused_at();
        warn_of_owner(p, ::lstat(file.c_str(), &st) == 0 ? file : file.substr(0, file.rfind('/')), err);
        fail(utils::text::os_error(err));
    }
    turn.sweep(timing);
    for (;;) {
        if (!make_dir_at(p)) continue;
        Hold held(Holds::open(p, O_RDONLY | O_DIRECTORY));
        if (!held.is_open()) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            fail(utils::text::os_error(errno));
        }
        // Something other than a fill may have changed the path meanwhile:
        // the fill is of the directory the path names now.
        struct stat at_fd, at_path;
        if (::fstat(held.get(), &at_fd) != 0) fail(utils::text::os_error(errno));
        const bool complete = holds_marker(held.get()) && ::stat(p.c_str(), &at_path) == 0 && same_file(at_fd, at_path);
        if (!complete) {
            if (::lstat(p.c_str(), &at_path) != 0 || !same_file(at_fd, at_path)) continue;
            std::string failed_in;
            if (int err = empty_tree(held.get(), &failed_in)) {
                // A folder that another user's fill left unfinished, say.
                warn_of_owner(p, failed_in.empty() ? p : p + "/" + failed_in, err);
                fail(utils::text::os_error(err));
            }
        }
        std::string lock_file = turn.path();
        return CacheFill(std::move(held), Hold(turn.release()), std::move(lock_file), complete);
    }
}

}  // namespace vv::cache
