#include "run/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "common/apppaths.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/privatefile.h"
#include "package/inetutils.h"
#include "package/packageverify.h"
#include "package/prepare.h"
#include "package/signature.h"
#include "package/unpack.h"
#include "package/writeall.h"
#include "state/workfolders.h"

namespace startup {
namespace {

const char kPackageHost[] = "packages.korvalis.example";
// A URL is one short line: anything past this is not read.
constexpr qsizetype kMaxUrlFileBytes = 4096;

QString &DefaultUrlOverride() {
  static QString url;
  return url;
}

QString &BuiltInPath() {
  static QString path = QStringLiteral(":/ARHIVE");
  return path;
}

// Eight characters; each picks digits, upper-case or lower-case letters with
// equal chance, then a character of that class.
QString RandomName() {
  static const QString classes[] = {QStringLiteral("0123456789"),
                                    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                                    QStringLiteral("abcdefghijklmnopqrstuvwxyz")};
  auto *rng = QRandomGenerator::system();
  QString name;
  for (int i = 0; i < 8; ++i) {
    const QString &c = classes[rng->bounded(3)];
    name += c.at(rng->bounded(static_cast<int>(c.size())));
  }
  return name;
}

}  // namespace

QString DefaultPackageUrl() {
  if (!DefaultUrlOverride().isEmpty()) return DefaultUrlOverride();
  // The package server answers plain http on 8080; what it hands over is
  // trusted by its signature, not by the connection.
  return QStringLiteral("http://") + QString::fromLatin1(kPackageHost) + QStringLiteral(":8080/techno/arhive.zip");
}

QString UrlFilePath() {
  const QString name = QStringLiteral("url.txt");
  if (::geteuid() != 0) return apppaths::FindConfigFile(name);
  // Run as root, the program takes its package address only from where the
  // machine's administrator put it: beside the program or in the system
  // configuration folder fixed at build time, never a folder the environment
  // names (a sudo that keeps XDG_CONFIG_HOME would hand it another user's).
  if (QFileInfo::exists(apppaths::AppDir() + name) && apppaths::AppDirTrusted()) return apppaths::AppDir() + name;
  const QString system = signature::SystemConfigDir() + name;
  if (QFileInfo::exists(system) && apppaths::UsableFolder(signature::SystemConfigDir())) return system;
  return QString();
}

void SetDefaultPackageUrlForTests(const QString &url) { DefaultUrlOverride() = url; }

QString ConfiguredPackageUrl() {
  const QString path = UrlFilePath();
  if (path.isEmpty()) return QString();
  // A pipe, a device or a link to one could hold the start for good: only a
  // regular file is read, and only its beginning.
  QByteArray head;
  QString error;
  if (!privatefile::ReadRegular(path, kMaxUrlFileBytes, &head, &error)) throw Exception(error);
  // Notepad's byte-order mark and blanks around the address are no part of it.
  if (head.startsWith("\xEF\xBB\xBF")) head.remove(0, 3);
  head = head.trimmed();
  const QByteArray line = head.left(head.indexOf('\n') < 0 ? head.size() : head.indexOf('\n')).trimmed();
  // A file saved as UTF-8 is read as that; anything else as the register
  // maker's 8-bit code page.
  const QString utf8 = QString::fromUtf8(line);
  if (!utf8.contains(QChar::ReplacementCharacter)) return utf8;
  return codepage::ToUnicode(line);
}

QString BuiltInPackagePath() { return BuiltInPath(); }

void SetBuiltInPackagePath(const QString &path) {
  BuiltInPath() = path.isEmpty() ? QStringLiteral(":/ARHIVE") : path;
}

namespace {

// The working folders this program made, held open: what is made in them and
// removed from them goes through the handle, whatever is renamed in the
// temporary folder meanwhile.
struct THeldWork {
  privatefile::Dir parent;  // the temporary folder it was made in
  privatefile::Dir self;
  QString name;
};
QMutex g_workMutex;
std::map<QString, std::shared_ptr<THeldWork>> g_work;

QString CleanFolder(const QString &folder) {
  QString f = folder;
  while (f.size() > 1 && f.endsWith(QLatin1Char('/'))) f.chop(1);
  return f;
}

std::shared_ptr<THeldWork> Held(const QString &folder) {
  QMutexLocker lock(&g_workMutex);
  const auto it = g_work.find(CleanFolder(folder));
  return it == g_work.end() ? nullptr : it->second;
}

}  // namespace

QString MakeWorkFolder() {
  // A name in a shared temporary folder can be guessed and taken first: the
  // folder is made exclusively, for its owner only, and a taken name is
  // never reused. The temporary folder passed the rule for folders from the
  // environment, and is held from here on.
  const privatefile::Dir &temp = apppaths::TempFolder();
  if (!temp.valid())
    throw Exception(QStringLiteral("Не удалось создать рабочую папку: временная папка %1 не найдена.")
                        .arg(qEnvironmentVariable("TMPDIR")));
  // What a program killed outright left there goes first.
  workfolders::RemoveAbandoned();
  const QString base = CleanFolder(temp.path());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QString name = RandomName();
    const QString dir = (base == QLatin1String("/") ? QString() : base) + QLatin1Char('/') + name;
    if (temp.MakeExclusive(name)) {
      auto held = std::make_shared<THeldWork>();
      held->parent = privatefile::Dir::Adopt(::fcntl(temp.fd(), F_DUPFD_CLOEXEC, 0), temp.path());
      held->self = temp.Sub(name, false);
      held->name = name;
      if (!held->self.valid()) {
        temp.RemoveTree(name);
        throw Exception(QStringLiteral("Не удалось создать рабочую папку %1.").arg(dir));
      }
      {
        QMutexLocker lock(&g_workMutex);
        g_work[dir] = held;
      }
      workfolders::Claim(dir);
      return dir + QLatin1Char('/');
    }
    if (errno != EEXIST)
      throw Exception(QStringLiteral("Не удалось создать рабочую папку %1: %2")
                          .arg(dir, QString::fromLocal8Bit(strerror(errno))));
  }
  throw Exception(QStringLiteral("Не удалось создать рабочую папку в %1.").arg(base));
}

const privatefile::Dir *WorkFolder(const QString &folder) {
  const auto held = Held(folder);
  return held ? &held->self : nullptr;
}

void RemoveWorkFolder(const QString &folder) {
  if (folder.isEmpty()) return;
  if (const auto held = Held(folder)) {
    // Through the handles: never a folder someone put at the path since.
    packagecheck::ForgetCheckedCopy(CleanFolder(folder) + QStringLiteral("/arhive.zip"));
    held->parent.RemoveTree(held->name);
    QMutexLocker lock(&g_workMutex);
    g_work.erase(CleanFolder(folder));
  } else {
    // remove_all does not follow links out of the folder.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(folder).toStdString()), ec);
  }
  workfolders::Release(folder);
}

void EmptyFolder(const QString &folder) {
  if (const auto held = Held(folder)) {
    held->self.Clear();
    return;
  }
  std::error_code ec;
  for (const auto &entry :
       std::filesystem::directory_iterator(std::filesystem::path(QFile::encodeName(folder).toStdString()), ec))
    std::filesystem::remove_all(entry.path(), ec);
}

void CopyPackage(const QString &from, const QString &folder) {
  const QString target = folder + QStringLiteral("arhive.zip");
  packagecheck::ForgetCheckedCopy(target);
  QByteArray fileBytes;
  QFile resource(from);
  const bool builtIn = from.startsWith(QLatin1Char(':'));
  if (builtIn) {
    if (!resource.open(QIODevice::ReadOnly)) throw Exception(QStringLiteral("Встроенный пакет не найден в программе."));
  } else {
    // A file the operator gave: a pipe or a device put in its place never
    // blocks the copy or fills memory; only a regular file, and only up to
    // the package limit.
    int err = 0;
    const int fd = privatefile::OpenRegular(from, true, &err);
    if (fd < 0)
      throw Exception(QStringLiteral("Не удалось открыть файл %1: %2")
                          .arg(from, err == 0 ? QStringLiteral("это не обычный файл")
                                              : QString::fromLocal8Bit(std::strerror(err))));
    QFile in;
    if (!in.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      throw Exception(QStringLiteral("Не удалось открыть файл %1: %2").arg(from, in.errorString()));
    }
    fileBytes = in.read(kMaxDownloadBytes + 1);
    if (fileBytes.size() > kMaxDownloadBytes)
      throw Exception(QStringLiteral("Файл %1 больше предела размера пакета (%2 байт).").arg(from).arg(kMaxDownloadBytes));
  }
  // Written into the held working folder, never through a link.
  const privatefile::Dir *held = WorkFolder(folder);
  const int outFd = held ? held->OpenFile(QStringLiteral("arhive.zip"), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                         : ::open(QFile::encodeName(target).constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (outFd < 0)
    throw Exception(QStringLiteral("Не удалось записать файл %1: %2").arg(target, QString::fromLocal8Bit(strerror(errno))));
  QFile out(target);
  if (!out.open(outFd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
    ::close(outFd);
    throw Exception(QStringLiteral("Не удалось записать файл %1: %2").arg(target, out.errorString()));
  }
  // The resource is stored uncompressed: its bytes are mapped, not copied.
  const qint64 size = builtIn ? resource.size() : fileBytes.size();
  const uchar *data = builtIn ? resource.map(0, size) : nullptr;
  const QByteArray copy = builtIn ? (data ? QByteArray() : resource.readAll()) : fileBytes;
  const QString why = WriteAllReason(out, data ? reinterpret_cast<const char *>(data) : copy.constData(),
                                     data ? size : copy.size());
  if (!why.isEmpty()) throw Exception(QStringLiteral("Не удалось записать файл %1: %2").arg(target, why));
}

void UnpackAndDecipher(const QString &folder) {
  const QString zip = folder + QStringLiteral("arhive.zip");
  const QString target = folder + QStringLiteral("encrypt");
  struct Forget {
    QString path;
    ~Forget() { packagecheck::ForgetCheckedCopy(path); }
  } forget{zip};
  // The copy whose bytes were checked is unpacked from its own descriptor;
  // one that needed no check is opened in the held working folder.
  if (const int checked = packagecheck::CheckedCopy(zip); checked >= 0) {
    ::UnpackPackage(checked, zip, target);
  } else if (const privatefile::Dir *held = WorkFolder(folder)) {
    int err = 0;
    const int fd = held->OpenRegular(QStringLiteral("arhive.zip"), &err);
    if (fd < 0)
      throw Exception(QStringLiteral("Cannot open archive \"%1\": %2")
                          .arg(zip, err == 0 ? QStringLiteral("not a regular file")
                                             : QString::fromLocal8Bit(strerror(err))));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ::UnpackPackage(fd, zip, target);
  } else {
    ::UnpackPackage(zip, target);
  }
  ::DecipherPackage(folder);
}

QString RulesProblem(const TRulesLoad &load) {
  if (load.noRulesFile) return QStringLiteral("в пакете нет файла rules.json");
  if (!load.problem.isEmpty()) return QStringLiteral("правила пакета отклонены (%1)").arg(load.problem.trimmed());
  return QString();
}

TRulesLoad LoadPackageRules(const QString &folder) {
  TRulesLoad load;
  const QString path = folder + QStringLiteral("rules.json");
  // Without a working folder the path is relative: never look it up.
  if (!folder.isEmpty() && QFileInfo::exists(path)) {
    if (!LoadFWRules(path, load.rules)) load.problem = FWRulesError;
  } else {
    load.noRulesFile = true;
    load.problem = QStringLiteral("File: ") + path + QStringLiteral(" not found.");
  }
  if (load.problem.isEmpty()) load.filesMissing = !FWFilesExist(folder, load.rules);
  return load;
}

}  // namespace startup
