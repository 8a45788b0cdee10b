#include "package/packageverify.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QMutex>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <exception>

#include "common/apppaths.h"
#include "common/error.h"
#include "common/msgbox.h"
#include "common/privatefile.h"
#include "package/signature.h"

namespace packagecheck {
namespace {

const char kDatesFile[] = "package-dates.json";
const char kPackageName[] = "arhive.zip";
constexpr qsizetype kMaxDatesBytes = 1024 * 1024;
const char kSettingsFile[] = "tavelin.conf";
constexpr qsizetype kMaxSettingsBytes = 64 * 1024;

// The folder of the memory of accepted package dates: for root one for the
// whole machine, fixed at build time; for anyone else their state folder.
QString &RootDatesFolder() {
  static QString folder = QStringLiteral(TAVELIN_ROOT_STATEDIR);
  return folder;
}

privatefile::Dir DatesDir(QString *error) {
  if (::geteuid() == 0) return privatefile::Dir::OpenTrusted(RootDatesFolder(), true, error);
  const privatefile::Dir &state = apppaths::StateFolder(error);
  if (!state.valid()) return {};
  return privatefile::Dir::Adopt(::fcntl(state.fd(), F_DUPFD_CLOEXEC, 0), state.path());
}

// The newest package date accepted from each signer, by key and package
// name: a replayed older package, from any address, is a rollback. False
// with the reason when the file is there and cannot be read: the protection
// then fails closed, and the file is never overwritten.
bool ReadDates(const privatefile::Dir &dir, QJsonObject *dates, QString *error) {
  QByteArray bytes;
  bool missing = false;
  QString why;
  if (!dir.Read(QLatin1String(kDatesFile), kMaxDatesBytes + 1, &bytes, &why, &missing)) {
    if (missing) return true;
    *error = why;
    return false;
  }
  QJsonParseError perr{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &perr);
  if (bytes.size() > kMaxDatesBytes || perr.error != QJsonParseError::NoError || !doc.isObject()) {
    *error = QStringLiteral("файл %1 повреждён").arg(dir.path() + QLatin1String(kDatesFile));
    return false;
  }
  *dates = doc.object();
  return true;
}

void RememberDate(const privatefile::Dir &dir, QJsonObject dates, const QString &key, const QDateTime &date) {
  dates.insert(key, date.toUTC().toString(Qt::ISODate));
  if (dir.Replace(QLatin1String(kDatesFile), QJsonDocument(dates).toJson()) != 0)
    signature::Log(QStringLiteral("Дата принятого пакета не сохранена: %1").arg(dir.path() + QLatin1String(kDatesFile)));
}

// The package name a signature was made for ("file:" of the trusted
// comment); empty when it names none.
QString CommentFile(const QString &trustedComment) {
  static const QRegularExpression word(QStringLiteral("(?:^|\\s)file:(\\S+)"));
  const QRegularExpressionMatch m = word.match(trustedComment);
  return m.hasMatch() ? m.captured(1) : QString();
}

QString DateText(const QDateTime &d) { return d.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")); }

bool IsPlainHttp(const TSource &source) {
  return source.remote && QUrl(source.name).scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

TVerdict Refused(const QString &reason) {
  signature::Log(QStringLiteral("Пакет отклонён: %1.").arg(reason));
  TVerdict v;
  v.reason = reason;
  return v;
}

TVerdict Accepted(const QString &line) {
  signature::Log(line);
  TVerdict v;
  v.ok = true;
  v.log = line;
  return v;
}

}  // namespace

QString RefusalText(const QString &reason) {
  return QStringLiteral("Пакет обновлений не прошёл проверку подлинности: %1.").arg(reason);
}

QDateTime CommentDate(const QString &trustedComment) {
  static const QRegularExpression word(QStringLiteral("(?:^|\\s)(date|timestamp):(\\S+)"));
  QDateTime found;
  auto it = word.globalMatch(trustedComment);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    if (m.captured(1) == QLatin1String("date")) {
      const QDateTime d = QDateTime::fromString(m.captured(2), Qt::ISODate);
      if (d.isValid()) return d.toUTC();
    } else if (!found.isValid()) {
      bool ok = false;
      const qint64 secs = m.captured(2).toLongLong(&ok);
      if (ok && secs > 0) found = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
    }
  }
  return found;
}

namespace {

// The values of key in the machine's tavelin.conf files, in the order the
// files are read ("key = value" lines; # and ; begin comments).
QList<QByteArray> SettingValues(const char *key) {
  QList<QByteArray> values;
  for (const QString &dir : signature::MachineConfigDirs()) {
    QByteArray text;
    if (!privatefile::ReadRegular(dir + QLatin1String(kSettingsFile), kMaxSettingsBytes, &text)) continue;
    for (QByteArray line : text.split('\n')) {
      line = line.trimmed();
      if (line.isEmpty() || line.startsWith('#') || line.startsWith(';')) continue;
      const qsizetype eq = line.indexOf('=');
      if (eq < 0 || line.left(eq).trimmed() != key) continue;
      values << line.mid(eq + 1).trimmed();
    }
  }
  return values;
}

}  // namespace

QString MachineSetting(const char *key) {
  const QList<QByteArray> values = SettingValues(key);
  return values.isEmpty() ? QString() : QString::fromUtf8(values.first());
}

bool UnsignedHttpAllowed() {
  for (const QByteArray &v : SettingValues("allow-unsigned-http")) {
    const QByteArray value = v.toLower();
    if (value == "yes" || value == "true" || value == "1") return true;
  }
  return false;
}

namespace {

TVerdict CheckOpen(int fd, const QString &path, const TSource &source, const DownloadProgress &progress);

QMutex g_heldMutex;
std::map<QString, int> g_held;  // path → the checked copy, open

void Hold(const QString &path, int fd) {
  ForgetCheckedCopy(path);
  QMutexLocker lock(&g_heldMutex);
  g_held[path] = fd;
}

// Why no package from source can pass with no key installed, whatever it
// holds; empty when one can.
QString RefusalWithoutKeys(const TSource &source) {
  if (signature::SignedPackagesRequired()) return QStringLiteral("нет доверенных ключей");
  // A file url.txt names is as good as the folder url.txt lies in, and the
  // operator did not choose it: without a key to check it, it is refused.
  if (source.configured && !source.remote)
    return QStringLiteral("пакет %1 назван в url.txt, а проверить его подпись нечем: доверенных ключей нет")
        .arg(source.name);
  // Over plain http anyone on the way can hand over a package of their
  // own, and its tools run with the operator's rights.
  if (IsPlainHttp(source) && !UnsignedHttpAllowed())
    return QStringLiteral("нет подписи, а соединение не защищено (http)");
  return QString();
}

}  // namespace

void SetRootDatesFolderForTests(const QString &folder) {
  RootDatesFolder() = folder.isEmpty() ? QStringLiteral(TAVELIN_ROOT_STATEDIR) : folder;
}

int CheckedCopy(const QString &path) {
  QMutexLocker lock(&g_heldMutex);
  const auto it = g_held.find(path);
  return it == g_held.end() ? -1 : it->second;
}

void ForgetCheckedCopy(const QString &path) {
  QMutexLocker lock(&g_heldMutex);
  const auto it = g_held.find(path);
  if (it == g_held.end()) return;
  ::close(it->second);
  g_held.erase(it);
}

QString CertainRefusal(const TSource &source) {
  const signature::KeyRing ring = signature::LoadTrustedKeys();
  // Broken key files are the administrator's to hear of: the check says so.
  if (!ring.keys.isEmpty() || !ring.errors.isEmpty()) return QString();
  return RefusalWithoutKeys(source);
}

TVerdict Check(const QString &path, const TSource &source, const DownloadProgress &progress) {
  ForgetCheckedCopy(path);
  // Opened once: the bytes checked are the bytes of this descriptor, and it
  // is held for the unpack.
  int openErr = 0;
  const int fd = privatefile::OpenRegular(path, false, &openErr);
  if (fd < 0)
    return Refused(QStringLiteral("файл пакета не читается (%1)")
                       .arg(openErr == 0 ? QStringLiteral("не обычный файл")
                                         : QString::fromLocal8Bit(std::strerror(openErr))));
  TVerdict v = CheckOpen(fd, path, source, progress);
  if (v.ok)
    Hold(path, fd);
  else
    ::close(fd);
  return v;
}

namespace {

TVerdict CheckOpen(int fd, const QString &path, const TSource &source, const DownloadProgress &progress) {
  const signature::KeyRing ring = signature::LoadTrustedKeys();
  for (const QString &e : ring.errors) signature::Log(QStringLiteral("Файл ключа пропущен: %1").arg(e));

  if (ring.keys.isEmpty()) {
    // Key files that are all broken mean the machine meant to check: refuse
    // rather than let the package through unchecked.
    if (!ring.errors.isEmpty()) return Refused(QStringLiteral("ошибка файла ключа %1").arg(ring.errors.first()));
    const QString refusal = RefusalWithoutKeys(source);
    if (!refusal.isEmpty()) return Refused(refusal);
    if (IsPlainHttp(source)) {
      return Accepted(QStringLiteral("Подпись пакета %1 не проверялась: доверенных ключей нет; пакет без подписи по "
                                     "http разрешён настройкой allow-unsigned-http.")
                          .arg(source.name));
    }
    return Accepted(QStringLiteral("Подпись пакета %1 не проверялась: доверенных ключей нет%2.")
                        .arg(source.name, source.remote ? QStringLiteral(" (получен по https, сервер проверен)")
                                                        : QString()));
  }

  QByteArray text;
  if (source.remote) {
    const QString sigPath = path + QStringLiteral(".minisig");
    // Nothing of the signature's download stays behind, whatever came of it.
    struct Remover {
      QString path;
      ~Remover() { QFile::remove(path); }
    } remover{sigPath};
    try {
      if (!DownloadFile(source.signatureAt, sigPath, progress, signature::kMaxSignatureBytes))
        return Refused(QStringLiteral("нет подписи"));
    } catch (const std::exception &e) {
      return Refused(QStringLiteral("нет подписи (%1)").arg(ExceptionMessage(e)));
    }
    privatefile::ReadRegular(sigPath, signature::kMaxSignatureBytes + 1, &text, nullptr, false);
  } else {
    // Read once; the package itself was already copied.
    if (!privatefile::ReadRegular(source.signatureAt, signature::kMaxSignatureBytes + 1, &text))
      return Refused(QStringLiteral("нет подписи"));
  }

  const signature::Verdict v = signature::VerifyFile(path, text, ring.keys, fd);
  if (!v.ok) return Refused(v.reason);

  // A signature is made for one package name: the one the program downloads.
  const QString file = CommentFile(v.trustedComment);
  if (!file.isEmpty() && file != QLatin1String(kPackageName))
    return Refused(QStringLiteral("подпись сделана для файла %1, а не для %2").arg(file, QLatin1String(kPackageName)));
  const QDateTime date = CommentDate(v.trustedComment);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // A date far ahead would block every later package.
  if (date.isValid() && date > now.addDays(1))
    return Refused(QStringLiteral("пакет подписан %1, а на часах этого компьютера %2 — больше чем на сутки раньше; "
                                  "проверьте часы компьютера")
                       .arg(DateText(date), DateText(now)));
  if ((source.remote || source.configured) && date.isValid()) {
    QString why;
    const privatefile::Dir dir = DatesDir(&why);
    QJsonObject dates;
    if (!dir.valid()) {
      signature::Log(QStringLiteral("Даты принятых пакетов не проверяются: папка недоступна (%1).").arg(why));
    } else if (!ReadDates(dir, &dates, &why)) {
      return Refused(QStringLiteral("даты принятых пакетов не прочитать (%1); удалите или исправьте этот файл").arg(why));
    } else {
      const QString key = v.keyId + QLatin1Char(' ') + QLatin1String(kPackageName);
      const QDateTime newest = QDateTime::fromString(dates.value(key).toString(), Qt::ISODate);
      if (newest.isValid() && date < newest)
        return Refused(QStringLiteral("пакет старше уже установленного (подписан %1, а пакет, подписанный тем же ключом, "
                                      "уже принят от %2)")
                           .arg(DateText(date), DateText(newest)));
      if (!newest.isValid() || date > newest) RememberDate(dir, dates, key, date);
    }
  }
  TVerdict ok = Accepted(QStringLiteral("Подпись пакета %1 верна: ключ %2, доверенный комментарий: %3")
                             .arg(source.name, v.keyId, v.trustedComment));
  ok.date = date;
  return ok;
}

}  // namespace
}  // namespace packagecheck

bool VerifyDownloadedPackage(const QString &URL, const QString &ZipPath, const DownloadProgress &progress) {
  const packagecheck::TVerdict v =
      packagecheck::Check(ZipPath, {URL, URL + QStringLiteral(".minisig"), true}, progress);
  if (v.ok) return true;
  QFile::remove(ZipPath);
  msgbox::ShowError(packagecheck::RefusalText(v.reason).chopped(1) +
                    QStringLiteral(". Будет использован встроенный пакет."));
  return false;
}
