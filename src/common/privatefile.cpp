/*
 * Gives the program folder and file access that goes through open descriptors rather than path
 * strings. Dir::OpenTrusted walks an absolute path from "/" one component at a time, expands links
 * by hand, and refuses any folder owned by someone other than root or the effective user, or
 * writable by others without the sticky bit. The Dir it returns holds a descriptor and a path with
 * a trailing slash. Sub, OpenFile, Read, Replace and RemoveTree then act on names relative to it
 * and never follow a final link. Writes go to a ".tmp" sibling that is synced and renamed into
 * place, and each new name is made durable by syncing its folder.
 */
#include "common/privatefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace privatefile {

// Missing parents are made first, by recursion with own false, and each new folder is made 0700.
// With own set, only a real folder (checked with lstat, so not a link) owned by the effective user
// loses its group and other bits: 0755 & 077 = 055, which is non-zero, so it becomes 0700.
bool MakeFolder(const QString &dir, bool own, QString *error) {
  const QByteArray path = QFile::encodeName(dir);
  auto fail = [&](const QString &why) {
    if (error) *error = QStringLiteral("%1: %2").arg(dir, why);
    return false;
  };
  struct stat st {};
  if (::stat(path.constData(), &st) != 0) {
    const QString parent = QFileInfo(QDir::cleanPath(dir)).path();
    // Stops at "/", whose parent path is itself.
    if (parent != QDir::cleanPath(dir) && !QFileInfo(parent).isDir() && !MakeFolder(parent, false, error))
      return false;
    if (::mkdir(path.constData(), 0700) == 0)
      SyncParent(dir);  // the new folder outlasts a power cut
    else if (errno != EEXIST)
      return fail(QString::fromLocal8Bit(std::strerror(errno)));
    // Stat again because the first stat failed, and because after EEXIST another process made the
    // entry, which may not be a folder.
    if (::stat(path.constData(), &st) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(QStringLiteral("not a folder"));
  // A link is left as it is: what it points to is not the program's to narrow.
  struct stat own_st {};
  if (own && ::lstat(path.constData(), &own_st) == 0 && S_ISDIR(own_st.st_mode) && own_st.st_uid == ::geteuid() &&
      (own_st.st_mode & 077) != 0)
    ::chmod(path.constData(), 0700);
  return true;
}

namespace {

// Flushes the names in the folder name inside dfd ("." for the folder open at
// dfd, which may be a descriptor that only names it, O_PATH, and cannot be
// synced itself). False with errno set.
bool SyncAt(int dfd, const char *name = ".") {
  // A descriptor opened with O_PATH cannot be fsynced, so a readable one is opened through it.
  // errno is saved across close so the caller sees the fsync error.
  const int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace

// The path is resolved from the current directory when it is relative.
bool SyncFolder(const QString &dir) { return SyncAt(AT_FDCWD, QFile::encodeName(dir).constData()); }

// Trailing slashes are dropped so that "/x/y/" syncs "/x" and not "/x/y" itself. A lone "/" is
// kept.
bool SyncParent(const QString &path) {
  QString p = path;
  while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
  return SyncFolder(QFileInfo(p).absolutePath());
}

// Success when nothing is at the path or the folder is gone afterwards. A file or a link at the
// path gives false and is left alone.
bool RemoveFolder(const QString &dir) {
  QString p = dir;
  while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
  const QByteArray path = QFile::encodeName(p);
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  // remove_all takes a link inside for the link itself, never what it points to.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path.toStdString()), ec);
  SyncParent(p);
  return !ec && ::lstat(path.constData(), &st) != 0;
}

// lstat makes a link fail as "not a folder". Mode 0775 fails because 0775 & 022 = 020.
bool IsOwnFolder(const QString &dir, QString *error) {
  struct stat st {};
  QString why;
  if (::lstat(QFile::encodeName(dir).constData(), &st) != 0) why = QString::fromLocal8Bit(std::strerror(errno));
  else if (!S_ISDIR(st.st_mode)) why = QStringLiteral("not a folder");
  else if (st.st_uid != ::geteuid()) why = QStringLiteral("belongs to another user (uid %1)").arg(st.st_uid);
  else if ((st.st_mode & 022) != 0) why = QStringLiteral("others may write to it");
  if (why.isEmpty()) return true;
  if (error) *error = QStringLiteral("%1: %2").arg(dir, why);
  return false;
}

// Partial writes are resumed. A write that returns 0 sets no errno, so it is reported as ENOSPC.
bool WriteAll(int fd, const char *data, qsizetype size, int *err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (err) *err = n < 0 ? errno : ENOSPC;
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

// Returns a descriptor to a regular file, or -1 with errno set. A missing file is made 0600 with
// O_EXCL, and its folder is synced.
int OpenAppend(const QString &path) {
  const QByteArray name = QFile::encodeName(path);
  int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Made now: its name outlasts a power cut only with its folder synced.
    if (fd >= 0 && !SyncParent(path)) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    // Made by another program in between: open it as it is.
    if (fd < 0 && errno == EEXIST) fd = ::open(name.constData(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // A file left wider by someone else is narrowed.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}

namespace {

QString SysText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// The fd member may be reassigned while the closer lives, as OpenTrusted does, and the last value
// is the one closed.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at most maxBytes of the open fd (and closes it); where names it.
bool ReadFd(int fd, const QString &where, qsizetype maxBytes, QByteArray *out, QString *error) {
  // Stops at end of file or at maxBytes, whichever comes first. With maxBytes 20000 it reads 16384
  // and then 3616; any longer file still returns true with only its first maxBytes. *out is
  // written only on success.
  FdCloser closer{fd};
  QByteArray bytes;
  char buf[16384];
  while (bytes.size() < maxBytes) {
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(qMin<qsizetype>(sizeof buf, maxBytes - bytes.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = QStringLiteral("Не удалось прочитать файл %1: %2").arg(where, SysText(errno));
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, n);
  }
  *out = bytes;
  return true;
}

// A second name for the file name, made beside and renamed into place, so the
// old backup goes only when the new one is whole.
void KeepBackup(int dfd, const QByteArray &name, const QByteArray &backup) {
  // A hard link gives the backup without copying. When the link cannot be made, the file is copied
  // into a new 0600 file instead.
  const QByteArray tmp = backup + ".tmp";
  ::unlinkat(dfd, tmp.constData(), 0);
  // linkat without AT_SYMLINK_FOLLOW names the entry itself, never what a link leads to.
  bool made = ::linkat(dfd, name.constData(), dfd, tmp.constData(), 0) == 0;
  if (!made) {
    // O_NONBLOCK keeps the open from waiting on a FIFO under that name; the regular-file check
    // follows.
    const int in = ::openat(dfd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int out = ::openat(dfd, tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FdCloser a{in}, b{out};
    struct stat st {};
    made = in >= 0 && out >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (made) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        made = n == 0;
        break;
      }
      made = WriteAll(out, buf, n);
    }
    // A copy is new data: on disk before it takes the backup's name, or a
    // power cut could leave an empty backup in place of a good one.
    made = made && ::fsync(out) == 0;
    if (!made) {
      ::unlinkat(dfd, tmp.constData(), 0);
      return;
    }
  }
  const int fd = ::openat(dfd, tmp.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  // If the rename fails, the earlier backup stays and the temporary name is removed.
  if (::renameat(dfd, tmp.constData(), dfd, backup.constData()) != 0) ::unlinkat(dfd, tmp.constData(), 0);
}

// Returns 0 or an errno. At every step target names either the old content or the whole new
// content.
int ReplaceAt(int dfd, const QByteArray &target, const QByteArray &bytes, const QByteArray &backup, int mode = 0600) {
  const QByteArray tmp = target + ".tmp";
  // Left by an earlier write that did not finish: unlink removes a link, not
  // what it points to.
  ::unlinkat(dfd, tmp.constData(), 0);
  // After the unlink, O_EXCL with O_NOFOLLOW fails if something reappears under the name, rather
  // than writing through it.
  const int fd = ::openat(dfd, tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::fchmod(fd, static_cast<mode_t>(mode));
  int err = 0;
  bool ok = WriteAll(fd, bytes, &err);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // A close error counts because some filesystems report failed writes only at close.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(dfd, tmp.constData(), 0);
    return err;
  }
  struct stat st {};
  // The backup is taken only of an existing regular file, and before the rename, so a backup never
  // replaces a good one with a link or with nothing.
  if (!backup.isEmpty() && ::fstatat(dfd, target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    KeepBackup(dfd, target, backup);
  if (::renameat(dfd, tmp.constData(), dfd, target.constData()) != 0) {
    err = errno;
    ::unlinkat(dfd, tmp.constData(), 0);
    return err;
  }
  // The rename outlasts a power cut only with its folder synced.
  if (!SyncAt(dfd)) return errno;
  return 0;
}

// Root or the effective user.
bool TrustedOwner(const struct stat &st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Removes what folder dfd holds, never following a link.
void ClearAt(int dfd) {
  // A copy is opened because closedir closes the descriptor given to fdopendir, and dfd must stay
  // open for the caller.
  const int copy = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return;
  DIR *d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return;
  }
  QList<QByteArray> names;
  while (const dirent *e = ::readdir(d)) {
    const QByteArray n(e->d_name);
    if (n != "." && n != "..") names << n;
  }
  ::closedir(d);
  for (const QByteArray &n : names) {
    if (::unlinkat(dfd, n.constData(), 0) == 0) continue;
    const int sub = ::openat(dfd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    ClearAt(sub);
    ::close(sub);
    ::unlinkat(dfd, n.constData(), AT_REMOVEDIR);
  }
}

}  // namespace

// The folder is opened by its path, following links, and only the file name of backup is used.
// Replace("/a/b.txt", …, "/c/b.bak") therefore keeps the backup as /a/b.bak.
int Replace(const QString &path, const QByteArray &bytes, const QString &backup, int mode) {
  const QFileInfo fi(path);
  const int dfd = ::open(QFile::encodeName(fi.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  FdCloser closer{dfd};
  return ReplaceAt(dfd, QFile::encodeName(fi.fileName()), bytes,
                   backup.isEmpty() ? QByteArray() : QFile::encodeName(QFileInfo(backup).fileName()), mode);
}

// The descriptor is closed as soon as the temporary Dir goes out of scope. A wide last folder is
// refused here even when sticky.
bool TrustedFolder(const QString &dir, QString *error) { return Dir::OpenTrusted(dir, false, error).valid(); }

// The containing folder must pass OpenTrusted. The entry itself is examined without following it,
// and a link is resolved by hand, relative to its own folder, before the loop starts again.
bool TrustedFile(const QString &path, QString *error) {
  QString file = QDir::cleanPath(path);
  // Counting 0 to 40 gives 41 rounds, so at most 40 links are followed.
  for (int links = 0; links <= 40; ++links) {
    const QFileInfo fi(file);
    const Dir dir = Dir::OpenTrusted(fi.path(), false, error);
    if (!dir.valid()) return false;
    const QByteArray name = QFile::encodeName(fi.fileName());
    struct stat st {};
    const auto fail = [&](const QString &why) {
      if (error) *error = QStringLiteral("%1: %2").arg(path, why);
      return false;
    };
    if (::fstatat(dir.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(SysText(errno));
    if (!TrustedOwner(st)) return fail(QStringLiteral("belongs to another user (uid %1)").arg(st.st_uid));
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX + 1];
      // readlinkat does not terminate the text; len bounds it. 0 or -1 gives the error.
      const ssize_t len = ::readlinkat(dir.fd(), name.constData(), target, PATH_MAX);
      if (len <= 0) return fail(QStringLiteral("a link that cannot be followed"));
      const QString to = QFile::decodeName(QByteArray(target, static_cast<int>(len)));
      file = QDir::cleanPath(QDir::isAbsolutePath(to) ? to : fi.path() + QLatin1Char('/') + to);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return fail(QStringLiteral("not a regular file"));
    if ((st.st_mode & 022) != 0) return fail(QStringLiteral("others may write to it"));
    return true;
  }
  if (error) *error = QStringLiteral("%1: too many links").arg(path);
  return false;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only one object closes the descriptor.
Dir::Dir(Dir &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

Dir &Dir::operator=(Dir &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// Takes ownership of fd. The trailing slash lets Sub and Read append a name directly.
Dir Dir::Adopt(int fd, const QString &path) {
  Dir d;
  d.fd_ = fd;
  d.path_ = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
  return d;
}

Dir Dir::OpenTrusted(const QString &path, bool create, QString *error, bool stickyLast) {
  const auto fail = [&](const QString &where, const QString &why) {
    if (error)
      *error = where.isEmpty() || QDir::cleanPath(where) == QDir::cleanPath(path)
                   ? QStringLiteral("%1: %2").arg(path, why)
                   : QStringLiteral("%1: %2: %3").arg(path, QDir::cleanPath(where), why);
    return Dir();
  };
  if (path.isEmpty() || !QDir::isAbsolutePath(path)) return fail(QString(), QStringLiteral("not an absolute path"));
  QStringList todo = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  int cur = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return fail(QStringLiteral("/"), SysText(errno));
  FdCloser holder{cur};
  QString at = QStringLiteral("/");
  struct stat st {};
  ::fstat(cur, &st);
  // Whether the folder just entered may be written by others (sticky): then
  // it may not be the last one.
  bool wide = false;
  // Others may write only into a sticky folder, and one that is group-writable must then be
  // writable by all. 1777 passes; 1775 fails because 002 is unset while 020 is set.
  const auto checkFolder = [&](const struct stat &s) -> QString {
    if (!TrustedOwner(s)) return QStringLiteral("belongs to another user (uid %1)").arg(s.st_uid);
    wide = (s.st_mode & 022) != 0;
    if (wide && ((s.st_mode & S_ISVTX) == 0 || ((s.st_mode & 002) == 0 && (s.st_mode & 020) != 0)))
      return QStringLiteral("others may write to it");
    return QString();
  };
  if (const QString why = checkFolder(st); !why.isEmpty()) return fail(at, why);
  int links = 0;
  while (!todo.isEmpty()) {
    const QString name = todo.takeFirst();
    // Link targets may still contain "." even though cleanPath removed them from the path.
    if (name == QLatin1String(".")) continue;
    const QByteArray n = QFile::encodeName(name);
    int next = ::openat(cur, n.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && name != QLatin1String("..")) {
      if (::mkdirat(cur, n.constData(), 0700) == 0)
        SyncAt(cur);  // the new folder outlasts a power cut
      else if (errno != EEXIST)
        return fail(at + name, SysText(errno));
      next = ::openat(cur, n.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return fail(at + name, SysText(errno));
    // at follows the walk as text: "/a/b/" plus ".." gives "/a/".
    at = name == QLatin1String("..") ? QFileInfo(QDir::cleanPath(at)).path() : at + name;
    if (!at.endsWith(QLatin1Char('/'))) at += QLatin1Char('/');
    if (::fstat(next, &st) != 0) {
      ::close(next);
      return fail(at, SysText(errno));
    }
    if (!TrustedOwner(st)) {
      ::close(next);
      return fail(at, QStringLiteral("belongs to another user (uid %1)").arg(st.st_uid));
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX + 1];
      // An empty name with an O_PATH descriptor reads the link that descriptor names.
      const ssize_t len = ::readlinkat(next, "", target, PATH_MAX);
      ::close(next);
      if (len <= 0 || ++links > 40) return fail(at, QStringLiteral("a link that cannot be followed"));
      const QString to = QFile::decodeName(QByteArray(target, static_cast<int>(len)));
      todo = to.split(QLatin1Char('/'), Qt::SkipEmptyParts) + todo;
      if (to.startsWith(QLatin1Char('/'))) {
        ::close(cur);
        cur = holder.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        at = QStringLiteral("/");
      } else {
        at = QFileInfo(QDir::cleanPath(at)).path();
        if (!at.endsWith(QLatin1Char('/'))) at += QLatin1Char('/');
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(next);
      return fail(at, QStringLiteral("not a folder"));
    }
    if (const QString why = checkFolder(st); !why.isEmpty()) {
      ::close(next);
      return fail(at, why);
    }
    ::close(cur);
    // The holder now closes the folder just entered, and the previous one is closed here.
    cur = holder.fd = next;
  }
  // wide still describes the last folder checked. TempFolder passes stickyLast so that /tmp itself
  // can be used.
  if (wide && !stickyLast) return fail(at, QStringLiteral("others may write to it"));
  // The O_PATH descriptor cannot be fsynced or listed, so a readable one replaces it.
  const int fd = ::openat(cur, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(at, SysText(errno));
  return Adopt(fd, QDir::cleanPath(path));
}

// Valid only while this Dir holds fd_: with fd 7 and "log" it gives "/proc/self/fd/7/log".
QString Dir::ProcPath(const QString &name) const {
  return QStringLiteral("/proc/self/fd/%1/%2").arg(fd_).arg(name);
}

// Takes a single component only. Unlike OpenTrusted, the folder must belong to the effective user
// itself, not root, and wider modes are narrowed to 0700. Making one syncs this folder.
Dir Dir::Sub(const QString &name, bool create, QString *error) const {
  const QString where = path_ + name;
  const auto fail = [&](const QString &why) {
    if (error) *error = QStringLiteral("%1: %2").arg(where, why);
    return Dir();
  };
  if (!valid()) return fail(QStringLiteral("the folder above is not open"));
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
    return fail(QStringLiteral("not a folder name"));
  const QByteArray n = QFile::encodeName(name);
  int fd = ::openat(fd_, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(fd_, n.constData(), 0700) == 0)
      Sync();  // the new folder outlasts a power cut
    else if (errno != EEXIST)
      return fail(SysText(errno));
    fd = ::openat(fd_, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return fail(QStringLiteral("not a folder (a link or a file)"));
    return fail(SysText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(QStringLiteral("belongs to another user (uid %1)").arg(st.st_uid));
  }
  // The program's own folder: a wider mode left on it is narrowed.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0700);
  return Adopt(fd, where);
}

// True only when this call made the folder. An entry of any kind already there gives false.
bool Dir::MakeExclusive(const QString &name) const {
  return valid() && ::mkdirat(fd_, QFile::encodeName(name).constData(), 0700) == 0;
}

// O_NOFOLLOW is always added, so a link as the name fails with ELOOP. An invalid Dir gives EBADF.
int Dir::OpenFile(const QString &name, int flags, mode_t mode) const {
  if (!valid()) {
    errno = EBADF;
    return -1;
  }
  return ::openat(fd_, QFile::encodeName(name).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// *err is 0 when the name exists but is not a regular file. O_NONBLOCK keeps a FIFO from blocking
// the open.
int Dir::OpenRegular(const QString &name, int *err) const {
  const int fd = OpenFile(name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    if (err) *err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (err) *err = 0;
    return -1;
  }
  return fd;
}

int Dir::Replace(const QString &name, const QByteArray &bytes, const QString &backup) const {
  if (!valid()) return EBADF;
  // An empty backup name encodes to empty, so no backup is kept. The file gets mode 0600.
  return ReplaceAt(fd_, QFile::encodeName(name), bytes, QFile::encodeName(backup));
}

// 0 covers an invalid Dir, a missing name and any error. For a link, the link's own mode is
// returned.
mode_t Dir::Mode(const QString &name) const {
  struct stat st {};
  if (!valid() || ::fstatat(fd_, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode;
}

// A missing name counts as removed. A folder is not removed here.
bool Dir::Remove(const QString &name) const {
  if (!valid()) return false;
  return ::unlinkat(fd_, QFile::encodeName(name).constData(), 0) == 0 || errno == ENOENT;
}

bool Dir::RemoveTree(const QString &name) const {
  if (!valid()) return false;
  const QByteArray n = QFile::encodeName(name);
  const int sub = ::openat(fd_, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A file, a link or a missing name goes to Remove.
  if (sub < 0) return Remove(name);
  ClearAt(sub);
  ::close(sub);
  const bool gone = ::unlinkat(fd_, n.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  // What was removed stays removed after a power cut.
  Sync();
  return gone;
}

bool Dir::Sync() const { return valid() && SyncAt(fd_); }

void Dir::Clear() const {
  if (valid()) ClearAt(fd_);
}

// Names in the order readdir gives them, unsorted, without "." and "..".
QStringList Dir::Entries() const {
  QStringList out;
  if (!valid()) return out;
  const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR *d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (const dirent *e = ::readdir(d)) {
    const QByteArray n(e->d_name);
    if (n != "." && n != "..") out << QFile::decodeName(n);
  }
  ::closedir(d);
  return out;
}

// *missing is set only for ENOENT. The error text names path_ plus name.
bool Dir::Read(const QString &name, qsizetype maxBytes, QByteArray *out, QString *error, bool *missing) const {
  if (missing) *missing = false;
  const QString where = path_ + name;
  const auto fail = [&](const QString &why) {
    if (error) *error = why;
    return false;
  };
  int err = 0;
  const int fd = OpenRegular(name, &err);
  if (fd < 0) {
    if (err == 0) return fail(QStringLiteral("Файл %1 — не обычный файл.").arg(where));
    if (err == ENOENT && missing) *missing = true;
    return fail(QStringLiteral("Не удалось открыть файл %1: %2").arg(where, SysText(err)));
  }
  return ReadFd(fd, where, maxBytes, out, error);
}

// follow decides only whether a link as the last component is opened. *err is 0 for a file that is
// not regular.
int OpenRegular(const QString &path, bool follow, int *err) {
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (err) *err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    if (err) *err = e;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (err) *err = 0;
    return -1;
  }
  return fd;
}

bool ReadRegular(const QString &path, qsizetype maxBytes, QByteArray *out, QString *error, bool follow,
                 bool *missing) {
  if (missing) *missing = false;
  int err = 0;
  const int fd = OpenRegular(path, follow, &err);
  if (fd < 0) {
    if (error)
      *error = err == 0 ? QStringLiteral("Файл %1 — не обычный файл.").arg(path)
                        : QStringLiteral("Не удалось открыть файл %1: %2").arg(path, SysText(err));
    if (err == ENOENT && missing) *missing = true;
    return false;
  }
  return ReadFd(fd, path, maxBytes, out, error);
}

// Letters, digits, '-' and '_' are kept, including non-ASCII letters. Every other character
// becomes its UTF-8 bytes in upper-case hex after '%': "a b" gives "a%20b", and "/" gives "%2F",
// so the result holds no separator.
QString FolderName(const QString &name) {
  QString out;
  for (const QChar c : name) {
    if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) {
      out += c;
      continue;
    }
    for (const char b : QString(c).toUtf8())
      out += QStringLiteral("%%1").arg(static_cast<uchar>(b), 2, 16, QLatin1Char('0')).toUpper();
  }
  return out;
}

}  // namespace privatefile
