/* Fails one write, sync, rename or hard link of the files below a folder, for fault-injection tests:
 *   ORVI_FAULT_ROOT   the folder whose files count
 *   ORVI_FAULT_AT     the number of the call that fails (1 = the first); 0 fails none
 *   ORVI_FAULT_COUNT  a file that receives the number of calls counted, at exit
 *   ORVI_FAULT_KILL   when set, the process is killed (SIGKILL) at that call instead
 *   ORVI_FAULT_SIGNAL a signal number: raised at that call, which then goes ahead
 * Loaded with LD_PRELOAD into the program under test. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_long counted;

static int below_root(const char* path)
{
    const char* root = getenv("ORVI_FAULT_ROOT");
    if (!root || !*root || !path)
        return 0;
    char full[PATH_MAX];
    if (path[0] != '/') {
        if (!getcwd(full, sizeof(full)))
            return 0;
        strncat(full, "/", sizeof(full) - strlen(full) - 1);
        strncat(full, path, sizeof(full) - strlen(full) - 1);
        path = full;
    }
    const size_t n = strlen(root);
    return strncmp(path, root, n) == 0 && (path[n] == '/' || path[n] == 0);
}

static int fd_below_root(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return 0;
    target[n] = 0;
    return below_root(target);
}

/* True when this counted call is the one to fail. */
static int fails(void)
{
    const long at = getenv("ORVI_FAULT_AT") ? atol(getenv("ORVI_FAULT_AT")) : 0;
    const long n = atomic_fetch_add(&counted, 1) + 1;
    if (at > 0 && n == at && getenv("ORVI_FAULT_KILL"))
        raise(SIGKILL);
    if (at > 0 && n == at && getenv("ORVI_FAULT_SIGNAL")) {
        raise(atoi(getenv("ORVI_FAULT_SIGNAL")));
        return 0;
    }
    return at > 0 && n == at;
}

__attribute__((destructor)) static void report(void)
{
    const char* out = getenv("ORVI_FAULT_COUNT");
    if (!out)
        return;
    FILE* f = fopen(out, "w");
    if (f) {
        fprintf(f, "%ld\n", atomic_load(&counted));
        fclose(f);
    }
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void* buf, size_t count)
{
    if (fd_below_root(fd) && fails()) {
        errno = ENOSPC;
        return -1;
    }
    return REAL("write", ssize_t(*)(int, const void*, size_t))(fd, buf, count);
}

int fsync(int fd)
{
    if (fd_below_root(fd) && fails()) {
        errno = EIO;
        return -1;
    }
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd)
{
    if (fd_below_root(fd) && fails()) {
        errno = EIO;
        return -1;
    }
    return REAL("fdatasync", int (*)(int))(fd);
}

int rename(const char* from, const char* to)
{
    if ((below_root(from) || below_root(to)) && fails()) {
        errno = EIO;
        return -1;
    }
    return REAL("rename", int (*)(const char*, const char*))(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    if ((below_root(from) || below_root(to)) && fails()) {
        errno = EIO;
        return -1;
    }
    return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned int))(fromDir, from, toDir,
                                                                                        to, flags);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    if ((below_root(from) || below_root(to)) && fails()) {
        errno = EIO;
        return -1;
    }
    return REAL("linkat", int (*)(int, const char*, int, const char*, int))(fromDir, from, toDir, to, flags);
}
