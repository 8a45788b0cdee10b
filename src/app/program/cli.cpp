/*
 * Runs the headless update and restore commands: it parses the arguments, fetches and checks a
 * package, picks logical devices from the driver and updates or restores each one in turn. It
 * prints one readable line or one compact JSON object per record. RunCommandLine parses the
 * options and hands them to RunUpdateCommand, which may install a virtual clock and then builds a
 * TUpdateCommand. TUpdateCommand::Run prepares the package unless restoring, chooses devices, and
 * calls UpdateOne or RestoreOne for each, or UpdateInParallel. Every step goes through Record,
 * which can append to the history and prints in the chosen format. The run object, the current
 * device JSON and lastInstalled are state shared between these methods across one register's pass.
 */
#include "app/program/cli.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QProcess>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <cstring>
#include <memory>

#include "app/program/consoleview.h"
#include "app/program/updatecommand.h"
#include "common/textsafe.h"
#include "common/signals.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/waits.h"
#include "device/OstrelLib_TLB.h"
#include "device/XmlDriverParams.h"
#include "device/portlock.h"
#include "device/untDriver.h"
#include "package/inetutils.h"
#include "package/packageverify.h"
#include "package/signature.h"
#include "rules/fwplan.h"
#include "run/runjournal.h"
#include "run/runmetrics.h"
#include "run/startup.h"
#include "run/updaterun.h"
#include "state/history.h"
#include "state/pending.h"
#include "tables/tablesfunc.h"

namespace clicommand {

// Only against the simulator: the prescribed waits after a transfer stand
// for a real register's restart, which a simulated one does at once.
const char kNoWaitsVariable[] = "TAVELIN_SIM_NO_WAITS";
// When set together with --json, each wait's first line is printed on standard output as a compact
// {"event":"wait","text":...} object; otherwise waits print nothing in JSON mode.
const char kRelayWaitsVariable[] = "TAVELIN_RELAY_WAITS";

// Turns a live wait line into a one-off line: the text before " — " followed by the text after
// "осталось " in parentheses. For example, "Restart — осталось 20 s" gives "Restart (20 s)".
QString WaitLine(const QString &line) {
  return line.section(QStringLiteral(" — "), 0, 0) + QStringLiteral(" (") + line.section(QStringLiteral("осталось "), 1) +
         QLatin1Char(')');
}

// A virtual clock for waits::SetClock: Sleep only advances a counter that TickCount reports, so
// any wait measured in ticks ends without real time passing, while events are still processed and
// Now stays the real time.
class TNoWaitClock : public waits::Clock {
 public:
  std::uint64_t TickCount() override { return ticks_; }
  void Sleep(int ms) override { ticks_ += static_cast<std::uint64_t>(ms); }
  void ProcessMessages() override { QCoreApplication::processEvents(); }
  QDateTime Now() override { return QDateTime::currentDateTime(); }

 private:
  // The counter starts above zero and grows only by the sleeps asked for.
  std::uint64_t ticks_ = 1000;
};

// Lists the driver's logical devices as 1-based numbers, since index i becomes number i + 1,
// matching what --device N expects. A non-zero result from GetCountLD is a driver failure and
// raises with the driver's description.
QList<TLogicalDevice> ListDevices(TDriver *drv) {
  QList<TLogicalDevice> list;
  if (drv->GetCountLD() != 0)
    throw Exception(QStringLiteral("the driver did not list its logical devices: ") + drv->ResultCodeDescription());
  const int n = drv->LDCount();
  for (int i = 0; i < n; ++i) {
    const TDeviceConnection c = ReadDeviceConnection(i);
    // The port is kept only for type 0, a locally attached device; other connection types get port
    // 0, which RestoreOne then treats as needing no port lock.
    list.append({i + 1, ReadLDName(), c.type, c.type == 0 ? c.port : 0});
  }
  return list;
}

// One indented line per device, appended to usage errors so the operator sees the valid numbers.
QString DeviceListText(const QList<TLogicalDevice> &list) {
  QString text;
  for (const TLogicalDevice &d : list)
    text += QStringLiteral("  %1  %2  %3\n")
                .arg(d.number)
                .arg(d.type == 0 ? QStringLiteral("local, port %1").arg(d.port)
                                 : QStringLiteral("not local (type %1)").arg(d.type),
                     d.name);
  return text;
}

int Worse(int a, int b) {
  // Ordered by how much the operator has to do about it.
  static const int rank[] = {/*0*/ 0, /*1*/ 5, /*2*/ 1, /*3*/ 3, /*4*/ 4, /*5*/ 2};
  // The code with the higher rank wins, so repeated calls keep the worst seen. For example,
  // Worse(2, 5) compares rank 1 with rank 2 and returns 5, and Worse(1, 4) keeps 1 because rank 5
  // beats rank 4. This gives the usage text's order 1, 4, 3, 5, 2, 0.
  return rank[b] > rank[a] ? b : a;
}

// These names are the "result" field of an update's closing record and the word in its readable
// line.
QString RunEndName(TRunEnd end) {
  switch (end) {
    case TRunEnd::None: return QStringLiteral("none");
    case TRunEnd::Latest: return QStringLiteral("latest");
    case TRunEnd::NotUpdated: return QStringLiteral("not-updated");
    case TRunEnd::NoLink: return QStringLiteral("no-link");
    case TRunEnd::NotChosen: return QStringLiteral("not-chosen");
    case TRunEnd::Busy: return QStringLiteral("busy");
    case TRunEnd::Refused: return QStringLiteral("refused");
    case TRunEnd::Error: return QStringLiteral("error");
    case TRunEnd::Stopped: return QStringLiteral("stopped");
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

// Formats firmware/build/boot-loader, the form shown as "before → after" in a register's closing
// line.
QString IdentityText(const TECRFwInfo &id) {
  return QStringLiteral("%1/%2/%3").arg(id.firmware).arg(id.build).arg(id.bootloader);
}

// The same from a record's "before" or "after"; "?" when the record has none.
QString IdentityText(const QJsonObject &id) {
  // An empty object means the record never had that side, so it prints "?" rather than blank
  // fields.
  if (id.isEmpty()) return QStringLiteral("?");
  return IdentityText(TECRFwInfo{id.value(QStringLiteral("firmware")).toString(), id.value(QStringLiteral("build")).toInt(),
                                 id.value(QStringLiteral("bootloader")).toInt()});
}

// The package given on the command line, or named in url.txt, is checked as
// the window checks a downloaded one. file: the copy that will be used.
// Raises with the reason.
void CheckPackage(const QString &file, const packagecheck::TSource &source, const DownloadProgress &progress = {}) {
  const packagecheck::TVerdict v = packagecheck::Check(file, source, progress);
  // The refusal reason is turned into the operator's text; callers catch the exception and report
  // it as a usage or configuration error.
  if (!v.ok) throw Exception(packagecheck::RefusalText(v.reason));
}

// A plan record in words: "Would install: boot-loader 160 (boot_160.bin); …".
QString PlanText(const QJsonObject &plan) {
  QStringList words;
  // A recovery of kind "dfu" is a register left in its boot-loader and names its target; any other
  // kind is the set-up after an interrupted update. This mirrors the wording PrintPlan writes.
  const QJsonObject rec = plan.value(QStringLiteral("recovery")).toObject();
  if (!rec.isEmpty())
    words << (rec.value(QStringLiteral("kind")).toString() == QLatin1String("dfu")
                  ? QStringLiteral("recovery of %1 left in its boot-loader: %2 (%3) again")
                        .arg(rec.value(QStringLiteral("serial")).toString(), rec.value(QStringLiteral("title")).toString(),
                             rec.value(QStringLiteral("target")).toString())
                  : QStringLiteral("the set-up of %1 after an interrupted update (%2)")
                        .arg(rec.value(QStringLiteral("serial")).toString(), rec.value(QStringLiteral("title")).toString()));
  // The "restore" array is counted, not listed, here.
  const QJsonArray cells = plan.value(QStringLiteral("restore")).toArray();
  if (!cells.isEmpty())
    words << QStringLiteral("the settings an earlier restore left out, %1 cell(s)").arg(cells.size());
  for (const QJsonValue &v : plan.value(QStringLiteral("steps")).toArray()) {
    const QJsonObject step = v.toObject();
    words << QStringLiteral("%1 %2 (%3)")
                 .arg(step.value(QStringLiteral("level")).toInt() == 1 ? QStringLiteral("boot-loader")
                                                                       : QStringLiteral("firmware"),
                      step.value(QStringLiteral("target")).toString(), step.value(QStringLiteral("file")).toString());
  }
  // A plan with no recovery, put-back or step still reads as a sentence: "Would install: nothing".
  return QStringLiteral("Would install: ") + (words.isEmpty() ? QStringLiteral("nothing") : words.join(QStringLiteral("; ")));
}

// The view writes its questions and boxes to err, and with --yes it accepts the update offer. Its
// records come back through onRecord into Print, so the run's own steps share the output format of
// this command's records.
TUpdateCommand::TUpdateCommand(const TUpdateOptions &opt, QTextStream &out, QTextStream &err)
    : o(opt), out(out), err(err), view(err, opt.yes) {
  // Every record the run makes goes to Print, which is where --json and readable output split.
  view.onRecord = [this](const QJsonObject &r) { Print(r); };
  // The register's own waits (seconds to half a minute) are not silent: a
  // live line on a terminal, one plain line a wait otherwise; nothing in
  // --json.
  if (!opt.json) {
    // Checked once, on standard output, because that is where the wait lines are written.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    view.onWait = [this, terminal](const QString &line, bool first) {
      if (terminal) {
        // On a terminal each call rewrites the same line: carriage return, then the ANSI
        // erase-to-end-of-line sequence, then the new text. An empty line only erases.
        this->out << (line.isEmpty() ? QStringLiteral("\r\033[K") : QStringLiteral("\r\033[K  ") + line);
        // Remembers whether a live line is on screen, so output that follows can wipe it first.
        waitShown = !line.isEmpty();
      } else if (first && !line.isEmpty()) {
        // Without a terminal, only the first call of each wait prints anything, so a log gets one
        // line per wait instead of one per update.
        this->out << "  " << WaitLine(line) << '\n';
      }
      this->out.flush();
    };
  } else if (qEnvironmentVariableIsSet(kRelayWaitsVariable)) {
    // Relay mode prints just the first line of each wait as a JSON event; later updates and the
    // empty closing call are dropped.
    view.onWait = [this](const QString &line, bool first) {
      if (!first || line.isEmpty()) return;
      this->out << QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("event"), QStringLiteral("wait")},
                                                               {QStringLiteral("text"), line}})
                                         .toJson(QJsonDocument::Compact))
                << '\n';
      this->out.flush();
    };
  }
  // The first signal finishes the step under way, as in the window; the
  // second ends the program at once, its working folder removed.
  SetTerminationHandler([this](int sig, int count) {
    // From the second signal on, the working folder is removed here because the process ends
    // without reaching the destructor.
    if (count >= 2) {
      startup::RemoveWorkFolder(run.FTempPath);
      ExitForSignal(sig);
    }
    // The first signal only asks the run to stop; the download callback and the device loops in
    // Run check stopRequested and finish at a step boundary.
    run.RequestStop();
  });
}
// The handler is cleared before the folder is removed, so a signal during teardown no longer
// reaches a lambda bound to this object.
TUpdateCommand::~TUpdateCommand() {
  SetTerminationHandler({});
  startup::RemoveWorkFolder(run.FTempPath);
}

// Clears any live wait line first so a record never lands in the middle of one.
void TUpdateCommand::Print(const QJsonObject &r) {
  ClearWaitLine();
  const QString event = r.value(QStringLiteral("event")).toString();
  // In JSON mode every record is printed whole, including the "unattended-" ones that readable
  // mode skips.
  if (o.json) {
    out << QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact)) << '\n';
  } else if (!event.startsWith(QStringLiteral("unattended-"))) {
    // Those have readable lines of their own.
    out << "  " << history::EventLabel(event) << ": " << textsafe::Shown(history::Summary(r).simplified()) << '\n';
  }
  out.flush();
}

// Builds a record with event and device first, then the caller's fields, which can overwrite
// either because insert replaces same-named keys. With journal set, the record goes through
// history::Append and the printed form is the one Append returns; otherwise a local "time" stamp
// with milliseconds and UTC offset is added. In readable mode only the readable text is printed,
// and an empty readable prints nothing.
void TUpdateCommand::Record(const QString &event, QJsonObject fields, const QString &readable, bool journal) {
  QJsonObject rec;
  rec.insert(QStringLiteral("event"), event);
  if (!device.isEmpty()) rec.insert(QStringLiteral("device"), device);
  // The caller's fields are copied in one by one, so a field named "device" or "event" overrides
  // what was set above.
  for (auto it = fields.begin(); it != fields.end(); ++it) rec.insert(it.key(), it.value());
  // Records the history could not keep are said once; the closing records
  // say it too, for whoever reads only them.
  const bool closing = event == QLatin1String("summary") || event == QLatin1String("unattended-end");
  const QString incomplete = QStringLiteral("incomplete");
  // Set before the append so the stored closing record carries the mark.
  if (closing && history::Incomplete()) rec.insert(QStringLiteral("history"), incomplete);
  if (journal) {
    rec = history::Append(rec);
    // Checked again after the append, so the printed closing record also says "incomplete" when
    // the state changes during Append.
    if (closing && history::Incomplete()) rec.insert(QStringLiteral("history"), incomplete);
  } else {
    // The stamp is built first and the record's keys are inserted over it, so a "time" among the
    // fields wins over this stamp.
    QJsonObject timed{{QStringLiteral("time"), QDateTime::currentDateTime().toOffsetFromUtc(
                                                   QDateTime::currentDateTime().offsetFromUtc())
                                                   .toString(Qt::ISODateWithMs)}};
    for (auto it = rec.begin(); it != rec.end(); ++it) timed.insert(it.key(), it.value());
    rec = timed;
  }
  ClearWaitLine();
  if (o.json) {
    out << QString::fromUtf8(QJsonDocument(rec).toJson(QJsonDocument::Compact)) << '\n';
  } else if (!readable.isEmpty()) {
    // The second argument to textsafe::Shown is false here, unlike in Print, where the
    // one-argument form is used.
    out << textsafe::Shown(readable, false) << '\n';
  }
  out.flush();
}

// installed counts images and updated counts registers, so "5 image(s) installed on 2 of 3
// register(s)" means two of the three chosen registers got at least one image. The summary is
// journaled only when run::kMetricsByParent is unset.
void TUpdateCommand::Summary(int worst, int installed, int updated, int devices) {
  // Images and registers both: a register's chain installs several images.
  Record(QStringLiteral("summary"),
         {{QStringLiteral("code"), worst}, {QStringLiteral("installed"), installed},
          {QStringLiteral("updated"), updated}, {QStringLiteral("devices"), devices}},
         QStringLiteral("Result: %1 (exit code %2)")
             .arg(installed > 0 ? QStringLiteral("%1 image(s) installed on %2 of %3 register(s)")
                                      .arg(installed)
                                      .arg(updated)
                                      .arg(devices)
                                : QStringLiteral("nothing installed"))
             .arg(worst),
         // The program's own end, for the monitoring; a bench's register runs
         // leave theirs to the program that started them.
         !qEnvironmentVariableIsSet(run::kMetricsByParent));
}

// The message goes to err for the operator. The closing record is then made with an empty readable
// text, so readable mode does not print it twice, before the metrics are written and the given
// code is returned for Run to pass on.
int TUpdateCommand::Fail(int code, const QString &message) {
  err << "tavelin: " << textsafe::Shown(message, false) << '\n';
  err.flush();
  // Kept in the history as every end is: the monitoring learns of a run that
  // never reached a register (no package, no device) from it.
  Record(QStringLiteral("unattended-end"), {{QStringLiteral("code"), code}, {QStringLiteral("message"), message}},
         QString(), true);
  // Written after the record so the metrics include this end.
  run::WriteMetrics();
  return code;
}

// Fills run.FTempPath with a fresh working folder holding the package, unpacks it and loads its
// rules into run.FRules, which UpdateOne's run and PrintPlan read later. Every failure raises an
// Exception whose text Run reports with exit code 4, unless a stop was requested.
void TUpdateCommand::PreparePackage() {
  // The package asked for, else the one url.txt names; the built-in one only
  // when neither is given, or when it is asked for by name. A package that
  // cannot be had is an error: a fleet must never report the built-in
  // package's versions as the server's.
  QString source = o.package;
  // A package url.txt names is never a file the operator gave: signed, or refused.
  const bool configured = source.isEmpty();
  // Only an empty --package falls back to url.txt; configured marks the source as coming from
  // there for the check.
  if (configured) source = startup::ConfiguredPackageUrl();
  // The folder is made before any branch, so even a failed download leaves a path that the
  // destructor or the second signal removes.
  run.FTempPath = startup::MakeWorkFolder();
  // The download and each copy target this name inside the working folder, and both checks read
  // this copy.
  const QString zip = run.FTempPath + QStringLiteral("arhive.zip");
  const QUrl url(source);
  // The built-in package is copied without a signature check; an empty url.txt answer lands here
  // as well.
  if (source.isEmpty() || source == QStringLiteral("builtin")) {
    signature::Log(QStringLiteral("Используется встроенный пакет (часть программы, подпись не проверяется)."));
    startup::CopyPackage(startup::BuiltInPackagePath(), run.FTempPath);
  } else if (url.scheme() == QStringLiteral("http") || url.scheme() == QStringLiteral("https")) {
    // A package that could only be refused is not fetched at all.
    const packagecheck::TSource remote{source, source + QStringLiteral(".minisig"), true, configured};
    // A non-empty answer means the check would refuse this source whatever it contained, so the
    // server is never contacted.
    const QString refusal = packagecheck::CertainRefusal(remote);
    if (!refusal.isEmpty())
      throw Exception(packagecheck::RefusalText(refusal) + QStringLiteral(" (the server was not asked)"));
    // A signal stops a download that hangs on a silent server as it stops a
    // run: the termination handler is reached from the progress calls.
    // A server that trickles its answer must not hold an unattended run for
    // ever: the whole download (signature included) has a deadline.
    QElapsedTimer clock;
    clock.start();
    bool late = false;
    // --timeout is in seconds and the timer in milliseconds: the default 600 gives a deadline of
    // 600000 ms for the download and the signature together.
    const qint64 deadline = qint64(o.timeout) * 1000;
    // Called during the transfer; it keeps the event loop running so signals are handled, and
    // returning false aborts the download. It is also handed to CheckPackage, so the signature
    // fetch shares the deadline and the stop request.
    const DownloadProgress stoppable = [this, &clock, &late, deadline](qint64, qint64) {
      QCoreApplication::processEvents();
      if (clock.elapsed() > deadline) late = true;
      // A late download is flagged, not thrown from here; the callers turn the flag into lateText
      // after the transfer ends.
      return !run.stopRequested() && !late;
    };
    const auto lateText = [&] {
      return QStringLiteral("the package %1 could not be downloaded: it took longer than the deadline of %2 s "
                            "(--timeout)")
          .arg(source)
          .arg(o.timeout);
    };
    long status = 0;
    bool got = false;
    try {
      // status receives the server's answer code, which is reported when the download returns
      // false.
      got = DownloadFile(source, zip, stoppable, kMaxDownloadBytes, &status);
    } catch (const std::exception &e) {
      // An abort caused by the callback surfaces as an exception; stop is tested first, then the
      // deadline, so the operator gets the real reason rather than the transfer's own message.
      if (run.stopRequested()) throw Exception(QStringLiteral("stopped by a signal"));
      if (late) throw Exception(lateText());
      throw Exception(QStringLiteral("the package %1 could not be downloaded: %2").arg(source, ExceptionMessage(e)));
    }
    if (!got)
      throw Exception(
          QStringLiteral("the package %1 could not be downloaded: the server answered %2").arg(source).arg(status));
    // The remote check uses the same callback, so the deadline can pass during it; that case is
    // only detected by the test below.
    CheckPackage(zip, remote, stoppable);
    // CheckPackage may already have returned when the deadline passed during the signature fetch,
    // so lateness is tested once more here.
    if (late) throw Exception(lateText());
  } else if (!url.isLocalFile() && url.scheme().size() > 1) {
    throw Exception(QStringLiteral("the package %1: only http and https addresses, or a file, can be given").arg(source));
  } else {
    // Copied once into the private working folder: what is checked is what
    // is unpacked, whatever happens to the file afterwards.
    const QString file = url.isLocalFile() ? url.toLocalFile() : source;
    // Both existence as a regular file and readability are required before copying, so the error
    // names the file rather than a copy failure.
    if (!QFileInfo(file).isFile() || !QFileInfo(file).isReadable())
      throw Exception(QStringLiteral("the package %1 cannot be read").arg(file));
    startup::CopyPackage(file, run.FTempPath);
    // The check reads the copy, not the operator's file, and looks for the signature beside the
    // original with ".minisig" added.
    CheckPackage(zip, {file, file + QStringLiteral(".minisig"), false, configured});
  }
  try {
    // Any unpacking failure is rewrapped with a common prefix, so the reported reason always
    // starts with "the package is not usable".
    startup::UnpackAndDecipher(run.FTempPath);
  } catch (const std::exception &e) {
    throw Exception(QStringLiteral("the package is not usable: ") + ExceptionMessage(e));
  }
  // A text problem and missing files are separate failures, and rules are adopted only when
  // neither occurs.
  const startup::TRulesLoad load = startup::LoadPackageRules(run.FTempPath);
  if (!load.problem.isEmpty()) throw Exception(QStringLiteral("the package is not usable: ") + load.problem.trimmed());
  if (load.filesMissing) throw Exception(QStringLiteral("the package is not usable: Недостаточно файлов для работы."));
  // The rules are assigned only after every check has passed, so a failed preparation leaves
  // run.FRules unchanged.
  run.FRules = load.rules;
}

// Returns the process exit code: a usage or package failure returns 4 through Fail, and otherwise
// the worst code over the chosen devices decides. The device pointers in chosen point into the
// local devices list, so they are valid only inside this call, including during UpdateInParallel.
int TUpdateCommand::Run() {
  // A restore needs no package: the snapshot is on this computer.
  if (!o.restore) {
    try {
      PreparePackage();
    } catch (const std::exception &e) {
      // A failure caused by a stop request is reported as a failed run (1) rather than a usage
      // error (4).
      if (run.stopRequested()) return Fail(kExitFailed, QStringLiteral("stopped by a signal"));
      return Fail(kExitUsage, ExceptionMessage(e));
    }
  }
  // A signal that arrived while the package was ready, or during a restore's start, ends here
  // before any device is touched.
  if (run.stopRequested()) return Fail(kExitFailed, QStringLiteral("stopped by a signal"));

  QList<TLogicalDevice> devices;
  try {
    // Driver errors when listing devices count as configuration errors, exit code 4.
    devices = ListDevices(Driver());
  } catch (const std::exception &e) {
    return Fail(kExitUsage, ExceptionMessage(e));
  }

  QList<const TLogicalDevice *> chosen;
  // --all-local takes every type-0 device in the driver's order; none at all is a usage error that
  // shows the list.
  if (o.allLocal) {
    for (const TLogicalDevice &d : devices)
      if (d.type == 0) chosen.append(&d);
    if (chosen.isEmpty())
      return Fail(kExitUsage, QStringLiteral("no logical device is attached locally\n") + DeviceListText(devices));
  } else if (o.device > 0) {
    // Device numbers are 1-based: with three devices, --device 4 fails, and --device 2 selects
    // devices.at(1), whose number is 2.
    if (o.device > devices.size())
      return Fail(kExitUsage,
                  QStringLiteral("no logical device %1; the driver knows:\n").arg(o.device) + DeviceListText(devices));
    // A chosen device that is not local is refused instead of skipped, so an explicit choice never
    // does nothing silently.
    const TLogicalDevice &d = devices.at(o.device - 1);
    if (d.type != 0)
      return Fail(kExitUsage, QStringLiteral("logical device %1 is not attached locally").arg(o.device));
    chosen.append(&d);
  } else if (devices.size() == 1) {
    // A null entry means the driver's current device; Activate returns true for it without
    // switching.
    chosen.append(static_cast<const TLogicalDevice *>(nullptr));  // the driver's current device
  } else {
    return Fail(kExitUsage,
                devices.isEmpty()
                    ? QStringLiteral("the driver knows no logical device")
                    : QStringLiteral("the driver knows several logical devices; choose one with --device N "
                                     "or take all with --all-local:\n") +
                          DeviceListText(devices));
  }

  // Parallel mode takes over the whole update from here, including its own reporting.
  if (o.parallel > 0) return UpdateInParallel(chosen);

  int worst = kExitLatest;
  int installed = 0;
  if (o.restore) {
    for (const TLogicalDevice *d : chosen) {
      // Restores go on after a failure and stop only on a signal, keeping the worst code.
      worst = Worse(worst, RestoreOne(d));
      if (run.stopRequested()) break;
    }
    // Settings put back (or not) are the monitoring's too.
    run::WriteMetrics();
    return worst;
  }
  int updated = 0;
  // Each register's images are added to installed, and a register counts as updated when at least
  // one image was installed on it.
  for (const TLogicalDevice *d : chosen) {
    worst = Worse(worst, UpdateOne(d));
    installed += lastInstalled;
    updated += lastInstalled > 0;
    if (run.stopRequested()) break;
  }
  // Cleared so the summary carries no "device" field left from the last register.
  device = QJsonObject();
  Summary(worst, installed, updated, static_cast<int>(chosen.size()));
  // Again with the command line's own ends (their exit codes) in the history.
  run::WriteMetrics();
  return worst;
}

// Maps a run's end to an exit code, then applies overrides in order. Without --yes, a declined
// offer with nothing failed gives 2. A declined recovery or a declined put-back also gives 2 and
// returns at once, so no later check applies. Settings that could not be put back turn 0 or 2 into
// 1.
int TUpdateCommand::ExitCode(const TRunResult &r) const {
  int code = kExitFailed;
  switch (r.end) {
    case TRunEnd::Latest: code = kExitLatest; break;
    case TRunEnd::NotUpdated:
      // Offers declined and nothing else wrong: the plan.
      code = !o.yes && r.declined && !r.failed ? kExitNothing : kExitFailed;
      break;
    case TRunEnd::Refused: code = kExitRefused; break;
    case TRunEnd::Busy: code = kExitBusy; break;
    case TRunEnd::NotChosen: code = kExitUsage; break;
    // Stopped, NoLink, Error, None and any other end give 1.
    default: code = kExitFailed; break;
  }
  // The plan of a register in its boot-loader is the recovery it would do.
  if (!o.yes)
    for (const TRecoveryOutcome &rec : r.recoveries)
      if (rec.asked && !rec.accepted) return kExitNothing;
  // So is the put-back of settings an earlier restore left out.
  if (!o.yes && r.putBackDeclined) return kExitNothing;
  // Settings the update could not put back are no success.
  if (r.settingsLost() && (code == kExitLatest || code == kExitNothing)) code = kExitFailed;
  // For example, a plan run that reached Latest but lost settings returns 1, while a declined
  // recovery returns 2 even when the end was Error, because that test returns before the settings
  // check.
  return code;
}

// Switches the driver to device d and returns whether that worked. On failure the device JSON is
// set here, because CurrentDeviceRef is never reached, and the failure is printed and journaled as
// the register's closing record; the caller then returns 1.
bool TUpdateCommand::Activate(const TLogicalDevice *d) {
  if (!d) return true;
  TDriver *drv = Driver();
  // The number is set on the driver first and SetActiveLD acts on it; a result of 0 means success.
  drv->setLDNumber(d->number);
  if (drv->SetActiveLD() == 0) return true;
  // The connection is left empty because it could not be read from an inactive device.
  device = QJsonObject{{QStringLiteral("number"), d->number}, {QStringLiteral("name"), d->name},
                       {QStringLiteral("port"), d->port}, {QStringLiteral("connection"), QString()}};
  const QString why =
      QStringLiteral("logical device %1 could not be activated: %2").arg(d->number).arg(drv->ResultCodeDescription());
  err << "tavelin: " << why << '\n';
  Record(QStringLiteral("unattended-end"), {{QStringLiteral("code"), kExitFailed}, {QStringLiteral("message"), why}},
         why, true);
  // The closing record is already written, so callers return without another one.
  return false;
}

// Compares the register's settings with its snapshot, or with --yes writes them back, and closes
// with exactly one "unattended-end" record through end. It returns 5 when the port is locked, 1 on
// any failure or cell not written, 2 for a plan with differences and 0 otherwise.
int TUpdateCommand::RestoreOne(const TLogicalDevice *d) {
  if (!Activate(d)) return kExitFailed;
  // The reference comes from the driver's active device, so Activate must have run first.
  const pending::TDeviceRef ref = CurrentDeviceRef();
  device = ref.ToJson();
  Record(QStringLiteral("unattended-start"), {{QStringLiteral("plan"), !o.yes}, {QStringLiteral("restore"), true}},
         QStringLiteral("Device %1 (port %2):").arg(ref.number).arg(ref.port), true);
  QString serial;
  // Every exit path goes through this lambda. serial is captured by reference, so ends before the
  // register is read report an empty serial. cells is null when no restore was attempted, and then
  // the restored and not_restored fields are left out.
  auto end = [&](int code, const QString &result, const QString &message, const QList<TCellNotRestored> *cells,
                 bool restored) {
    // Messages of successful or plan ends are not errors, so they go only into the record, not
    // onto err.
    if (!message.isEmpty() && code != kExitLatest && code != kExitNothing) err << "tavelin: " << message << '\n';
    QJsonObject fields{{QStringLiteral("code"), code},
                       {QStringLiteral("result"), result},
                       {QStringLiteral("installed"), 0},
                       {QStringLiteral("serial"), serial},
                       {QStringLiteral("message"), message}};
    QJsonArray list;
    if (cells)
      for (const TCellNotRestored &c : *cells) {
        list.append(CellJson(c));
        if (o.yes)
          err << "tavelin: not restored: table " << c.table << ", row " << c.row << ", field " << c.field << " ("
              << c.name << "): " << c.answer << '\n';
      }
    // Cell lists and the restored flag appear only in a --yes run that reached the write; a plan's
    // cells are in its "plan" record instead.
    if (o.yes && cells) {
      fields.insert(QStringLiteral("restored"), restored);
      fields.insert(QStringLiteral("not_restored"), list);
    }
    err.flush();
    QString readable = QStringLiteral("Device %1: %2 (exit code %3)").arg(ref.number).arg(result).arg(code);
    if (!message.isEmpty()) readable += QStringLiteral("\n  ") + message;
    Record(QStringLiteral("unattended-end"), fields, readable, true);
    return code;
  };

  // One copy per register: an update under way must not be crossed.
  TPortLock portLock;
  // Port 0, a non-local device, takes no lock. The lock object lives until this function returns,
  // across the whole compare or write.
  if (ref.port > 0 && !portLock.TryLock(ref.port))
    return end(kExitBusy, QStringLiteral("busy"), portLock.BusyText(), nullptr, false);
  TDriver *drv = Driver();
  // A non-zero status means the register did not answer; its code and description go into the
  // message.
  if (drv->GetECRStatus() != 0)
    return end(kExitFailed, QStringLiteral("error"),
               QStringLiteral("the register does not answer: (%1) %2").arg(drv->ResultCode()).arg(drv->ResultCodeDescription()),
               nullptr, false);
  // Read only after the register has answered, so later ends carry it.
  serial = ReadECRSerial(drv);

  // Plan mode compares only and writes nothing; a comparison that cannot be made, for example with
  // no snapshot, is a failure.
  if (!o.yes) {
    QList<TCellNotRestored> differ;
    QString why;
    // On failure why holds the reason, which becomes the closing message.
    if (!SnapshotDifferenceList(&differ, &why)) return end(kExitFailed, QStringLiteral("error"), why, nullptr, false);
    QJsonArray cells;
    QString readable = differ.isEmpty()
                           ? QStringLiteral("Nothing to restore: the register's settings are as its snapshot has them.")
                           : QStringLiteral("Would restore %1 cell(s):").arg(differ.size());
    for (const TCellNotRestored &c : differ) {
      cells.append(CellJson(c));
      readable += QStringLiteral("\n  table %1, row %2, field %3 (%4): %5").arg(c.table).arg(c.row).arg(c.field).arg(c.name, c.answer);
    }
    if (!differ.isEmpty()) readable += QStringLiteral("\nRun again with --yes to write them.");
    Record(QStringLiteral("plan"),
           {{QStringLiteral("steps"), QJsonArray()}, {QStringLiteral("stop"), QStringLiteral("nothing")},
            {QStringLiteral("restore"), cells}},
           readable);
    // No differing cell gives 0 and "nothing to restore"; any difference gives 2, because cells
    // would be written with --yes.
    return differ.isEmpty() ? end(kExitLatest, QStringLiteral("nothing to restore"), QString(), nullptr, true)
                            : end(kExitNothing, QStringLiteral("plan"), QString(), nullptr, false);
  }

  int written = 0;
  QList<TCellNotRestored> notRestored;
  QString why;
  // written counts the cells written and notRestored names those that were not; a false return is
  // a failure of the restore as a whole.
  if (!RestoreTablesQuietly(&written, &notRestored, &why))
    return end(kExitFailed, QStringLiteral("error"), why, nullptr, false);
  // The history keeps what was written back, as a run's restore does.
  TRunJournal journal;
  // The view is attached only while the journal writes its records, then detached before the
  // journal goes out of scope.
  journal.SetView(&view);
  journal.Begin(ref);
  journal.ForSerial(serial);
  journal.Tables(true, notRestored);
  journal.SetView(nullptr);
  // Any cell not written makes the restore a failure, and each one is named on err and in
  // not_restored.
  if (!notRestored.isEmpty())
    return end(kExitFailed, QStringLiteral("settings not restored"),
               QStringLiteral("Не удалось восстановить ячеек: %1.").arg(notRestored.size()), &notRestored, false);
  return end(kExitLatest, QStringLiteral("restored"),
             QStringLiteral("Таблицы восстановлены: записано ячеек: %1.").arg(written), &notRestored, true);
}

// Runs the full update on one device through run.Run with the DFU transfer, then builds its
// closing record from the TRunResult. Fields such as cause, notes, restored, before/after and
// transfer details are added only when the run produced them. lastInstalled is reset first, so a
// device that fails to activate adds nothing to Run's totals.
int TUpdateCommand::UpdateOne(const TLogicalDevice *d) {
  lastInstalled = 0;
  if (!Activate(d)) return kExitFailed;
  const pending::TDeviceRef ref = CurrentDeviceRef();
  device = ref.ToJson();
  Record(QStringLiteral("unattended-start"), {{QStringLiteral("plan"), !o.yes}},
         QStringLiteral("Device %1 (port %2):").arg(ref.number).arg(ref.port), true);

  // The run answers its questions through view, which accepts the offer only with --yes.
  const TRunResult r = run.Run(view, TTransferMethod::Dfu);
  lastInstalled = r.installed;
  const int code = ExitCode(r);
  // Only a plan end prints what would be installed; ExitCode has already decided that.
  if (code == kExitNothing) PrintPlan(r);

  // Every cell the update could not put back, by name.
  QJsonArray cells;
  // The cells are printed on err for every run, independent of --yes, while the JSON list is added
  // below only when settings were touched.
  for (const TCellNotRestored &c : r.cellsNotRestored) {
    cells.append(CellJson(c));
    err << "tavelin: not restored: table " << c.table << ", row " << c.row << ", field " << c.field << " ("
        << textsafe::Shown(c.name) << "): " << textsafe::Shown(c.answer) << '\n';
  }
  err.flush();
  // A message is kept only for ends other than 0 and 2, so a successful or plan run carries an
  // empty message.
  QJsonObject end{{QStringLiteral("code"), code},
                  {QStringLiteral("result"), RunEndName(r.end)},
                  {QStringLiteral("installed"), r.installed},
                  {QStringLiteral("serial"), r.serial},
                  {QStringLiteral("message"), code == kExitLatest || code == kExitNothing ? QString() : r.message}};
  // Why, in the run's own words: what the window's boxes said on the way.
  const QString cause = r.Cause();
  // The cause is added only to failed ends, and the readable line below shows it only when it is
  // present here.
  if (code != kExitLatest && code != kExitNothing && !cause.isEmpty()) end.insert(QStringLiteral("cause"), cause);
  // What the run said on its way without stopping for it (a copy of the
  // settings not taken, a register left in its boot-loader...).
  if (!r.notes.isEmpty()) end.insert(QStringLiteral("notes"), QJsonArray::fromStringList(r.notes));
  // Set only when true, so its absence means false.
  if (r.appliedDespiteFailure) end.insert(QStringLiteral("applied_despite_failure"), true);
  // Said only of a run that wrote settings back, or left some out: a run
  // that never touched them restored nothing.
  if (r.settingsLost() || r.settingsRestored) {
    // For example, a run that restored every cell gets restored true and an empty list; one that
    // lost two cells gets false and both cells.
    end.insert(QStringLiteral("restored"), !r.settingsLost());
    end.insert(QStringLiteral("not_restored"), cells);
  }
  // An "after" the register could not be read for is left out: what was
  // read before the transfer is not what the register is now.
  if (r.identified) {
    end.insert(QStringLiteral("before"), IdentityJson(r.before));
    if (!r.afterUnknown) end.insert(QStringLiteral("after"), IdentityJson(r.after));
  }
  // What the register is left as, for whoever must go to it.
  const bool kept = !r.serial.isEmpty() && pending::FindForSerial(r.serial).has_value();
  if (r.leftInBootLoader) end.insert(QStringLiteral("left_in_bootloader"), true);
  if (kept) end.insert(QStringLiteral("transfer_kept"), true);
  if (!r.transferError.isEmpty()) end.insert(QStringLiteral("transfer_error"), r.transferError);
  // -1 marks a run with no transfer exit to report.
  if (r.transferExit != -1) end.insert(QStringLiteral("transfer_exit"), r.transferExit);
  // Each extra line is indented by two spaces, and the multi-line cause keeps that indent on every
  // line.
  QString readable = QStringLiteral("Device %1: %2 (exit code %3)").arg(ref.number).arg(RunEndName(r.end)).arg(code);
  if (end.contains(QStringLiteral("cause")))
    readable += QStringLiteral("\n  ") + cause.split(QLatin1Char('\n')).join(QStringLiteral("\n  "));
  if (r.identified)
    readable += QStringLiteral("\n  %1 → %2").arg(textsafe::Shown(IdentityText(r.before)),
                                                  r.afterUnknown ? QStringLiteral("?") : textsafe::Shown(IdentityText(r.after)));
  if (r.leftInBootLoader)
    readable += QStringLiteral("\n  left in its boot-loader: a recovery can finish it");
  if (kept)
    readable += QStringLiteral("\n  its transfer is kept on this computer for the next run to finish");
  if (r.settingsLost())
    readable += QStringLiteral("\n  настройки восстановлены: нет");
  else if (r.settingsRestored)
    readable += QStringLiteral("\n  настройки восстановлены: да");
  // The closing record goes to the history as well.
  Record(QStringLiteral("unattended-end"), end, readable, true);
  // The register's current state is printed and recorded only after a failed end.
  if (code == kExitFailed) PrintRegisterState();
  return code;
}

// Writes the "plan" record of a run that stopped at an offer. Declined recoveries and put-back
// cells are listed first, then the image steps PlanPasses derives from the register's "before"
// identity and the loaded rules. Steps are computed only when the register was identified;
// otherwise steps is empty and stop stays "nothing".
void TUpdateCommand::PrintPlan(const TRunResult &r) {
  QJsonArray steps;
  QStringList words;
  QJsonObject fields;
  // Each declined recovery adds its words, but the "recovery" field is overwritten each time, so
  // the record keeps the last one.
  for (const TRecoveryOutcome &rec : r.recoveries)
    if (rec.asked && !rec.accepted) {
      // These keys match what PlanText reads back from a plan record.
      fields.insert(QStringLiteral("recovery"), QJsonObject{{QStringLiteral("kind"), rec.kind},
                                                            {QStringLiteral("serial"), rec.serial},
                                                            {QStringLiteral("title"), rec.title},
                                                            {QStringLiteral("target"), rec.target}});
      words << (rec.kind == QStringLiteral("dfu")
                    ? QStringLiteral("recovery of %1 left in its boot-loader: %2 (%3) again").arg(rec.serial, rec.title, rec.target)
                    : QStringLiteral("the set-up of %1 after an interrupted update (%2)").arg(rec.serial, rec.title));
    }
  // Cells that an earlier restore left out and that the run offered to put back, listed both as
  // JSON and in words.
  if (!r.putBack.isEmpty()) {
    QJsonArray cells;
    QStringList named;
    for (const TCellNotRestored &c : r.putBack) {
      cells.append(CellJson(c));
      named << QStringLiteral("table %1, row %2, field %3 (%4): %5").arg(c.table).arg(c.row).arg(c.field).arg(c.name, c.answer);
    }
    fields.insert(QStringLiteral("restore"), cells);
    words << QStringLiteral("the settings an earlier restore left out, %1 cell(s): %2")
                 .arg(r.putBack.size())
                 .arg(named.join(QStringLiteral("; ")));
  }
  QString stop = QStringLiteral("nothing");
  // Planning repeats the update's rule selection from the same "before" identity, so the listed
  // steps follow the rules the run would use.
  if (r.identified) {
    // The plan is built here from the rules prepared by PreparePackage, which therefore must have
    // run.
    const TPlan plan = PlanPasses(r.before, run.FRules);
    stop = PlanStopName(plan.stop);
    for (const TPlanPass &p : plan.passes)
      for (int index : {p.bootloaderRule, p.firmwareRule}) {
        // A negative index means the pass has no rule at that level; each pass can add up to two
        // steps, the boot-loader one first.
        if (index < 0) continue;
        const TFWRule &rule = run.FRules.at(index);
        const QString target = RuleTarget(rule);
        // Level 1 is the boot-loader and every other level is named firmware, both in JSON and in
        // words.
        steps.append(QJsonObject{{QStringLiteral("level"), rule.level},
                                 {QStringLiteral("file"), rule.filename},
                                 {QStringLiteral("target"), target}});
        words << QStringLiteral("%1 %2 (%3)")
                     .arg(rule.level == 1 ? QStringLiteral("boot-loader") : QStringLiteral("firmware"), target,
                          rule.filename);
      }
  }
  // steps and stop are always present, even when empty or "nothing".
  fields.insert(QStringLiteral("steps"), steps);
  fields.insert(QStringLiteral("stop"), stop);
  // Unlike PlanText, an empty word list gives "Would install: " with nothing after it.
  Record(QStringLiteral("plan"), fields,
         QStringLiteral("Would install: ") + words.join(QStringLiteral("; ")) +
             QStringLiteral("\nRun again with --yes to install."));
}

// Reports, after a failed update, whether the register answers and in which mode. Any exception
// from the driver is caught and printed, so this report can never end the run with an error of its
// own.
void TUpdateCommand::PrintRegisterState() {
  // The whole query is guarded because the driver may be unusable after a failed transfer.
  try {
    TDriver *drv = Driver();
    QString state;
    // A status of 0 lets the version, build and mode be read; otherwise only the driver's result
    // code is shown.
    if (drv->GetECRStatus() == 0)
      state = QStringLiteral("answers: firmware %1, build %2, mode %3 (%4)")
                  .arg(codepage::Narrow(drv->ECRSoftVersion()))
                  .arg(drv->ECRBuild())
                  .arg(drv->ECRMode())
                  .arg(drv->ECRModeDescription());
    else
      state = QStringLiteral("does not answer: (%1) %2").arg(drv->ResultCode()).arg(drv->ResultCodeDescription());
    err << "tavelin: the register " << textsafe::Shown(state) << '\n';
    err.flush();
    // The same state text is also recorded as a "state" event.
    Record(QStringLiteral("state"), {{QStringLiteral("state"), state}}, QString());
  } catch (const std::exception &e) {
    // In this case only err gets the reason and no record is made.
    err << "tavelin: the register's state is unknown: " << textsafe::Shown(ExceptionMessage(e)) << '\n';
  }
}

}  // namespace clicommand

using clicommand::kNoWaitsVariable;
using clicommand::TNoWaitClock;
using clicommand::TUpdateCommand;

// Decides whether argv asks for the command line rather than the window. Any "-h", or any "--"
// word that is not one of Qt's options, says yes; words with a single dash other than "-h" and
// bare words are ignored. For example, "--style=fusion" stays with the window, "--stylex" and
// "--update" go to the command line, and so do unknown words, so they reach the usage error.
bool WantsCommandLine(int argc, char **argv) {
  // Every word of the program's own is the command line's, a wrong one too:
  // it gets the usage and exit code 4 with or without a display, never a
  // window that ignores it. Qt's own options (-platform, -style, ...) stay
  // the window's.
  static const char *const qtOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                                          "qwindowtitle", "qwindowicon", "style", "stylesheet", "widgetcount",
                                          "reverse", "session", "display", "geometry", "name", "title", "qmljsdebugger",
                                          "nograb", "dograb", "sync"};
  // argv[0], the program path, is skipped.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0) return true;
    if (std::strncmp(argv[i], "--", 2) != 0) continue;
    const char *word = argv[i] + 2;
    bool qt = false;
    for (const char *o : qtOptions) {
      const size_t n = std::strlen(o);
      // An option matches only as the whole word or followed by "=", so a Qt name that is only a
      // prefix of a longer word does not count.
      if (std::strncmp(word, o, n) == 0 && (word[n] == '\0' || word[n] == '=')) qt = true;
    }
    // The first non-Qt "--" word decides at once.
    if (!qt) return true;
  }
  return false;
}

// Fills opt from the arguments after the program name and returns false with an error text on the
// first problem. Each word is checked alone first, then the combinations are validated. Value
// options accept both "--device 3" and "--device=3"; plain flags given an inline value, such as
// "--yes=1", fall through to "unknown argument".
bool ParseUpdateArgs(const QStringList &args, TUpdateOptions &opt, QString &error) {
  for (int i = 0; i < args.size(); ++i) {
    QString word = args.at(i);
    QString value;
    bool inlineValue = false;
    // Only "--" words are split at the first "=", so a value may contain further "=" signs.
    if (word.startsWith(QStringLiteral("--")) && word.contains(QLatin1Char('='))) {
      value = word.mid(word.indexOf(QLatin1Char('=')) + 1);
      word = word.left(word.indexOf(QLatin1Char('=')));
      inlineValue = true;
    }
    // Takes the next argument as the value when none was inline. That word may itself start with
    // "-", so "--package --yes" uses "--yes" as the package.
    auto takeValue = [&]() {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) {
        error = word + QStringLiteral(" needs a value");
        return false;
      }
      value = args.at(++i);
      return true;
    };
    // Flags require the absence of an inline value; this is what sends "--json=yes" to the
    // unknown-argument branch.
    const bool flag = !inlineValue;
    if (word == QStringLiteral("--update") && flag) opt.update = true;
    else if (word == QStringLiteral("--restore") && flag) opt.restore = true;
    else if ((word == QStringLiteral("--help") || word == QStringLiteral("-h")) && flag) opt.help = true;
    else if (word == QStringLiteral("--version") && flag) opt.version = true;
    else if (word == QStringLiteral("--all-local") && flag) opt.allLocal = true;
    else if (word == QStringLiteral("--yes") && flag) opt.yes = true;
    else if (word == QStringLiteral("--json") && flag) opt.json = true;
    else if (word == QStringLiteral("--parallel")) {
      // A number may follow; without one, every register at once.
      opt.parallel = kMaxParallel;
      // The next argument is taken as the count only when it exists and does not start with "-",
      // so "--parallel --yes" keeps the default and "--parallel 4" reads 4.
      if (!inlineValue && i + 1 < args.size() && !args.at(i + 1).startsWith(QLatin1Char('-'))) {
        value = args.at(++i);
        inlineValue = true;
      }
      if (inlineValue) {
        bool ok = false;
        const int n = value.toInt(&ok, 10);
        if (!ok || n < 1) {
          error = QStringLiteral("--parallel needs a number of registers (1, 2, ...), not '%1'").arg(value);
          return false;
        }
        // A count of zero, a negative or a non-number is an error, and a larger count is capped:
        // with kMaxParallel 16, "--parallel 40" gives 16.
        opt.parallel = std::min(n, kMaxParallel);
      }
    }
    else if (word == QStringLiteral("--device")) {
      // Numbers are parsed in base 10 and must be at least 1; device numbers are checked against
      // the driver's list later, in Run.
      if (!takeValue()) return false;
      bool ok = false;
      opt.device = value.toInt(&ok, 10);
      if (!ok || opt.device < 1) {
        error = QStringLiteral("--device needs a device number (1, 2, ...), not '%1'").arg(value);
        return false;
      }
    } else if (word == QStringLiteral("--timeout")) {
      if (!takeValue()) return false;
      bool ok = false;
      opt.timeout = value.toInt(&ok, 10);
      if (!ok || opt.timeout < 1) {
        error = QStringLiteral("--timeout needs a number of seconds (1, 2, ...), not '%1'").arg(value);
        return false;
      }
    } else if (word == QStringLiteral("--package")) {
      if (!takeValue()) return false;
      // An empty value, as "--package=", is refused here so that PreparePackage never falls back
      // to url.txt for it.
      if (value.isEmpty()) {
        error = QStringLiteral("--package needs a URL or a file");
        return false;
      }
      opt.package = value;
    } else {
      error = QStringLiteral("unknown argument '%1'").arg(args.at(i));
      return false;
    }
  }
  // Help and version skip every combination check, so "--help --restore --parallel" still prints
  // the usage.
  if (opt.help || opt.version) return true;
  if (!opt.update && !opt.restore) {
    error = QStringLiteral("--update is not given");
    return false;
  }
  if (opt.update && opt.restore) {
    error = QStringLiteral("--update and --restore exclude each other");
    return false;
  }
  // --timeout is not in this check and is simply unused by a restore.
  if (opt.restore && (opt.parallel > 0 || !opt.package.isEmpty())) {
    error = QStringLiteral("--restore takes --device, --all-local, --yes and --json only");
    return false;
  }
  if (opt.allLocal && opt.device > 0) {
    error = QStringLiteral("--device and --all-local exclude each other");
    return false;
  }
  // --parallel without --all-local is refused even with --device, because each parallel process is
  // started per device.
  if (opt.parallel > 0 && !opt.allLocal) {
    error = QStringLiteral("--parallel goes with --all-local");
    return false;
  }
  return true;
}

// Shared by --help (on standard output, exit 0) and by argument errors (on standard error after
// the error line, exit 4); the exit-code order stated in it is the one Worse's rank table
// implements.
QString UpdateUsage() {
  return QStringLiteral(
      "Usage: tavelin                     the window\n"
      "       tavelin --update [--device N | --all-local [--parallel [N]]] [--yes] [--json]\n"
      "                        [--package URL|FILE|builtin] [--timeout SECONDS]\n"
      "       tavelin --restore [--device N | --all-local] [--yes] [--json]\n"
      "       tavelin --history [--json] [--serial S]\n"
      "       tavelin --help | --version\n"
      "\n"
      "Updates registers from the command line with the window's own update run; no\n"
      "window is shown and no display is needed.\n"
      "\n"
      "  --update          update a register (without --yes: print the plan only)\n"
      "  --device N        the logical device numbered N, as the device dialog numbers\n"
      "                    them; without it the only logical device\n"
      "  --all-local       every logical device attached locally, in turn; goes on\n"
      "                    after a failure and exits with the worst code\n"
      "  --parallel [N]    with --all-local: every register in a process of its own\n"
      "                    (this program with --device K), at most N at once (without\n"
      "                    N: all of them, at most 16); their steps are printed as they\n"
      "                    come, then one line a register; a signal reaches every one\n"
      "  --yes             install what the plan shows (the update offer is accepted)\n"
      "  --json            one JSON object a line on standard output for every step\n"
      "  --package SOURCE  this package: an http(s) URL, a file, or \"builtin\" for the\n"
      "                    one inside the program. Without it the package url.txt\n"
      "                    names, else the built-in one. A package that cannot be had\n"
      "                    or used is an error (exit code 4), never replaced.\n"
      "  --timeout SECONDS the longest the package's download may take, its\n"
      "                    signature included (default 600: 10 minutes); a download\n"
      "                    that takes longer is an error (exit code 4)\n"
      "  --restore         write the register's settings snapshot back (the window's\n"
      "                    Ctrl+Alt+T): without --yes print the cells that differ from\n"
      "                    it (exit code 2, or 0 when none does); with --yes write them\n"
      "                    (exit code 1 names each cell not written; no snapshot, or\n"
      "                    one of another register: exit code 1 with the reason)\n"
      "  --history         print the update history (--json: its records as they are;\n"
      "                    --serial S: one register's only); exit code 1 when a\n"
      "                    history file is there but cannot be read (it is named)\n"
      "  --help, --version\n"
      "\n"
      "Questions are answered the safe way: the offer only with --yes; the driver's\n"
      "\"Продолжить выполнение ?\" after a failed call: No; overwriting settings someone\n"
      "entered after an interrupted update: No. Every box is printed on standard error\n"
      "and acknowledged.\n"
      "\n"
      "Exit codes:\n"
      "  0  the register is on the newest firmware the package allows (updated or already)\n"
      "  1  the update failed, or settings were not put back (each cell is named)\n"
      "  2  nothing done: the plan was printed (no --yes)\n"
      "  3  refused: unsupported model, wrong mode, unreadable boot-loader version\n"
      "  4  usage or configuration error (arguments, devices, package)\n"
      "  5  the register is busy: another copy of the program is updating it, or\n"
      "     something not its own lies at its lock file's path\n"
      "With --all-local the worst code wins, in this order: 1, 4, 3, 5, 2, 0.\n"
      "\n"
      "Files:\n"
      "  url.txt                 the package's address: beside the program, in\n"
      "                          $XDG_CONFIG_HOME/Korvalis/Tavelin/ or /etc/xdg/Korvalis/Tavelin/\n"
      "                          (run as root: beside the program or in /etc/xdg/Korvalis/Tavelin/\n"
      "                          only); a file it names must be signed\n"
      "  $XDG_STATE_HOME/Korvalis/Tavelin/   tavelin.log (the log), history.jsonl (the\n"
      "                          history), pending/ (images of transfers under way),\n"
      "                          package-dates.json (the newest signed package taken per key;\n"
      "                          root's is the machine's, in /var/lib/tavelin as built)\n"
      "  /etc/xdg/Korvalis/Tavelin/trusted-keys/*.pub   trusted package keys (also\n"
      "                          share/tavelin/trusted-keys/ beside the program)\n"
      "  /etc/xdg/Korvalis/Tavelin/tavelin.conf   allow-unsigned-http = yes (administrator)\n"
      "                          metrics-file = PATH.prom: the registers for the monitoring\n"
      "                          (%u in PATH: the user's name, a file for each user)\n"
      "  /run/lock/tavelin-port<N>.lock   one copy per register\n"
      "  ecrdata/<serial>/tables.json   the settings snapshot, beside the program or in\n"
      "                          the per-user data folder\n"
      "\n"
      "Environment:\n"
      "  SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE   the CA certificates for https\n"
      "  http_proxy, https_proxy, no_proxy             proxies for the downloads\n"
      "  TAVELIN_LOCK_DIR        the folder of the port locks instead of /run/lock\n"
      "  OSTREL_DRIVER           another driver component to load\n"
      "  OSTREL_SIM_DIR          the simulated registers' folder (default\n"
      "                          $XDG_DATA_HOME/ostrel-sim)\n"
      "  XDG_CONFIG_DIRS         the system folders searched for url.txt (default /etc/xdg)\n"
      "  XDG_STATE_HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, TMPDIR, HOME   where state,\n"
      "                          settings, snapshots and the working folder go; a folder\n"
      "                          that is not the user's or root's, or that others may\n"
      "                          write to (but for a sticky one such as /tmp above it),\n"
      "                          is not used: the program says so and takes its default\n");
}

// Installs the virtual clock only when the no-waits variable is set and the loaded driver
// component's file is the simulator library, so a real register always gets its waits.
int RunUpdateCommand(const TUpdateOptions &opt, QTextStream &out, QTextStream &err) {
  // Owns the clock for the whole command; waits::SetClock receives only a raw pointer.
  std::unique_ptr<TNoWaitClock> noWaits;
  if (qEnvironmentVariableIsSet(kNoWaitsVariable) &&
      QFileInfo(TOstrel::ComponentPath()).fileName() == QStringLiteral("libostrel-sim.so")) {
    noWaits = std::make_unique<TNoWaitClock>();
    waits::SetClock(noWaits.get());
  }
  // Resets the global clock on any return or exception. Locals are destroyed in reverse order, so
  // command ends first, then this guard clears the clock, then noWaits frees it, and the global
  // pointer never outlives the object.
  struct RestoreClock {
    bool set;
    ~RestoreClock() {
      if (set) waits::SetClock(nullptr);
    }
  } restore{noWaits != nullptr};
  // Constructing the command installs its signal handler, and its destructor removes it again when
  // this function returns.
  TUpdateCommand command(opt, out, err);
  return command.Run();
}

// Entry for the command line: a parse error prints the reason and then the usage on err and
// returns 4; help and version print on out and return 0 without touching the driver.
int RunCommandLine(const QStringList &args, QTextStream &out, QTextStream &err) {
  TUpdateOptions opt;
  QString error;
  // Parsing comes first, so even "--help" with an unknown word is a usage error.
  if (!ParseUpdateArgs(args, opt, error)) {
    err << "tavelin: " << error << "\n\n" << UpdateUsage();
    return kExitUsage;
  }
  if (opt.help) {
    out << UpdateUsage();
    return 0;
  }
  if (opt.version) {
    // The version is four numbers joined by dots from the build's version macros.
    out << "tavelin " << TAVELIN_VERSION_MAJOR << '.' << TAVELIN_VERSION_MINOR << '.' << TAVELIN_VERSION_PATCH
        << '.' << TAVELIN_VERSION_TWEAK << '\n';
    return 0;
  }
  return RunUpdateCommand(opt, out, err);
}
