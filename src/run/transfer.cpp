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
#include "device/usbport.h"
#include "device/untDriver.h"
#include "package/execproc.h"
#include "package/packageverify.h"
#include "run/transferwaits.h"
#include "run/updaterun.h"
#include "tables/tablesfunc.h"
#include "tables/tablesutils.h"

namespace {

using namespace transfer;

constexpr int kWaitStepMs = 50;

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
  // the rule says, so that the set-up can put them back. For a rule that
  // keeps no settings that copy is a courtesy: when it cannot be taken the
  // update goes on without it.
  if (rule.savesetting) {
    if (!BackupTables()) return false;
  } else if (!TablesRunSnapshotTaken() && !FCopyDropped) {
    BackupTables(true);
  }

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
  // Its own USB port tells its device in DFU mode from every other
  // register's; without it, the device that appears after the switch is
  // this register's only while no other register is switched meanwhile.
  dfutransfer::TStep step;
  step.tool = tool;
  step.image = FTempPath + rule.filename;
  step.level = rule.level;
  step.request.fiscalSerial = FSerial;
  step.request.portPath = usbport::PathOfPort(FDeviceRef.port);
  TPortLock switchLock;
  if (step.request.portPath.isEmpty() && !TakeSwitchLock(switchLock)) {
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
  step.request.before = before.devices;
  if (kept) {
    // Those listed now are other registers', for a recovery too.
    for (const dfulisting::TDevice &d : before.devices) kept->dfuBefore.append({d.path, d.devnum});
    kept->usbPath = step.request.portPath;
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

  step.before = &before;
  step.switchLock = &switchLock;
  step.kept = kept ? &*kept : nullptr;
  step.missing = [&]() -> QString {
    if (!FWFilePresent(FTempPath, rule.filename)) return step.image;
    for (const QString &needed : {FTempPath + QString::fromLatin1(kDfuTool), tool})
      if (!QFileInfo::exists(needed)) return needed;
    return QString();
  };
  if (DfuTransfer(step) == dfutransfer::TEnd::NotWritten) {
    // Switched and nothing written: it waits in its boot-loader for the
    // recovery, seen on the bus or not.
    FResult.leftInBootLoader = true;
    FJournal.TransferAfterFailure(QStringLiteral("boot-loader"));
    return false;
  }

  // The same register must come back, set up again when it asks.
  {
    StepWindow hide{*FView};
    QString serial;
    bool setUpAnew = false;
    const bool setUp = SetUpAfterReboot(serial, &setUpAnew, kept ? &*kept : nullptr);
    CheckAfterFailedWrite(tool, setUp && serial == FSerial);
    if (!setUp) return false;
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

