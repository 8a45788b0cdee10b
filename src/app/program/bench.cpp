// A bench of registers at once: every register in a process of its own (this
// program with --device K), their records relayed as they come, then one
// line a register and the worst code.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <functional>
#include <memory>
#include <vector>

#include "app/program/updatecommand.h"
#include "common/signals.h"
#include "common/textsafe.h"
#include "run/runmetrics.h"
#include "state/history.h"

namespace clicommand {

// Runs every listed register in a child process of this same program, at most o.parallel at a
// time, and relays each child's lines prefixed with the register's number. It then prints a table
// with one row per register and returns the worst exit code.
int TUpdateCommand::UpdateInParallel(const QList<const TLogicalDevice *> &devices) {
  struct Child {
    const TLogicalDevice *device = nullptr;
    std::unique_ptr<QProcess> process;
    QByteArray pendingOut, pendingErr;
    QJsonObject end;  // its unattended-end record
    int code = -1;
    bool done = false;
    bool killed = false;  // ended by a signal, not by itself
  };
  // The vector is sized once and never resized, so the references to its elements that the lambdas
  // below capture stay valid for the whole loop.
  std::vector<Child> children(static_cast<size_t>(devices.size()));
  for (qsizetype i = 0; i < devices.size(); ++i) children[static_cast<size_t>(i)].device = devices[i];

  QEventLoop loop;
  // The running count holds live children, next is the index of the next child to start, and
  // finished counts children that have ended. The loop quits once every child has finished, or
  // once stopping is set and none is still running.
  int running = 0, next = 0, finished = 0;
  bool stopping = false;
  // The text up to each newline is relayed, and an unterminated tail stays in pending for the next
  // read. For example, "a\nb" relays "a" and keeps "b". Blank lines are dropped.
  const auto relayLines = [this](Child &c, QByteArray &pending, bool isErr) {
    qsizetype nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(nl);
      pending.remove(0, nl + 1);
      if (line.trimmed().isEmpty()) continue;
      if (isErr) {
        err << QStringLiteral("[%1] ").arg(c.device->number) << textsafe::Shown(QString::fromUtf8(line)) << '\n';
        err.flush();
        continue;
      }
      // A line that is no JSON object gives an empty object and an empty event. In JSON mode it is
      // still passed through, and in text mode it prints nothing.
      const QJsonObject r = QJsonDocument::fromJson(line).object();
      const QString event = r.value(QStringLiteral("event")).toString();
      if (event == QLatin1String("unattended-end")) c.end = r;
      if (event == QLatin1String("summary")) continue;  // the parent's own summary stands for them
      // In JSON mode each child record except "wait" (and except "summary", skipped above) is
      // passed through unchanged.
      if (o.json) {
        if (event != QLatin1String("wait")) out << QString::fromUtf8(line) << '\n';
      } else if (event == QLatin1String("wait")) {
        out << QStringLiteral("[%1] ").arg(c.device->number) << WaitLine(r.value(QStringLiteral("text")).toString()) << '\n';
      } else if (event == QLatin1String("plan")) {
        // Each register's plan, as a run of its own prints it.
        out << QStringLiteral("[%1] ").arg(c.device->number) << PlanText(r) << '\n';
      } else if (!event.isEmpty() && !event.startsWith(QStringLiteral("unattended-")) && event != QLatin1String("state")) {
        out << QStringLiteral("[%1] ").arg(c.device->number) << history::EventLabel(event) << ": "
            << textsafe::Shown(history::Summary(r).simplified()) << '\n';
      }
      out.flush();
    }
  };
  // This is a std::function so that each child's finished handler can call it again to fill the
  // slot it frees. Once stopping is set it starts nothing more.
  std::function<void()> startMore = [&] {
    while (!stopping && running < o.parallel && next < static_cast<int>(children.size())) {
      Child &c = children[static_cast<size_t>(next++)];
      // Each child updates one register with --json, so that its records can be parsed by
      // relayLines.
      QStringList args{QStringLiteral("--update"), QStringLiteral("--device"), QString::number(c.device->number),
                       QStringLiteral("--json")};
      if (o.yes) args << QStringLiteral("--yes");
      if (!o.package.isEmpty()) args << QStringLiteral("--package") << o.package;
      args << QStringLiteral("--timeout") << QString::number(o.timeout);
      c.process = std::make_unique<QProcess>();
      QProcess *p = c.process.get();
      // The metrics file is written once, below, with every register's end.
      QProcessEnvironment childEnv = QProcessEnvironment::systemEnvironment();
      childEnv.insert(QString::fromLatin1(run::kMetricsByParent), QStringLiteral("1"));
      // Only text mode sets this variable; in JSON mode the "wait" records are dropped anyway.
      if (!o.json) childEnv.insert(QString::fromLatin1(kRelayWaitsVariable), QStringLiteral("1"));
      p->setProcessEnvironment(childEnv);
      QObject::connect(p, &QProcess::readyReadStandardOutput, [&, p] {
        c.pendingOut += p->readAllStandardOutput();
        relayLines(c, c.pendingOut, false);
      });
      QObject::connect(p, &QProcess::readyReadStandardError, [&, p] {
        c.pendingErr += p->readAllStandardError();
        relayLines(c, c.pendingErr, true);
      });
      QObject::connect(p, &QProcess::finished, [&, p](int exitCode, QProcess::ExitStatus status) {
        // The added newline makes relayLines flush the final stdout line even when the child ended
        // it without one.
        c.pendingOut += p->readAllStandardOutput() + '\n';
        c.pendingErr += p->readAllStandardError();
        if (!c.pendingErr.isEmpty() && !c.pendingErr.endsWith('\n')) c.pendingErr += '\n';
        relayLines(c, c.pendingOut, false);
        relayLines(c, c.pendingErr, true);
        // Only a normal exit with a code from 0 to 5 is kept. A crash, or a code such as 7 or -1,
        // counts as kExitFailed.
        c.code = status == QProcess::NormalExit && exitCode >= 0 && exitCode <= 5 ? exitCode : kExitFailed;
        c.killed = status != QProcess::NormalExit;
        c.done = true;
        --running;
        ++finished;
        // Refilling the slot comes before the quit check, so while not stopping a freed slot is
        // taken by the next register before the loop can end.
        startMore();
        if (finished == static_cast<int>(children.size()) || (stopping && running == 0)) loop.quit();
      });
      p->start(QCoreApplication::applicationFilePath(), args);
      ++running;
    }
  };
  // A signal reaches every child; each finishes its step as a single run does.
  SetTerminationHandler([&](int sig, int) {
    // The flag keeps startMore from launching any more children.
    stopping = true;
    run.RequestStop();
    // A child not yet started or already ended has no id: kill(0) would
    // reach this program's whole process group.
    for (Child &c : children) {
      if (!c.process || c.process->state() == QProcess::NotRunning) continue;
      const auto pid = static_cast<pid_t>(c.process->processId());
      // Each running child gets the same signal this program received, and handles it as a single
      // run would.
      if (pid > 0) ::kill(pid, sig);
    }
    // With no child running, no finished handler will come to quit the loop, so it is quit here.
    if (running == 0) loop.quit();
  });
  startMore();
  // With no devices, or when nothing was started, exec is skipped, because nothing would ever quit
  // the loop.
  if (running > 0) loop.exec();
  SetTerminationHandler({});

  // The summary: one line a register, and the worst code.
  int worst = kExitLatest;
  int installed = 0, updated = 0;
  if (!o.json) out << "\nDevice  Port  Serial      Before → after                  Settings  Result\n";
  for (const Child &c : children) {
    // A register whose child never started counts as failed in the worst code.
    const int code = c.done ? c.code : kExitFailed;
    worst = Worse(worst, code);
    installed += c.end.value(QStringLiteral("installed")).toInt();
    // A register counts as updated when its end record reports at least one installed transfer.
    updated += c.end.value(QStringLiteral("installed")).toInt() > 0;
    const QString change = IdentityText(c.end.value(QStringLiteral("before")).toObject()) + QStringLiteral(" → ") +
                           IdentityText(c.end.value(QStringLiteral("after")).toObject());
    // Settings: put back, not put back, or not touched by the run.
    const QJsonValue restored = c.end.value(QStringLiteral("restored"));
    // The result is "not started" first, then "killed" by a signal, then the child's own result.
    // Without a result it falls back to "exit N".
    QString result = !c.done   ? QStringLiteral("not started")
                     : c.killed ? QStringLiteral("killed")
                                : c.end.value(QStringLiteral("result")).toString(QStringLiteral("exit %1").arg(code));
    // The cause falls back to the record's message when it has no "cause" field.
    const QString cause = c.end.value(QStringLiteral("cause")).toString(c.end.value(QStringLiteral("message")).toString());
    // Positive field widths right-align the number and port, and negative widths left-align the
    // text columns. A cause is shown only for codes other than latest or nothing, with its lines
    // joined by "; ".
    if (!o.json)
      out << QStringLiteral("%1 %2 %3 %4 %5 %6 (exit %7)%8\n")
                 .arg(c.device->number, 6)
                 .arg(c.device->port, 5)
                 .arg(textsafe::Shown(c.end.value(QStringLiteral("serial")).toString()), -11)
                 .arg(textsafe::Shown(change), -31)
                 .arg(restored.isUndefined() ? QStringLiteral("-")
                      : restored.toBool()    ? QStringLiteral("restored")
                                             : QStringLiteral("LOST"),
                      -9)
                 .arg(textsafe::Shown(result))
                 .arg(code)
                 .arg(code != kExitLatest && code != kExitNothing && !cause.isEmpty()
                          ? QStringLiteral(": ") + cause.split(QLatin1Char('\n')).join(QStringLiteral("; ")).simplified()
                          : QString());
  }
  device = QJsonObject();
  Summary(worst, installed, updated, static_cast<int>(children.size()));
  // The metrics are written once here, because each child was told through kMetricsByParent to
  // leave them to this process.
  run::WriteMetrics();
  return worst;
}

}  // namespace clicommand
