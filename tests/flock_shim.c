/* A stand-in for the C library's flock(2), preloaded into a test's processes
 * (LD_PRELOAD) to play file systems whose locks differ from a local disk's:
 *
 * - As the Linux NFS client, which makes flock a lock on the whole file on
 *   the server: an exclusive lock on a descriptor not open for writing fails
 *   with EBADF; and a lock on a file that no name links any more fails with
 *   ESTALE, as NFSv3 answers a client whose file another client removed.
 * - With FLOCK_SHIM_ERRNO set to an error number: every lock (an unlock
 *   aside) fails with that error, as on a file system without locks (ENOLCK,
 *   EOPNOTSUPP) or one that fails (EIO). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

int flock(int fd, int operation) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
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
