/*
 * Keeps the cells a restore could not put back in a JSON file beside the snapshot, together with
 * the register's serial. Read never throws: it returns whatever cells it could parse and reports
 * problems only through *error, so a missing or damaged file counts as no cells. Write replaces
 * the whole file, or removes it when the list is empty, and throws when it cannot. Both check the
 * folders on the path first and then work through the snapshot folder's directory object.
 */
#include "tables/unrestored.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/error.h"
#include "common/privatefile.h"
#include "tables/tablesinternal.h"

using namespace tablesdetail;

namespace unrestored {

namespace {
// Read passes this to dir.Read as the largest file it will take.
constexpr qsizetype kMaxBytes = 4 * 1024 * 1024;
}

QString FileName(const QString &snapshotPath) {
  return QFileInfo(snapshotPath).absolutePath() + QStringLiteral("/not-restored.json");
}

QList<TCell> Read(const QString &snapshotPath, QString *error, QString *serial) {
  const QString path = FileName(snapshotPath);
  QList<TCell> cells;
  QByteArray bytes;
  QString why;
  bool missing = false;
  try {
    CheckPlainFolders(path);
  } catch (const Exception &e) {
    if (error) *error = e.message();
    return cells;
  }
  privatefile::Dir dir;
  try {
    dir = SnapshotDir(path);
  } catch (const Exception &e) {
    if (error) *error = e.message();
    return cells;
  }
  // A missing file is not an error: the list stays empty and *error is left as it was.
  if (!dir.Read(QFileInfo(path).fileName(), kMaxBytes, &bytes, &why, &missing)) {
    if (!missing && error) *error = why;
    return cells;
  }
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parse);
  // Anything but a JSON object is reported as damaged, and that includes an empty file.
  if (!doc.isObject()) {
    if (error) *error = QStringLiteral("Файл %1 повреждён: %2").arg(path, parse.errorString());
    return cells;
  }
  if (serial) *serial = doc.object().value(QStringLiteral("ecrSerial")).toString();
  for (const QJsonValue &v : doc.object().value(QStringLiteral("cells")).toArray()) {
    const QJsonObject o = v.toObject();
    TCell c;
    c.table = o.value(QStringLiteral("table")).toInt();
    c.row = o.value(QStringLiteral("row")).toInt();
    c.field = o.value(QStringLiteral("field")).toInt();
    // Absent or non-numeric keys read as 0, so a record without a full positive address is dropped
    // rather than kept as cell 0/0/0.
    if (c.table <= 0 || c.row <= 0 || c.field <= 0) continue;
    c.name = o.value(QStringLiteral("name")).toString();
    c.answer = o.value(QStringLiteral("answer")).toString();
    c.type = o.value(QStringLiteral("type")).toInt();
    const QJsonValue held = o.value(QStringLiteral("held"));
    // A missing held key and a null one both mean the held value is unknown.
    c.heldKnown = !held.isUndefined() && !held.isNull();
    if (c.heldKnown) {
      if (c.type == 0)
        c.heldInt = held.toInt();
      else
        c.heldStr = held.toString();
    }
    cells << c;
  }
  return cells;
}

void Write(const QString &snapshotPath, const QString &serial, const QList<TCell> &cells) {
  const QString path = FileName(snapshotPath);
  CheckPlainFolders(path);
  // An empty list removes the file instead of writing an empty one; a failed removal throws.
  if (cells.isEmpty()) {
    if (CheckRegularOrMissing(path) != 0 && !SnapshotDir(path).Remove(QFileInfo(path).fileName()))
      throw Exception(QStringLiteral("Не удалось удалить файл %1").arg(path));
    return;
  }
  CheckRegularOrMissing(path);
  QJsonArray list;
  for (const TCell &c : cells) {
    QJsonObject o{{QStringLiteral("table"), c.table}, {QStringLiteral("row"), c.row},
                  {QStringLiteral("field"), c.field}, {QStringLiteral("name"), c.name},
                  {QStringLiteral("answer"), c.answer}, {QStringLiteral("type"), c.type}};
    // held is written only when known, so Read's missing-key check gives heldKnown back after a
    // round trip.
    if (c.heldKnown)
      o.insert(QStringLiteral("held"), c.type == 0 ? QJsonValue(c.heldInt) : QJsonValue(c.heldStr));
    list.append(o);
  }
  const QJsonObject top{{QStringLiteral("ecrSerial"), serial}, {QStringLiteral("cells"), list}};
  // A nonzero code from Replace throws, with SysError's text for that code.
  if (const int err = SnapshotDir(path).Replace(QFileInfo(path).fileName(),
                                                QJsonDocument(top).toJson(QJsonDocument::Compact));
      err != 0)
    throw Exception(QStringLiteral("Не удалось записать файл %1: %2").arg(path, SysError(err)));
}

}  // namespace unrestored
