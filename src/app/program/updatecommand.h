#pragma once
// The command line's update and restore, shared by its units: the one update
// of a device (cli.cpp) and the bench of registers at once (bench.cpp).
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTextStream>

#include "app/program/cli.h"
#include "app/program/consoleview.h"
#include "run/runresult.h"
#include "run/updaterun.h"

namespace clicommand {

// Set by the parent of a bench for its children: each wait goes to the
// parent as a record of its own ("wait"), which the parent says in words.
extern const char kRelayWaitsVariable[];

// One logical device of the driver, as the device dialog lists it.
struct TLogicalDevice {
  int number;  // LDNumber: registry key + 1
  QString name;
  int type;
  int port;
};

// The worse of two exit codes, in the documented order 1, 4, 3, 5, 2, 0.
int Worse(int a, int b);
// A record's "before" or "after" as "A.6/1410/160"; "?" when there is none.
QString IdentityText(const QJsonObject &id);
// A plan record in words: "Would install: boot-loader 160 (boot_160.bin); …".
QString PlanText(const QJsonObject &plan);
// A wait as one plain line: "Перезагрузка: Шаг 2 из 3: … (30 с)".
QString WaitLine(const QString &line);

class TUpdateCommand {
 public:
  TUpdateCommand(const TUpdateOptions &opt, QTextStream &out, QTextStream &err);
  ~TUpdateCommand();

  int Run();

 private:
  // A record of the command line's own: printed (--json: as it is), and with
  // journal also written into the update history.
  void Record(const QString &event, QJsonObject fields, const QString &readable, bool journal = false);
  // A record as written: one JSON line, or a readable line of the run's steps.
  void Print(const QJsonObject &r);
  int Fail(int code, const QString &message);
  // The last record of --update: the worst code, images and registers.
  void Summary(int worst, int installed, int updated, int devices);
  void PreparePackage();
  int UpdateOne(const TLogicalDevice *device);
  // The device made the driver's current one; false (with its end recorded)
  // when the driver refuses.
  bool Activate(const TLogicalDevice *d);
  // The settings snapshot written back to the register of a device, as the
  // window's Ctrl+Alt+T does: without --yes the cells it would write.
  int RestoreOne(const TLogicalDevice *device);
  // Every device in a process of its own (this program with --device K), at
  // most o.parallel at once; their records relayed as they come.
  int UpdateInParallel(const QList<const TLogicalDevice *> &devices);
  int ExitCode(const TRunResult &r) const;
  void PrintPlan(const TRunResult &r);
  void PrintRegisterState();

  const TUpdateOptions &o;
  QTextStream &out;
  QTextStream &err;
  TConsoleView view;
  TUpdateRun run;
  int lastInstalled = 0;
  // The device of the run under way, for the command line's own records.
  QJsonObject device;
  // A wait's live line stands on the terminal: cleared before the next line.
  bool waitShown = false;
  void ClearWaitLine() {
    if (!waitShown) return;
    out << "\r\033[K";
    waitShown = false;
  }
};

}  // namespace clicommand
