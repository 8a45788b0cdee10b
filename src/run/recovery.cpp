// An interrupted DFU transfer, finished on a later connect from what was
// kept before the switch to DFU mode. A kept transfer belongs to a register,
// found by its serial number: as the register reports it, or as the DFU
// listing names it while the register waits in its boot-loader. How the
// driver's device list names the register today plays no part.
#include <QFileInfo>
#include <algorithm>

#include "common/applog.h"
#include "device/untDriver.h"
#include "run/transferwaits.h"
#include "run/updaterun.h"
#include "tables/tablesfunc.h"

using namespace transfer;

namespace {

// The rule's heading: the first line of its description, else its file.
QString RuleTitle(const TFWRule &rule) {
  const QString title = rule.info.section(QLatin1Char('\n'), 0, 0).trimmed();
  return title.isEmpty() ? rule.filename : title;
}

}  // namespace

bool TUpdateRun::FinishAfterReboot(pending::TPending &p, bool writeCells) {
  // The busy window goes on every way out, an error of the cell writes too.
  StepWindow hide{*FView};
  QString serial;
  bool setUpAnew = false;
  const bool setUp = SetUpAfterReboot(serial, &setUpAnew, &p);
  if (FWriteFailed) CheckAfterFailedWrite(DfuTool(), setUp && serial == p.serial);
  if (!setUp || serial != p.serial) return false;
  bool restore = true;
  // Set up by someone else since the transfer (days may have passed): the
  // snapshot would overwrite what the owner has entered by hand. Asked, with
  // how much would change; a register this program set up is restored as is.
  if (!setUpAnew && p.stage != pending::TStage::SetUp && p.rule.savesetting) {
    QString error;
    const int differ = SnapshotDifferences(&error);
    if (differ > 0) {
      restore = Ask(run::TQuestion::RestoreOldSnapshot, QString(),
                    QStringLiteral("Настройки ККТ %1 изменились после прерванного обновления. Снимок настроек, снятый "
                                   "до него, перезапишет ячеек: %2. Восстановить настройки из снимка?")
                        .arg(p.serial)
                        .arg(differ));
      if (!restore)
        FResult.notes << QStringLiteral("Настройки ККТ %1 оставлены как есть: снимок до прерванного обновления не "
                                        "записывался (отличается ячеек: %2).")
                             .arg(p.serial)
                             .arg(differ);
    } else if (differ == 0) {
      restore = false;  // nothing would change
    }
  }
  if (restore) RestoreSettingsAfterTransfer(p.rule, setUpAnew || p.stage == pending::TStage::SetUp);
  // The rule's cells belong to the version it installs.
  if (writeCells && !p.rule.updatetables.isEmpty()) WriteUpdateTables(p.rule);
  pending::Remove(p);
  return true;
}

void TUpdateRun::RecoverPending() {
  QStringList unreadable;
  const QList<pending::TPending> kept = pending::All(&unreadable);
  for (const QString &record : unreadable)
    Notice(run::TNotice::Warning,
           QStringLiteral("Запись прерванного обновления повреждена и не может быть использована: %1").arg(record));

  TDriver *drv = Driver();
  // A register in its boot-loader answers no driver call: the listing names it.
  if (drv->GetECRStatus() != 0) {
    RecoverInBootLoader(kept);
    return;
  }
  const QString serial = ReadECRSerial(drv);
  const auto p = std::find_if(kept.cbegin(), kept.cend(), [&](const pending::TPending &k) { return k.serial == serial; });
  if (p == kept.cend()) {
    pending::RemoveUnrecorded(serial);
    return;
  }
  pending::TPending found = *p;
  if (found.stage == pending::TStage::Done) {
    // Its pass was over; its program ended before the run did.
    pending::Remove(found);
    return;
  }
  const TECRFwInfo now = IdentityNow();
  const bool asksSetUp = RegisterAsksForSetUp();
  TRecoveryOutcome outcome = Outcome(found);
  FJournal.ForSerial(found.serial);
  // About to switch, and the register is where the pass began: the switch
  // never took.
  const bool neverSwitched = found.stage == pending::TStage::Switching && !asksSetUp && found.from.bootloader >= 0 &&
                             now.firmware == found.from.firmware && now.build == found.from.build &&
                             now.bootloader == found.from.bootloader;
  if (pending::OlderThan(found, now)) {
    // A later pass changed the register since: this record is not that
    // pass's finish. Only a set-up the register still asks for is left, with
    // the cells of the rule whose version it reports.
    applog::Info(QStringLiteral("Запись прерванного обновления ККТ %1 (проход %2) старше того, что ККТ сообщает "
                                "сейчас (ПО %3, сборка %4, загрузчик %5)")
                     .arg(found.serial)
                     .arg(found.pass)
                     .arg(now.firmware)
                     .arg(now.build)
                     .arg(now.bootloader));
    if (!asksSetUp) {
      pending::Remove(found);
      RecoveryDone(outcome, QStringLiteral("stale"), QString(), QStringLiteral("removed"));
      return;
    }
    TFWRule reached;
    reached.level = 0;
    for (const TFWRule &r : FRules)
      if (r.level == 2 && r.fwver == now.firmware && r.fwbuild == now.build) reached = r;
    found.rule = reached.level == 2 ? reached : TFWRule{};
    found.stage = pending::TStage::Switched;
    outcome = Outcome(found);
  } else if (found.stage == pending::TStage::Prepared || neverSwitched) {
    // Never switched: the register was not touched, nothing to finish.
    pending::Remove(found);
    RecoveryDone(outcome, QStringLiteral("not started"), QString(), QStringLiteral("removed"));
    return;
  }
  outcome.asked = true;
  if (!Ask(run::TQuestion::FinishInterrupted, QString(),
           QStringLiteral("Завершить прерванное обновление ККТ %1?").arg(found.serial))) {
    RecoveryDone(outcome, QStringLiteral("finish"), QStringLiteral("no"), QString());
    return;
  }
  outcome.accepted = true;
  FSerial = found.serial;
  const bool ok = FinishAfterReboot(found, found.rule.level > 0 && TargetReached(found.rule));
  if (!ok) FResult.failed = true;
  RecoveryDone(outcome, QStringLiteral("finish"), QStringLiteral("yes"), ok ? QStringLiteral("done") : QStringLiteral("failed"));
}

void TUpdateRun::RecoverInBootLoader(const QList<pending::TPending> &kept) {
  const dfulisting::TListing listed = ListDfuDevices(DfuTool());
  if (listed.devices.isEmpty()) {
    // A register may wait in its boot-loader where this user cannot reach it.
    if (listed.noAccess && !kept.isEmpty()) Notice(run::TNotice::Warning, dfulisting::Aim(listed, {}).refusal);
    return;
  }
  // A kept transfer's register is a device something claims as its own: the
  // path where it showed up when it was switched, its own USB port (kept
  // before the switch), or a USB serial equal to its fiscal serial. Never the
  // only device listed: every boot-loader may report one USB serial, and a
  // device nothing claims may be another register's. A register of another
  // port is brought back by its own device's run, which can set it up
  // afterwards; one whose record names no port (an earlier version's) is
  // this port's.
  const auto ours = [&](const pending::TPending &p) { return p.device.port == FDeviceRef.port || p.device.port <= 0; };
  // The devices that were in DFU mode when its register was switched are
  // other registers'.
  const auto others = [](const pending::TPending &p) {
    QList<dfulisting::TDevice> out;
    for (const pending::TDfuDevice &d : p.dfuBefore) out.append(dfulisting::TDevice{d.path, d.devnum, QString(), {}});
    return out;
  };
  const auto requestOf = [&](const pending::TPending &p) {
    dfulisting::TAimRequest request;
    request.fiscalSerial = p.serial;
    request.switchedPath = p.dfuPath;
    request.portPath = p.usbPath;
    request.before = others(p);
    return request;
  };
  struct TFound {
    pending::TPending p;
    dfulisting::TAimRequest request;
  };
  QList<TFound> found;
  QStringList claimed;
  QList<pending::TPending> unplaced;
  for (const pending::TPending &p : kept) {
    const dfulisting::TAimRequest request = requestOf(p);
    const dfulisting::TAim aim = dfulisting::Aim(listed, request);
    if (!aim.ok) {
      if (ours(p)) unplaced << p;
      continue;
    }
    claimed << aim.device.path;
    if (!ours(p)) continue;
    found << TFound{p, request};
  }
  // A record of this port whose register no device is claimed for: said, with
  // the devices left alone; the record stays and nothing is written.
  for (const pending::TPending &p : unplaced) {
    QStringList alone;
    for (const dfulisting::TDevice &d : listed.devices)
      if (!claimed.contains(d.path)) alone << QStringLiteral("%1 (USB %2)").arg(d.path, d.serial);
    if (alone.isEmpty()) continue;
    const QString text =
        QStringLiteral("Прерванное обновление ККТ %1 (%2) не завершено: ни одно устройство в режиме DFU не опознано как "
                       "её устройство (по пути при переключении, по её порту USB или по серийному номеру). Устройства "
                       "оставлены как есть: %3. Ничего не записано; запись прерванного обновления сохранена.")
            .arg(p.serial, RuleTitle(p.rule), alone.join(QStringLiteral(", ")));
    applog::Info(text);
    FJournal.ForSerial(p.serial);
    TRecoveryOutcome outcome = Outcome(p);
    RecoveryDone(outcome, QStringLiteral("dfu"), QString(), QStringLiteral("not claimed"));
    Notice(run::TNotice::Warning, text);
  }
  if (found.isEmpty()) {
    // Devices no record here can be meant: the operator is told what brings
    // them back. Not while a record might still be one of them.
    QStringList orphans;
    for (const dfulisting::TDevice &d : listed.devices)
      if (!claimed.contains(d.path)) orphans << QStringLiteral("%1 (USB %2)").arg(d.path, d.serial);
    if (!orphans.isEmpty() && unplaced.isEmpty()) Notice(run::TNotice::Warning, BootLoaderAdvice(orphans));
    return;
  }
  for (TFound &f : found) {
    RecoverDfu(f.p, f.request);
    if (FStopRequested) return;
  }
}

QString TUpdateRun::BootLoaderAdvice(const QStringList &serials) const {
  // The package's newest firmware is what brings a register back from its
  // boot-loader; the operator loads it by hand when nothing was kept here.
  const TFWRule *firmware = nullptr;
  for (const TFWRule &r : FRules)
    if (r.level == 2) firmware = &r;
  QString text = QStringLiteral("ККТ %1 в режиме загрузчика (DFU), а образа прерванного обновления для неё на этом "
                                "компьютере нет (обновление прервано под другой учётной записью или на другом "
                                "компьютере).")
                     .arg(serials.join(QStringLiteral(", ")));
  if (firmware)
    text += QStringLiteral(" Вернуть её в работу может загрузка ПО по правилу «%1» (файл %2) программой, прервавшей "
                           "обновление, или вручную.")
                .arg(RuleTitle(*firmware), firmware->filename);
  return text;
}

TRecoveryOutcome TUpdateRun::Outcome(const pending::TPending &p) const {
  TRecoveryOutcome outcome;
  outcome.serial = p.serial;
  outcome.title = RuleTitle(p.rule);
  outcome.target = RuleTarget(p.rule);
  return outcome;
}

void TUpdateRun::RecoveryDone(TRecoveryOutcome outcome, const QString &kind, const QString &answer,
                              const QString &result) {
  outcome.kind = kind;
  outcome.result = result;
  FResult.recoveries.append(outcome);
  FJournal.Recovery(outcome.serial, kind, answer, result);
}

void TUpdateRun::RecoverDfu(pending::TPending &p, const dfulisting::TAimRequest &request) {
  FJournal.ForSerial(p.serial);
  // Listed in DFU mode, it was switched: the record says so from now on, so
  // that a program ended after this transfer finishes the set-up instead of
  // taking the record for one never started.
  if (p.stage == pending::TStage::Prepared || p.stage == pending::TStage::Switching || p.stage == pending::TStage::Done)
    pending::SetStage(p, pending::TStage::Switched);
  TRecoveryOutcome outcome = Outcome(p);
  outcome.asked = true;
  const bool yes = Ask(run::TQuestion::RecoverDfu, QStringLiteral("Прерванное обновление"),
                       QStringLiteral("ККТ %1 осталась в режиме загрузки после прерванного обновления (%2). "
                                      "Загрузить прошивку повторно?")
                           .arg(p.serial, outcome.title));
  outcome.accepted = yes;
  if (!yes) {
    RecoveryDone(outcome, QStringLiteral("dfu"), QStringLiteral("no"), QString());
    return;
  }
  QString image = p.image();
  if (!pending::ImageIntact(p)) {
    // The package at hand may hold the very same image: its digest decides.
    const QString copy = FTempPath + p.rule.filename;
    if (FWFilePresent(FTempPath, p.rule.filename) && pending::FileSha256(copy) == p.sha256) {
      image = copy;
      FResult.notes << QStringLiteral("Сохранённый образ прошивки повреждён (%1); загружена такая же копия из пакета.")
                           .arg(p.image());
    } else {
      FResult.failed = true;
      RecoveryDone(outcome, QStringLiteral("dfu"), QStringLiteral("yes"), QStringLiteral("image damaged"));
      Notice(run::TNotice::Error, QStringLiteral("Сохранённый образ прошивки повреждён: ") + p.image());
      return;
    }
  }
  const bool ok = RedownloadPending(p, image, request);
  if (ok)
    ++FResult.installed;
  else
    FResult.failed = true;
  RecoveryDone(outcome, QStringLiteral("dfu"), QStringLiteral("yes"), ok ? QStringLiteral("done") : QStringLiteral("failed"));
}

bool TUpdateRun::RedownloadPending(pending::TPending &p, const QString &image, const dfulisting::TAimRequest &aim) {
  FSerial = p.serial;
  dfutransfer::TStep step;
  step.tool = DfuTool();
  step.image = image;
  step.level = p.rule.level;
  step.request = aim;
  step.missing = [&]() -> QString {
    return step.tool.isEmpty() || !QFileInfo::exists(step.tool) ? FTempPath + QString::fromLatin1(kDfuTool)
                                                                : QString();
  };
  FIdentityStale = true;
  FWaitLabel = QStringLiteral("Прерванное обновление ККТ %1: %2").arg(p.serial, RuleTitle(p.rule));
  FJournal.TransferStart(p.rule, image, p.sha256);
  if (DfuTransfer(step) != dfutransfer::TEnd::Written && !FWriteFailed) return false;
  return FinishAfterReboot(p, true);
}

void TUpdateRun::PutBackSettings() {
  const TPutBackPlan plan = PlanPutBack(FSerial);
  if (plan.remembered == 0) return;
  if (!plan.error.isEmpty()) {
    FResult.notes << QStringLiteral("Ячейки настроек ККТ %1, не восстановленные раньше, не записаны: %2")
                         .arg(FSerial, plan.error);
    return;
  }
  if (plan.differ.isEmpty()) {
    // Put back since, by hand or by another restore.
    FResult.settingsRestored = true;
    FJournal.Tables(true);
    return;
  }
  const int n = static_cast<int>(plan.differ.size());
  bool yes;
  if (plan.changedByHand > 0) {
    // Someone has set the register up by hand since: asked first, as the
    // late finish of an interrupted update is.
    yes = Ask(run::TQuestion::RestoreOldSnapshot, QString(),
              QStringLiteral("Настройки ККТ %1 изменились после обновления, которое не смогло их восстановить. Снимок "
                             "настроек перезапишет ячеек: %2 (изменено вручную: %3). Восстановить их из снимка?")
                  .arg(FSerial)
                  .arg(n)
                  .arg(plan.changedByHand));
  } else {
    yes = Ask(run::TQuestion::PutBackSettings, QString(),
              QStringLiteral("Настройки ККТ %1 не восстановлены после прошлого обновления: ячеек, которые отличаются от "
                             "снимка настроек: %2. Записать их сейчас?")
                  .arg(FSerial)
                  .arg(n));
  }
  if (!yes) {
    FResult.putBack = plan.differ;
    FResult.putBackDeclined = true;
    FResult.notes << QStringLiteral("Ячейки настроек ККТ %1, не восстановленные прошлым обновлением, не записаны "
                                    "(отличаются от снимка: %2).")
                         .arg(FSerial)
                         .arg(n);
    return;
  }
  QList<TCellNotRestored> notRestored;
  QString error;
  const bool done = PutBackRemembered(plan.differ, &notRestored, &error);
  if (!done) {
    FResult.notes << QStringLiteral("Ячейки настроек ККТ %1, не восстановленные раньше, не записаны: %2").arg(FSerial, error);
    FJournal.Tables(false, plan.differ);
    return;
  }
  FResult.settingsRestored = notRestored.isEmpty();
  FJournal.Tables(true, notRestored);
}

void TUpdateRun::NoteSettingsStillMissing() {
  if (FSerial.isEmpty()) return;
  // Until every cell is back, no run on this register is a success.
  for (const TCellNotRestored &c : RememberedNotRestored()) {
    const bool listed = std::any_of(FResult.cellsNotRestored.cbegin(), FResult.cellsNotRestored.cend(),
                                    [&](const TCellNotRestored &x) {
                                      return x.table == c.table && x.row == c.row && x.field == c.field;
                                    });
    if (!listed) FResult.cellsNotRestored << c;
  }
  if (!FResult.cellsNotRestored.isEmpty()) FResult.settingsRestored = false;
}
