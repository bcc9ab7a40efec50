/* A stand-in for the C library's flock(2) and a few calls around it,
 * preloaded into a test's processes (LD_PRELOAD) to play file systems whose
 * locks differ from a local disk's, and processes stopped, killed or failed
 * at a given step:
 *
 * - As the Linux NFS client, which makes flock a lock on the whole file on
 *   the server: an exclusive lock on a descriptor not open for writing fails
 *   with EBADF; and a lock on a file that no name links any more fails with
 *   ESTALE, as NFSv3 answers a client whose file another client removed.
 * - With FLOCK_SHIM_ERRNO set to an error number: every lock (an unlock
 *   aside) fails with that error, as on a file system without locks (ENOLCK,
 *   EOPNOTSUPP, ENOSYS), one that fails (EIO), or one whose answers are stale
 *   every time (ESTALE).
 * - With FLOCK_SHIM_LOCAL set: every flock is the C library's (a local
 *   disk's), for the shim's other parts alone.
 * - With FLOCK_SHIM_NO_LINKS set: every link(2) fails with EPERM, as on a
 *   file system without hard links (FAT, many FUSE ones, SMB).
 * - With FLOCK_SHIM_UNLINK_DELAY_MS set to a number of milliseconds: removing
 *   a lock file (a name ending ".velta-lock") first sleeps that long, as a
 *   slow server may take, so that whatever else a process does around the
 *   removal is seen by the others as it would be in that while.
 * - With FLOCK_SHIM_FAKE_INODES set to a text: fstat(2) of a descriptor whose
 *   path holds it reports an inode number of that descriptor's own (the real
 *   one plus a step per descriptor number), as a FUSE file system that makes
 *   numbers up at each lookup does: two descriptors open on one such file
 *   at once, or a descriptor and a stat of its path, never agree.
 *
 * Steps, each named "call:text": the first (for FLOCK_SHIM_FAIL_AT, every)
 * call of that kind on a path holding `text`. The calls: flock and pwrite
 * (the path that the descriptor's /proc/self/fd link names), link (either
 * of its two paths), unlink (unlink and unlinkat), and make (an open or
 * openat with O_CREAT: the making of a file).
 * - FLOCK_SHIM_KILL_AT="call:text": the process kills itself (SIGKILL) just
 *   before that call, as a process killed between two of its steps leaves
 *   its files; for make, just after the open has made the file (made and
 *   still empty); with "make:text:before", just before that open (its maker
 *   has seen no file there); with "link:text:after", just after a link that
 *   succeeded (the new name there, nothing else done yet). With
 *   "call:text:linked" (link and unlink), only on a file that another name
 *   links too (a file removed by one of its names once it was linked to
 *   another).
 * - FLOCK_SHIM_STOP_AT="call:text" (and its ":before", ":after", ":linked"):
 *   the process stops itself (SIGSTOP) at the same point, once, and goes on
 *   with that call (for make, with its next step; for "link:text:after",
 *   with what follows the link) when the test sends SIGCONT, as a process
 *   that the scheduler, a page fault or a slow server holds up there.
 * - FLOCK_SHIM_FAIL_AT="call:text:errno": each such call fails with that
 *   error number and does nothing (pwrite:.velta-:28, ENOSPC: a full disk).
 * - FLOCK_SHIM_LOG set to a file's path: each of these calls on a path
 *   holding ".velta-" (the files of a turn) appends a line to that file,
 *   "{pid} {time} {call} {path} {result}" (time: CLOCK_MONOTONIC in
 *   seconds; result: 0, or the errno of a failure), written once the call
 *   returned (for a stop or kill point, a line "{pid} {time} stop|kill
 *   {path} 0" just before it), so that a test can tell what each process
 *   did, in which order and when. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* real_{name}: the C library's own `name`. */
#define REAL(name)                             \
    static __typeof__(&name) real_##name;      \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

/* Appends "{pid} {time} {call} {path} {result}" to FLOCK_SHIM_LOG for a
 * path of a turn's files. errno is kept. */
static void log_call(const char* call, const char* path, int result) {
    const char* log = getenv("FLOCK_SHIM_LOG");
    if (!log || !*log || !path || !strstr(path, ".velta-")) return;
    int saved = errno;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[4200];
    int n = snprintf(line, sizeof line, "%d %lld.%09ld %s %s %d\n", (int)getpid(), (long long)now.tv_sec, now.tv_nsec,
                     call, path, result);
    if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
    REAL(open);
    int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ssize_t written = write(fd, line, (size_t)n);
        (void)written;
        close(fd);
    }
    errno = saved;
}

/* The result of a call for the log: 0, or the errno of a failure. */
static int outcome(long returned) { return returned < 0 ? errno : 0; }

/* The path that the kernel keeps for the file open at `fd` (into `out`), or
 * NULL. errno is kept. */
static const char* fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int saved = errno;
    ssize_t n = readlink(link, out, size - 1);
    errno = saved;
    if (n < 0) return NULL;
    out[n] = '\0';
    return out;
}

/* The extra part of the step that the variable `var` names ("" when there is
 * none) when it names `call` and a text that `path` holds, or NULL. */
static const char* step_at(const char* var, const char* call, const char* path, char* text, size_t size) {
    const char* at = getenv(var);
    if (!at || !*at || !path) return NULL;
    const char* colon = strchr(at, ':');
    size_t len = strlen(call);
    if (!colon || (size_t)(colon - at) != len || strncmp(at, call, len) != 0) return NULL;
    snprintf(text, size, "%s", colon + 1);
    char* extra = strchr(text, ':');
    if (extra) *extra++ = '\0';
    if (!*text || !strstr(path, text)) return NULL;
    return extra ? extra : "";
}

/* True when the file at `path` (relative to `dirfd`) has another name. */
static int linked_elsewhere(int dirfd, const char* path) {
    struct stat st;
    int saved = errno;
    int found = fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
    errno = saved;
    return found && st.st_nlink >= 2;
}

/* True when the step's extra part `extra` (or none: NULL) fits `call` on
 * `path` (relative to `dirfd`) at `phase` ("before" the open that makes a
 * file, "after" a link made, or "" for every other point). */
static int fits(const char* extra, const char* phase, int dirfd, const char* path) {
    if (!extra) return 0;
    int timed = strcmp(extra, "before") == 0 || strcmp(extra, "after") == 0;
    if (timed ? strcmp(extra, phase) != 0 : *phase != '\0') return 0;
    return strcmp(extra, "linked") != 0 || linked_elsewhere(dirfd, path);
}

/* Kills or stops this process at the step FLOCK_SHIM_KILL_AT or
 * FLOCK_SHIM_STOP_AT names, when it is `call` on `path` (relative to
 * `dirfd`, as the *at calls take it) at `phase` (see fits()); the stop
 * comes once. */
static void points_at(const char* call, int dirfd, const char* path, const char* phase) {
    static int stopped;
    char text[256];
    if (fits(step_at("FLOCK_SHIM_KILL_AT", call, path, text, sizeof text), phase, dirfd, path)) {
        log_call("kill", path, 0);
        kill(getpid(), SIGKILL);
    }
    if (!stopped && fits(step_at("FLOCK_SHIM_STOP_AT", call, path, text, sizeof text), phase, dirfd, path)) {
        stopped = 1;
        int saved = errno;
        log_call("stop", path, 0);
        raise(SIGSTOP);
        errno = saved;
    }
}

static void points(const char* call, const char* path) { points_at(call, AT_FDCWD, path, ""); }

/* The error FLOCK_SHIM_FAIL_AT gives `call` on `path`, or 0. */
static int failure_at(const char* call, const char* path) {
    char text[256];
    const char* extra = step_at("FLOCK_SHIM_FAIL_AT", call, path, text, sizeof text);
    return extra ? atoi(extra) : 0;
}

int flock(int fd, int operation) {
    REAL(flock);
    char where[4096];
    const char* path = fd_path(fd, where, sizeof where);
    points("flock", path);
    int err = failure_at("flock", path);
    int result;
    const char* local = getenv("FLOCK_SHIM_LOCAL");
    const char* forced = getenv("FLOCK_SHIM_ERRNO");
    struct stat st;
    if (err) {
        errno = err;
        result = -1;
    } else if (local && *local) {
        result = real_flock(fd, operation);
    } else if (forced && *forced && !(operation & LOCK_UN)) {
        errno = atoi(forced);
        result = -1;
    } else if (!(operation & LOCK_UN) && fstat(fd, &st) == 0 && st.st_nlink == 0) {
        errno = ESTALE;
        result = -1;
    } else if ((operation & LOCK_EX) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        result = -1;
    } else {
        result = real_flock(fd, operation);
    }
    log_call(operation & LOCK_UN ? "unlock" : "flock", path, outcome(result));
    return result;
}

/* Sleeps FLOCK_SHIM_UNLINK_DELAY_MS when `path` names a lock file. */
static void before_removal(const char* path) {
    static const char suffix[] = ".velta-lock";
    const char* delay = getenv("FLOCK_SHIM_UNLINK_DELAY_MS");
    size_t len = strlen(path);
    if (!delay || !*delay || len < sizeof suffix - 1 || strcmp(path + len - (sizeof suffix - 1), suffix) != 0) return;
    long ms = atol(delay);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    int saved = errno;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

static ssize_t write_at(const char* name, int fd, const void* buf, size_t count, off_t offset) {
    REAL(pwrite64);
    char where[4096];
    const char* path = fd_path(fd, where, sizeof where);
    (void)name;
    points("pwrite", path);
    int err = failure_at("pwrite", path);
    ssize_t result;
    if (err) {
        errno = err;
        result = -1;
    } else {
        result = real_pwrite64(fd, buf, count, offset);
    }
    log_call("pwrite", path, outcome(result));
    return result;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return write_at("pwrite", fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    return write_at("pwrite64", fd, buf, count, offset);
}

/* link() and linkat() alike: the points, a failure or no hard links, the
 * call, the log. */
static int link_at(int fromfd, const char* from, int tofd, const char* to, int flags) {
    REAL(linkat);
    points_at("link", fromfd, from, "");
    points_at("link", tofd, to, "");
    int err = failure_at("link", from);
    if (!err) err = failure_at("link", to);
    const char* none = getenv("FLOCK_SHIM_NO_LINKS");
    if (!err && none && *none) err = EPERM;
    int result;
    if (err) {
        errno = err;
        result = -1;
    } else {
        result = real_linkat(fromfd, from, tofd, to, flags);
    }
    log_call("link", to, outcome(result));
    if (result == 0) {
        int saved = errno;
        points_at("link", fromfd, from, "after");
        points_at("link", tofd, to, "after");
        errno = saved;
    }
    return result;
}

int link(const char* from, const char* to) { return link_at(AT_FDCWD, from, AT_FDCWD, to, 0); }

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    return link_at(fromfd, from, tofd, to, flags);
}

int unlinkat(int dirfd, const char* path, int flags) {
    REAL(unlinkat);
    points_at("unlink", dirfd, path, "");
    int err = failure_at("unlink", path);
    int result;
    if (err) {
        errno = err;
        result = -1;
    } else {
        before_removal(path);
        result = real_unlinkat(dirfd, path, flags);
    }
    log_call("unlink", path, outcome(result));
    return result;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

/* open() and its kin: with O_CREAT, the making of a file, whose points come
 * once the open has made it. */
static int open_at(int dirfd, const char* path, int flags, mode_t mode) {
    REAL(openat64);
    if (!(flags & O_CREAT)) return real_openat64(dirfd, path, flags, mode);
    points_at("make", dirfd, path, "before");
    int err = failure_at("make", path);
    if (err) {
        errno = err;
        log_call("make", path, err);
        return -1;
    }
    int fd = real_openat64(dirfd, path, flags, mode);
    log_call("make", path, outcome(fd));
    if (fd >= 0) points_at("make", dirfd, path, "");
    return fd;
}

/* The mode argument of an open with O_CREAT (or O_TMPFILE). */
#define MODE_OF(flags, last)                                              \
    mode_t mode = 0;                                                      \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                              \
        va_list args;                                                     \
        va_start(args, last);                                             \
        mode = (mode_t)va_arg(args, int);                                 \
        va_end(args);                                                     \
    }

int open(const char* path, int flags, ...) {
    MODE_OF(flags, flags);
    return open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_OF(flags, flags);
    return open_at(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    MODE_OF(flags, flags);
    return open_at(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    MODE_OF(flags, flags);
    return open_at(dirfd, path, flags, mode);
}

/* fstat() with FLOCK_SHIM_FAKE_INODES: an inode number of the descriptor's own. */
static void fake_inode(int fd, struct stat* st) {
    const char* text = getenv("FLOCK_SHIM_FAKE_INODES");
    char where[4096];
    const char* path;
    if (!text || !*text || !(path = fd_path(fd, where, sizeof where)) || !strstr(path, text)) return;
    st->st_ino += (ino_t)(fd + 1) * 1000003u;
}

int fstat(int fd, struct stat* st) {
    REAL(fstat);
    int result = real_fstat(fd, st);
    if (result == 0) fake_inode(fd, st);
    return result;
}

int fstat64(int fd, struct stat64* st) {
    REAL(fstat64);
    int result = real_fstat64(fd, st);
    if (result == 0) fake_inode(fd, (struct stat*)st);
    return result;
}
