#include "common/apppaths.h"
#include "common/privatefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace apppaths {
namespace {
QString g_override;

Q_LOGGING_CATEGORY(lcPaths, "tavelin.paths")

QMutex g_mutex;

// What was already said about a folder: once is enough.
bool FirstTime(const QString &what) {
  static QSet<QString> said;
  QMutexLocker lock(&g_mutex);
  if (said.contains(what)) return false;
  said.insert(what);
  return true;
}

void SayRefused(const QString &why, const QString &instead) {
  if (!FirstTime(why)) return;
  if (instead.isEmpty())
    qCWarning(lcPaths).noquote() << QStringLiteral("Папка не используется: %1.").arg(why);
  else
    qCWarning(lcPaths).noquote() << QStringLiteral("Папка не используется: %1. Вместо неё: %2").arg(why, instead);
}

QString PasswdHome() {
  if (const passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir)
    return QDir::cleanPath(QFile::decodeName(pw->pw_dir));
  return QStringLiteral("/");
}

// An XDG base folder: the variable's absolute value when it passes the rule
// (missing ones are made later), else home + fallback.
QString XdgHome(const char *var, const QString &fallback) {
  const QString value = QFile::decodeName(qgetenv(var));
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
    QString why;
    // A folder that does not exist yet is judged by the nearest one that does.
    QString probe = QDir::cleanPath(value);
    while (!QFileInfo::exists(probe) && probe != QLatin1String("/")) probe = QFileInfo(probe).path();
    // A folder that cannot be made (a file in the way) is no one else's:
    // nothing is kept then, rather than somewhere the operator did not name.
    if (!QFileInfo(probe).isDir()) return QDir::cleanPath(value);
    if (privatefile::TrustedFolder(probe, &why)) return QDir::cleanPath(value);
    const QString instead = HomeDir() + QLatin1Char('/') + fallback;
    SayRefused(QStringLiteral("%1 (%2)").arg(why, QString::fromLatin1(var)), instead);
    return instead;
  }
  return HomeDir() + QLatin1Char('/') + fallback;
}

}  // namespace

bool UsableFolder(const QString &dir) {
  QString why;
  if (privatefile::TrustedFolder(dir, &why)) return true;
  SayRefused(why, QString());
  return false;
}

QString SysfsRoot() {
  const QString named = QFile::decodeName(qgetenv("TAVELIN_SYSFS_ROOT"));
  if (named.isEmpty() || !QDir::isAbsolutePath(named)) return QStringLiteral("/sys");
  // Not there (yet): nothing is read from it.
  if (!QFileInfo(named).isDir()) return QDir::cleanPath(named);
  QString why;
  if (privatefile::TrustedFolder(QDir::cleanPath(named), &why)) return QDir::cleanPath(named);
  SayRefused(QStringLiteral("%1 (TAVELIN_SYSFS_ROOT)").arg(why), QStringLiteral("/sys"));
  return QStringLiteral("/sys");
}

bool AppDirTrusted() {
  QString why;
  if (privatefile::TrustedFolder(AppDir(), &why)) return true;
  SayRefused(why, QString());
  return false;
}

const privatefile::Dir &TempFolder() {
  static QByteArray key;
  static privatefile::Dir held;
  QMutexLocker lock(&g_mutex);
  const QByteArray now = qgetenv("TMPDIR");
  if (held.valid() && key == now) return held;
  key = now;
  QString why;
  const QString wanted = now.isEmpty() ? QStringLiteral("/tmp") : QDir::cleanPath(QFile::decodeName(now));
  held = privatefile::Dir::OpenTrusted(wanted, false, &why, true);
  // A TMPDIR that is not there, or no folder, is no one else's: nothing is
  // kept then, rather than somewhere the operator did not name.
  if (!held.valid() && QDir::isAbsolutePath(wanted) && !QFileInfo(wanted).isDir()) {
    lock.unlock();
    SayRefused(QStringLiteral("%1 (TMPDIR)").arg(why), QString());
    lock.relock();
    return held;
  }
  if (!held.valid() && wanted != QLatin1String("/tmp")) {
    lock.unlock();
    SayRefused(QStringLiteral("%1 (TMPDIR)").arg(why), QStringLiteral("/tmp"));
    lock.relock();
    held = privatefile::Dir::OpenTrusted(QStringLiteral("/tmp"), false, &why, true);
  }
  return held;
}

QString HomeDir() {
  const QString home = QFile::decodeName(qgetenv("HOME"));
  if (home.isEmpty() || !QDir::isAbsolutePath(home)) return PasswdHome();
  QString why;
  // A home not made yet is judged by the nearest folder that is there.
  QString probe = QDir::cleanPath(home);
  while (!QFileInfo::exists(probe) && probe != QLatin1String("/")) probe = QFileInfo(probe).path();
  if (!QFileInfo(probe).isDir() || privatefile::TrustedFolder(probe, &why)) return QDir::cleanPath(home);
  const QString instead = PasswdHome();
  SayRefused(QStringLiteral("%1 (HOME)").arg(why), instead);
  return instead;
}

QString DataDir() {
  // The application's own part of Qt's folder ("/<organisation>/<application>").
  const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString app = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const QString tail = app.startsWith(generic) ? app.mid(generic.size()) : QString();
  return XdgHome("XDG_DATA_HOME", QStringLiteral(".local/share")) + tail;
}

QString AppDir() {
  QString dir = g_override.isEmpty() ? QCoreApplication::applicationDirPath() : g_override;
  if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
  return dir;
}

void SetAppDirForTests(const QString &dir) { g_override = dir; }

QString ProgramFile(const QString &name) {
  const QString beside = AppDir() + name;
  if (QFileInfo::exists(beside)) return beside;
  const QString installed = QDir::cleanPath(AppDir() + QStringLiteral("../lib/tavelin/") + name);
  if (QFileInfo::exists(installed)) return installed;
  return beside;
}

bool Installed() {
  return QFileInfo(AppDir() + QStringLiteral("../lib/tavelin")).isDir();
}

QStringList ConfigDirs() {
  QStringList dirs;
  for (QString d : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation)) {
    if (!d.endsWith(QLatin1Char('/'))) d += QLatin1Char('/');
    dirs << d + QStringLiteral("Korvalis/Tavelin/");
  }
  return dirs;
}

QString FindConfigFile(const QString &name) {
  if (QFileInfo::exists(AppDir() + name) && AppDirTrusted()) return AppDir() + name;
  for (const QString &d : ConfigDirs())
    if (QFileInfo::exists(d + name) && UsableFolder(d)) return d + name;
  return {};
}


const privatefile::Dir &StateFolder(QString *error) {
  static QByteArray key;
  static privatefile::Dir held;
  static QString heldError;
  // Refused folders are said (and logged) before the lock is taken: the log
  // itself lives in this folder.
  const QString home = XdgHome("XDG_STATE_HOME", QStringLiteral(".local/state"));
  const QString dir = home + QStringLiteral("/Korvalis/Tavelin");
  QMutexLocker lock(&g_mutex);
  const QByteArray now = QFile::encodeName(dir);
  // The folder held is used while it is still there and still the user's
  // own; one removed or given away meanwhile is looked for anew.
  struct stat st {};
  const bool still = held.valid() && ::fstat(held.fd(), &st) == 0 && st.st_nlink > 0 && st.st_uid == ::geteuid();
  if (key != now || !still) {
    key = now;
    heldError.clear();
    // Missing folders are made 0700; the program's own two are then opened
    // as its own: another user's, or a link, is refused.
    privatefile::Dir base = privatefile::Dir::OpenTrusted(home, true, &heldError);
    privatefile::Dir org = base.valid() ? base.Sub(QStringLiteral("Korvalis"), true, &heldError) : privatefile::Dir();
    held = org.valid() ? org.Sub(QStringLiteral("Tavelin"), true, &heldError) : privatefile::Dir();
  }
  if (!held.valid() && error) *error = heldError;
  return held;
}

QString StateDir(QString *error) {
  const privatefile::Dir &dir = StateFolder(error);
  return dir.valid() ? dir.path() : QString();
}

}  // namespace apppaths
