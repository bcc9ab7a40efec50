/*
 * Writes files and makes the directories that hold them. write_file_replacing chooses between
 * writing straight into a device or pipe and replace_file, which fills a temporary neighbour and
 * renames it over the target. create_dirs tries the directory itself first and climbs to its
 * ancestors when one is missing. The inner functions return errno values, and the throwing ones
 * refuse NUL bytes and turn those values into OSError.
 */
#include "utils/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "errors.hpp"
#include "utils/fd.hpp"
#include "utils/paths.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace vv::utils::files {

namespace {

// The process id separates live processes, the atomic counter separates calls and threads, and the
// random seed makes a clash with files left by an earlier process of the same id unlikely.
std::string temp_suffix() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = utils::random::os_random<uint64_t>();
    char buf[64];
    std::snprintf(buf, sizeof buf, ".%d.%llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(seed + counter.fetch_add(1)));
    return buf;
}

}  // namespace

int write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int replace_file(const std::string& path, std::string_view bytes) {
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    struct stat existing {};
    bool replaces_file = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200) base.resize(200);  // room for the suffix within NAME_MAX

    std::string temp;
    Fd fd;
    // O_EXCL makes open fail on an existing name, so EEXIST earns another attempt with a new
    // suffix and other errors end the loop.
    for (int attempt = 0; attempt < 100 && !fd.is_open(); ++attempt) {
        temp = dir + "." + base + temp_suffix();
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.is_open() && errno != EEXIST) break;
    }
    if (!fd.is_open()) return errno;
    // The umask cuts the mode given to open, so the old file's bits are set explicitly; a new file
    // keeps 0666 less the umask.
    if (replaces_file) (void)::fchmod(fd.get(), existing.st_mode & 07777);

    int code = write_all(fd.get(), bytes);
    // The sync comes before the rename, so the target's name is not switched to content that is
    // still waiting to reach the disk.
    if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
    if (int closed = fd.close(); closed != 0 && code == 0) code = closed;
    if (code == 0 && ::rename(temp.c_str(), target.c_str()) != 0) code = errno;
    // The errno to report is already in code, so unlink cannot overwrite it.
    if (code != 0) ::unlink(temp.c_str());
    return code;
}

std::string parent_dir(const std::string& path) {
    // "a/b/./" is cut to "a/b/.", then "a/b/", then "a/b", and the last slash leaves "a".
    std::string p = path;
    for (;;) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.size() > 2 && p.ends_with("/.")) {
            p.resize(p.size() - 1);
            continue;
        }
        break;
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    p.resize(slash);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The path without its trailing "/" and its last component ("a/b/" -> "a",
// "a" -> "", "/a" -> "/"); false for the root, which has no parent.
bool parent_component(const std::string& path, std::string& parent) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return false;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) {
        parent.clear();
        return true;
    }
    size_t keep = slash;
    while (keep > 0 && path[keep - 1] == '/') --keep;
    // Doubled slashes go together, so "a//b" gives "a"; a keep of 0 means that just the root is
    // left.
    parent = path.substr(0, keep == 0 ? 1 : keep);
    return true;
}

}  // namespace

int create_dirs(const std::string& dir) {
    // An empty parent stands for the current directory, which ends the climb from a bare relative
    // name.
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    // Saved before is_directory runs, because its stat may change errno.
    int code = errno;
    if (code != ENOENT) return is_directory(dir) ? 0 : code;
    std::string parent;
    if (!parent_component(dir, parent)) return ENOENT;  // only slashes, which mkdir never reports missing
    if (int parent_code = create_dirs(parent); parent_code != 0) return parent_code;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    code = errno;
    // Another process may have made the directory in between, and "a/." exists as soon as "a"
    // does, so a directory found here counts as success.
    return is_directory(dir) ? 0 : code;
}

void create_dirs_or_throw(const std::string& dir, const std::string& failure) {
    // System calls read a path up to its first NUL, so without this test a shorter, different path
    // would be created.
    if (has_nul(dir)) throw Error(Exc::OSError, failure + ": " + kNulInPath);
    int code = create_dirs(dir);
    if (code != 0) throw Error(Exc::OSError, failure + ": " + utils::text::os_error(code));
}

void create_dir_all(const std::string& dir) {
    if (has_nul(dir)) throw Error(Exc::OSError, std::string(kNulInPath));
    if (int code = create_dirs(dir); code != 0) throw Error(Exc::OSError, utils::text::os_error(code));
}

namespace {

// An existing node that is neither a regular file nor a directory (a device,
// a named pipe), links followed: written through as it is, never replaced.
bool is_special_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int write_through(const std::string& path, std::string_view bytes) {
    // Without O_CREAT a node that has vanished is reported, not created anew as a regular file.
    Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.is_open()) return errno;
    int code = write_all(fd.get(), bytes);
    if (int closed = fd.close(); closed != 0 && code == 0) code = closed;
    return code;
}

}  // namespace

void write_file_replacing(const std::string& path, std::string_view bytes) {
    const std::string failure = "Failed to write " + path;
    if (has_nul(path)) throw Error(Exc::OSError, failure + ": " + kNulInPath);
    // A path that ends in "/" or names a directory cannot become a file; a
    // device or a pipe receives the bytes, its node stays.
    int code = path.ends_with('/') || is_directory(path) ? EISDIR
               : is_special_file(path)                   ? write_through(path, bytes)
                                                         : replace_file(path, bytes);
    if (code != 0) throw Error(Exc::OSError, failure + ": " + utils::text::os_error(code));
}

}  // namespace vv::utils::files
