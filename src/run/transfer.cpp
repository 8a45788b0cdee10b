// The firmware transfer: DFU through the flashing tool, or XModem through the driver.
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <algorithm>

#include "common/applog.h"
#include "common/datetime.h"
#include "common/error.h"
#include "common/waits.h"
#include "device/portlock.h"
#include "device/untDriver.h"
#include "package/execproc.h"
#include "package/packageverify.h"
#include "run/dfutool.h"
#include "run/transferwaits.h"
#include "run/updaterun.h"
#include "tables/tablesfunc.h"
#include "tables/tablesutils.h"

namespace {

using namespace transfer;

constexpr int kWaitStepMs = 50;
constexpr int kMoreTries = 2;

}  // namespace

bool TUpdateRun::FlashFirmware() {
  if (FStopRequested) return false;
  return FMethod == TTransferMethod::XModem ? FlashXModem() : FlashDfu();
}

// ---------------------------------------------------------------------------
// XModem

bool TUpdateRun::FlashXModem() {
  const TFWRule rule = FRules.at(FRuleIndex);
  if (UnfinishedTransferKept()) return false;
  // A new firmware resets the register's tables whichever way it arrives:
  // the settings are saved first, as before a DFU transfer.
  // A register may ask for its set-up after any transfer: the run's first
  // transfer is preceded by a copy of its settings whatever its rule says.
  if ((rule.savesetting || !TablesRunSnapshotTaken()) && FWFilePresent(FTempPath, rule.filename) &&
      !BackupTables())
    return false;
  if (FStopRequested) return false;
  FView->TransferLocked(true);
  try {
    const bool started = StartXModemUpdate();
    while (FTimer->isActive()) {
      waits::ProcessMessages();
      waits::Sleep(kWaitStepMs);
    }
    if (!started) return false;
    FIdentityStale = true;
    // The register restarts into the new firmware and may ask to be set up:
    // a register left asking takes no sale, and its settings would be gone
    // while success is claimed. Set up, and its settings put back, only for
    // the register whose settings were saved. The rule's own cells are a
    // DFU transfer's step: this method writes none.
    StepWindow hide{*FView};
    QString serial;
    bool setUpAnew = false;
    if (!SetUpAfterReboot(serial, &setUpAnew)) return false;
    if (serial != FSerial) {
      applog::Info(QStringLiteral("После перезагрузки ответила ККТ \"%1\" вместо \"%2\"").arg(serial, FSerial));
      return false;
    }
    RestoreSettingsAfterTransfer(rule, setUpAnew);
    return true;
  } catch (...) {
    // An error ends the run: the transfer's controls must not stay locked.
    FTimer->stop();
    FView->TransferLocked(false);
    throw;
  }
}

bool TUpdateRun::StartXModemUpdate() {
  const TFWRule &rule = FRules.at(FRuleIndex);
  // A name that leads out of the working folder must not reach the driver.
  if (!FWFilePresent(FTempPath, rule.filename)) {
    Notice(run::TNotice::Plain, QStringLiteral("File: ") + FTempPath + rule.filename + QStringLiteral(" not found."));
    return false;
  }
  TDriver *drv = Driver();
  drv->setUpdateFirmwareMethod(1);
  drv->setFileName(FTempPath + rule.filename);
  const int r = drv->UpdateFirmware();
  FTimer->start();
  return r == 0;
}

void TUpdateRun::TimerTimer() {
  try {
    TDriver *drv = Driver();
    FView->Status(drv->UpdateFirmwareStatusMessage());
    if (drv->UpdateFirmwareStatus() == 1) return;
  } catch (const std::exception &e) {
    Notice(run::TNotice::Error, ExceptionMessage(e));
  }
  FTimer->stop();
  FView->TransferLocked(false);
}

// ---------------------------------------------------------------------------
// DFU

void TUpdateRun::WaitWithProgress(const QString &caption, int steps, int ms) {
  FView->WaitBegin(caption, steps);
  int value = 1;
  const std::uint64_t t0 = waits::TickCount();
  const std::uint64_t end = t0 + static_cast<std::uint64_t>(ms);
  int shownLeft = -1;
  const auto detail = [&] {
    const std::uint64_t now = waits::TickCount();
    const int left = now >= end ? 0 : static_cast<int>((end - now + 999) / 1000);
    if (left == shownLeft) return;
    shownLeft = left;
    const QString label = FWaitLabel.isEmpty() ? caption : FWaitLabel;
    FView->WaitDetail(QStringLiteral("%1 — осталось %2 с").arg(label).arg(left));
  };
  detail();
  do {
    waits::Sleep(kWaitStepMs);
    // The bar only shows that time passes; it stops at its maximum.
    value = std::min(value + 1, steps);
    FView->WaitStep(value);
    detail();
    waits::ProcessMessages();
  } while (waits::TickCount() <= end);
}

QString TUpdateRun::DfuTool() {
  const QString packaged = FTempPath + QString::fromLatin1(kDfuTool);
  if (!QFileInfo::exists(packaged)) return QString();
  QString refused;
  const QString tool = dfutool::Choose(packaged, &refused);
  if (!refused.isEmpty() && refused != FDfuToolRefused) {
    FDfuToolRefused = refused;
    applog::Warn(QStringLiteral("Инструмент DFU из tavelin.conf не используется: %1").arg(refused));
  }
  if (tool != FDfuToolLogged && QFileInfo::exists(tool)) {
    // Which tool wrote the firmware, and which version of it, for whoever
    // reads the log after a transfer.
    FDfuToolLogged = tool;
    QString version;
    try {
      ExecuteAndCapture(tool, QStringList{QStringLiteral("-V")}, version);
    } catch (const std::exception &) {
      // Said when it is run for the transfer.
    }
    applog::Info(QStringLiteral("Инструмент DFU: %1 (%2)%3")
                     .arg(tool, version.section(QLatin1Char('\n'), 0, 0).trimmed(),
                          tool == packaged ? QString() : QStringLiteral("; из пакета не для этой системы: ") + packaged));
  }
  return tool;
}

dfulisting::TListing TUpdateRun::ListDfuDevices(const QString &tool) {
  // A missing tool is reported by name a step later, not as a failed start.
  if (tool.isEmpty() || !QFileInfo::exists(tool)) return {};
  QString output;
  ExecuteAndCapture(tool, QStringList{QStringLiteral("-l")}, output);
  return dfulisting::Parse(output);
}

dfulisting::TListing TUpdateRun::FindSwitchedDevice(const QString &tool, const dfulisting::TListing &before,
                                                     QString &path) {
  path.clear();
  const std::uint64_t end = waits::TickCount() + kFindDeviceMs;
  for (;;) {
    dfulisting::TListing listed = ListDfuDevices(tool);
    const QList<dfulisting::TDevice> appeared = dfulisting::Appeared(before, listed);
    if (appeared.size() == 1) {
      path = appeared.first().path;
      return listed;
    }
    // Two at once cannot be told apart: the other rules decide.
    if (appeared.size() > 1) {
      applog::Info(QStringLiteral("После переключения ККТ %1 в режим DFU появилось устройств: %2 (%3)")
                       .arg(FSerial)
                       .arg(appeared.size())
                       .arg(dfulisting::Describe(dfulisting::TListing{appeared, 0, false})));
      return listed;
    }
    if (waits::TickCount() >= end || FStopRequested) return listed;
    const std::uint64_t next = waits::TickCount() + kFindDeviceStepMs;
    while (waits::TickCount() < next) {
      waits::Sleep(kWaitStepMs);
      waits::ProcessMessages();
    }
  }
}

namespace {

// The machine-wide lock of the switch: another program switching its register
// now holds it for a few seconds at most.
bool TakeSwitchLock(TPortLock &lock) {
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    if (lock.TryLockDfuSwitch()) return true;
    if (waited.elapsed() >= kSwitchLockWaitMs) {
      applog::Info(QStringLiteral("Блокировка переключения в режим DFU не получена за %1 с: %2")
                       .arg(kSwitchLockWaitMs / 1000)
                       .arg(lock.BusyText()));
      return false;
    }
    QThread::msleep(20);
    waits::ProcessMessages();
  }
}

}  // namespace

bool TUpdateRun::FlashDfu() {
  if (FRuleIndex < 0 || FRuleIndex >= FRules.size()) return false;
  const TFWRule rule = FRules.at(FRuleIndex);
  TDriver *drv = Driver();

  // What the transfer needs from the working folder is looked for before
  // anything changes the register: a check that failed once it is in DFU
  // mode would leave it there. The checks after the switch stay.
  for (const QString &name : {rule.filename, QString::fromLatin1(kDfuTool)}) {
    if (!FWFilePresent(FTempPath, name)) {
      Notice(run::TNotice::Plain, QStringLiteral("File: ") + FTempPath + name + QStringLiteral(" not found."));
      return false;
    }
  }
  // The system's tool where the package's cannot run here.
  const QString tool = DfuTool();
  if (!QFileInfo::exists(tool)) {
    Notice(run::TNotice::Plain, QStringLiteral("File: ") + tool + QStringLiteral(" not found."));
    return false;
  }

  // Closing: nothing to save for a transfer that will not start.
  if (FStopRequested) return false;
  // Refused before the backup, which would replace the snapshot that
  // transfer's restore still needs.
  if (UnfinishedTransferKept()) return false;
  // Without its backup the update does not go on when the operator says so.
  // A register may ask for its set-up (its tables reset) after any transfer:
  // the run's first switch is preceded by a copy of its settings whatever
  // the rule says, so that the set-up can put them back.
  if ((rule.savesetting || !TablesRunSnapshotTaken()) && !BackupTables()) return false;

  // Closing: the register is not switched to DFU mode. Once it is, the
  // transfer and the set-up after it run to their end.
  if (FStopRequested) return false;
  // Kept where the next start finds it, should this transfer be cut.
  // (A missing image is reported by name after the switch, as before.)
  std::optional<pending::TPending> &kept = FKept;
  kept.reset();
  if (FWFilePresent(FTempPath, rule.filename)) {
    kept = pending::Keep(FSerial, FSerial.mid(6, 4), FDeviceRef, rule, FTempPath + rule.filename, FRunId,
                         FTransferNo, IdentityNow());
    FJournal.TransferStart(rule, kept->image(), kept->sha256);
  }
  // The devices in DFU mode before the switch: the one that appears after it
  // is this register's. No other register is switched meanwhile.
  TPortLock switchLock;
  if (!TakeSwitchLock(switchLock)) {
    // Switched without it, this register's device could not be told from
    // the others appearing meanwhile: it stays in its normal mode instead.
    MarkPassDone();
    Notice(run::TNotice::Plain,
           QStringLiteral("ККТ %1 не переключена в режим DFU: другие программы переключают свои ККТ дольше %2 с (%3).")
               .arg(FSerial)
               .arg(kSwitchLockWaitMs / 1000)
               .arg(switchLock.BusyText()));
    return false;
  }
  const dfulisting::TListing before = ListDfuDevices(tool);
  if (kept) {
    // Those listed now are other registers', for a recovery too.
    for (const dfulisting::TDevice &d : before.devices) kept->dfuBefore.append({d.path, d.devnum});
    // On disk before the switch: a disk too full for it stops the run while
    // the register is still in its normal mode.
    pending::SetStage(*kept, pending::TStage::Switching);
  }
  if (drv->SetDFUMode() != 0) {
    switchLock.Release();
    MarkPassDone();
    Notice(run::TNotice::Plain, QStringLiteral("Can not set DFU mode."));
    return false;
  }
  if (kept) {
    try {
      pending::SetStage(*kept, pending::TStage::Switched);
    } catch (const std::exception &e) {
      // "switching" already says what the next run needs: the transfer goes on.
      applog::Info(ExceptionMessage(e));
    }
  }
  // From here the register's identity is whatever the transfer leaves.
  FIdentityStale = true;

  {
    WaitWindow hide{*FView};
    WaitWithProgress(QStringLiteral("Прошивка"), 45, kFlashingWaitMs);

    dfulisting::TAimRequest request;
    request.fiscalSerial = FSerial;
    request.altSetting = packagecheck::MachineSetting("dfu-alt");
    request.before = before.devices;
    const dfulisting::TListing listed = FindSwitchedDevice(tool, before, request.switchedPath);
    switchLock.Release();
    // A recovery after a kill aims at the same device.
    if (kept && !request.switchedPath.isEmpty()) pending::SetDfuPath(*kept, request.switchedPath);

    const QString image = FTempPath + rule.filename;
    if (!FWFilePresent(FTempPath, rule.filename)) {
      FView->WaitEnd();
      Notice(run::TNotice::Plain, QStringLiteral("File: ") + image + QStringLiteral(" not found."));
      return false;
    }
    for (const QString &needed : {FTempPath + QString::fromLatin1(kDfuTool), tool}) {
      if (!QFileInfo::exists(needed)) {
        FView->WaitEnd();
        Notice(run::TNotice::Plain, QStringLiteral("File: ") + needed + QStringLiteral(" not found."));
        return false;
      }
    }

    bool refused = false;
    DownloadImage(tool, image, request, listed, &refused);
    // Nothing was written: the register waits in its boot-loader, and its
    // kept transfer for the next start.
    if (refused) return false;

    WaitWithProgress(QStringLiteral("Перезагрузка"), 450,
                     rule.level == 1 ? kRebootWaitBootLoaderMs : kRebootWaitFirmwareMs);
  }

  // The same register must come back, set up again when it asks.
  {
    StepWindow hide{*FView};
    QString serial;
    bool setUpAnew = false;
    if (!SetUpAfterReboot(serial, &setUpAnew, kept ? &*kept : nullptr)) return false;
    if (serial != FSerial) {
      applog::Info(QStringLiteral("После перезагрузки ответила ККТ \"%1\" вместо \"%2\"").arg(serial, FSerial));
      return false;
    }
    RestoreSettingsAfterTransfer(rule, setUpAnew);

    if (!rule.updatetables.isEmpty()) WriteUpdateTables(rule);
  }
  // Settings back and cells written: nothing is left to finish. The folder
  // stays for the run's next pass.
  MarkPassDone();
  return true;
}

bool TUpdateRun::UnfinishedTransferKept() {
  // A transfer of this register kept from before and not finished is never
  // replaced: its image, its stage and the snapshot taken before it are what
  // bring the register back.
  // This run's own record of its pass before is taken over.
  const auto earlier = pending::FindForSerial(FSerial);
  if (!earlier || earlier->stage == pending::TStage::Prepared || earlier->stage == pending::TStage::Done ||
      earlier->run == FRunId)
    return false;
  Notice(run::TNotice::Error,
         QStringLiteral("Прерванное обновление ККТ %1 (%2) не завершено: новое обновление не начинается, пока "
                        "оно не завершено.")
             .arg(FSerial, RuleTarget(earlier->rule)));
  return true;
}

bool TUpdateRun::DownloadImage(const QString &tool, const QString &image, const dfulisting::TAimRequest &request,
                               dfulisting::TListing listed, bool *refused) {
  if (refused) *refused = false;
  for (int attempt = 1;; ++attempt) {
    // Every download is aimed at its own register's device and at its flash,
    // never at another one: dfu-util is told which, or nothing is written.
    const dfulisting::TAim aim = dfulisting::Aim(listed, request);
    if (!aim.ok) {
      FJournal.TransferEnd(false, QStringLiteral("not aimed: ") + aim.refusal, attempt);
      applog::Info(QStringLiteral("Загрузка в ККТ %1 не начата: %2").arg(request.fiscalSerial, aim.refusal));
      if (attempt > 1) return false;
      if (refused) *refused = true;
      Notice(run::TNotice::Plain, aim.refusal);
      return false;
    }
    applog::Info(QStringLiteral("Загрузка в ККТ %1: устройство %2 (%3), %4 %5")
                     .arg(request.fiscalSerial, aim.path, aim.how, QDir::toNativeSeparators(tool),
                          (aim.args + QStringList{QStringLiteral("-D"), image}).join(QLatin1Char(' '))));
    QString output;
    // The image path goes as one argument, so a path with blanks arrives whole.
    ExecuteAndCapture(tool, aim.args + QStringList{QStringLiteral("-D"), image}, output);
    const bool done = output.toUpper().contains(QStringLiteral("DONE"));
    FJournal.TransferEnd(done, output, attempt);
    if (done) return true;
    Notice(run::TNotice::Plain, QStringLiteral("Не удалось загрузить прошивку в ККТ.\r\n") + output);
    // A register still in its boot-loader can take the image again; one that
    // is gone from the bus cannot.
    if (attempt > kMoreTries || FStopRequested) return false;
    listed = ListDfuDevices(tool);
    if (!dfulisting::Aim(listed, request).ok) return false;
    if (!Ask(run::TQuestion::RetryDownload, QString(), QStringLiteral("Повторить загрузку прошивки?"))) return false;
  }
}

bool TUpdateRun::SetUpAfterReboot(QString &serial, bool *setUpAnew, pending::TPending *kept) {
  TDriver *drv = Driver();
  StepWindow hide{*FView};
  serial.clear();
  const int rc = drv->ReadSerialNumber();
  if (rc == 0) {
    serial = drv->SerialNumber();
    FJournal.Setup(false, true, 0);
    return true;
  }
  if (rc != 116 && rc != 120 && rc != 121) {
    FJournal.Setup(false, false, rc);
    return true;  // no answer: the serial check fails on the empty serial
  }
  FView->StepBegin(QStringLiteral("Настройка"));
  auto fail = [&](int code) {
    FJournal.Setup(true, false, code);
    // A register left asking for its set-up takes no sale: said in the
    // closing box (the run does not wait on a box that asks nothing).
    const QString text = QStringLiteral("Не удалось настроить ККТ после загрузки прошивки (код %1): %2")
                             .arg(code)
                             .arg(drv->ResultCodeDescription());
    FResult.notes << text;
    FResult.warnings << text;
    FResult.failed = true;
    return false;
  };
  // Marked before the reset: a program killed from here on leaves a register
  // with reset tables, and the next one restores them without asking.
  if (kept && kept->stage != pending::TStage::SetUp) pending::SetStage(*kept, pending::TStage::SetUp);
  int r = drv->ResetSettings();
  if (r == 147) r = drv->ResetSettings();
  if (r != 0) return fail(r);
  FAtDefaults = true;
  // Reset: the administrator's password is the maker's again, for the
  // driver's calls that name none as well.
  SetTablesPassword(kSysAdminPassword);
  drv->setPassword(kSysAdminPassword);
  const QDateTime now = waits::Now();
  drv->setDate(datetime::FromDate(now.date()));
  if ((r = drv->SetDate()) != 0) return fail(r);
  drv->setDate(datetime::FromDate(now.date()));
  if ((r = drv->ConfirmDate()) != 0) return fail(r);
  drv->setTime(datetime::TimeOfDay(waits::Now().time()));
  if ((r = drv->SetTime()) != 0) return fail(r);
  if ((r = drv->ReadSerialNumber()) != 0) return fail(r);
  serial = drv->SerialNumber();
  if (setUpAnew) *setUpAnew = true;
  FJournal.Setup(true, true, rc);
  return true;
}

void TUpdateRun::RestoreSettingsAfterTransfer(const TFWRule &rule, bool setUpAnew) {
  // The set-up wiped every table: the snapshot is written back even after a
  // transfer whose rule keeps no settings, the run's own or one taken before
  // it (a recovery has no other); without one the closing box says the
  // settings were reset.
  const bool haveSnapshot = TablesRunSnapshotTaken() || SnapshotOnDisk();
  if (rule.savesetting || (setUpAnew && haveSnapshot)) {
    QList<TCellNotRestored> cells;
    const bool restored = RestoreTablesAfterUpdate(&cells, &FResult.notes);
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

// ---------------------------------------------------------------------------
// The tables steps

bool TUpdateRun::RegisterAsksForSetUp() {
  const int rc = Driver()->ReadSerialNumber();
  return rc == 116 || rc == 120 || rc == 121;
}

bool TUpdateRun::BackupTables() {
  QString data;
  // The run's first backup saves the snapshot; a later pass keeps it (the
  // register may have been set up anew since) and only verifies against it.
  // An error of the save ends the run; a stop by the operator ends the update.
  // A register that asks for its set-up holds reset tables: saving them
  // would put defaults in place of the settings the snapshot still has.
  if (RegisterAsksForSetUp()) {
    const QString text = QStringLiteral("ККТ %1 ожидает настройки: её таблицы не сохранялись, используется снимок, "
                                        "снятый раньше.")
                             .arg(FSerial);
    applog::Info(text);
    FResult.notes << text;
    return true;
  }
  // Reset by a set-up and not written back since: its defaults must never
  // take the place of the snapshot that still holds its settings.
  if (FAtDefaults && !TablesRunSnapshotTaken() && SnapshotOnDisk()) {
    AdoptSnapshotForRun();
    const QString text = QStringLiteral("Таблицы ККТ %1 сброшены при настройке и не сохранялись: используется снимок, "
                                        "снятый раньше.")
                             .arg(FSerial);
    applog::Info(text);
    FResult.notes << text;
    return true;
  }
  if (!TablesRunSnapshotTaken()) {
    if (!SaveTables(data)) return false;
    FJournal.NoteSaved(static_cast<int>(
        QJsonDocument::fromJson(data.toUtf8()).object().value(QStringLiteral("fields")).toArray().size()));
  }
  QString raised;
  const bool verified = VerifyTables(&raised);
  FJournal.NoteVerified(verified);
  // Shown now, before anything changes the register: the operator's only
  // early word that the copy is bad. Kept for the closing box as well. The
  // transfer goes on whatever it said.
  if (!verified) {
    QString text = raised;
    try {
      if (text.isEmpty()) GetVerifyError(text);
    } catch (...) {
      // The report is a courtesy; the transfer goes on without it.
    }
    if (!text.isEmpty()) {
      Notice(run::TNotice::Error, text);
      FResult.notes << text;
    }
  }
  return true;
}
