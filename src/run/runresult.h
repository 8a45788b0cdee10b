#pragma once
// What an update run did, as a value: the window shows it, the command line
// prints it and takes its exit code from it.
#include <QList>
#include <QString>
#include <QStringList>

#include "rules/fwrules.h"
#include "tables/tablesfunc.h"

// How an update run ended.
enum class TRunEnd {
  None,        // no run yet, or one still under way
  Latest,      // closing message "Установлена последняя версия ПО."
  NotUpdated,  // closing message "ПО не было обновлено." (declined, failed or not confirmed)
  NoLink,      // no logical devices could be listed
  NotChosen,   // the device choice was cancelled
  Busy,        // another copy holds the register's port
  Refused,     // unsupported model, wrong mode, unreadable boot-loader
  Error,       // an error ended the run, or settings were lost
  Stopped,     // a termination signal ended the run
};

// An interrupted transfer the run found for its device, and what became of it.
struct TRecoveryOutcome {
  QString kind;    // "dfu": the register is in its boot-loader; "finish": it answers, set-up pending
  QString serial;  // of the register the kept image is for
  QString title;   // the rule's heading
  QString target;  // what the kept image installs: "160" or "A.6/1410"
  bool asked = false;
  bool accepted = false;
  QString result;  // "done", "failed", "image damaged", "removed", empty when declined
};

struct TRunResult {
  TRunEnd end = TRunEnd::None;
  int installed = 0;  // transfers completed and confirmed or not
  QString serial;     // of the register the run worked on
  // The identity at the start of the run, and as read from the register
  // after its last change (-1 / empty when never read).
  bool identified = false;
  TECRFwInfo before{QString(), -1, -1, -1.0};
  TECRFwInfo after{QString(), -1, -1, -1.0};
  QString changes;   // "Загрузчик 155 → 160, ПО A.4 → A.6"; empty when nothing
  QString message;   // the closing message, or the reason of the refusal or the error
  // The operator declined an offer or a question: nothing else went wrong
  // when failed is false.
  bool declined = false;
  bool failed = false;  // a transfer, its set-up or its confirmation failed
  bool settingsNotRestored = false;  // the restore after an update could not be done at all
  bool settingsResetNoCopy = false;  // the set-up reset them and no copy was taken
  QList<TCellNotRestored> cellsNotRestored;
  // Cells an earlier restore could not put back that the register still
  // lacks, when this run did not write them (the plan of the put-back).
  QList<TCellNotRestored> putBack;
  bool putBackDeclined = false;
  // A restore of this run wrote the settings back, every cell of them.
  bool settingsRestored = false;
  QStringList warnings;  // every error or warning shown during the run
  // What the run had to say without stopping for it (a settings file taken
  // from its copy, the rule's cells not written): the log, the history and
  // the command line's record carry them; the closing box does not.
  QStringList notes;
  // Why the run's copy of the settings before its first switch was not
  // taken (a rule without settings of its own); empty when it was, or none
  // was tried.
  QString copyNotTaken;
  // Why settings were lost or a set-up is still pending: said in the
  // closing box, which then claims no success.
  QStringList settingsReasons;
  QList<TRecoveryOutcome> recoveries;
  // The last DFU write: the tool's exit code (-1: not run) and its last
  // error line (never its banner); whether the register was left in its
  // boot-loader (a recovery can finish it), or took the image although the
  // tool said it failed.
  int transferExit = -1;
  QString transferError;
  bool leftInBootLoader = false;
  bool appliedDespiteFailure = false;
  // The register could not be read after its last change: `after` is then
  // what it was before that change, not what it is now.
  bool afterUnknown = false;

  // Why the run ended as it did: its errors and warnings, each once, in
  // order, one a line; empty when it said none.
  QString Cause() const {
    QStringList said;
    for (const QString &w : warnings) {
      const QString line = QString(w).replace(QStringLiteral("\r\n"), QStringLiteral(" ")).simplified();
      if (!line.isEmpty() && !said.contains(line)) said << line;
    }
    return said.join(QLatin1Char('\n'));
  }

  bool settingsLost() const { return settingsNotRestored || settingsResetNoCopy || !cellsNotRestored.isEmpty(); }
};
