/* Loaded into the program by the tests (LD_PRELOAD) to make the file named
 * by TOVRAKS_FAIL_NAME fail as a broken disk or a full process table would:
 * TOVRAKS_FAIL_OPEN=errno fails its opens, TOVRAKS_FAIL_READ=errno the
 * reads of it; with TOVRAKS_FAIL_ONCE=1 only the first such call fails;
 * TOVRAKS_KILL_AT kills the process at a call (below). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int g_fd = -1;
static int g_open_failed = 0;
static int g_read_failed = 0;

static int env_int(const char* name) {
  const char* v = getenv(name);
  return v ? atoi(v) : 0;
}

static int named(const char* path) {
  const char* name = getenv("TOVRAKS_FAIL_NAME");
  if (!name || !path) return 0;
  const char* base = strrchr(path, '/');
  return strcmp(base ? base + 1 : path, name) == 0;
}

static int open_fails(const char* path, int flags) {
  int e = env_int("TOVRAKS_FAIL_OPEN");
  if (!e || (flags & O_PATH) || !named(path)) return 0;
  if (env_int("TOVRAKS_FAIL_ONCE") && g_open_failed) return 0;
  g_open_failed = 1;
  errno = e;
  return 1;
}

static int opened(const char* path, int fd) {
  if (fd >= 0 && named(path)) g_fd = fd;
  return fd;
}

#define OPEN_LIKE(fn, ...)                                                   \
  mode_t mode = 0;                                                           \
  if (flags & (O_CREAT | __O_TMPFILE)) {                                     \
    va_list ap;                                                              \
    va_start(ap, flags);                                                     \
    mode = va_arg(ap, mode_t);                                               \
    va_end(ap);                                                              \
  }                                                                          \
  if (open_fails(path, flags)) return -1;                                    \
  static int (*real)() = 0;                                                  \
  if (!real) real = (int (*)())dlsym(RTLD_NEXT, fn);                         \
  return opened(path, real(__VA_ARGS__, flags, mode));

int open(const char* path, int flags, ...) { OPEN_LIKE("open", path) }
int open64(const char* path, int flags, ...) { OPEN_LIKE("open64", path) }
int openat(int dir, const char* path, int flags, ...) { OPEN_LIKE("openat", dir, path) }
int openat64(int dir, const char* path, int flags, ...) { OPEN_LIKE("openat64", dir, path) }

ssize_t read(int fd, void* buf, size_t n) {
  static ssize_t (*real)(int, void*, size_t) = 0;
  if (!real) real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  int e = env_int("TOVRAKS_FAIL_READ");
  if (e && fd == g_fd && !(env_int("TOVRAKS_FAIL_ONCE") && g_read_failed)) {
    g_read_failed = 1;
    errno = e;
    return -1;
  }
  return real(fd, buf, n);
}

int close(int fd) {
  static int (*real)(int) = 0;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (fd == g_fd) g_fd = -1;
  return real(fd);
}

/* TOVRAKS_KILL_AT=ftruncate or fsync: the process dies by SIGKILL as it
 * makes that call on the named file, as a kill -9 at that moment would. */
static void kill_if_at(const char* call, int fd) {
  const char* at = getenv("TOVRAKS_KILL_AT");
  if (at && fd == g_fd && strcmp(at, call) == 0) raise(SIGKILL);
}

int ftruncate(int fd, off_t length) {
  static int (*real)(int, off_t) = 0;
  if (!real) real = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
  kill_if_at("ftruncate", fd);
  return real(fd, length);
}

int ftruncate64(int fd, off_t length) {
  static int (*real)(int, off_t) = 0;
  if (!real) real = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate64");
  kill_if_at("ftruncate", fd);
  return real(fd, length);
}

/* TOVRAKS_FSYNC_DELAY_MS=N: every fsync takes N ms more, as a slow disk's;
 * TOVRAKS_FSYNC_LOG=FILE gets the thread id of each, one a line. */
static void slow_and_logged_fsync(void) {
  const char* log = getenv("TOVRAKS_FSYNC_LOG");
  if (log && *log) {
    char line[32];
    int n = snprintf(line, sizeof line, "%ld\n", (long)syscall(SYS_gettid));
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, line, (size_t)n);
      close(fd);
    }
  }
  int ms = env_int("TOVRAKS_FSYNC_DELAY_MS");
  if (ms > 0) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
}

int fsync(int fd) {
  static int (*real)(int) = 0;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  kill_if_at("fsync", fd);
  slow_and_logged_fsync();
  return real(fd);
}
