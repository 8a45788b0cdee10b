#include "run/dfutool.h"

#include <elf.h>

#include <QFile>
#include <cstring>

#include "common/privatefile.h"
#include "package/packageverify.h"

namespace dfutool {

namespace {

// The identity part of an ELF header: class, byte order and machine.
bool Header(const QString &path, QByteArray &out) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  out = f.read(sizeof(Elf64_Ehdr));
  return out.size() >= static_cast<qsizetype>(sizeof(Elf32_Ehdr)) &&
         std::memcmp(out.constData(), ELFMAG, SELFMAG) == 0;
}

std::uint16_t Machine(const QByteArray &h) {
  std::uint16_t m = 0;
  std::memcpy(&m, h.constData() + offsetof(Elf32_Ehdr, e_machine), sizeof m);
  return m;
}

}  // namespace

bool NativeExecutable(const QString &path) {
  QByteArray own, file;
  if (!Header(QStringLiteral("/proc/self/exe"), own) || !Header(path, file)) return false;
  const auto type = [](const QByteArray &h) {
    std::uint16_t t = 0;
    std::memcpy(&t, h.constData() + offsetof(Elf32_Ehdr, e_type), sizeof t);
    return t;
  };
  // Same class and byte order, so the fields read alike; an executable or a
  // position-independent one, for the same machine.
  return file[EI_CLASS] == own[EI_CLASS] && file[EI_DATA] == own[EI_DATA] && Machine(file) == Machine(own) &&
         (type(file) == ET_EXEC || type(file) == ET_DYN);
}

QString Choose(const QString &packaged, QString *refused) {
  if (NativeExecutable(packaged)) return packaged;
  const QString named = packagecheck::MachineSetting("dfu-util");
  if (named.isEmpty()) return QString::fromLatin1(kSystemTool);
  // Only a full path: a bare name would be looked for through PATH. And only
  // a tool no other user could have put there: it may run as root.
  QString why;
  if (!named.startsWith(QLatin1Char('/')))
    why = QStringLiteral("%1: not a full path").arg(named);
  else if (privatefile::TrustedFile(named, &why))
    return named;
  if (refused) *refused = why;
  return QString::fromLatin1(kSystemTool);
}

}  // namespace dfutool
