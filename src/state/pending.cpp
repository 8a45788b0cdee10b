/*
 * Keeps each register's unfinished firmware transfer in its own folder under the state folder's
 * "pending" folder: a copy of the image plus a JSON record of the rule, stage, device, run, pass
 * and the identity the register started from. Keep copies the image, checks its SHA-256 against
 * the source and writes the record last. SetStage and SetDfuPath then rewrite the whole record as
 * the transfer moves on. All lists the kept transfers newest first; the Find functions look one
 * up, ImageIntact rechecks the image, and Remove or RemoveUnrecorded delete a folder.
 */
#include "state/pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cstring>

#include "common/error.h"
#include "common/privatefile.h"
#include "common/apppaths.h"

namespace pending {

namespace {

const char kRecord[] = "pending.json";
const char kImage[] = "image.bin";

// These names must match the ones ReadRecord parses back. A value outside the enum falls through
// the switch to "prepared", which is also what ReadRecord makes of any unknown name.
const char *StageName(TStage s) {
  switch (s) {
    case TStage::Prepared: return "prepared";
    case TStage::Switching: return "switching";
    case TStage::Switched: return "switched";
    case TStage::SetUp: return "set-up";
    case TStage::Done: return "done";
  }
  return "prepared";
}

// The folder of all kept transfers, held inside the held state folder.
privatefile::Dir PendingDir(bool create, QString *error = nullptr) {
  const privatefile::Dir &state = apppaths::StateFolder(error);
  return state.valid() ? state.Sub(QStringLiteral("pending"), create, error) : privatefile::Dir();
}

// The folder of one register's transfer: one of this user's, never a link.
privatefile::Dir SerialDir(const QString &serial, bool create, QString *error = nullptr) {
  const privatefile::Dir root = PendingDir(create, error);
  // The folder's name is FolderName(serial), not the raw serial. Keep, FindForSerial and
  // RemoveUnrecorded build the same name into their path strings, and ReadRecord checks a found
  // folder's name against it.
  return root.valid() ? root.Sub(privatefile::FolderName(serial), create, error) : privatefile::Dir();
}

// Takes ownership of fd: QFile closes it when the open succeeds, and it is closed directly when
// QFile refuses it. A negative fd, meaning the file could not be opened, gives an empty string,
// which Keep and ImageIntact treat as failure.
QString Sha256Of(int fd) {
  if (fd < 0) return QString();
  QFile f;
  if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return QString();
  }
  QCryptographicHash h(QCryptographicHash::Sha256);
  // A read error partway through gives an empty string, never the hash of a partial image.
  if (!h.addData(&f)) return QString();
  return QString::fromLatin1(h.result().toHex());
}

void WriteRecord(const TPending &p) {
  QJsonObject o;
  o.insert(QStringLiteral("serial"), p.serial);
  o.insert(QStringLiteral("model"), p.model);
  o.insert(QStringLiteral("device"), p.device.ToJson());
  o.insert(QStringLiteral("rule"), RuleToJson(p.rule));
  o.insert(QStringLiteral("sha256"), p.sha256);
  o.insert(QStringLiteral("stage"), QString::fromLatin1(StageName(p.stage)));
  // Optional fields are left out when empty; ReadRecord reads a missing one as an empty string or
  // array.
  if (!p.dfuPath.isEmpty()) o.insert(QStringLiteral("dfuPath"), p.dfuPath);
  if (!p.usbPath.isEmpty()) o.insert(QStringLiteral("usbPath"), p.usbPath);
  if (!p.dfuBefore.isEmpty()) {
    QJsonArray before;
    for (const TDfuDevice &d : p.dfuBefore)
      before.append(QJsonObject{{QStringLiteral("path"), d.path}, {QStringLiteral("devnum"), d.devnum}});
    o.insert(QStringLiteral("dfuBefore"), before);
  }
  o.insert(QStringLiteral("run"), p.run);
  o.insert(QStringLiteral("pass"), p.pass);
  // The starting identity is stored only when its boot-loader is known (>= 0). OlderThan answers
  // false whenever from.bootloader is negative.
  if (p.from.bootloader >= 0)
    o.insert(QStringLiteral("from"), QJsonObject{{QStringLiteral("firmware"), p.from.firmware},
                                                 {QStringLiteral("build"), p.from.build},
                                                 {QStringLiteral("bootloader"), p.from.bootloader}});
  // This path is only used in the error message. The write itself goes through the serial folder,
  // which is opened without create, so Keep must have made the folder first.
  const QString path = p.folder + QString::fromLatin1(kRecord);
  const privatefile::Dir dir = SerialDir(p.serial, false);
  // Whole or not at all: a torn record would strand the register it is for.
  if (const int err = dir.Replace(QString::fromLatin1(kRecord), QJsonDocument(o).toJson()); err != 0)
    throw Exception(QStringLiteral("Не удалось сохранить сведения о прошивке: %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(err))));
}

// Caps how much of a record is read, so a wrong or huge file is never loaded whole.
constexpr qsizetype kMaxRecordBytes = 1024 * 1024;

std::optional<TPending> ReadRecord(const privatefile::Dir &dir, const QString &folder) {
  QByteArray bytes;
  if (!dir.valid() || !dir.Read(QString::fromLatin1(kRecord), kMaxRecordBytes, &bytes)) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(bytes);
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  TPending p;
  p.serial = o.value(QStringLiteral("serial")).toString();
  p.model = o.value(QStringLiteral("model")).toString();
  p.device = TDeviceRef::FromJson(o.value(QStringLiteral("device")).toObject());
  p.rule = RuleFromJson(o.value(QStringLiteral("rule")).toObject());
  p.sha256 = o.value(QStringLiteral("sha256")).toString();
  const QString stage = o.value(QStringLiteral("stage")).toString();
  // A missing or unknown stage reads as Prepared, the earliest stage.
  p.stage = stage == QLatin1String("switching") ? TStage::Switching
            : stage == QLatin1String("switched")  ? TStage::Switched
            : stage == QLatin1String("set-up")    ? TStage::SetUp
            : stage == QLatin1String("done")      ? TStage::Done
                                                  : TStage::Prepared;
  p.run = o.value(QStringLiteral("run")).toString();
  p.pass = o.value(QStringLiteral("pass")).toInt();
  if (o.value(QStringLiteral("from")).isObject()) {
    const QJsonObject from = o.value(QStringLiteral("from")).toObject();
    p.from.firmware = from.value(QStringLiteral("firmware")).toString();
    // A missing build reads as 0, while a missing boot-loader reads as -1, the value OlderThan
    // treats as unknown.
    p.from.build = from.value(QStringLiteral("build")).toInt();
    p.from.bootloader = from.value(QStringLiteral("bootloader")).toInt(-1);
  }
  p.dfuPath = o.value(QStringLiteral("dfuPath")).toString();
  p.usbPath = o.value(QStringLiteral("usbPath")).toString();
  for (const QJsonValue &v : o.value(QStringLiteral("dfuBefore")).toArray())
    p.dfuBefore.append({v.toObject().value(QStringLiteral("path")).toString(),
                        v.toObject().value(QStringLiteral("devnum")).toInt()});
  p.folder = folder;
  // The record's serial must be acceptable and must name the folder it was found in. A record that
  // sits in another register's folder is rejected, and All then lists it as unreadable.
  if (!SafeSerial(p.serial) || QDir(folder).dirName() != privatefile::FolderName(p.serial)) return std::nullopt;
  return p;
}

}  // namespace

QJsonObject TDeviceRef::ToJson() const {
  return {{QStringLiteral("number"), number},
          {QStringLiteral("name"), name},
          {QStringLiteral("port"), port},
          {QStringLiteral("connection"), connection}};
}

TDeviceRef TDeviceRef::FromJson(const QJsonObject &o) {
  TDeviceRef d{o.value(QStringLiteral("number")).toInt(), o.value(QStringLiteral("name")).toString(),
               o.value(QStringLiteral("port")).toInt(), o.value(QStringLiteral("connection")).toString()};
  // Records of earlier versions kept the connection's text as "port".
  if (o.value(QStringLiteral("port")).isString()) d.connection = o.value(QStringLiteral("port")).toString();
  return d;
}

// The metrics take this file's modification time as the moment the transfer was kept.
QString TPending::image() const { return folder + QString::fromLatin1(kImage); }

// A path string for messages and for Remove's prefix check; it is empty when there is no state
// folder.
QString PendingRoot() {
  const QString state = apppaths::StateDir();
  return state.isEmpty() ? QString() : state + QStringLiteral("pending/");
}

bool SafeSerial(const QString &serial) { return !serial.isEmpty() && serial.size() <= 64; }

// Hashes the source by its path, so Keep can compare it with the copy read back through the held
// folder.
QString FileSha256(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  QCryptographicHash h(QCryptographicHash::Sha256);
  if (!h.addData(&f)) return QString();
  return QString::fromLatin1(h.result().toHex());
}

TPending Keep(const QString &serial, const QString &model, const TDeviceRef &device, const TFWRule &rule,
              const QString &imagePath, const QString &run, int pass, const TECRFwInfo &from) {
  if (!SafeSerial(serial)) throw Exception(QStringLiteral("Недопустимый заводской номер ККТ: ") + serial);
  QString why;
  const privatefile::Dir dir = SerialDir(serial, true, &why);
  if (!dir.valid()) throw Exception(QStringLiteral("Не удалось создать папку для образа прошивки: ") + why);
  TPending p;
  p.serial = serial;
  p.model = model;
  p.device = device;
  p.rule = rule;
  p.run = run;
  p.pass = pass;
  p.from = from;
  // Built from the same FolderName as SerialDir, so the name check in ReadRecord and the prefix
  // check in Remove both accept this folder.
  p.folder = PendingRoot() + privatefile::FolderName(serial) + QLatin1Char('/');
  const QString kept = p.image();
  // On disk, whole, before the register's firmware is put at stake.
  QFile source(imagePath);
  if (!source.open(QIODevice::ReadOnly))
    throw Exception(QStringLiteral("Не удалось прочитать образ прошивки %1: %2").arg(imagePath, source.errorString()));
  // readAll holds the whole image in memory while it is written.
  if (const int err = dir.Replace(QString::fromLatin1(kImage), source.readAll()); err != 0)
    throw Exception(QStringLiteral("Не удалось сохранить образ прошивки: %1: %2")
                        .arg(kept, QString::fromLocal8Bit(std::strerror(err))));
  // The copy is read back and its hash compared with the source's. On a mismatch or a read failure
  // Keep throws and leaves the image with no record, which RemoveUnrecorded can clear.
  p.sha256 = Sha256Of(dir.OpenRegular(QString::fromLatin1(kImage)));
  if (p.sha256.isEmpty() || p.sha256 != FileSha256(imagePath))
    throw Exception(QStringLiteral("Не удалось сохранить образ прошивки: ") + kept);
  // The record comes last: All takes a folder without one as still being made.
  WriteRecord(p);
  return p;
}

// If WriteRecord throws, p.stage has already changed in memory while the old record stays on disk.
void SetStage(TPending &p, TStage stage) {
  p.stage = stage;
  WriteRecord(p);
}

void SetDfuPath(TPending &p, const QString &path) {
  p.dfuPath = path;
  WriteRecord(p);
}

// True when the register's current identity shows it changed otherwise than this pass could change
// it. For example, in a level 1 pass from boot-loader 3 with rule blver 4: the same firmware and
// boot-loader 4 gives false, but boot-loader 5 gives true. An unknown boot-loader on either side,
// or any other level, gives false.
bool OlderThan(const TPending &p, const TECRFwInfo &now) {
  if (p.from.bootloader < 0 || now.bootloader < 0) return false;
  const bool firmwareFrom = now.firmware == p.from.firmware && now.build == p.from.build;
  if (p.rule.level == 1)
    // A boot-loader pass leaves the firmware as it was.
    return !firmwareFrom || (now.bootloader != p.from.bootloader && now.bootloader != p.rule.blver);
  if (p.rule.level == 2)
    // A firmware pass leaves the boot-loader as it was.
    return now.bootloader != p.from.bootloader ||
           (!firmwareFrom && !(now.firmware == p.rule.fwver && now.build == p.rule.fwbuild));
  return false;
}

QList<TPending> All(QStringList *unreadable) {
  QList<TPending> out;
  const privatefile::Dir root = PendingDir(false);
  if (!root.valid()) return out;
  // The newest first, as the folders' times say.
  QList<QPair<qint64, QString>> names;
  for (const QString &name : root.Entries()) {
    struct stat st {};
    if (::fstatat(root.fd(), QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
      continue;
    // Nanosecond modification times. AT_SYMLINK_NOFOLLOW keeps links out of the list, since a link
    // is not S_ISDIR.
    names.append({static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, name});
  }
  // Descending by time; the stable sort keeps Entries' order for folders with the same time.
  std::stable_sort(names.begin(), names.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  for (const auto &[time, name] : names) {
    const QString folder = root.path() + name + QLatin1Char('/');
    const privatefile::Dir dir = root.Sub(name, false);
    if (auto p = ReadRecord(dir, folder))
      out << *p;
    // A folder with no record yet is one another program is making now (the
    // record is written whole, last); one that is there and does not read is
    // damaged.
    else if (unreadable && dir.Exists(QString::fromLatin1(kRecord)))
      *unreadable << folder + QString::fromLatin1(kRecord);
  }
  return out;
}

std::optional<TPending> FindForDevice(const TDeviceRef &device) {
  for (const TPending &p : All())
    if (p.device.number == device.number && p.device.name == device.name) return p;
  return std::nullopt;
}

std::optional<TPending> FindForSerial(const QString &serial) {
  if (!SafeSerial(serial)) return std::nullopt;
  // Reads the one folder directly, without listing or ordering the others.
  return ReadRecord(SerialDir(serial, false), PendingRoot() + privatefile::FolderName(serial) + QLatin1Char('/'));
}

void Remove(const TPending &p) {
  // Only a folder directly under PendingRoot is removed; anything else returns silently.
  if (p.folder.isEmpty() || PendingRoot().isEmpty() || !p.folder.startsWith(PendingRoot())) return;
  QString name = p.folder.mid(PendingRoot().size());
  while (name.endsWith(QLatin1Char('/'))) name.chop(1);
  // For example, with root "/s/pending/" the folder "/s/pending/X/" gives the name "X". An empty
  // name or one containing "a/b" is refused.
  if (name.isEmpty() || name.contains(QLatin1Char('/'))) return;
  // Through the held folder, never through a link: what it points to is not
  // ours to remove.
  PendingDir(false).RemoveTree(name);
}

bool ImageIntact(const TPending &p) {
  // An empty stored hash counts as damaged, and so does an image that cannot be opened.
  if (p.sha256.isEmpty()) return false;
  return Sha256Of(SerialDir(p.serial, false).OpenRegular(QString::fromLatin1(kImage))) == p.sha256;
}

// The keys must match RuleFromJson's, since the rule is read back from the record to resume the
// transfer.
QJsonObject RuleToJson(const TFWRule &r) {
  QJsonArray cells;
  for (const TUpdateTable &c : r.updatetables)
    cells.append(QJsonObject{{QStringLiteral("table"), c.table},
                             {QStringLiteral("row"), c.row},
                             {QStringLiteral("field"), c.field},
                             {QStringLiteral("_type"), c._type},
                             {QStringLiteral("intvalue"), c.intvalue},
                             {QStringLiteral("strvalue"), c.strvalue}});
  return {{QStringLiteral("level"), r.level},         {QStringLiteral("filename"), r.filename},
          {QStringLiteral("savesetting"), r.savesetting}, {QStringLiteral("info"), r.info},
          {QStringLiteral("blver"), r.blver},         {QStringLiteral("fwver"), r.fwver},
          {QStringLiteral("fwbuild"), r.fwbuild},     {QStringLiteral("fwdate"), r.fwdate},
          {QStringLiteral("updatetables"), cells}};
}

TFWRule RuleFromJson(const QJsonObject &o) {
  TFWRule r;
  r.level = o.value(QStringLiteral("level")).toInt();
  r.filename = o.value(QStringLiteral("filename")).toString();
  r.savesetting = o.value(QStringLiteral("savesetting")).toBool();
  r.info = o.value(QStringLiteral("info")).toString();
  // Missing numbers read as 0 here, unlike the -1 used for an unknown boot-loader in "from".
  r.blver = o.value(QStringLiteral("blver")).toInt();
  r.fwver = o.value(QStringLiteral("fwver")).toString();
  r.fwbuild = o.value(QStringLiteral("fwbuild")).toInt();
  r.fwdate = o.value(QStringLiteral("fwdate")).toDouble();
  for (const QJsonValue &v : o.value(QStringLiteral("updatetables")).toArray()) {
    const QJsonObject c = v.toObject();
    TUpdateTable t;
    t.table = c.value(QStringLiteral("table")).toInt();
    t.row = c.value(QStringLiteral("row")).toInt();
    t.field = c.value(QStringLiteral("field")).toInt();
    t._type = c.value(QStringLiteral("_type")).toInt();
    t.intvalue = c.value(QStringLiteral("intvalue")).toInt();
    t.strvalue = c.value(QStringLiteral("strvalue")).toString();
    r.updatetables << t;
  }
  return r;
}

void RemoveUnrecorded(const QString &serial) {
  if (!SafeSerial(serial) || PendingRoot().isEmpty()) return;
  TPending p;
  // Only the folder is set, so that Remove's checks on the path apply to it.
  p.folder = PendingRoot() + privatefile::FolderName(serial) + QLatin1Char('/');
  // The record is written before the register is switched: without one, the
  // register was never touched by that transfer.
  if (SerialDir(serial, false).Exists(QString::fromLatin1(kRecord))) return;
  Remove(p);
}

}  // namespace pending
