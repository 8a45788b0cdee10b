// The DFU write shared by the run and the recovery.
#include "run/dfutransfer.h"

#include <QDir>
#include <QFileInfo>

#include "common/applog.h"
#include "common/waits.h"
#include "device/portlock.h"
#include "package/execproc.h"
#include "run/dfukind.h"
#include "run/dfutool.h"
#include "run/transferwaits.h"
#include "run/updaterun.h"

namespace {

using namespace transfer;

constexpr int kWaitStepMs = 50;
constexpr int kMoreTries = 2;

}  // namespace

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
                                                     dfulisting::TAimRequest &request) {
  request.switchedPath.clear();
  const std::uint64_t end = waits::TickCount() + kFindDeviceMs;
  for (;;) {
    dfulisting::TListing listed = ListDfuDevices(tool);
    const QList<dfulisting::TDevice> appeared = dfulisting::Appeared(before, listed);
    if (!request.portPath.isEmpty()) {
      // Its own port tells it from every other register switched meanwhile.
      for (const dfulisting::TDevice &d : appeared)
        if (d.path == request.portPath) {
          request.switchedPath = d.path;
          return listed;
        }
    } else if (appeared.size() == 1) {
      request.switchedPath = appeared.first().path;
      return listed;
    } else if (appeared.size() > 1) {
      // Two at once cannot be told apart: the other claims decide.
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

dfutransfer::TEnd TUpdateRun::DfuTransfer(dfutransfer::TStep &step) {
  WaitWindow hide{*FView};
  FAimedPath.clear();
  FWriteFailed = false;
  WaitWithProgress(QStringLiteral("Прошивка"), 45, kFlashingWaitMs);
  dfulisting::TListing listed;
  if (step.before) {
    listed = FindSwitchedDevice(step.tool, *step.before, step.request);
    if (step.switchLock) step.switchLock->Release();
    // A recovery after a kill aims at the same device.
    if (step.kept && !step.request.switchedPath.isEmpty()) pending::SetDfuPath(*step.kept, step.request.switchedPath);
  } else {
    listed = ListDfuDevices(step.tool);
  }
  if (step.missing) {
    const QString missing = step.missing();
    if (!missing.isEmpty()) {
      FView->WaitEnd();
      Notice(run::TNotice::Plain, QStringLiteral("File: ") + missing + QStringLiteral(" not found."));
      return dfutransfer::TEnd::NotWritten;
    }
  }
  const dfutransfer::TEnd end = DownloadImage(step.tool, step.image, step.request, listed);
  // Nothing was written: the register waits in its boot-loader, and its
  // kept transfer for the next start.
  if (end == dfutransfer::TEnd::NotWritten) return end;
  WaitWithProgress(QStringLiteral("Перезагрузка"), 450,
                   step.level == 1 ? kRebootWaitBootLoaderMs : kRebootWaitFirmwareMs);
  return end;
}

dfutransfer::TEnd TUpdateRun::DownloadImage(const QString &tool, const QString &image,
                                            const dfulisting::TAimRequest &request, dfulisting::TListing listed) {
  const dfukind::TSettings settings = dfukind::MachineSettings();
  for (int attempt = 1;; ++attempt) {
    // Every download is aimed at its own register's device and at its flash,
    // never at another one: dfu-util is told which, or nothing is written.
    const dfulisting::TAim aim = dfulisting::Aim(listed, request);
    QString refusal = aim.refusal;
    std::unique_ptr<dfukind::TBootLoaderKind> kind;
    QStringList target;
    if (aim.ok) {
      kind = dfukind::Pick(aim.device, settings, &refusal);
      if (kind && !kind->TargetArgs(aim.device, settings, target, refusal)) kind.reset();
    }
    if (!kind) {
      FJournal.TransferEnd(false, QStringLiteral("not aimed: ") + refusal, attempt);
      applog::Info(QStringLiteral("Загрузка в ККТ %1 не начата: %2").arg(request.fiscalSerial, refusal));
      if (attempt > 1) return dfutransfer::TEnd::Failed;
      Notice(run::TNotice::Plain, refusal);
      return dfutransfer::TEnd::NotWritten;
    }
    const QStringList args = aim.select + target + QStringList{QStringLiteral("-D"), image};
    applog::Info(QStringLiteral("Загрузка в ККТ %1: устройство %2 (%3, %4), %5 %6")
                     .arg(request.fiscalSerial, aim.device.path, aim.how, kind->Name(), QDir::toNativeSeparators(tool),
                          args.join(QLatin1Char(' '))));
    if (!aim.leftAlone.isEmpty())
      applog::Info(QStringLiteral("Устройства, оставленные как есть: %1").arg(aim.leftAlone.join(QStringLiteral(", "))));
    FAimedPath = aim.device.path;
    QString output;
    // The image path goes as one argument, so a path with blanks arrives whole.
    const int exit = ExecuteAndCapture(tool, args, output);
    const dfukind::TOutcome outcome = kind->Judge(exit, output);
    FResult.transferExit = outcome.exitCode;
    FResult.transferError = outcome.errorLine;
    FWriteFailed = !outcome.done;
    // The tool's own last words: its last line after a write, its error
    // after a failure.
    const QString last = output.trimmed().section(QLatin1Char('\n'), -1).section(QLatin1Char('\r'), -1).trimmed();
    FJournal.TransferEnd(outcome.done, outcome.done ? last : outcome.errorLine, attempt, exit);
    if (outcome.done) return dfutransfer::TEnd::Written;
    applog::Info(QStringLiteral("Загрузка в ККТ %1 не удалась: код %2, %3")
                     .arg(request.fiscalSerial)
                     .arg(exit)
                     .arg(outcome.errorLine));
    Notice(run::TNotice::Plain, QStringLiteral("Не удалось загрузить прошивку в ККТ.\r\n") + output);
    // A register still in its boot-loader can take the image again; one that
    // is gone from the bus (or that left it with the image) cannot.
    if (attempt > kMoreTries || FStopRequested) return dfutransfer::TEnd::Failed;
    listed = ListDfuDevices(tool);
    if (!dfulisting::Aim(listed, request).ok) return dfutransfer::TEnd::Failed;
    if (!Ask(run::TQuestion::RetryDownload, QString(), QStringLiteral("Повторить загрузку прошивки?")))
      return dfutransfer::TEnd::Failed;
  }
}

void TUpdateRun::CheckAfterFailedWrite(const QString &tool, bool back) {
  if (!FWriteFailed) return;
  FWriteFailed = false;
  if (back) {
    // A DfuSe boot-loader may reset before its last status: the tool fails
    // a write that was whole. The register's version decides (the run's
    // confirmation); said here for the log and the history.
    FResult.appliedDespiteFailure = true;
    FJournal.TransferAfterFailure(QStringLiteral("applied"));
    applog::Info(QStringLiteral("ККТ %1 ответила после загрузки, о которой инструмент DFU сообщил ошибку (%2): "
                                "образ применён.")
                     .arg(FSerial, FResult.transferError));
    return;
  }
  const dfulisting::TListing listed = ListDfuDevices(tool);
  const bool inBootLoader =
      std::any_of(listed.devices.cbegin(), listed.devices.cend(),
                  [&](const dfulisting::TDevice &d) { return !FAimedPath.isEmpty() && d.path == FAimedPath; });
  if (!inBootLoader) {
    // Neither back nor on the bus (its cable out, say): its kept transfer
    // waits for it.
    FJournal.TransferAfterFailure(QStringLiteral("not seen"));
    applog::Info(QStringLiteral("ККТ %1 не отвечает и не видна на шине USB после неудавшейся загрузки.").arg(FSerial));
    return;
  }
  FResult.leftInBootLoader = true;
  FJournal.TransferAfterFailure(QStringLiteral("boot-loader"));
  applog::Info(QStringLiteral("ККТ %1 осталась в режиме загрузчика (устройство %2): прерванное обновление можно "
                              "завершить при следующем подключении.")
                   .arg(FSerial, FAimedPath));
}
