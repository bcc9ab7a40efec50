/* A stand-in for the C library's flock(2) and a few calls around it,
 * preloaded into a test's processes (LD_PRELOAD) to play file systems whose
 * locks differ from a local disk's, and processes killed at a given step:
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
 * - With FLOCK_SHIM_UNLINK_DELAY_MS set to a number of milliseconds: removing
 *   a lock file (a name ending ".velta-lock") first sleeps that long, as a
 *   slow server may take, so that whatever else a process does around the
 *   removal is seen by the others as it would be in that while.
 * - With FLOCK_SHIM_KILL_AT set to "call:text" (call: pwrite, link or
 *   unlink): the process kills itself (SIGKILL) just before the first such
 *   call on a path holding `text` (for pwrite, the path its descriptor's
 *   /proc/self/fd link names; for link, either of its two paths), as a
 *   process killed between two of its steps leaves its files. With
 *   "call:text:linked", only on a file that another name links too (a file
 *   removed by one of its names once it was linked to another). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

int flock(int fd, int operation) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    const char* local = getenv("FLOCK_SHIM_LOCAL");
    if (local && *local) return real(fd, operation);
    const char* forced = getenv("FLOCK_SHIM_ERRNO");
    if (forced && *forced && !(operation & LOCK_UN)) {
        errno = atoi(forced);
        return -1;
    }
    struct stat st;
    if (!(operation & LOCK_UN) && fstat(fd, &st) == 0 && st.st_nlink == 0) {
        errno = ESTALE;
        return -1;
    }
    if (operation & LOCK_EX) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
            errno = EBADF;
            return -1;
        }
    }
    return real(fd, operation);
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

/* Kills this process when FLOCK_SHIM_KILL_AT names `call` and a text that
 * `path` (relative to `dirfd`, as the *at calls take it) holds, and, with
 * ":linked", the file there has another name. */
static void kill_point_at(const char* call, int dirfd, const char* path) {
    const char* at = getenv("FLOCK_SHIM_KILL_AT");
    if (!at || !path) return;
    const char* colon = strchr(at, ':');
    size_t len = strlen(call);
    if (!colon || (size_t)(colon - at) != len || strncmp(at, call, len) != 0) return;
    char text[256];
    snprintf(text, sizeof text, "%s", colon + 1);
    static const char linked[] = ":linked";
    size_t text_len = strlen(text);
    int only_linked = text_len > sizeof linked - 1 && strcmp(text + text_len - (sizeof linked - 1), linked) == 0;
    if (only_linked) text[text_len - (sizeof linked - 1)] = '\0';
    if (!*text || !strstr(path, text)) return;
    if (only_linked) {
        struct stat st;
        int saved = errno;
        int found = fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
        errno = saved;
        if (!found || st.st_nlink < 2) return;
    }
    kill(getpid(), SIGKILL);
}

static void kill_point(const char* call, const char* path) { kill_point_at(call, AT_FDCWD, path); }

/* kill_point() for the file open at `fd`, by the path the kernel keeps for it. */
static void kill_point_fd(const char* call, int fd) {
    const char* at = getenv("FLOCK_SHIM_KILL_AT");
    if (!at || !*at) return;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int saved = errno;
    ssize_t n = readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n < 0) return;
    target[n] = '\0';
    kill_point(call, target);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    kill_point_fd("pwrite", fd);
    return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off64_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
    kill_point_fd("pwrite", fd);
    return real(fd, buf, count, offset);
}

int link(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    kill_point("link", from);
    kill_point("link", to);
    return real(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    static int (*real)(int, const char*, int, const char*, int);
    if (!real) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    kill_point_at("link", fromfd, from);
    kill_point_at("link", tofd, to);
    return real(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
    static int (*real)(const char*);
    if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    kill_point("unlink", path);
    before_removal(path);
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    static int (*real)(int, const char*, int);
    if (!real) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    kill_point_at("unlink", dirfd, path);
    before_removal(path);
    return real(dirfd, path, flags);
}
