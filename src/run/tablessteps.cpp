// The run's tables steps around a transfer: the backup before the switch, the
// restore after the serial check, and the cells the rule prescribes.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/applog.h"
#include "common/error.h"
#include "common/waits.h"
#include "device/untDriver.h"
#include "run/transferwaits.h"
#include "run/updaterun.h"
#include "tables/tablesfunc.h"
#include "tables/tablesutils.h"

using namespace transfer;

void TUpdateRun::RestoreSettingsAfterTransfer(const TFWRule &rule, bool setUpAnew) {
  // The set-up wiped every table: the snapshot is written back even after a
  // transfer whose rule keeps no settings, the run's own or one taken before
  // it (a recovery has no other); without one the closing box says the
  // settings were reset.
  // A copy the run tried and dropped leaves no file from before standing
  // for it.
  const bool haveSnapshot = TablesRunSnapshotTaken() || (!FCopyDropped && SnapshotOnDisk());
  if (rule.savesetting || (setUpAnew && haveSnapshot)) {
    QList<TCellNotRestored> cells;
    QStringList said;
    const bool restored = RestoreTablesAfterUpdate(&cells, &said);
    // Why the settings are lost is said in the closing box; a copy taken
    // from its previous one goes to the log and the history.
    if (restored)
      FResult.notes << said;
    else
      FResult.settingsReasons << said;
    if (!restored) FResult.settingsNotRestored = true;
    if (restored) FAtDefaults = false;
    // Every restore of the run writes the whole snapshot back: what the last
    // one could not put back is what stays lost.
    if (restored) FResult.cellsNotRestored = cells;
    FResult.settingsRestored = restored && cells.isEmpty();
    FJournal.Tables(restored, cells);
  } else if (setUpAnew && !rule.savesetting) {
    FResult.settingsResetNoCopy = true;
  }
}

void TUpdateRun::WriteUpdateTables(const TFWRule &rule) {
  TDriver *drv = Driver();
  FView->StepBegin(QStringLiteral("Обновление таблиц"));
  QStringList failed;
  for (const TUpdateTable &cell : rule.updatetables) {
    drv->setPassword(TablesPassword());
    drv->setTableNumber(cell.table);
    drv->setRowNumber(cell.row);
    drv->setFieldNumber(cell.field);
    if (cell._type == 0)
      drv->setValueOfFieldInteger(cell.intvalue);
    else
      drv->setValueOfFieldString(cell.strvalue);
    if (drv->WriteTable() == 0)
      // Later restores of this run keep the rule's value.
      NoteRunCell(cell.table, cell.row, cell.field, cell._type, cell.intvalue, cell.strvalue);
    else
      failed << QStringLiteral("Таблица %1, ряд %2, поле %3: %4")
                    .arg(cell.table)
                    .arg(cell.row)
                    .arg(cell.field)
                    .arg(drv->ResultCodeDescription());
    waits::ProcessMessages();
  }
  // The snapshot on disk takes them too: a restore after the run must not
  // undo what the rule set.
  QString notKept;
  if (failed.size() < rule.updatetables.size() && !KeepRunCellsInSnapshot(&notKept)) {
    FResult.notes << QStringLiteral("Снимок таблиц не дополнен ячейками правила: ") + notKept;
    FResult.warnings << FResult.notes.last();
  }
  FView->StepEnd();
  applog::Info(QStringLiteral("Записаны ячейки правила: %1 из %2")
                   .arg(rule.updatetables.size() - failed.size())
                   .arg(rule.updatetables.size()));
  // The update itself succeeded; cells that did not take are reported, not
  // dropped, at the end of the run: the chain does not wait for anyone.
  if (!failed.isEmpty()) {
    FResult.notes << QStringLiteral("Не удалось записать ячейки таблиц:\r\n") + failed.join(QStringLiteral("\r\n"));
    FResult.warnings << FResult.notes.last();
  }
}

bool TUpdateRun::RegisterAsksForSetUp() {
  const int rc = Driver()->ReadSerialNumber();
  return rc == 116 || rc == 120 || rc == 121;
}

void TUpdateRun::DropCopy(const QString &reason) {
  FCopyDropped = true;
  FResult.copyNotTaken = reason;
  const QString text = QStringLiteral("ККТ %1: копия настроек не снималась: %2").arg(FSerial, reason);
  applog::Info(text);
  FResult.notes << text;
  FJournal.NoteCopyNotTaken(reason);
}

bool TUpdateRun::BackupTables(bool bestEffort) {
  QString data;
  // The backup hook: save, then verify. An error of the save ends the run
  // and a stop by the operator ends the update, unless the copy is one the
  // rule does not ask for: then only the copy goes.
  // A register that asks for its set-up holds reset tables, and so does one
  // reset by a set-up and not written back since: saving them would put
  // defaults in place of the settings the snapshot still has.
  const bool asksSetUp = RegisterAsksForSetUp();
  if (asksSetUp || FAtDefaults) {
    const bool earlier = SnapshotOnDisk() && !FCopyDropped;
    if (earlier && !TablesRunSnapshotTaken()) AdoptSnapshotForRun();
    const QString head = asksSetUp ? QStringLiteral("ККТ %1 ожидает настройки: её таблицы не сохранялись")
                                   : QStringLiteral("Таблицы ККТ %1 сброшены при настройке и не сохранялись");
    const QString text = head.arg(FSerial) + (earlier ? QStringLiteral(", используется снимок, снятый раньше.")
                                                      : QStringLiteral(", а снимка, снятого раньше, нет."));
    applog::Info(text);
    FResult.notes << text;
    return true;
  }
  QString keptOld;
  // The save sets no password of its own.
  Driver()->setPassword(FSavePassword);
  if (bestEffort) {
    QString reason;
    try {
      if (!SaveTables(data, &keptOld)) reason = QStringLiteral("сохранение таблиц остановлено ответом «Нет»");
    } catch (const std::exception &e) {
      reason = ExceptionMessage(e);
    }
    if (!reason.isEmpty()) {
      DropCopy(reason);
      return true;
    }
  } else if (!SaveTables(data, &keptOld)) {
    return false;
  }
  if (!keptOld.isEmpty()) {
    const QString text = QStringLiteral("Снимок таблиц ККТ %1 не заменён новым: %2").arg(FSerial, keptOld);
    applog::Info(text);
    FResult.notes << text;
  } else {
    FJournal.NoteSaved(static_cast<int>(
        QJsonDocument::fromJson(data.toUtf8()).object().value(QStringLiteral("fields")).toArray().size()));
  }
  QString raised;
  QStringList expected;
  const bool verified = VerifyTables(&raised, &expected);
  FJournal.NoteVerified(verified);
  // Cells an earlier restore could not write are remembered already: named
  // in the log, not shown as a mismatch.
  if (!expected.isEmpty())
    applog::Info(QStringLiteral("Проверка снимка: ячейки, не восстановленные раньше, отличаются от снимка, как и "
                                "ожидалось: ") +
                 expected.join(QStringLiteral("; ")));
  // Shown now, before anything changes the register: the operator's only
  // early word that the copy is bad. The transfer goes on whatever it said.
  if (!verified) {
    QString text = raised;
    try {
      if (text.isEmpty()) GetVerifyError(text);
    } catch (...) {
      // The report is a courtesy; the transfer goes on without it.
    }
    if (!text.isEmpty()) {
      Notice(run::TNotice::Error, text);
      applog::Info(text);
      FResult.notes << text;
    }
  }
  return true;
}
