// A recorder loaded with LD_PRELOAD into a program and every program it
// starts: what changes under the folders named in FSREC_ROOTS goes to the log
// FSREC_LOG, one line an event, in the order the kernel saw them. What a
// power cut could keep is recorded at each sync: a file's bytes (a copy in
// FSREC_BLOBS) and a folder's names. Every change of the simulated register
// (a state file renamed into OSTREL_SIM_DIR) is counted across processes in
// FSREC_COUNTER; with FSREC_CUT=n every process of the run stops dead right
// after the n-th, as the machine would in a power cut.
//
// FSREC_ENOSPC stands for a full disk (see disk_full).
//
// Lines:
//   N <ino> <path>                 a file or folder made
//   W <path> | U <path> | M <path> | X <path> | L <old> <new> | V <old> <new>
//                                  write, unlink, mkdir, rmdir, link, rename
//   F <ino> <blob> <path>          a file synced: its bytes are in the blob
//   D <ino> <path>\t<name>/<ino>/<d|f>\t...   a folder synced: its names
//   R <n>                          the register's n-th change
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static __thread int busy;  // the recorder's own calls are not recorded

#define REAL(name, ret, ...)                                   \
  static ret (*real_##name)(__VA_ARGS__);                      \
  static void load_##name(void) {                              \
    if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name);   \
  }

REAL(open, int, const char *, int, ...)
REAL(open64, int, const char *, int, ...)
REAL(openat, int, int, const char *, int, ...)
REAL(openat64, int, int, const char *, int, ...)
REAL(write, ssize_t, int, const void *, size_t)
REAL(pwrite, ssize_t, int, const void *, size_t, off_t)
REAL(pwrite64, ssize_t, int, const void *, size_t, off_t)
REAL(rename, int, const char *, const char *)
REAL(renameat, int, int, const char *, int, const char *)
REAL(renameat2, int, int, const char *, int, const char *, unsigned)
REAL(unlink, int, const char *)
REAL(unlinkat, int, int, const char *, int)
REAL(mkdir, int, const char *, mode_t)
REAL(mkdirat, int, int, const char *, mode_t)
REAL(rmdir, int, const char *)
REAL(link, int, const char *, const char *)
REAL(linkat, int, int, const char *, int, const char *, int)
REAL(fsync, int, int)
REAL(fdatasync, int, int)

static int under(const char *path, const char *list) {
  if (!list || !path || path[0] != '/') return 0;
  const char *p = list;
  while (*p) {
    const char *end = strchr(p, ':');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n > 0 && strncmp(path, p, n) == 0 && (path[n] == '/' || path[n] == 0)) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

// The absolute path of name as seen from dirfd.
static void resolve(int dirfd, const char *name, char *out, size_t size) {
  out[0] = 0;
  if (!name) return;
  if (name[0] == '/' ) {
    snprintf(out, size, "%s", name);
    return;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return;
    base[n] = 0;
  }
  snprintf(out, size, "%s/%s", base, name);
}

static void fd_path(int fd, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n < 0 ? 0 : n] = 0;
}

static void log_line(const char *fmt, ...) {
  const char *log = getenv("FSREC_LOG");
  if (!log) return;
  char buf[65536];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof buf - 2) n = (int)sizeof buf - 2;
  buf[n++] = '\n';
  load_open();
  load_write();
  int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write a line: lines of several processes never mix.
  real_write(fd, buf, (size_t)n);
  close(fd);
}

static int recorded(const char *path) { return under(path, getenv("FSREC_ROOTS")); }

static void note_new(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0) log_line("N %lu %s", (unsigned long)st.st_ino, path);
}

static void register_changed(void) {
  const char *counter = getenv("FSREC_COUNTER");
  if (!counter) return;
  load_open();
  load_write();
  int fd = real_open(counter, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  char text[32] = {0};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  long count = (n > 0 ? atol(text) : 0) + 1;
  int len = snprintf(text, sizeof text, "%ld\n", count);
  if (ftruncate(fd, 0) == 0) pwrite(fd, text, (size_t)len, 0);
  log_line("R %ld", count);
  const char *cut = getenv("FSREC_CUT");
  if (cut && atol(cut) == count) {
    // The power goes: every process of the run stops here, the lock with it.
    const char *top = getenv("FSREC_TOP");
    if (top && atoi(top) > 0 && atoi(top) != getpid()) kill(atoi(top), SIGKILL);
    kill(getpid(), SIGKILL);
  }
  flock(fd, LOCK_UN);
  close(fd);
}

__attribute__((constructor)) static void start(void) {
  // The first program of the run names itself for those it starts.
  if (!getenv("FSREC_TOP")) {
    char pid[32];
    snprintf(pid, sizeof pid, "%d", getpid());
    setenv("FSREC_TOP", pid, 1);
  }
}

static void after_open(int fd, const char *path, int flags, int existed) {
  if (fd < 0 || busy || !recorded(path)) return;
  if ((flags & O_CREAT) && !existed) note_new(path);
  if (flags & O_TRUNC) log_line("W %s", path);
}

static int exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

#define OPEN_BODY(realfn, dirfd, path, flags)                            \
  mode_t mode = 0;                                                       \
  if (flags & (O_CREAT | O_TMPFILE)) {                                   \
    va_list ap;                                                          \
    va_start(ap, flags);                                                 \
    mode = va_arg(ap, mode_t);                                           \
    va_end(ap);                                                          \
  }                                                                      \
  char abs_[PATH_MAX];                                                   \
  resolve(dirfd, path, abs_, sizeof abs_);                               \
  const int had = (flags & O_CREAT) ? exists(abs_) : 1;                  \
  int fd = realfn;                                                       \
  int e = errno;                                                         \
  after_open(fd, abs_, flags, had);                                      \
  errno = e;                                                             \
  return fd;

int open(const char *path, int flags, ...) {
  load_open();
  OPEN_BODY(real_open(path, flags, mode), AT_FDCWD, path, flags)
}
int open64(const char *path, int flags, ...) {
  load_open64();
  OPEN_BODY(real_open64(path, flags, mode), AT_FDCWD, path, flags)
}
int openat(int dirfd, const char *path, int flags, ...) {
  load_openat();
  OPEN_BODY(real_openat(dirfd, path, flags, mode), dirfd, path, flags)
}
int openat64(int dirfd, const char *path, int flags, ...) {
  load_openat64();
  OPEN_BODY(real_openat64(dirfd, path, flags, mode), dirfd, path, flags)
}

// FSREC_ENOSPC=prefix: a disk that is full for the files whose path begins
// with prefix, once the first FSREC_ENOSPC_SKIP writes and syncs to them went
// through.
static int disk_full(int fd) {
  const char *full = getenv("FSREC_ENOSPC");
  if (!full || !*full || busy) return 0;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  if (strncmp(path, full, strlen(full)) != 0) return 0;
  static long passed;
  const char *skip = getenv("FSREC_ENOSPC_SKIP");
  if (skip && passed < atol(skip)) {
    ++passed;
    return 0;
  }
  errno = ENOSPC;
  return 1;
}

static void note_write(int fd) {
  if (busy) return;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  if (recorded(path)) log_line("W %s", path);
}

ssize_t write(int fd, const void *buf, size_t n) {
  load_write();
  if (fd > 2 && disk_full(fd)) return -1;
  ssize_t r = real_write(fd, buf, n);
  int e = errno;
  if (r > 0 && fd > 2) note_write(fd);
  errno = e;
  return r;
}
ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  load_pwrite();
  if (fd > 2 && disk_full(fd)) return -1;
  ssize_t r = real_pwrite(fd, buf, n, off);
  int e = errno;
  if (r > 0) note_write(fd);
  errno = e;
  return r;
}
ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
  load_pwrite64();
  if (fd > 2 && disk_full(fd)) return -1;
  ssize_t r = real_pwrite64(fd, buf, n, off);
  int e = errno;
  if (r > 0) note_write(fd);
  errno = e;
  return r;
}

static void after_rename(int r, const char *from, const char *to) {
  if (r != 0 || busy) return;
  if (recorded(from) || recorded(to)) log_line("V %s %s", from, to);
  const char *sim = getenv("OSTREL_SIM_DIR");
  if (sim && under(to, sim)) {
    const char *base = strrchr(to, '/');
    // The register's state, not its locks or journal.
    if (base && strstr(base, ".json")) register_changed();
  }
}

int rename(const char *from, const char *to) {
  load_rename();
  char a[PATH_MAX], b[PATH_MAX];
  resolve(AT_FDCWD, from, a, sizeof a);
  resolve(AT_FDCWD, to, b, sizeof b);
  int r = real_rename(from, to);
  int e = errno;
  after_rename(r, a, b);
  errno = e;
  return r;
}
int renameat(int fd1, const char *from, int fd2, const char *to) {
  load_renameat();
  char a[PATH_MAX], b[PATH_MAX];
  resolve(fd1, from, a, sizeof a);
  resolve(fd2, to, b, sizeof b);
  int r = real_renameat(fd1, from, fd2, to);
  int e = errno;
  after_rename(r, a, b);
  errno = e;
  return r;
}
int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
  load_renameat2();
  char a[PATH_MAX], b[PATH_MAX];
  resolve(fd1, from, a, sizeof a);
  resolve(fd2, to, b, sizeof b);
  int r = real_renameat2(fd1, from, fd2, to, flags);
  int e = errno;
  after_rename(r, a, b);
  errno = e;
  return r;
}

static int simple(int r, char kind, const char *path) {
  int e = errno;
  if (r == 0 && !busy && recorded(path)) {
    if (kind == 'M')
      note_new(path);
    log_line("%c %s", kind, path);
  }
  errno = e;
  return r;
}

int unlink(const char *path) {
  load_unlink();
  char a[PATH_MAX];
  resolve(AT_FDCWD, path, a, sizeof a);
  return simple(real_unlink(path), 'U', a);
}
int unlinkat(int dirfd, const char *path, int flags) {
  load_unlinkat();
  char a[PATH_MAX];
  resolve(dirfd, path, a, sizeof a);
  return simple(real_unlinkat(dirfd, path, flags), (flags & AT_REMOVEDIR) ? 'X' : 'U', a);
}
int mkdir(const char *path, mode_t mode) {
  load_mkdir();
  char a[PATH_MAX];
  resolve(AT_FDCWD, path, a, sizeof a);
  return simple(real_mkdir(path, mode), 'M', a);
}
int mkdirat(int dirfd, const char *path, mode_t mode) {
  load_mkdirat();
  char a[PATH_MAX];
  resolve(dirfd, path, a, sizeof a);
  return simple(real_mkdirat(dirfd, path, mode), 'M', a);
}
int rmdir(const char *path) {
  load_rmdir();
  char a[PATH_MAX];
  resolve(AT_FDCWD, path, a, sizeof a);
  return simple(real_rmdir(path), 'X', a);
}
int link(const char *from, const char *to) {
  load_link();
  char a[PATH_MAX], b[PATH_MAX];
  resolve(AT_FDCWD, from, a, sizeof a);
  resolve(AT_FDCWD, to, b, sizeof b);
  int r = real_link(from, to);
  int e = errno;
  if (r == 0 && !busy && (recorded(a) || recorded(b))) log_line("L %s %s", a, b);
  errno = e;
  return r;
}
int linkat(int fd1, const char *from, int fd2, const char *to, int flags) {
  load_linkat();
  char a[PATH_MAX], b[PATH_MAX];
  resolve(fd1, from, a, sizeof a);
  resolve(fd2, to, b, sizeof b);
  int r = real_linkat(fd1, from, fd2, to, flags);
  int e = errno;
  if (r == 0 && !busy && (recorded(a) || recorded(b))) log_line("L %s %s", a, b);
  errno = e;
  return r;
}

// What a sync makes durable: the file's bytes now, or the folder's names now.
static void synced(int fd) {
  if (busy) return;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  if (!recorded(path)) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  busy = 1;
  if (S_ISREG(st.st_mode)) {
    const char *blobs = getenv("FSREC_BLOBS");
    static unsigned long seq;
    char blob[PATH_MAX];
    snprintf(blob, sizeof blob, "%s/%d-%lu", blobs ? blobs : "/tmp", getpid(), ++seq);
    load_open();
    load_write();
    int in = real_open(path, O_RDONLY | O_CLOEXEC);
    int out = real_open(blob, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in >= 0 && out >= 0) {
      char buf[65536];
      ssize_t n;
      while ((n = read(in, buf, sizeof buf)) > 0) real_write(out, buf, (size_t)n);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    log_line("F %lu %s %s", (unsigned long)st.st_ino, blob, path);
  } else if (S_ISDIR(st.st_mode)) {
    char line[60000];
    int len = snprintf(line, sizeof line, "D %lu %s", (unsigned long)st.st_ino, path);
    DIR *d = opendir(path);
    struct dirent *ent;
    while (d && (ent = readdir(d)) != NULL && len < (int)sizeof line - 600) {
      if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
      struct stat es;
      char full[PATH_MAX];
      snprintf(full, sizeof full, "%s/%s", path, ent->d_name);
      if (lstat(full, &es) != 0) continue;
      len += snprintf(line + len, sizeof line - (size_t)len, "\t%s/%lu/%c", ent->d_name, (unsigned long)es.st_ino,
                      S_ISDIR(es.st_mode) ? 'd' : 'f');
    }
    if (d) closedir(d);
    log_line("%s", line);
  }
  busy = 0;
}

int fsync(int fd) {
  load_fsync();
  if (disk_full(fd)) return -1;
  int r = real_fsync(fd);
  int e = errno;
  if (r == 0) synced(fd);
  errno = e;
  return r;
}
int fdatasync(int fd) {
  load_fdatasync();
  if (disk_full(fd)) return -1;
  int r = real_fdatasync(fd);
  int e = errno;
  if (r == 0) synced(fd);
  errno = e;
  return r;
}
