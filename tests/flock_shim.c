/* A stand-in for the C library's flock(2) and unlink(2), preloaded into a
 * test's processes (LD_PRELOAD) to play file systems whose locks differ from
 * a local disk's:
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
 *   removal is seen by the others as it would be in that while. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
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

int unlink(const char* path) {
    static int (*real)(const char*);
    if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    before_removal(path);
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    static int (*real)(int, const char*, int);
    if (!real) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    before_removal(path);
    return real(dirfd, path, flags);
}
