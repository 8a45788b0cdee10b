#include "state/workfolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/applog.h"
#include "common/apppaths.h"
#include "common/privatefile.h"

namespace workfolders {
namespace {

QMutex g_mutex;
struct TMark {
  QString name;  // in the marks' folder
  int fd;
  int dir;  // the marks' folder it was made in
};
QHash<QString, TMark> g_claims;  // folder → its mark, open and locked

QString Clean(const QString &folder) {
  QString f = folder;
  while (f.size() > 1 && f.endsWith(QLatin1Char('/'))) f.chop(1);
  return f;
}

// The marks' folder, held open inside the held state folder.
privatefile::Dir MarksDir() {
  const privatefile::Dir &state = apppaths::StateFolder();
  return state.valid() ? state.Sub(QStringLiteral("work")) : privatefile::Dir();
}

}  // namespace

bool WorkFolderName(const QString &name) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z]{8}$"));
  return pattern.match(name).hasMatch();
}

QString Removable(const QString &folder) {
  const QString path = Clean(folder);
  const QFileInfo fi(path);
  const privatefile::Dir &temp = apppaths::TempFolder();
  if (!temp.valid() || !QDir::isAbsolutePath(path) || Clean(fi.path()) != Clean(temp.path()) ||
      !WorkFolderName(fi.fileName()))
    return QString();
  struct stat st {};
  if (::fstatat(temp.fd(), QFile::encodeName(fi.fileName()).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return QString();
  return fi.fileName();
}

bool MayRemoveAsLeftBehind(const QString &folder) { return !Removable(folder).isEmpty();
}

void Claim(const QString &folder) {
  const QString path = Clean(folder);
  const privatefile::Dir marks = MarksDir();
  if (!marks.valid() || path.isEmpty()) return;
  const QString name = QFileInfo(path).fileName() + QStringLiteral(".lock");
  // Made and locked under another name, then renamed: a program cleaning up
  // at the same moment never finds this mark unlocked.
  const QByteArray tmp = QFile::encodeName(name + QStringLiteral(".new"));
  const int fd = marks.OpenFile(name + QStringLiteral(".new"), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  const QByteArray text = QFile::encodeName(path) + '\n';
  // The mark's text on disk before its name: a power cut must not leave an
  // empty mark that names no folder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !privatefile::WriteAll(fd, text) || ::fsync(fd) != 0 ||
      ::renameat(marks.fd(), tmp.constData(), marks.fd(), QFile::encodeName(name).constData()) != 0) {
    ::unlinkat(marks.fd(), tmp.constData(), 0);
    ::close(fd);
    return;
  }
  marks.Sync();
  QMutexLocker lock(&g_mutex);
  g_claims.insert(path, {name, fd, ::dup(marks.fd())});
}

void Release(const QString &folder) {
  TMark mark;
  {
    QMutexLocker lock(&g_mutex);
    const auto it = g_claims.constFind(Clean(folder));
    if (it == g_claims.constEnd()) return;  // not claimed
    mark = *it;
    g_claims.erase(it);
  }
  // Unlinked while still locked: nobody finds it unlocked in between.
  ::unlinkat(mark.dir, QFile::encodeName(mark.name).constData(), 0);
  ::close(mark.fd);
  ::close(mark.dir);
}

int RemoveAbandoned() {
  const privatefile::Dir marks = MarksDir();
  if (!marks.valid()) return 0;
  int removed = 0;
  for (const QString &name : marks.Entries()) {
    if (!name.endsWith(QLatin1String(".lock"))) continue;
    const int fd = marks.OpenRegular(name);
    if (fd < 0) continue;
    // Held: its program still runs.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    char buf[4097];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    QString folder = n > 0 ? QFile::decodeName(QByteArray(buf, static_cast<int>(n))).trimmed() : QString();
    // A mark a power cut left empty (or that cannot be read) names nothing:
    // its folder is looked for where this program makes them, by its name.
    if (folder.isEmpty()) folder = apppaths::TempFolder().path() + name.chopped(int(sizeof ".lock") - 1);
    // Only what the mark's program made, with the mark's own name.
    const QString entry = Removable(folder);
    if (!entry.isEmpty() && entry + QStringLiteral(".lock") == name) {
      if (!apppaths::TempFolder().RemoveTree(entry)) {
        // Tried again by the next program.
        applog::Info(QStringLiteral("Не удалось удалить рабочую папку %1: %2")
                         .arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        ::close(fd);
        continue;
      }
      ++removed;
      applog::Info(QStringLiteral("Удалена рабочая папка программы, завершённой без уборки: %1").arg(folder));
    }
    marks.Remove(name);
    ::close(fd);
  }
  return removed;
}

}  // namespace workfolders
