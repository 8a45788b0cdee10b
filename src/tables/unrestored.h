#pragma once
// The settings cells of a register that a restore could not put back,
// remembered beside its snapshot ("ecrdata/<serial>/not-restored.json") until
// a later restore puts them back. While a cell is remembered, a new backup of
// the register keeps the snapshot's old value for it: the register holds a
// default there, not the owner's setting.
#include <QList>
#include <QString>

namespace unrestored {

struct TCell {
  int table = 0, row = 0, field = 0;
  QString name;    // the table's and the field's names
  QString answer;  // the register's answer to the write
  // What the register held when the write was refused: a value found there
  // later that is neither this nor the snapshot's was entered by hand.
  bool heldKnown = false;
  int type = 0;  // 0 integer, 1 text
  int heldInt = 0;
  QString heldStr;

  bool Is(int t, int r, int f) const { return table == t && row == r && field == f; }
};

// The file beside the snapshot file at snapshotPath.
QString FileName(const QString &snapshotPath);
// The cells remembered for the snapshot at snapshotPath, none when nothing
// is. A file that does not read is said in *error (and taken as none).
// serial, when given, gets the register the file names.
QList<TCell> Read(const QString &snapshotPath, QString *error = nullptr, QString *serial = nullptr);
// Remembers exactly these cells (none: the file goes). Raises Exception with
// the reason when the file cannot be written.
void Write(const QString &snapshotPath, const QString &serial, const QList<TCell> &cells);

}  // namespace unrestored
