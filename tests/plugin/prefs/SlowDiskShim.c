// Preloaded into a program by the settings tests: a disk that stalls, for
// the program's other threads only (its main thread makes the changes the
// tests time against). SONVALE_SLOW_LOCK_OPEN_MS delays each open of a file
// whose name ends in ".lock", SONVALE_SLOW_RENAME_MS each rename (onto a path
// ending in SONVALE_SLOW_RENAME_ONTO, when that is set), before the call is
// made.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static void stall(const char* variable)
{
    const char* text = getenv(variable);
    if (text == NULL || syscall(SYS_gettid) == getpid())
        return;
    const long ms = atol(text);
    struct timespec pause = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&pause, &pause) != 0) {
    }
}

static int endsWith(const char* path, const char* end)
{
    const size_t n = strlen(path), m = strlen(end);
    return n >= m && strcmp(path + n - m, end) == 0;
}

static int openWith(const char* name, const char* path, int flags, va_list rest)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = va_arg(rest, mode_t);
    if (endsWith(path, ".lock"))
        stall("SONVALE_SLOW_LOCK_OPEN_MS");
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = openWith("open", path, flags, rest);
    va_end(rest);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = openWith("open64", path, flags, rest);
    va_end(rest);
    return fd;
}

int rename(const char* from, const char* to)
{
    const char* onto = getenv("SONVALE_SLOW_RENAME_ONTO");
    if (onto == NULL || endsWith(to, onto))
        stall("SONVALE_SLOW_RENAME_MS");
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}
