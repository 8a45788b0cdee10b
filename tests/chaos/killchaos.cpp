/*
 * Runs one seeded chaos round against the update program and simulated registers, then reports
 * what went wrong. Run seeds a 64-bit Mersenne Twister and builds a Sandbox whose environment
 * points every config, state, lock and temp folder into its own temporary folder. It then sets up
 * two registers with drawn starts and owner cells, and runs the program a drawn number of times,
 * killing each run after a drawn count of JSON records plus a drawn delay. After up to three
 * unkilled --all-local runs, Check compares every register with kLatest, and the pending folder
 * and history are checked. Steps and failures are gathered in the Report that Describe prints.
 */
#include "killchaos.h"

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <map>
#include <random>

#include "support/signalprocess.h"

namespace killchaos {
namespace {

// The identity every register must show at the end, in the firmware/build/boot-loader form
// Identity builds; it equals the third entry of starts in Run.
const char kLatest[] = "A.6/1410/160";
// The text Check expects in cell 13/2/1 of a register that started on A.4.
const char kRuleText[] = "Ждём Вас снова!";

struct Cell {
  int table, row, field;
  QString value;
};

struct Register {
  int port;
  QString serial;
  QString start;            // firmware/build/boot-loader at the start
  std::vector<Cell> owner;  // the owner's settings
  // Run overwrites this for each register: true only when the drawn start is A.4.
  bool ruleCells = false;   // the A.5 rule's cells are due (it started below A.5)
};

class Sandbox {
 public:
  Sandbox(const QString &binDir, const QString &package) : bin_(binDir + QLatin1Char('/')), package_(package) {
    env_ = QProcessEnvironment::systemEnvironment();
    // Inherited values are dropped first; TAVELIN_LOCK_DIR is then set again below to the
    // sandbox's own folder.
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TAVELIN_LOCK_DIR"})
      env_.remove(QString::fromLatin1(v));
    // Creates the sub-folder and points the variable at it, e.g. set("TMPDIR", "tmp") gives
    // <sandbox>/tmp.
    const auto set = [&](const char *name, const char *sub) {
      QDir().mkpath(dir_.filePath(QLatin1String(sub)));
      env_.insert(QString::fromLatin1(name), dir_.filePath(QLatin1String(sub)));
    };
    set("OSTREL_SIM_DIR", "sim");
    // Points into the sim folder made above; this path is not created here.
    env_.insert(QStringLiteral("TAVELIN_SYSFS_ROOT"), dir_.filePath(QStringLiteral("sim/sys")));
    set("XDG_CONFIG_HOME", "config");
    set("XDG_CONFIG_DIRS", "xdg");
    set("XDG_STATE_HOME", "state");
    set("XDG_DATA_HOME", "data");
    set("TMPDIR", "tmp");
    set("TAVELIN_LOCK_DIR", "lock");
    env_.insert(QStringLiteral("OSTREL_DRIVER"), bin_ + QStringLiteral("libostrel-sim.so"));
    // The program keeps its settings snapshots beside itself: each sandbox
    // runs its own link of it, so that runs side by side (two benches, the
    // tests) never share a register's snapshot.
    QDir().mkpath(dir_.filePath(QStringLiteral("app")));
    program_ = dir_.filePath(QStringLiteral("app/tavelin"));
    // A hard link is tried first and a copy second. If both fail, the shared binary in bin_ is
    // run, so sandboxes side by side may then share snapshots.
    if (::link(QFile::encodeName(bin_ + QStringLiteral("tavelin")).constData(), QFile::encodeName(program_).constData()) != 0 &&
        !QFile::copy(bin_ + QStringLiteral("tavelin"), program_))
      program_ = bin_ + QStringLiteral("tavelin");
    env_.insert(QStringLiteral("TAVELIN_SIM_NO_WAITS"), QStringLiteral("1"));
    env_.insert(QStringLiteral("OSTREL_SIM_FAST"), QStringLiteral("1"));
    env_.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    env_.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    // To read a failed seed's files afterwards.
    if (qEnvironmentVariableIsSet("KILLCHAOS_KEEP")) {
      dir_.setAutoRemove(false);
      // Printed to stderr so the kept folder can be found after the run.
      std::fprintf(stderr, "sandbox: %s\n", qPrintable(dir_.path()));
    }
  }

  // code stays -1 for a killed run or one that did not exit normally; killed is set only when the
  // signal was actually sent.
  struct Out {
    int code = -1;
    bool killed = false;
    QString out, err;
  };

  Out Sim(const QStringList &args, int port = 1) {
    return Start(QStringLiteral("ostrel-sim"), QStringList{QStringLiteral("--port"), QString::number(port)} + args, -1, 0);
  }

  // tavelin --update --yes --json ARGS; killAfter >= 0: SIGKILL once that
  // many records have come, delayMs later.
  Out Update(const QStringList &args, int killAfter, int delayMs) {
    return Start(QStringLiteral("tavelin"),
                 QStringList{QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--json"),
                             QStringLiteral("--package"), package_} +
                     args,
                 killAfter, delayMs);
  }

  // Bad or empty output parses to an empty object, so later lookups give false, 0 or an empty
  // string.
  QJsonObject Show(int port) {
    return QJsonDocument::fromJson(Sim({QStringLiteral("show"), QStringLiteral("--json")}, port).out.toUtf8()).object();
  }
  // E.g. firmware "A.4", build 1234, boot-loader 155 give "A.4/1234/155", the form of kLatest and
  // Register::start.
  QString Identity(int port) {
    const QJsonObject o = Show(port);
    return QStringLiteral("%1/%2/%3")
        .arg(o.value(QStringLiteral("firmware")).toString())
        .arg(o.value(QStringLiteral("build")).toInt())
        .arg(o.value(QStringLiteral("bootloader")).toInt());
  }
  QString CellValue(int port, int t, int r, int f) {
    return Sim({QStringLiteral("cell"), QString::number(t), QString::number(r), QString::number(f)}, port).out.trimmed();
  }
  // Under the XDG_STATE_HOME folder set in the constructor.
  QString StatePath(const QString &sub) const { return dir_.filePath(QStringLiteral("state/Korvalis/Tavelin/") + sub); }

 private:
  Out Start(const QString &program, const QStringList &args, int killAfter, int delayMs) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(program == QLatin1String("tavelin") ? program_ : bin_ + program, args);
    Out o;
    if (!p.waitForStarted(30000)) return o;
    if (killAfter >= 0) {
      QString seen;
      // Each newline ends one JSON record. With killAfter 3 this polls in 20 ms steps until the
      // third newline, and stops early if the process exits.
      while (p.state() == QProcess::Running && seen.count(QLatin1Char('\n')) < killAfter) {
        p.waitForReadyRead(20);
        seen += QString::fromUtf8(p.readAllStandardOutput());
      }
      // A run that ended before the count was reached is not killed, and its exit code is taken as
      // usual.
      if (p.state() == QProcess::Running) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < delayMs && p.state() == QProcess::Running) p.waitForFinished(1);
        // Waits up to delayMs in 1 ms steps, then signals only a process that is still running.
        if (testpaths::SignalIfRunning(p, SIGKILL)) o.killed = true;
      }
      // Output already read into seen would otherwise be lost; the rest is appended below.
      o.out = seen;
    }
    p.waitForFinished(300000);
    o.out += QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    // A killed run keeps code -1, so callers must test killed before the code.
    if (!o.killed) o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return o;
  }

  QTemporaryDir dir_;
  QString bin_, package_, program_;
  QProcessEnvironment env_;
};

// What a user would compare after a program that says all is done.
void Check(Sandbox &box, const std::vector<Register> &regs, const QString &when, QStringList &failures) {
  for (const Register &r : regs) {
    const QString id = box.Identity(r.port);
    // Every failure starts with when, so the report shows whether it was found mid-run or at the
    // end.
    if (id != QLatin1String(kLatest))
      failures << QStringLiteral("%1: register %2 is on %3, not %4").arg(when, r.serial, id, QLatin1String(kLatest));
    const QJsonObject shown = box.Show(r.port);
    if (shown.value(QStringLiteral("dfu")).toBool())
      failures << QStringLiteral("%1: register %2 is left in its boot-loader").arg(when, r.serial);
    if (shown.value(QStringLiteral("setupCode")).toInt() != 0)
      failures << QStringLiteral("%1: register %2 still asks for set-up").arg(when, r.serial);
    for (const Cell &c : r.owner) {
      const QString now = box.CellValue(r.port, c.table, c.row, c.field);
      if (now != c.value)
        failures << QStringLiteral("%1: register %2 cell %3/%4/%5 is \"%6\", the owner set \"%7\"")
                        .arg(when, r.serial)
                        .arg(c.table)
                        .arg(c.row)
                        .arg(c.field)
                        .arg(now, c.value);
    }
    // Only for registers that started on A.4; the expected cell values are 1 and kRuleText.
    if (r.ruleCells) {
      if (box.CellValue(r.port, 1, 1, 5) != QLatin1String("1"))
        failures << QStringLiteral("%1: register %2 lost the rule's cell 1/1/5").arg(when, r.serial);
      if (box.CellValue(r.port, 13, 2, 1) != QString::fromUtf8(kRuleText))
        failures << QStringLiteral("%1: register %2 lost the rule's cell 13/2/1").arg(when, r.serial);
    }
  }
}

}  // namespace

// E.g. "seed 7: 3 programs, 1 killed, 0 list changes", then each step on an indented line, with a
// FAILED block only when failures is non-empty.
QString Report::Describe() const {
  return QStringLiteral("seed %1: %2 programs, %3 killed, %4 list changes\n  %5%6")
      .arg(seed)
      .arg(programs)
      .arg(killed)
      .arg(listChanges)
      .arg(steps.join(QStringLiteral("\n  ")),
           failures.isEmpty() ? QString() : QStringLiteral("\n  FAILED:\n    ") + failures.join(QStringLiteral("\n    ")));
}

Report Run(std::uint64_t seed, const QString &binDir, const QString &package) {
  Report rep;
  rep.seed = seed;
  std::mt19937_64 rng(seed);
  // Both bounds are inclusive. Every draw comes from one sequence, so the same seed repeats the
  // same run, and adding or moving any draw shifts all later ones.
  const auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Sandbox box(binDir, package);

  // Two registers on one bus: the first always out of date, the second from
  // a drawn start.
  static const struct {
    const char *firmware;
    int build, bootloader;
  } starts[] = {{"A.4", 1234, 155}, {"A.5", 1300, 160}, {"A.6", 1410, 160}};
  std::vector<Register> regs{{1, QStringLiteral("0000420150"), QString(), {}, true},
                             {2, QStringLiteral("0000430150"), QString(), {}, false}};
  for (Register &r : regs) {
    // Port 1 always starts on A.4 and takes no draw; only port 2 draws its start from the three
    // entries.
    const auto &s = starts[r.port == 1 ? 0 : draw(0, 2)];
    r.ruleCells = QLatin1String(s.firmware) == QLatin1String("A.4");
    r.start = QStringLiteral("%1/%2/%3").arg(QLatin1String(s.firmware)).arg(s.build).arg(s.bootloader);
    box.Sim({QStringLiteral("init"), QStringLiteral("--serial"), r.serial, QStringLiteral("--firmware"),
             QLatin1String(s.firmware), QStringLiteral("--build"), QString::number(s.build), QStringLiteral("--bootloader"),
             QString::number(s.bootloader)},
            r.port);
    // The owner's settings: a number and two texts, drawn.
    r.owner = {{9, 1, 2, QString::number(draw(100, 999))},
               {11, 1, 1, QStringLiteral("ИП №%1").arg(draw(1, 99))},
               {5, 1, 1, draw(0, 1) ? QStringLiteral("ЧЕКОМ") : QStringLiteral("ВЫРУЧКА")}};
    // Writes each owner cell into the simulator so that Check can later see whether an update kept
    // it.
    for (const Cell &c : r.owner)
      box.Sim({QStringLiteral("cell"), QString::number(c.table), QString::number(c.row), QString::number(c.field),
               c.value},
              r.port);
    rep.steps << QStringLiteral("register %1 on port %2 from %3").arg(r.serial).arg(r.port).arg(r.start);
  }
  // Adds a device "Касса 2" on COM 2 to the driver's list.
  box.Sim({QStringLiteral("device"), QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("Касса 2"),
           QStringLiteral("--com"), QStringLiteral("2")});

  // Renames a drawn device, 1 or 2, and counts the change in listChanges.
  const auto saveListAgain = [&] {
    // The driver's dialog saves the list: same registers, names drawn anew.
    const int which = draw(1, 2);
    const QString name = draw(0, 1) ? QStringLiteral("ККТ %1").arg(which) : QStringLiteral("Касса №%1").arg(draw(1, 9));
    box.Sim({QStringLiteral("device"), QStringLiteral("set"), QString::number(which), QStringLiteral("name"), name});
    ++rep.listChanges;
    rep.steps << QStringLiteral("device %1 renamed \"%2\"").arg(which).arg(name);
  };
  // Draws the scope of one run: all local devices, device 1 or device 2, each with odds of one in
  // three.
  const auto target = [&]() -> QStringList {
    switch (draw(0, 2)) {
      case 0: return {QStringLiteral("--all-local")};
      case 1: return {QStringLiteral("--device"), QStringLiteral("1")};
      default: return {QStringLiteral("--device"), QStringLiteral("2")};
    }
  };

  // Programs killed at drawn moments: after a drawn number of the JSON
  // stream's records (each a step: pass, transfer, set-up, tables,
  // recovery), and a drawn few milliseconds into the next step.
  const int kills = draw(1, 4);
  // Between one and four runs meant to be killed; a run that ends before its kill point counts in
  // programs but not in killed.
  for (int k = 0; k < kills; ++k) {
    // Three of the ten values 0 to 9, so the list is saved again before three runs in ten on
    // average.
    if (draw(0, 9) < 3) saveListAgain();
    const QStringList args = target();
    // From 1 to 18 records and 0 to 40 ms; a run that writes fewer records simply ends unkilled.
    const int after = draw(1, 18), delay = draw(0, 40);
    const Sandbox::Out o = box.Update(args, after, delay);
    ++rep.programs;
    if (o.killed) ++rep.killed;
    rep.steps << QStringLiteral("%1: %2").arg(args.join(QLatin1Char(' ')),
                                              o.killed ? QStringLiteral("killed after %1 records + %2 ms").arg(after).arg(delay)
                                                       : QStringLiteral("exit %1").arg(o.code));
    // Only an unkilled --all-local run exiting 0 promises that every register is done; a
    // single-device run may leave the other one old.
    if (!o.killed && o.code == 0 && args.first() == QLatin1String("--all-local"))
      Check(box, regs, QStringLiteral("after a program that exited 0"), rep.failures);
  }
  if (draw(0, 1)) saveListAgain();

  // Then the fleet's own command until it says all is done.
  bool done = false;
  // Stops at the first exit 0; a failure is recorded only when the third run also fails, with the
  // last 600 characters of its stderr.
  for (int i = 0; i < 3 && !done; ++i) {
    const Sandbox::Out o = box.Update({QStringLiteral("--all-local")}, -1, 0);
    ++rep.programs;
    rep.steps << QStringLiteral("--all-local: exit %1").arg(o.code);
    done = o.code == 0;
    if (!done && i == 2)
      rep.failures << QStringLiteral("three runs to the end did not finish (last exit %1): %2")
                          .arg(o.code)
                          .arg(o.err.right(600));
  }
  // Runs even when no run finished, so failures list the registers' state too.
  Check(box, regs, QStringLiteral("at the end"), rep.failures);

  // Nothing kept, and every run in the history has its end.
  if (!QDir(box.StatePath(QStringLiteral("pending"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
    rep.failures << QStringLiteral("a kept transfer is left in the state folder");
  QFile history(box.StatePath(QStringLiteral("history.jsonl")));
  // Blank or broken lines parse to an empty object and add to neither count.
  int starts2 = 0, ends = 0;
  if (history.open(QIODevice::ReadOnly)) {
    for (const QByteArray &line : history.readAll().split('\n')) {
      const QString ev = QJsonDocument::fromJson(line).object().value(QStringLiteral("event")).toString();
      starts2 += ev == QLatin1String("run-start");
      ends += ev == QLatin1String("run-end");
    }
  }
  // Each run-start must have its run-end, however many runs were killed.
  if (starts2 != ends)
    rep.failures << QStringLiteral("the history has %1 run starts and %2 run ends").arg(starts2).arg(ends);
  return rep;
}

}  // namespace killchaos
