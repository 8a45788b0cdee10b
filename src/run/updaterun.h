#pragma once
// The update run as an engine of its own: the device choice, the identity,
// the choice of rules, the passes with their DFU or XModem transfers and
// reboots, the set-up after them, the tables steps, the recovery of an
// interrupted transfer, and the run journal. It takes the person at the
// register as a view and returns what happened as a value; the window and
// the command line are two views of it.
#include <QString>
#include <memory>
#include <optional>

#include "rules/fwplan.h"
#include "rules/fwrules.h"
#include "run/dfulisting.h"
#include "run/dfutransfer.h"
#include "run/runjournal.h"
#include "run/runresult.h"
#include "run/runview.h"
#include "state/pending.h"

class QTimer;

// The model codes of the registers this program updates; a serial number
// carries its model code at characters 7 to 10.
extern const QStringList SupportedModelCodes;
bool IsSupportedModel(const QString &serial);

// The heading of a rule's update offer: "Загрузчик. Версия: 160", or
// "Функциональное ПО. Версия: "A.6", сборка: 1410, дата: …"; empty for
// another level.
QString OfferTitle(const TFWRule &rule);
// What a rule installs: "160" or "A.6/1410".
QString RuleTarget(const TFWRule &rule);

// How the firmware goes to the register.
enum class TTransferMethod { Dfu = 0, XModem = 1 };

class TUpdateRun {
 public:
  TUpdateRun();
  ~TUpdateRun();
  TUpdateRun(const TUpdateRun &) = delete;
  TUpdateRun &operator=(const TUpdateRun &) = delete;

  // What the run works from: the working folder with the unpacked package
  // (with a trailing separator) and the rules in force.
  QString FTempPath;
  TFWRules FRules;

  // One whole run on the driver's current logical device.
  TRunResult Run(run::TView &view, TTransferMethod method);

  // A termination signal: no new step that changes the register starts; the
  // step under way finishes what must not be cut.
  void RequestStop() { FStopRequested = true; }
  bool stopRequested() const { return FStopRequested; }
  bool running() const { return FView != nullptr; }

  // The XModem transfer's status poll, active while it runs.
  QTimer *XModemTimer() const { return FTimer.get(); }
  // The journal of the run under way.
  TRunJournal &Journal() { return FJournal; }

  // The state of the run under way, read by its steps.
  int FRuleIndex = -1;
  QString FSerial;
  TECRFwInfo FECRData{QString(), -1, -1, -1.0};
  bool FNoUpdDialog = false;
  bool FRefuseUpdate = false;

  // The check after a transfer or a recovery: the register reports what the
  // rule installs.
  bool TargetReached(const TFWRule &rule);

 private:
  void RunSteps();
  void Close();
  // The closing box's word on a register left asking for its set-up.
  QString AwaitingSetUpText() const;
  // Reads the identity again when a transfer changed it since.
  void RefreshIdentity();
  void ReadIdentity();
  bool FindRule(int level);
  int UpdateDevice();
  bool VerifyUpdate();

  // The transfer.
  bool FlashFirmware();
  bool FlashDfu();
  bool FlashXModem();
  bool StartXModemUpdate();
  void TimerTimer();
  // What the DFU tool lists now.
  dfulisting::TListing ListDfuDevices(const QString &tool);
  // After the switch of a register to DFU mode: lists until its device shows
  // up (at most kFindDeviceMs): the one at its own USB port when that is
  // known, else the one device not in before, whose path request.switchedPath
  // gets. Returns the last listing.
  dfulisting::TListing FindSwitchedDevice(const QString &tool, const dfulisting::TListing &before,
                                          dfulisting::TAimRequest &request);
  // The DFU tool that runs here: the package's when this machine can run it,
  // else the system's. Empty when the package has none.
  QString DfuTool();
  QString FDfuToolLogged;
  QString FDfuToolRefused;
  // The wait window with its caption and a bar of that many steps, for ms.
  void WaitWithProgress(const QString &caption, int steps, int ms);
  void WriteUpdateTables(const TFWRule &rule);
  // One DFU write, from the flashing wait to the reboot wait.
  dfutransfer::TEnd DfuTransfer(dfutransfer::TStep &step);
  // The download into the register the request names, asked again while it
  // stays in its boot-loader; listed: the listing taken just before.
  dfutransfer::TEnd DownloadImage(const QString &tool, const QString &image, const dfulisting::TAimRequest &request,
                                  dfulisting::TListing listed);
  // After the serial check of a transfer whose write the tool reported
  // failed: what the register shows is recorded (it took the image, or it
  // waits in its boot-loader). back: the register answered with its serial.
  void CheckAfterFailedWrite(const QString &tool, bool back);
  // The device the last download was aimed at, and whether the tool said
  // that write failed.
  QString FAimedPath;
  bool FWriteFailed = false;
  // The serial check after the reboot, with the set-up the register asks
  // for; false: a set-up step failed. setUpAnew: the register was reset.
  // kept: the transfer's record, marked as set up before the reset.
  bool SetUpAfterReboot(QString &serial, bool *setUpAnew = nullptr, pending::TPending *kept = nullptr);
  // After the serial check: the snapshot written back, or the loss noted.
  void RestoreSettingsAfterTransfer(const TFWRule &rule, bool setUpAnew);

  // A transfer of this register kept from before is not finished: said, and
  // no new transfer starts.
  bool UnfinishedTransferKept();

  // The tables steps of the run.
  // false: stop the update. bestEffort: a copy the rule does not ask for;
  // a save that stops or fails drops the copy and the update goes on.
  bool BackupTables(bool bestEffort = false);
  // The copy before the first switch was not taken: said in the log, the
  // history and the result, and no snapshot stands for the run's.
  void DropCopy(const QString &reason);
  // The register answers that it must be set up first (its tables reset).
  bool RegisterAsksForSetUp();

  // Settings cells an earlier restore could not put back, written now when
  // the register still lacks them.
  void PutBackSettings();
  // What is still remembered as not put back counts as not restored.
  void NoteSettingsStillMissing();

  // An interrupted transfer.
  void RecoverPending();
  // The registers waiting in their boot-loader with a transfer kept here.
  void RecoverInBootLoader(const QList<pending::TPending> &kept);
  void RecoverDfu(pending::TPending &p, const dfulisting::TAimRequest &request);
  bool RedownloadPending(pending::TPending &p, const QString &image, const dfulisting::TAimRequest &request);
  bool FinishAfterReboot(pending::TPending &p, bool writeCells);
  // What the operator is told of registers in their boot-loader with nothing kept.
  QString BootLoaderAdvice(const QStringList &serials) const;
  TRecoveryOutcome Outcome(const pending::TPending &p) const;
  void RecoveryDone(TRecoveryOutcome outcome, const QString &kind, const QString &answer, const QString &result);

  void Notice(run::TNotice kind, const QString &text, const QString &caption = QString());
  bool Ask(run::TQuestion question, const QString &caption, const QString &text);

  run::TView *FView = nullptr;
  TTransferMethod FMethod = TTransferMethod::Dfu;
  TRunResult FResult;
  // Rules applied in the current run with the identity they were chosen for:
  // no pass applies the same rule to the same identity twice.
  TFWRuleHistory FApplied;
  TRunJournal FJournal;
  pending::TDeviceRef FDeviceRef;
  bool FStopRequested = false;
  bool FPutBackLooked = false;
  // The transfers of the run: planned from the identity first read, and done
  // so far; what the wait windows say of the transfer under way.
  int FTransfersPlanned = 0;
  int FTransferNo = 0;
  QString FWaitLabel;
  QString TransferLabel(const TFWRule &rule) const;
  // A transfer changed the register since its identity was last read.
  bool FIdentityStale = false;
  bool FAfterUnread = false;  // the register did not answer when read after a change
  // The run's own name in the records it keeps, and the record of its
  // transfers: one folder for the register, rewritten pass by pass, removed
  // when the run ends with nothing left to finish.
  QString FRunId;
  std::optional<pending::TPending> FKept;
  void MarkPassDone();
  // What the register reports now, read afresh (FECRData may be a pass
  // old); the boot-loader -1 when it cannot be read.
  TECRFwInfo IdentityNow();
  void DropFinishedRecord();
  // The register was reset by a set-up and its settings have not been
  // written back since: what it holds now are the maker's defaults.
  bool FAtDefaults = false;
  // The copy a rule without settings of its own is preceded by was not
  // taken: no older file on disk stands for it.
  bool FCopyDropped = false;
  // The driver's password when the run began: every save of the run reads
  // with it, as the first one did, not with one a verify or a restore of
  // the run left in the driver.
  int FSavePassword = 0;
  std::unique_ptr<QTimer> FTimer;
};
