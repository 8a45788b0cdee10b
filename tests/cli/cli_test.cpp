// `tavelin --update` run as the operator (or Ansible) runs it: the program as a
// child process without a display, the simulator component as its driver, the
// DFU stand-in as its flashing tool; and the port lock shared with the window.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <memory>
#include <set>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include "app/appfixture.h"
#include "device/portlock.h"
#include "support/signalprocess.h"
#include "support/testpaths.h"
#include "support/webserver.h"

namespace {

const char kDemoLatest[] = "A.6/1410/160";

struct Result {
  int code = -1;
  QString out, err;
  // The --json records of stdout.
  QList<QJsonObject> records() const {
    QList<QJsonObject> list;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      list << QJsonDocument::fromJson(line.toUtf8()).object();
    return list;
  }
  QList<QJsonObject> records(const QString &event) const {
    QList<QJsonObject> list;
    for (const QJsonObject &r : records())
      if (r.value(QStringLiteral("event")).toString() == event) list << r;
    return list;
  }
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    env = QProcessEnvironment::systemEnvironment();
    // No display at all: the program must not need one.
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(v));
    auto set = [&](const char *name, const QString &sub) {
      QDir().mkpath(root.filePath(sub));
      env.insert(QString::fromLatin1(name), root.filePath(sub));
    };
    set("OSTREL_SIM_DIR", QStringLiteral("sim"));
    // The simulated bus lays out its device tree beside its registers.
    env.insert(QStringLiteral("TAVELIN_SYSFS_ROOT"), root.filePath(QStringLiteral("sim/sys")));
    set("XDG_CONFIG_HOME", QStringLiteral("config"));
    set("XDG_CONFIG_DIRS", QStringLiteral("xdg"));
    set("XDG_STATE_HOME", QStringLiteral("state"));
    set("XDG_DATA_HOME", QStringLiteral("data"));
    set("TMPDIR", QStringLiteral("tmp"));
    set("TAVELIN_LOCK_DIR", QStringLiteral("lock"));
    env.insert(QStringLiteral("OSTREL_DRIVER"), testpaths::Bin(QStringLiteral("libostrel-sim.so")));
    env.insert(QStringLiteral("TAVELIN_SIM_NO_WAITS"), QStringLiteral("1"));
    env.insert(QStringLiteral("OSTREL_SIM_FAST"), QStringLiteral("1"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    package = QDir::cleanPath(testpaths::BinDir() + QStringLiteral("/../package/arhive.zip"));
    ASSERT_TRUE(QFileInfo::exists(package)) << package.toStdString();
    ASSERT_EQ(Sim({QStringLiteral("init")}), 0);
    // The program keeps files beside itself (the settings snapshots, url.txt,
    // share/tavelin/): each test runs its own link of it, so that tests
    // running side by side never share them.
    const QString programs = QDir::cleanPath(testpaths::BinDir() + QStringLiteral("/../cli-programs"));
    QDir().mkpath(programs);
    appDir = std::make_unique<QTemporaryDir>(programs + QStringLiteral("/XXXXXX"));
    ASSERT_TRUE(appDir->isValid());
    const QString self = testpaths::Bin(QStringLiteral("tavelin"));
    if (::link(QFile::encodeName(self).constData(), QFile::encodeName(appDir->filePath(QStringLiteral("tavelin"))).constData()) != 0)
      ASSERT_TRUE(QFile::copy(self, appDir->filePath(QStringLiteral("tavelin"))));
  }

  // The program under test from the test's own folder; the tools from the build.
  QString Program(const QString &name) const {
    return name == QLatin1String("tavelin") ? appDir->filePath(name) : testpaths::Bin(name);
  }

  // The machine's administrator allows unsigned packages over plain http, so
  // a download from a loopback server is really tried.
  void AllowPlainHttp() {
    QDir().mkpath(appDir->filePath(QStringLiteral("share/tavelin")));
    QFile conf(appDir->filePath(QStringLiteral("share/tavelin/tavelin.conf")));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("allow-unsigned-http = yes\n");
  }

  int Sim(QStringList args, int port = 1, QString *out = nullptr) {
    args = QStringList{QStringLiteral("--port"), QString::number(port)} + args;
    const Result r = Run(QStringLiteral("ostrel-sim"), args);
    if (out) *out = r.out;
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    return r.code;
  }

  Result Run(const QString &program, const QStringList &args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(Program(program), args);
    EXPECT_TRUE(p.waitForFinished(120000)) << program.toStdString();
    Result r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }

  // tavelin --update ... with the demo package.
  Result Update(QStringList args) {
    args.prepend(QStringLiteral("--update"));
    args << QStringLiteral("--package") << package;
    return Run(QStringLiteral("tavelin"), args);
  }

  QString Identity(int port = 1) {
    QString out;
    Sim({QStringLiteral("show"), QStringLiteral("--json")}, port, &out);
    const QJsonObject o = QJsonDocument::fromJson(out.toUtf8()).object();
    return QStringLiteral("%1/%2/%3")
        .arg(o.value(QStringLiteral("firmware")).toString())
        .arg(o.value(QStringLiteral("build")).toInt())
        .arg(o.value(QStringLiteral("bootloader")).toInt());
  }

  QString Cell(int table, int row, int field, int port = 1) {
    QString out;
    Sim({QStringLiteral("cell"), QString::number(table), QString::number(row), QString::number(field)}, port, &out);
    return out.trimmed();
  }

  // tavelin --update --yes on that device, with the register's real waits,
  // killed outright (SIGKILL) once the register on port is in its boot-loader
  // (the flashing wait that follows lasts seconds): nothing of the program's
  // own runs after that.
  void KillInBootLoader(int device = 0, int port = 1) {
    QProcessEnvironment slow = env;
    slow.remove(QStringLiteral("TAVELIN_SIM_NO_WAITS"));
    QProcess p;
    p.setProcessEnvironment(slow);
    QStringList args{QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--json"),
                     QStringLiteral("--package"), package};
    if (device > 0) args << QStringLiteral("--device") << QString::number(device);
    p.start(Program(QStringLiteral("tavelin")), args);
    ASSERT_TRUE(p.waitForStarted());
    bool inBootLoader = false;
    for (int i = 0; i < 2400 && !inBootLoader && p.state() == QProcess::Running; ++i) {
      p.waitForFinished(25);
      inBootLoader = Shown(port).value(QStringLiteral("dfu")).toBool();
    }
    // In its boot-loader, and the program has said so in its kept record: it
    // writes "switched" the moment the switch returns.
    const QString kept = root.filePath(QStringLiteral("state/Korvalis/Tavelin/pending"));
    const auto switching = [&] {
      for (const QString &serial : QDir(kept).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(kept + QLatin1Char('/') + serial + QStringLiteral("/pending.json"));
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains("\"switching\"")) return true;
      }
      return false;
    };
    for (int i = 0; i < 400 && inBootLoader && switching() && p.state() == QProcess::Running; ++i)
      p.waitForFinished(5);
    testpaths::SignalIfRunning(p, SIGKILL);
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_TRUE(inBootLoader) << p.readAllStandardOutput().toStdString() << p.readAllStandardError().toStdString();
  }

  QJsonObject Shown(int port = 1) {
    QString out;
    Sim({QStringLiteral("show"), QStringLiteral("--json")}, port, &out);
    return QJsonDocument::fromJson(out.toUtf8()).object();
  }

  // A second register on port 2 with a logical device of its own.
  void SecondRegister(const QStringList &identity) {
    Sim(QStringList{QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000430150")} + identity, 2);
    Sim({QStringLiteral("device"), QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("Касса 2"),
         QStringLiteral("--com"), QStringLiteral("2")});
  }

  QTemporaryDir root;
  // Beside the build's own programs (one file system: a hard link will do).
  std::unique_ptr<QTemporaryDir> appDir;
  QProcessEnvironment env;
  QString package;
};

}  // namespace

TEST_F(CliTest, WithoutYesPrintsThePlanAndChangesNothing) {
  // No Qt platform is loaded at all: one that does not exist changes nothing.
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
  const Result r = Update({});
  EXPECT_EQ(r.code, 2) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("boot-loader 160 (boot_160.bin)"))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("firmware A.5/1300 (fw_A5_1300.bin)")));
  EXPECT_TRUE(r.out.contains(QStringLiteral("firmware A.6/1410 (fw_A6_1410.bin)")));
  // The offers were seen and declined, and said so on the error stream.
  EXPECT_TRUE(r.err.contains(QStringLiteral("offer: Загрузчик. Версия: 160 [no]"))) << r.err.toStdString();
  EXPECT_EQ(Identity(), QStringLiteral("A.4/1234/155"));
}

TEST_F(CliTest, YesWalksTheWholeChainKeepsTheSettingsAndPrintsJsonRecords) {
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300")});
  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
  ASSERT_EQ(r.code, 0) << r.err.toStdString() << r.out.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Cell(9, 1, 2), QStringLiteral("300"));

  // Nothing but the records in --json: no line for the waits.
  EXPECT_FALSE(r.out.contains(QStringLiteral("осталось"))) << r.out.toStdString();
  // Every line of stdout is one JSON object.
  for (const QString &line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    EXPECT_TRUE(QJsonDocument::fromJson(line.toUtf8()).isObject()) << line.toStdString();
  // The update history's records, as the run writes them.
  QStringList transferred;
  for (const QJsonObject &t : r.records(QStringLiteral("transfer-start")))
    transferred << t.value(QStringLiteral("file")).toString();
  EXPECT_EQ(transferred, (QStringList{QStringLiteral("boot_160.bin"), QStringLiteral("fw_A5_1300.bin"),
                                      QStringLiteral("fw_A6_1410.bin")}));
  for (const QJsonObject &t : r.records(QStringLiteral("transfer-end")))
    EXPECT_EQ(t.value(QStringLiteral("result")).toString(), QStringLiteral("done"));
  const auto runEnd = r.records(QStringLiteral("run-end"));
  ASSERT_EQ(runEnd.size(), 1);
  EXPECT_EQ(runEnd[0].value(QStringLiteral("result")).toString(), QStringLiteral("latest"));
  EXPECT_EQ(runEnd[0][QStringLiteral("identity")][QStringLiteral("firmware")].toString(), QStringLiteral("A.6"));
  // The same records are in the history file, the summary too (the
  // monitoring takes the program's exit code from it).
  QFile journal(root.filePath(QStringLiteral("state/Korvalis/Tavelin/history.jsonl")));
  ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
  EXPECT_EQ(journal.readAll().count('\n'), r.out.count(QLatin1Char('\n')));
  const auto end = r.records(QStringLiteral("unattended-end"));
  ASSERT_EQ(end.size(), 1);
  EXPECT_EQ(end[0].value(QStringLiteral("code")).toInt(), 0);
  EXPECT_EQ(end[0][QStringLiteral("device")][QStringLiteral("number")].toInt(), 1);
  EXPECT_EQ(end[0][QStringLiteral("device")][QStringLiteral("port")].toInt(), 1);
  EXPECT_EQ(end[0].value(QStringLiteral("serial")).toString(), QStringLiteral("0000420150"));
  const auto summary = r.records(QStringLiteral("summary"));
  ASSERT_EQ(summary.size(), 1);
  EXPECT_EQ(summary[0].value(QStringLiteral("installed")).toInt(), 3);

  // Run again: already on the newest, nothing installed.
  const Result again = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
  EXPECT_EQ(again.code, 0) << again.err.toStdString();
  EXPECT_EQ(again.records(QStringLiteral("summary")).value(0).value(QStringLiteral("installed")).toInt(), 0);
  EXPECT_TRUE(again.err.contains(QStringLiteral("Установлена последняя версия ПО.")));
}

TEST_F(CliTest, ExitCodes) {
  struct Case {
    const char *name;
    QStringList simFault;     // ostrel-sim fault set ...
    QStringList simSet;       // ostrel-sim set KEY VALUE
    QStringList args;
    int code;
    const char *errText;      // expected on stderr
  };
  const QString yes = QStringLiteral("--yes");
  const QList<Case> cases = {
      {"wrong mode", {QStringLiteral("mode"), QStringLiteral("2")}, {}, {yes}, 3, "в данном режиме перепрошивка невозможна"},
      {"unsupported model", {}, {QStringLiteral("serial"), QStringLiteral("0000429990")}, {yes}, 3, "notice:"},
      {"no link", {QStringLiteral("ecrstatus")}, {}, {yes}, 1, "the register does not answer"},
      {"refused DFU mode", {QStringLiteral("dfu-refused")}, {}, {yes}, 1, "Can not set DFU mode."},
      {"no such device", {}, {}, {yes, QStringLiteral("--device"), QStringLiteral("7")}, 4, "no logical device 7"},
      {"unknown word", {}, {}, {QStringLiteral("--yess")}, 4, "unknown argument '--yess'"},
      {"both device words", {}, {}, {QStringLiteral("--all-local"), QStringLiteral("--device"), QStringLiteral("1")}, 4,
       "exclude each other"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sim({QStringLiteral("init")});
    Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("all")});
    if (!c.simFault.isEmpty()) Sim(QStringList{QStringLiteral("fault"), QStringLiteral("set")} + c.simFault);
    if (!c.simSet.isEmpty()) Sim(QStringList{QStringLiteral("set")} + c.simSet);
    const Result r = Update(c.args);
    EXPECT_EQ(r.code, c.code) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.errText))) << r.err.toStdString();
  }
  // A package that cannot be read is a configuration error, not a silent
  // fall-back to the built-in one.
  const Result r = Run(QStringLiteral("tavelin"), {QStringLiteral("--update"), QStringLiteral("--package"),
                                                   root.filePath(QStringLiteral("missing.zip"))});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.contains(QStringLiteral("missing.zip"))) << r.err.toStdString();
}

TEST_F(CliTest, AWrongWordGetsTheUsageAndExitCode4WithOrWithoutADisplay) {
  const struct {
    const char *name;
    QStringList args;
    const char *said;
  } cases[] = {
      {"unknown option", {QStringLiteral("--bogus")}, "unknown argument '--bogus'"},
      {"--yes alone", {QStringLiteral("--yes")}, "--update is not given"},
      {"--json alone", {QStringLiteral("--json")}, "--update is not given"},
      {"--all-local alone", {QStringLiteral("--all-local")}, "--update is not given"},
      {"--device without its number", {QStringLiteral("--update"), QStringLiteral("--device")}, "--device needs a value"},
      {"history with an unknown option", {QStringLiteral("--history"), QStringLiteral("--bogus")}, "unknown argument --bogus"},
      {"history --serial without its value", {QStringLiteral("--history"), QStringLiteral("--serial")},
       "--serial needs a value"},
  };
  for (const bool display : {false, true}) {
    // A display that does not exist: nothing may try to open it.
    if (display) env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (display ? ", with a display" : ""));
      const Result r = Run(QStringLiteral("tavelin"), c.args);
      EXPECT_EQ(r.code, 4) << r.err.toStdString();
      EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.said))) << r.err.toStdString();
    }
  }
}

TEST_F(CliTest, HelpNamesTheExitCodes) {
  const Result r = Run(QStringLiteral("tavelin"), {QStringLiteral("--help")});
  EXPECT_EQ(r.code, 0);
  for (const char *line : {"0  the register is on the newest firmware", "1  the update failed", "2  nothing done",
                           "3  refused", "4  usage or configuration error", "5  the register is busy"})
    EXPECT_TRUE(r.out.contains(QString::fromLatin1(line))) << line;
  // Every option, the order of the worst code, the files and the environment.
  for (const char *word : {"--history", "--serial", "--version", "--package", "1, 4, 3, 5, 2, 0", "tavelin.log",
                           "history.jsonl", "pending/", "trusted-keys", "tavelin-port<N>.lock", "SSL_CERT_FILE",
                           "CURL_CA_BUNDLE", "https_proxy", "TAVELIN_LOCK_DIR"})
    EXPECT_TRUE(r.out.contains(QString::fromLatin1(word))) << word;
}

TEST_F(CliTest, SeveralDevicesNeedAChoiceAndAllLocalGoesOnAfterAFailure) {
  SecondRegister({QStringLiteral("--firmware"), QStringLiteral("A.5"), QStringLiteral("--build"),
                  QStringLiteral("1300"), QStringLiteral("--bootloader"), QStringLiteral("160")});
  // A third device that is not local is never taken.
  Sim({QStringLiteral("device"), QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("Зал"),
       QStringLiteral("--type"), QStringLiteral("6"), QStringLiteral("--ip"), QStringLiteral("10.0.0.7"),
       QStringLiteral("--com"), QStringLiteral("3")});

  Result r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.contains(QStringLiteral("--device N"))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("2  local, port 2  Касса 2"))) << r.err.toStdString();
  r = Update({QStringLiteral("--yes"), QStringLiteral("--device"), QStringLiteral("3")});
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.contains(QStringLiteral("not attached locally"))) << r.err.toStdString();

  // Register 1 does not answer; register 2 is updated all the same.
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("ecrstatus")});
  r = Update({QStringLiteral("--yes"), QStringLiteral("--all-local"), QStringLiteral("--json")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  const auto ends = r.records(QStringLiteral("unattended-end"));
  ASSERT_EQ(ends.size(), 2) << r.out.toStdString();
  EXPECT_EQ(ends[0].value(QStringLiteral("code")).toInt(), 1);
  EXPECT_EQ(ends[0].value(QStringLiteral("message")).toString(), QStringLiteral("ПО не было обновлено."));
  EXPECT_EQ(ends[1].value(QStringLiteral("code")).toInt(), 0);
  EXPECT_EQ(ends[1][QStringLiteral("device")][QStringLiteral("port")].toInt(), 2);
  EXPECT_EQ(ends[1][QStringLiteral("device")][QStringLiteral("name")].toString(), QStringLiteral("Касса 2"));
  EXPECT_EQ(Identity(2), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Identity(1), QStringLiteral("A.4/1234/155"));

  // --device 2 alone takes register 2 only.
  Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("all")});
  r = Update({QStringLiteral("--device"), QStringLiteral("2"), QStringLiteral("--yes"), QStringLiteral("--json")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.records(QStringLiteral("unattended-end")).value(0)[QStringLiteral("device")][QStringLiteral("port")].toInt(), 2);
}

TEST_F(CliTest, ASecondCopyOnTheSameRegisterIsTurnedAwayAndADeadHolderBlocksNothing) {
  // A slow register keeps the first copy inside its run.
  Sim({QStringLiteral("set"), QStringLiteral("latency"), QStringLiteral("300")});
  QProcess first;
  first.setProcessEnvironment(env);
  first.start(Program(QStringLiteral("tavelin")),
              {QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--package"), package});
  ASSERT_TRUE(first.waitForStarted());
  // It holds the lock once it has read the register's identity.
  QString firstOut;
  for (int i = 0; i < 600 && !firstOut.contains(QStringLiteral("начало:")); ++i) {
    first.waitForReadyRead(100);
    firstOut += QString::fromUtf8(first.readAllStandardOutput());
  }
  ASSERT_TRUE(firstOut.contains(QStringLiteral("начало:"))) << firstOut.toStdString();
  ASSERT_EQ(first.state(), QProcess::Running);
  qputenv("TAVELIN_LOCK_DIR", QFile::encodeName(env.value(QStringLiteral("TAVELIN_LOCK_DIR"))));
  TPortLock probe;
  EXPECT_FALSE(probe.TryLock(1));

  const Result second = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
  EXPECT_EQ(second.code, 5) << second.err.toStdString();
  EXPECT_TRUE(second.err.contains(QStringLiteral("ККТ на порту 1 уже обновляется другой программой.")))
      << second.err.toStdString();

  // Killed in the middle, it leaves a lock file but no lock.
  testpaths::SignalIfRunning(first, SIGKILL);
  first.waitForFinished();
  EXPECT_TRUE(QFileInfo::exists(TPortLock::LockFileName(1)));
  EXPECT_TRUE(probe.TryLock(1));
  probe.Release();
  qunsetenv("TAVELIN_LOCK_DIR");
}

// The window takes the same lock: a run on a register another copy holds
// ends with the information box and nothing sent to the register.
class WindowLockTest : public apptest::AppFixture {};

TEST_F(WindowLockTest, TheWindowTellsWhoHoldsTheRegister) {
  TMainForm &f = Start();
  boxes.boxes.clear();
  {
    TPortLock other;
    ASSERT_TRUE(other.TryLock(1));
    f.CheckConnectButtonClick();
    EXPECT_EQ(boxes.texts(msgbox::Kind::Information),
              QList<QString>{QStringLiteral("ККТ на порту 1 уже обновляется другой программой.")});
    EXPECT_TRUE(dialogs.shown.isEmpty());
    EXPECT_EQ(f.FRunEnd, TRunEnd::Busy);
    EXPECT_EQ(Identity(), QStringLiteral("A.4/1234/155"));
  }
  // Once the other copy is done, the run goes on as always.
  boxes.boxes.clear();
  dialogs.script = {modal::mrCancel, modal::mrCancel};
  f.CheckConnectButtonClick();
  EXPECT_EQ(dialogs.classNames().value(0), QStringLiteral("TUpdateForm"));
  EXPECT_EQ(boxes.texts(msgbox::Kind::Information), QList<QString>{QStringLiteral("ПО не было обновлено.")});
}

TEST_F(CliTest, APackageThatCannotBeHadIsAnErrorNeverTheBuiltInOne) {
  // url.txt names a server that is down: nothing to install from, said so.
  // Beside the program, where it is read whoever runs it (run as root, the
  // folders the environment names are not looked in).
  QFile url(appDir->filePath(QStringLiteral("url.txt")));
  ASSERT_TRUE(url.open(QIODevice::WriteOnly));
  url.write("http://127.0.0.1:9/techno/arhive.zip\r\n");
  url.close();
  AllowPlainHttp();
  Result r = Run(QStringLiteral("tavelin"), {QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--json")});
  EXPECT_EQ(r.code, 4) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("http://127.0.0.1:9/techno/arhive.zip could not be downloaded")))
      << r.err.toStdString();
  EXPECT_EQ(r.records(QStringLiteral("unattended-end")).value(0).value(QStringLiteral("code")).toInt(), 4);
  EXPECT_EQ(Identity(), QStringLiteral("A.4/1234/155"));

  // The built-in package only when asked for by name.
  r = Run(QStringLiteral("tavelin"), {QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--package"),
                                      QStringLiteral("builtin")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
}

TEST_F(CliTest, ACellNotPutBackIsNamedAndFailsTheRun) {
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("500")});
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"),
       QStringLiteral("2"), QStringLiteral("write"), QStringLiteral("--code"), QStringLiteral("170")});
  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_TRUE(r.err.contains(QStringLiteral("tavelin: not restored: table 9, row 3, field 2 ("))) << r.err.toStdString();
  const QJsonObject end = r.records(QStringLiteral("unattended-end")).value(0);
  EXPECT_FALSE(end.value(QStringLiteral("restored")).toBool());
  const QJsonArray cells = end.value(QStringLiteral("not_restored")).toArray();
  ASSERT_FALSE(cells.isEmpty());
  EXPECT_EQ(cells[0][QStringLiteral("table")].toInt(), 9);
  EXPECT_EQ(cells[0][QStringLiteral("row")].toInt(), 3);
  EXPECT_EQ(cells[0][QStringLiteral("field")].toInt(), 2);
  EXPECT_TRUE(cells[0][QStringLiteral("answer")].toString().startsWith(QStringLiteral("(170)")));
  EXPECT_EQ(end[QStringLiteral("after")][QStringLiteral("firmware")].toString(), QStringLiteral("A.6"));
  // The history's tables records say the same.
  bool listed = false;
  for (const QJsonObject &t : r.records(QStringLiteral("tables")))
    if (!t.value(QStringLiteral("not_restored")).toArray().isEmpty()) {
      listed = true;
      EXPECT_FALSE(t.value(QStringLiteral("restored")).toBool());
    }
  EXPECT_TRUE(listed);
}

// A transfer that leaves the register unable to answer (its download cut,
// then unplugged): its end says the transfer is kept and claims no "after"
// it could not read, in JSON as in words.
TEST_F(CliTest, AnEndClaimsNoIdentityTheRegisterCouldNotGive) {
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "--json" : "words");
    Sim({QStringLiteral("init")});
    Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("dfu-cut"), QStringLiteral("40")});
    Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("unplug")});
    QStringList args{QStringLiteral("--yes")};
    if (json) args << QStringLiteral("--json");
    const Result r = Update(args);
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    if (json) {
      const QJsonObject end = r.records(QStringLiteral("unattended-end")).value(0);
      EXPECT_EQ(end[QStringLiteral("before")][QStringLiteral("bootloader")].toInt(), 155) << r.out.toStdString();
      EXPECT_FALSE(end.contains(QStringLiteral("after"))) << r.out.toStdString();
      EXPECT_TRUE(end.value(QStringLiteral("transfer_kept")).toBool()) << r.out.toStdString();
    } else {
      EXPECT_TRUE(r.out.contains(QStringLiteral(" → ?\n"))) << r.out.toStdString();
      EXPECT_TRUE(r.out.contains(QStringLiteral("its transfer is kept on this computer"))) << r.out.toStdString();
    }
    Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("all")});
    // The next run finishes it.
    EXPECT_EQ(Update({QStringLiteral("--yes")}).code, 0);
  }
}

TEST_F(CliTest, ThePlanForARegisterLeftInItsBootLoaderIsItsRecovery) {
  // A download cut short, and no more tries: the register stays in DFU mode
  // with its image kept.
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("dfu-cut"), QStringLiteral("40")});
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("unplug")});
  Result r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("unplug")});
  QString shown;
  Sim({QStringLiteral("show"), QStringLiteral("--json")}, 1, &shown);
  ASSERT_TRUE(QJsonDocument::fromJson(shown.toUtf8()).object().value(QStringLiteral("dfu")).toBool()) << shown.toStdString();

  r = Update({QStringLiteral("--json")});
  EXPECT_EQ(r.code, 2) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("осталась в режиме загрузки"))) << r.err.toStdString();
  const QJsonObject plan = r.records(QStringLiteral("plan")).value(0);
  EXPECT_EQ(plan[QStringLiteral("recovery")][QStringLiteral("kind")].toString(), QStringLiteral("dfu"));
  EXPECT_EQ(plan[QStringLiteral("recovery")][QStringLiteral("target")].toString(), QStringLiteral("160"));

  // With --yes the recovery is done, and the chain goes on.
  r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
}

TEST_F(CliTest, ASignalMidChainEndsWithTheIdentityTheRegisterNowHas) {
  // Slow enough to be caught between passes; a signal that lands in the next
  // pass's tables save still lets that save (about 2,300 cells) finish.
  Sim({QStringLiteral("set"), QStringLiteral("latency"), QStringLiteral("20")});
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(Program(QStringLiteral("tavelin")),
          {QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--package"),
           package});
  ASSERT_TRUE(p.waitForStarted());
  QString out;
  // The boot-loader is in: stop before the firmware.
  for (int i = 0; i < 1200 && !out.contains(QStringLiteral("\"transfer-end\"")); ++i) {
    p.waitForReadyRead(100);
    out += QString::fromUtf8(p.readAllStandardOutput());
  }
  ASSERT_TRUE(out.contains(QStringLiteral("\"transfer-end\""))) << out.toStdString();
  testpaths::SignalIfRunning(p, SIGTERM);
  ASSERT_TRUE(p.waitForFinished(180000));
  out += QString::fromUtf8(p.readAllStandardOutput());
  Result r;
  r.out = out;
  EXPECT_EQ(p.exitCode(), 1);
  const QJsonObject end = r.records(QStringLiteral("unattended-end")).value(0);
  EXPECT_EQ(end.value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
  EXPECT_EQ(end[QStringLiteral("before")][QStringLiteral("bootloader")].toInt(), 155);
  // Whatever the step under way finished, the end says what the register has.
  const QJsonObject after = end.value(QStringLiteral("after")).toObject();
  EXPECT_EQ(QStringLiteral("%1/%2/%3")
                .arg(after.value(QStringLiteral("firmware")).toString())
                .arg(after.value(QStringLiteral("build")).toInt())
                .arg(after.value(QStringLiteral("bootloader")).toInt()),
            Identity());
  EXPECT_EQ(after.value(QStringLiteral("bootloader")).toInt(), 160);
  EXPECT_EQ(r.records(QStringLiteral("run-end")).value(0)[QStringLiteral("identity")][QStringLiteral("bootloader")].toInt(),
            160);
  EXPECT_NE(Identity(), QString::fromLatin1(kDemoLatest));
}

namespace {

// The README's lists of --json records: event (or object) → field → type.
std::map<QString, std::map<QString, QString>> DocumentedRecords() {
  QFile f(testpaths::SourceDir() + QStringLiteral("/README.md"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  const QString section = text.section(QStringLiteral("## The command line: `tavelin --update`"), 1)
                              .section(QStringLiteral("### One register, one copy"), 0, 0);
  std::map<QString, std::map<QString, QString>> out;
  static const QRegularExpression row(QStringLiteral("^\\| ([^|]+) \\| (.+) \\|$"));
  static const QRegularExpression field(QStringLiteral("`([a-z_0-9]+)` \\((string|number|boolean|object|array)"));
  for (const QString &line : section.split(QLatin1Char('\n'))) {
    const QRegularExpressionMatch m = row.match(line.trimmed());
    if (!m.hasMatch()) continue;
    QStringList names;
    for (const QString &n : m.captured(1).split(QLatin1Char(','))) names << n.trimmed().remove(QLatin1Char('`'));
    for (auto it = field.globalMatch(m.captured(2)); it.hasNext();) {
      const QRegularExpressionMatch fm = it.next();
      for (const QString &n : names) out[n][fm.captured(1)] = fm.captured(2);
    }
  }
  return out;
}

QString JsonType(const QJsonValue &v) {
  switch (v.type()) {
    case QJsonValue::String: return QStringLiteral("string");
    case QJsonValue::Double: return QStringLiteral("number");
    case QJsonValue::Bool: return QStringLiteral("boolean");
    case QJsonValue::Object: return QStringLiteral("object");
    case QJsonValue::Array: return QStringLiteral("array");
    default: return QStringLiteral("null");
  }
}

}  // namespace

TEST_F(CliTest, TheJsonRecordsAreThoseTheReadmeDocuments) {
  const auto documented = DocumentedRecords();
  ASSERT_TRUE(documented.count(QStringLiteral("(every run record)")));
  // A plan, a whole chain with a cell not put back, and a failure.
  QList<QJsonObject> records = Update({QStringLiteral("--json")}).records();
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"),
       QStringLiteral("2"), QStringLiteral("write")});
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("500")});
  records += Update({QStringLiteral("--json"), QStringLiteral("--yes")}).records();
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("ecrstatus")});
  records += Update({QStringLiteral("--json"), QStringLiteral("--yes")}).records();

  std::set<QString> seen;
  const auto &common = documented.at(QStringLiteral("(every run record)"));
  for (const QJsonObject &r : records) {
    const QString event = r.value(QStringLiteral("event")).toString();
    SCOPED_TRACE(event.toStdString());
    ASSERT_TRUE(documented.count(event)) << "undocumented event";
    seen.insert(event);
    const auto &fields = documented.at(event);
    const bool runRecord = !fields.count(QStringLiteral("event"));
    for (auto it = r.begin(); it != r.end(); ++it) {
      const auto own = fields.find(it.key());
      QString type;
      if (own != fields.end()) type = own->second;
      else if (runRecord && common.count(it.key())) type = common.at(it.key());
      EXPECT_EQ(type, JsonType(it.value())) << it.key().toStdString();
      // The objects inside, by their own list.
      if (it.value().isObject()) {
        const QString kind = it.key() == QStringLiteral("device") ? QStringLiteral("device") : it.key();
        const QString object = documented.count(kind) ? kind : QStringLiteral("identity");
        const QJsonObject inner = it.value().toObject();
        for (auto f = inner.begin(); f != inner.end(); ++f)
          EXPECT_EQ(documented.at(object).count(f.key()) ? documented.at(object).at(f.key()) : QString(),
                    JsonType(f.value()))
              << kind.toStdString() << "." << f.key().toStdString();
      }
    }
  }
  for (const char *e : {"run-start", "pass", "transfer-start", "transfer-end", "setup", "tables", "run-end",
                        "unattended-start", "unattended-end", "plan", "state", "summary"})
    EXPECT_TRUE(seen.count(QString::fromLatin1(e))) << e;
}

TEST_F(CliTest, WhatALocalUserPutsInItsWayHangsNothing) {
  // A pipe as url.txt, and a pipe as the register's lock file: each is said
  // at once, never waited on. url.txt beside the program, where it is read
  // whoever runs it.
  const QString urlFile = appDir->filePath(QStringLiteral("url.txt"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(urlFile).constData(), 0600), 0);
  Result r = Run(QStringLiteral("tavelin"), {QStringLiteral("--update"), QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 4) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("url.txt — не обычный файл"))) << r.err.toStdString();
  QFile::remove(urlFile);

  const QString lock = root.filePath(QStringLiteral("lock/tavelin-port1.lock"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0666), 0);
  r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 5) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("Файл блокировки %1 (владелец ").arg(lock))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("— не обычный файл"))) << r.err.toStdString();
  EXPECT_EQ(Identity(), QStringLiteral("A.4/1234/155"));

  // A link there is said the same way, with its owner.
  QFile::remove(lock);
  ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("elsewhere")), lock));
  r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 5) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("Файл блокировки %1 (владелец ").arg(lock))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("символическая ссылка"))) << r.err.toStdString();
  EXPECT_EQ(Identity(), QStringLiteral("A.4/1234/155"));
}

TEST_F(CliTest, AReaderThatStopsEarlyNeverCutsTheRun) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QStringLiteral("/bin/sh"),
          {QStringLiteral("-c"), QStringLiteral("\"$0\" --update --yes --package \"$1\" | head -1"),
           Program(QStringLiteral("tavelin")), package});
  ASSERT_TRUE(p.waitForFinished(120000));
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_TRUE(QDir(root.filePath(QStringLiteral("state/Korvalis/Tavelin/pending")))
                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                  .isEmpty());
}

TEST_F(CliTest, EveryDownloadIsAimedAtItsOwnRegister) {
  // Another register waits in its boot-loader on port 2.
  SecondRegister({QStringLiteral("--firmware"), QStringLiteral("A.5"), QStringLiteral("--build"), QStringLiteral("1300"),
                  QStringLiteral("--bootloader"), QStringLiteral("155")});
  Sim({QStringLiteral("set"), QStringLiteral("dfu"), QStringLiteral("on")}, 2);
  const QString second = Identity(2);
  Result r = Update({QStringLiteral("--yes"), QStringLiteral("--device"), QStringLiteral("1")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Identity(2), second);

  // A kept image of register 1, which has left the bus: never written into
  // register 2, the one in DFU mode that is listed.
  Sim({QStringLiteral("init")});
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("dfu-cut"), QStringLiteral("40")});
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("unplug")});
  r = Update({QStringLiteral("--yes"), QStringLiteral("--device"), QStringLiteral("1")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  r = Update({QStringLiteral("--yes"), QStringLiteral("--device"), QStringLiteral("1")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains(QStringLiteral("Загрузить прошивку повторно?"))) << r.err.toStdString();
  EXPECT_EQ(Identity(2), second);
  QString shown;
  Sim({QStringLiteral("show"), QStringLiteral("--json")}, 2, &shown);
  EXPECT_TRUE(QJsonDocument::fromJson(shown.toUtf8()).object().value(QStringLiteral("dfu")).toBool());
}

// Register 1's cable goes right after its switch, so no device of its was
// ever seen; register 2 is later left in its boot-loader with no record of
// its own, the only device on the bus. All boot-loaders give one USB serial:
// nothing claims that device as register 1's, so nothing is written into it.
TEST_F(CliTest, ARecoveryWritesNoDeviceThatNothingClaimsAsTheRegisters) {
  SecondRegister({});
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("unplug")});
  Result r = Update({QStringLiteral("--yes"), QStringLiteral("--device"), QStringLiteral("1")});
  EXPECT_NE(r.code, 0) << r.err.toStdString();
  ASSERT_TRUE(Shown(1).value(QStringLiteral("dfu")).toBool());
  Sim({QStringLiteral("set"), QStringLiteral("dfu"), QStringLiteral("on")}, 2);
  const QString second = Identity(2);

  r = Update({QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--device"), QStringLiteral("1")});
  EXPECT_NE(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(2), second);
  EXPECT_TRUE(Shown(2).value(QStringLiteral("dfu")).toBool());
  // Said, with the device left alone; the record stays for register 1.
  EXPECT_TRUE(r.err.contains(QStringLiteral("оставлены как есть: 1-2"))) << r.err.toStdString();
  EXPECT_EQ(r.records(QStringLiteral("recovery")).value(0).value(QStringLiteral("result")).toString(),
            QStringLiteral("not claimed"))
      << r.out.toStdString();
  EXPECT_EQ(QDir(root.filePath(QStringLiteral("state/Korvalis/Tavelin/pending")))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                .size(),
            1);

  // Plugged in again, register 1 is claimed by its own port and brought back.
  Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("unplug")});
  r = Update({QStringLiteral("--yes"), QStringLiteral("--device"), QStringLiteral("1")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Identity(2), second);
}

TEST_F(CliTest, APackageFromWhereItCannotBeTrustedIsRefusedAndASignalEndsAStalledOne) {
  // A server that takes the connection and never answers: the system
  // completes the connection on a listening socket nobody accepts from.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  webtest::Nginx server;
  server.start();
  QFile::copy(package, server.www() + QStringLiteral("/arhive.zip"));
  const struct {
    const char *name;
    QString source;
    QString said;
  } cases[] = {
      {"ftp", QStringLiteral("ftp://127.0.0.1/arhive.zip"), QStringLiteral("only http and https")},
      {"unsigned over plain http", server.url(server.http, QStringLiteral("/arhive.zip")),
       QStringLiteral("Пакет обновлений не прошёл проверку подлинности: нет подписи, а соединение не защищено (http).")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(QStringLiteral("tavelin"),
                         {QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--package"), c.source});
    EXPECT_EQ(r.code, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.said)) << r.err.toStdString();
    EXPECT_EQ(Identity(), QStringLiteral("A.4/1234/155"));
  }
  // A package that could only be refused is not even fetched.
  EXPECT_FALSE(server.ReadLog("access.log").contains("arhive.zip")) << server.ReadLog("access.log").toStdString();

  // Ctrl+C while the server keeps the download waiting: the program ends
  // then, not when the transfer's stall limit runs out.
  AllowPlainHttp();
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(Program(QStringLiteral("tavelin")),
          {QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--package"),
           QStringLiteral("http://127.0.0.1:%1/arhive.zip").arg(ntohs(addr.sin_port))});
  ASSERT_TRUE(p.waitForStarted());
  // Until the connection has reached the server.
  pollfd pending{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 20000), 1);
  testpaths::SignalIfRunning(p, SIGINT);
  ASSERT_TRUE(p.waitForFinished(20000)) << "the signal did not end the download";
  EXPECT_EQ(p.exitCode(), 1);
  EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("stopped by a signal")));
  ::close(silent);
}

TEST_F(CliTest, AKilledUpdateIsFinishedByTheRegistersSerialWhateverTheDeviceListSaysNow) {
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300")});
  // Killed while the boot-loader's image is on its way: the register waits
  // in its boot-loader.
  KillInBootLoader();
  ASSERT_TRUE(Shown().value(QStringLiteral("dfu")).toBool());
  // Meanwhile the device list is saved again and a second register joins it.
  Sim({QStringLiteral("device"), QStringLiteral("set"), QStringLiteral("1"), QStringLiteral("name"),
       QStringLiteral("ККТ 1")});
  SecondRegister({});

  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--device"),
                           QStringLiteral("1")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Cell(9, 1, 2), QStringLiteral("300"));
  const QJsonObject recovery = r.records(QStringLiteral("recovery")).value(0);
  EXPECT_EQ(recovery.value(QStringLiteral("result")).toString(), QStringLiteral("done")) << r.out.toStdString();
  // The recovery's transfer counts as one installed.
  EXPECT_EQ(r.records(QStringLiteral("unattended-end")).value(0).value(QStringLiteral("installed")).toInt(), 3)
      << r.out.toStdString();
  // The killed run is closed in the history as interrupted.
  const Result h = Run(QStringLiteral("tavelin"), {QStringLiteral("--history"), QStringLiteral("--json")});
  int interrupted = 0, starts = 0, ends = 0;
  for (const QJsonObject &o : h.records()) {
    const QString ev = o.value(QStringLiteral("event")).toString();
    starts += ev == QLatin1String("run-start");
    ends += ev == QLatin1String("run-end");
    interrupted += o.value(QStringLiteral("result")).toString() == QLatin1String("interrupted");
  }
  EXPECT_EQ(interrupted, 1) << h.out.toStdString();
  EXPECT_EQ(starts, ends) << h.out.toStdString();
  // Read by people: every event in words, the command line's own records too.
  const Result text = Run(QStringLiteral("tavelin"), {QStringLiteral("--history")});
  EXPECT_EQ(text.code, 0) << text.err.toStdString();
  EXPECT_FALSE(text.out.contains(QRegularExpression(QStringLiteral("\\b[a-z]+-(start|end)\\b")))) << text.out.toStdString();
  EXPECT_TRUE(text.out.contains(QRegularExpression(QStringLiteral("командная строка: итог +код выхода 0"))))
      << text.out.toStdString();
}

TEST_F(CliTest, TwoRegistersLeftInTheirBootLoadersAreEachBroughtBack) {
  SecondRegister({});
  // Killed before the devices that appeared were known: two boot-loaders with
  // the same USB serial could not be told apart. These give the fiscal one.
  for (int port : {1, 2}) Sim({QStringLiteral("set"), QStringLiteral("dfu-serial"), QStringLiteral("fiscal")}, port);
  KillInBootLoader(1, 1);
  KillInBootLoader(2, 2);
  ASSERT_TRUE(Shown(1).value(QStringLiteral("dfu")).toBool());
  ASSERT_TRUE(Shown(2).value(QStringLiteral("dfu")).toBool());
  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--all-local")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString() << r.out.toStdString();
  EXPECT_EQ(Identity(1), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Identity(2), QString::fromLatin1(kDemoLatest));
  EXPECT_TRUE(QDir(root.filePath(QStringLiteral("state/Korvalis/Tavelin/pending")))
                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                  .isEmpty());
}

TEST_F(CliTest, ARecoveryWhoseSetUpFailsIsNoSuccessAndTheNextRunFinishesIt) {
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300")});
  // Killed in the firmware's transfer: its image is kept, the tables saved.
  Sim({QStringLiteral("set"), QStringLiteral("bootloader"), QStringLiteral("160")});
  KillInBootLoader();
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("method"), QStringLiteral("ResetSettings"),
       QStringLiteral("-1")});
  Result r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("Не удалось настроить ККТ после загрузки прошивки"))) << r.err.toStdString();
  EXPECT_FALSE(r.out.contains(QStringLiteral("Установлена последняя версия ПО."))) << r.out.toStdString();

  r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Cell(9, 1, 2), QStringLiteral("300"));
  EXPECT_EQ(Shown().value(QStringLiteral("setupCode")).toInt(), 0);
}

// A recovery ended outright once its image was in, on a record that had not
// yet said the register was switched: the register is out of its boot-loader
// and asks for its set-up, with its tables reset.
class CliCutRecoveryTest : public CliTest {
 protected:
  // identity: what the register is on before, e.g. {"firmware", "A.5", "build", "1300"}.
  void CutRecoveryAfterItsTransfer(const QStringList &identity = {}) {
    Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("213")});
    for (qsizetype i = 0; i + 1 < identity.size(); i += 2)
      Sim({QStringLiteral("set"), identity[i], identity[i + 1]});
    // Killed in the firmware's transfer: its image is kept, the tables saved.
    Sim({QStringLiteral("set"), QStringLiteral("bootloader"), QStringLiteral("160")});
    KillInBootLoader();
    // Killed between the switch and the record's word of it.
    const QString record = root.filePath(QStringLiteral("state/Korvalis/Tavelin/pending/0000420150/pending.json"));
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray text = f.readAll();
    f.close();
    ASSERT_TRUE(text.contains("\"switched\"")) << text.toStdString();
    text.replace("\"switched\"", "\"prepared\"");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();

    QProcessEnvironment slow = env;
    slow.remove(QStringLiteral("TAVELIN_SIM_NO_WAITS"));
    QProcess p;
    p.setProcessEnvironment(slow);
    p.start(Program(QStringLiteral("tavelin")), {QStringLiteral("--update"), QStringLiteral("--yes"),
                                                 QStringLiteral("--json"), QStringLiteral("--package"), package});
    ASSERT_TRUE(p.waitForStarted());
    QByteArray out;
    bool sent = false;
    for (int i = 0; i < 2400 && !sent && p.state() == QProcess::Running; ++i) {
      p.waitForReadyRead(25);
      out += p.readAllStandardOutput();
      sent = out.contains("\"event\":\"transfer-end\"");
    }
    testpaths::SignalIfRunning(p, SIGKILL);  // in the reboot's wait
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_TRUE(sent) << out.toStdString();
    ASSERT_FALSE(Shown().value(QStringLiteral("dfu")).toBool());
    ASSERT_NE(Shown().value(QStringLiteral("setupCode")).toInt(), 0);
  }
};

TEST_F(CliCutRecoveryTest, TheNextRunSetsTheRegisterUpAndPutsItsSettingsBack) {
  CutRecoveryAfterItsTransfer();
  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString() << r.out.toStdString();
  const QJsonObject recovery = r.records(QStringLiteral("recovery")).value(0);
  EXPECT_EQ(recovery.value(QStringLiteral("kind")).toString(), QStringLiteral("finish")) << r.out.toStdString();
  EXPECT_EQ(recovery.value(QStringLiteral("result")).toString(), QStringLiteral("done")) << r.out.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Shown().value(QStringLiteral("setupCode")).toInt(), 0);
  EXPECT_EQ(Cell(9, 1, 2), QStringLiteral("213"));
  EXPECT_EQ(Cell(1, 1, 5), QStringLiteral("1"));  // the newest rule's own cell
}

// The same register with its record gone (another account, another
// computer): nothing here can put its settings back, and no run says it is fine.
TEST_F(CliCutRecoveryTest, WithoutItsRecordTheRunClaimsNoSuccess) {
  // The newest firmware is the one cut: no transfer is left to set it up.
  CutRecoveryAfterItsTransfer({QStringLiteral("firmware"), QStringLiteral("A.5"), QStringLiteral("build"),
                               QStringLiteral("1300")});
  ASSERT_TRUE(QDir(root.filePath(QStringLiteral("state/Korvalis/Tavelin/pending"))).removeRecursively());
  const Result r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString() << r.out.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("ККТ 0000420150 ожидает настройки"))) << r.err.toStdString();
}

TEST_F(CliTest, AnotherAdministratorPasswordIsPutBackLast) {
  Sim({QStringLiteral("cell"), QStringLiteral("2"), QStringLiteral("30"), QStringLiteral("1"), QStringLiteral("74115999")});
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300")});
  Sim({QStringLiteral("journal"), QStringLiteral("on")});
  const Result r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Cell(2, 30, 1), QStringLiteral("74115999"));
  EXPECT_EQ(Cell(9, 1, 2), QStringLiteral("300"));

  // The order, from the register's own journal of calls: a restore reads a
  // cell and writes it when it differs; within each restore (one a set-up)
  // the password's write is the last.
  QString text;
  Sim({QStringLiteral("journal"), QStringLiteral("--json")}, 1, &text);
  const QJsonArray calls = QJsonDocument::fromJson(text.toUtf8()).array();
  ASSERT_FALSE(calls.isEmpty()) << text.toStdString();
  using CellAt = std::tuple<int, int, int>;
  const auto cellOf = [](const QJsonObject &call) {
    int t = 0, r = 0, f = 0;
    for (const QJsonValue &kv : call.value(QStringLiteral("set")).toArray()) {
      const QString name = kv[0].toString();
      if (name == QLatin1String("TableNumber")) t = kv[1].toInt();
      if (name == QLatin1String("RowNumber")) r = kv[1].toInt();
      if (name == QLatin1String("FieldNumber")) f = kv[1].toInt();
    }
    return CellAt{t, r, f};
  };
  const CellAt password{2, 30, 1};
  QList<QList<CellAt>> restores{{}};
  CellAt lastRead{};
  QString previous;
  for (const QJsonValue &v : calls) {
    const QJsonObject call = v.toObject();
    const QString method = call.value(QStringLiteral("method")).toString();
    if (method == QLatin1String("ResetSettings")) restores.append(QList<CellAt>());
    if (method == QLatin1String("ReadTable")) lastRead = cellOf(call);
    if (method == QLatin1String("WriteTable") && previous == QLatin1String("ReadTable") && cellOf(call) == lastRead)
      restores.last() << lastRead;
    previous = method;
  }
  int passwordWrites = 0;
  for (const QList<CellAt> &writes : restores) {
    if (!writes.contains(password)) continue;
    ++passwordWrites;
    EXPECT_EQ(writes.last(), password) << "written after the password: " << writes.size() - 1 - writes.indexOf(password);
    EXPECT_GT(writes.size(), 1);
  }
  EXPECT_GT(passwordWrites, 0) << text.toStdString();
}

TEST_F(CliTest, TheLogHoldsWhatTheOperatorWasToldWithLevelsThatMeanSomething) {
  env.remove(QStringLiteral("QT_LOGGING_RULES"));
  env.remove(QStringLiteral("XDG_RUNTIME_DIR"));  // Qt's own notice about it is not for the log
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("method"), QStringLiteral("ReadLoaderVersion"),
       QStringLiteral("5")});
  const Result r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 3) << r.err.toStdString();
  QFile log(root.filePath(QStringLiteral("state/Korvalis/Tavelin/tavelin.log")));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  const struct {
    const char *what;
    const char *line;  // a part of the one line expected
  } cases[] = {
      {"the signature's verdict", "[INFO ] Подпись пакета "},
      {"a refused driver call", "[WARN ] Драйвер: ReadLoaderVersion: код 5"},
      {"what the operator was told", "[ERROR] Ошибка: ККТ на связи. Однако не удалось прочитать версию загрузчика"},
  };
  for (const auto &c : cases) EXPECT_TRUE(text.contains(QString::fromUtf8(c.line))) << c.what << "\n" << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("XDG_RUNTIME_DIR"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("код 93")) && !text.contains(QStringLiteral("[DEBUG] Драйвер: GetTableStruct: код 93")))
      << text.toStdString();
}

TEST_F(CliTest, TheWaitsAreSaidAsPlainLinesWhenTheOutputIsNoTerminal) {
  const Result r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  for (const char *line : {"  Прошивка: Шаг 1 из 3: Загрузчик 160 (3 с)\n",
                           "  Перезагрузка: Шаг 2 из 3: Функциональное ПО A.5 (30 с)\n"})
    EXPECT_TRUE(r.out.contains(QString::fromUtf8(line))) << line << r.out.toStdString();
  EXPECT_FALSE(r.out.contains(QLatin1Char('\r')) || r.out.contains(QLatin1Char('\033'))) << r.out.toStdString();
  // The end says what happened once, not its label and then the same again.
  EXPECT_TRUE(r.out.contains(QStringLiteral("  итог: Установлена последняя версия ПО.; ПО A.6, сборка 1410, загрузчик 160\n")))
      << r.out.toStdString();
}

TEST_F(CliTest, ABenchOfRegistersIsUpdatedAtOnceAndAFaultyOneFailsAlone) {
  // One out of date, one current, one whose switch to DFU mode is refused.
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("301")});
  SecondRegister({QStringLiteral("--firmware"), QStringLiteral("A.6"), QStringLiteral("--build"), QStringLiteral("1410"),
                  QStringLiteral("--bootloader"), QStringLiteral("160")});
  Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000440150")}, 3);
  Sim({QStringLiteral("device"), QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("Касса 3"),
       QStringLiteral("--com"), QStringLiteral("3")});
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("dfu-refused")}, 3);

  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--all-local"), QStringLiteral("--parallel"),
                           QStringLiteral("--json")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  EXPECT_EQ(Identity(1), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Cell(9, 1, 2, 1), QStringLiteral("301"));
  EXPECT_EQ(Identity(2), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Identity(3), QStringLiteral("A.4/1234/155"));
  // Each register's end, with its device, and the summary of the bench.
  std::map<int, int> codes;
  for (const QJsonObject &e : r.records(QStringLiteral("unattended-end")))
    codes[e[QStringLiteral("device")][QStringLiteral("number")].toInt()] = e.value(QStringLiteral("code")).toInt();
  EXPECT_EQ(codes, (std::map<int, int>{{1, 0}, {2, 0}, {3, 1}})) << r.out.toStdString();
  // The one that failed says why, in its run's end and its own; every
  // transfer started has its end.
  for (const QString &event : {QStringLiteral("run-end"), QStringLiteral("unattended-end")})
    for (const QJsonObject &e : r.records(event))
      if (e[QStringLiteral("device")][QStringLiteral("number")].toInt() == 3)
        EXPECT_EQ(e.value(QStringLiteral("cause")).toString(), QStringLiteral("Can not set DFU mode.")) << event.toStdString();
  std::map<int, int> transfers;
  for (const QJsonObject &e : r.records(QStringLiteral("transfer-start")))
    ++transfers[e[QStringLiteral("device")][QStringLiteral("number")].toInt()];
  for (const QJsonObject &e : r.records(QStringLiteral("transfer-end")))
    if (e.value(QStringLiteral("result")).toString() == QLatin1String("done") || e[QStringLiteral("device")][QStringLiteral("number")].toInt() == 3)
      --transfers[e[QStringLiteral("device")][QStringLiteral("number")].toInt()];
  for (const auto &[number, open] : transfers) EXPECT_EQ(open, 0) << "device " << number;
  // Nothing but records on the standard output.
  for (const QString &line : r.out.split(QLatin1Char('\n')))
    if (!line.isEmpty()) EXPECT_TRUE(line.startsWith(QLatin1Char('{'))) << line.toStdString();
  EXPECT_FALSE(r.out.contains(QStringLiteral("\n\n"))) << r.out.toStdString();
  const QJsonObject summary = r.records(QStringLiteral("summary")).value(0);
  EXPECT_EQ(summary.value(QStringLiteral("code")).toInt(), 1);
  EXPECT_EQ(summary.value(QStringLiteral("devices")).toInt(), 3);
  EXPECT_EQ(summary.value(QStringLiteral("installed")).toInt(), 3);
  // The history has each.
  const Result h = Run(QStringLiteral("tavelin"), {QStringLiteral("--history"), QStringLiteral("--json")});
  QSet<QString> ended;
  for (const QJsonObject &o : h.records()) {
    if (o.value(QStringLiteral("event")).toString() == QLatin1String("run-end")) ended << o.value(QStringLiteral("serial")).toString();
    // A run closes only what a killed program left on its own port, never
    // the runs of the registers beside it.
    EXPECT_NE(o.value(QStringLiteral("result")).toString(), QStringLiteral("interrupted")) << h.out.toStdString();
  }
  EXPECT_EQ(ended, (QSet<QString>{QStringLiteral("0000420150"), QStringLiteral("0000430150"), QStringLiteral("0000440150")}));

  // Without --json: one line a register at the end.
  const Result again = Update({QStringLiteral("--yes"), QStringLiteral("--all-local"), QStringLiteral("--parallel"),
                               QStringLiteral("2")});
  EXPECT_EQ(again.code, 1) << again.err.toStdString();
  // The register the run never touched has no settings restored; the one
  // that failed says why.
  EXPECT_TRUE(again.out.contains(QStringLiteral("0000430150  A.6/1410/160 → A.6/1410/160     -         latest (exit 0)")))
      << again.out.toStdString();
  EXPECT_TRUE(again.out.contains(QStringLiteral("not-updated (exit 1): Can not set DFU mode."))) << again.out.toStdString();

  // Without --yes: each register's plan; and each child's waits are said as
  // they come.
  Sim({QStringLiteral("init")}, 1);
  Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000430150")}, 2);
  Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("all")}, 3);
  Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000440150")}, 3);
  const Result plan = Update({QStringLiteral("--all-local"), QStringLiteral("--parallel")});
  EXPECT_EQ(plan.code, 2) << plan.err.toStdString();
  for (const int device : {1, 2, 3})
    EXPECT_TRUE(plan.out.contains(QStringLiteral("[%1] Would install: boot-loader 160 (boot_160.bin)").arg(device)))
        << plan.out.toStdString();
  const Result waits = Update({QStringLiteral("--yes"), QStringLiteral("--all-local"), QStringLiteral("--parallel")});
  EXPECT_EQ(waits.code, 0) << waits.err.toStdString();
  for (const int device : {1, 2, 3})
    EXPECT_TRUE(waits.out.contains(QStringLiteral("[%1] Перезагрузка: Шаг 1 из 3: Загрузчик 160 (").arg(device)))
        << waits.out.toStdString();
}

// Four registers switched at about the same moment, whose boot-loaders name
// no USB serial: each download still goes to the device that appeared when
// its own register was switched.
// A child of the bench killed outright: its register is a failure in the
// summary and in the exit code, whatever it wrote before it died.
TEST_F(CliTest, ABenchChildKilledOutrightIsAFailure) {
  SecondRegister({});
  // The first register answers slowly, so its child is still at work when killed.
  Sim({QStringLiteral("set"), QStringLiteral("latency"), QStringLiteral("50")});
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(Program(QStringLiteral("tavelin")), {QStringLiteral("--update"), QStringLiteral("--yes"),
                                               QStringLiteral("--all-local"), QStringLiteral("--parallel"),
                                               QStringLiteral("--package"), package});
  ASSERT_TRUE(p.waitForStarted());
  // The child updating device 1: started by the bench with "--device 1".
  const auto child = [&]() -> pid_t {
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      bool number = false;
      const pid_t pid = entry.toInt(&number);
      if (!number) continue;
      QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = stat.readAll();
      // pid (name) state ppid ...
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      if (fields.size() < 2 || fields.at(1).toLongLong() != p.processId()) continue;
      QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
      if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains(QByteArray("--device\0" "1\0", 11))) return pid;
    }
    return 0;
  };
  QByteArray out;
  bool killed = false;
  for (int i = 0; i < 2400 && !killed && p.state() == QProcess::Running; ++i) {
    p.waitForReadyRead(25);
    out += p.readAllStandardOutput();
    // Once it has said something of its register, it is surely under way.
    if (!out.contains("[1] ")) continue;
    if (const pid_t pid = child(); pid > 0) killed = ::kill(pid, SIGKILL) == 0;
  }
  ASSERT_TRUE(p.waitForFinished(120000));
  out += p.readAllStandardOutput();
  ASSERT_TRUE(killed) << out.toStdString();
  EXPECT_EQ(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, 1) << out.toStdString();
  const QString text = QString::fromUtf8(out);
  const QRegularExpression line1(QStringLiteral("\n\\s+1\\s+1 .* killed \\(exit 1\\)"));
  const QRegularExpression line2(QStringLiteral("\n\\s+2\\s+2 .*latest \\(exit 0\\)"));
  EXPECT_TRUE(line1.match(text).hasMatch()) << text.toStdString();
  EXPECT_TRUE(line2.match(text).hasMatch()) << text.toStdString();
  EXPECT_EQ(Identity(2), QString::fromLatin1(kDemoLatest));
}

TEST_F(CliTest, FourRegistersWithoutUsbSerialsAtOnceEachTakeTheirOwnImages) {
  for (int port = 2; port <= 4; ++port) {
    Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000%1").arg(410150 + port * 10000)}, port);
    Sim({QStringLiteral("device"), QStringLiteral("add"), QStringLiteral("--com"), QString::number(port)});
  }
  for (int port = 1; port <= 4; ++port)
    Sim({QStringLiteral("set"), QStringLiteral("dfu-serial"), QStringLiteral("unknown")}, port);
  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--all-local"), QStringLiteral("--parallel"),
                           QStringLiteral("4"), QStringLiteral("--json")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString() << r.out.toStdString();
  for (int port = 1; port <= 4; ++port) {
    EXPECT_EQ(Identity(port), QString::fromLatin1(kDemoLatest)) << port;
    // Three transfers into each, none into another's: the boot-loader once,
    // so one restart a transfer and no more.
    QString out;
    Sim({QStringLiteral("show"), QStringLiteral("--json")}, port, &out);
    const QJsonObject o = QJsonDocument::fromJson(out.toUtf8()).object();
    EXPECT_EQ(o.value(QStringLiteral("restarts")).toInt(), 3) << port;
    EXPECT_TRUE(o.value(QStringLiteral("optionBytesWrites")).toArray().isEmpty()) << port;
  }
}

TEST_F(CliTest, TwoRegistersInTheirBootLoadersAtOnceAreEachBroughtBackByTheirOwnProcess) {
  SecondRegister({});
  // Killed before the devices that appeared were known: told apart by
  // boot-loaders that give the fiscal serial as their USB one.
  for (int port : {1, 2}) Sim({QStringLiteral("set"), QStringLiteral("dfu-serial"), QStringLiteral("fiscal")}, port);
  KillInBootLoader(1, 1);
  KillInBootLoader(2, 2);
  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--all-local"), QStringLiteral("--parallel"),
                           QStringLiteral("--json")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(Identity(1), QString::fromLatin1(kDemoLatest));
  EXPECT_EQ(Identity(2), QString::fromLatin1(kDemoLatest));
  int recovered = 0;
  for (const QJsonObject &o : r.records(QStringLiteral("recovery")))
    recovered += o.value(QStringLiteral("result")).toString() == QLatin1String("done");
  EXPECT_EQ(recovered, 2) << r.out.toStdString();
}


// A cell the register refused to take back stays owed: no later run calls
// itself a success until a restore has put it back, and no backup in the
// meantime replaces the owner's value in the snapshot.
TEST_F(CliTest, ASettingNotPutBackIsPutBackByTheNextRunOrByRestore) {
  const QString serial = Shown().value(QStringLiteral("serial")).toString();
  const QStringList refuse{QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"),
                           QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("write"), QStringLiteral("--code"),
                           QStringLiteral("170")};
  const QStringList clear{QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("cell")};
  const auto lastTables = [&]() {
    const Result h = Run(QStringLiteral("tavelin"),
                         {QStringLiteral("--history"), QStringLiteral("--json"), QStringLiteral("--serial"), serial});
    QJsonObject last;
    for (const QJsonObject &o : h.records())
      if (o.value(QStringLiteral("event")).toString() == QLatin1String("tables")) last = o;
    return last;
  };
  const QString cell = QStringLiteral("table 9, row 3, field 2");

  for (const bool byRestore : {false, true}) {
    SCOPED_TRACE(byRestore ? "put back by --restore" : "put back by the next update");
    Sim({QStringLiteral("init")});
    Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("500")});
    Sim(refuse);
    Result r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
    ASSERT_EQ(r.code, 1) << r.err.toStdString();
    ASSERT_NE(Cell(9, 3, 2), QStringLiteral("500"));

    // The fault stays: a plain run has nothing to install and still fails.
    r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("tavelin: not restored: ") + cell)) << r.err.toStdString();

    if (!byRestore) {
      // An older firmware again, the fault still there: the next update's
      // backup keeps the owner's value in the snapshot.
      Sim({QStringLiteral("set"), QStringLiteral("firmware"), QStringLiteral("A.4")});
      Sim({QStringLiteral("set"), QStringLiteral("build"), QStringLiteral("1234")});
      r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
      EXPECT_EQ(r.code, 1) << r.err.toStdString();
      EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
    }
    Sim(clear);

    // Without --yes: the plan names the cell and nothing is written.
    r = byRestore ? Run(QStringLiteral("tavelin"), {QStringLiteral("--restore"), QStringLiteral("--json")})
                  : Update({QStringLiteral("--json")});
    EXPECT_EQ(r.code, 2) << r.err.toStdString() << r.out.toStdString();
    const QJsonArray planned = r.records(QStringLiteral("plan")).value(0).value(QStringLiteral("restore")).toArray();
    ASSERT_EQ(planned.size(), 1) << r.out.toStdString();
    EXPECT_EQ(planned[0][QStringLiteral("table")].toInt(), 9);
    EXPECT_EQ(planned[0][QStringLiteral("row")].toInt(), 3);
    EXPECT_NE(Cell(9, 3, 2), QStringLiteral("500"));
    const Result readable = byRestore ? Run(QStringLiteral("tavelin"), {QStringLiteral("--restore")}) : Update({});
    EXPECT_TRUE(readable.out.contains(cell)) << readable.out.toStdString();

    // With --yes: written, and said so everywhere.
    r = byRestore ? Run(QStringLiteral("tavelin"), {QStringLiteral("--restore"), QStringLiteral("--yes"), QStringLiteral("--json")})
                  : Update({QStringLiteral("--yes"), QStringLiteral("--json")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString() << r.out.toStdString();
    EXPECT_EQ(Cell(9, 3, 2), QStringLiteral("500"));
    const QJsonObject end = r.records(QStringLiteral("unattended-end")).value(0);
    EXPECT_TRUE(end.value(QStringLiteral("restored")).toBool()) << r.out.toStdString();
    EXPECT_TRUE(end.value(QStringLiteral("not_restored")).toArray().isEmpty());
    const QJsonObject tables = lastTables();
    EXPECT_TRUE(tables.value(QStringLiteral("restored")).toBool()) << QJsonDocument(tables).toJson().toStdString();
    // And the next run has nothing owed.
    r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
  }
}

TEST_F(CliTest, SettingsChangedByHandSinceAreNotOverwrittenUnattended) {
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("500")});
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"),
       QStringLiteral("2"), QStringLiteral("write"), QStringLiteral("--code"), QStringLiteral("170")});
  ASSERT_EQ(Update({QStringLiteral("--yes")}).code, 1);
  Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("cell")});
  // The owner has since entered another value.
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("777")});
  const Result r = Update({QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("изменено вручную: 1). Восстановить их из снимка? [no]"))) << r.err.toStdString();
  EXPECT_EQ(Cell(9, 3, 2), QStringLiteral("777"));
  // Still owed: the restore that is asked for writes it.
  const Result restore = Run(QStringLiteral("tavelin"), {QStringLiteral("--restore"), QStringLiteral("--yes")});
  EXPECT_EQ(restore.code, 0) << restore.err.toStdString();
  EXPECT_EQ(Cell(9, 3, 2), QStringLiteral("500"));
}

TEST_F(CliTest, RestoreRefusesWhatIsNotThisRegistersSnapshot) {
  const QString serial = Shown().value(QStringLiteral("serial")).toString();
  struct Case {
    const char *what;
    QByteArray snapshot;  // empty: none
    const char *said;
  };
  const QByteArray cell = R"({"Table":9,"Row":3,"Number":2,"Name":"x","Size":4,"FieldType":0,"MinValue":0,"MaxValue":9999,"IntValue":5})";
  const std::vector<Case> cases = {
      {"no snapshot", QByteArray(), "не найден"},
      {"another register's", R"({"ecrSerial":"0000999150","fields":[)" + cell + "]}", "относится к другой ККТ (S/N 0000999150)"},
      {"a register without a number", R"({"ecrSerial":"","fields":[)" + cell + "]}", "относится к другой ККТ (S/N без номера)"},
  };
  const QString folder = appDir->filePath(QStringLiteral("ecrdata/") + serial);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    QDir(folder).removeRecursively();
    if (!c.snapshot.isEmpty()) {
      ASSERT_TRUE(QDir().mkpath(folder));
      QFile f(folder + QStringLiteral("/tables.json"));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.snapshot);
    }
    for (const bool yes : {false, true}) {
      QStringList args{QStringLiteral("--restore")};
      if (yes) args << QStringLiteral("--yes");
      const Result r = Run(QStringLiteral("tavelin"), args);
      EXPECT_EQ(r.code, 1) << r.out.toStdString();
      EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.said))) << r.err.toStdString();
    }
    EXPECT_NE(Cell(9, 3, 2), QStringLiteral("5"));
  }
}

// The metrics file for the monitoring, named in the machine's tavelin.conf.
class CliMetricsTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (HasFatalFailure()) return;
    SecondRegister({});
    Sim({QStringLiteral("device"), QStringLiteral("add"), QStringLiteral("--name"), QStringLiteral("Касса 3"),
         QStringLiteral("--com"), QStringLiteral("3")});
  }

  // A bench of three, afresh, with a state of its own: one out of date, one
  // whose cell the register refuses to take back, one whose download is cut
  // and that stays in DFU mode.
  void Bench(const QString &state) {
    env.insert(QStringLiteral("XDG_STATE_HOME"), root.filePath(state));
    Sim({QStringLiteral("init")}, 1);
    Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000430150")}, 2);
    Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("500")}, 2);
    Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"),
         QStringLiteral("2"), QStringLiteral("write"), QStringLiteral("--code"), QStringLiteral("170")},
        2);
    Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000440150")}, 3);
    Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("dfu-cut"), QStringLiteral("40")}, 3);
    Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("unplug")}, 3);
  }

  void Configure(const QString &metricsFile) {
    QDir().mkpath(appDir->filePath(QStringLiteral("share/tavelin")));
    QFile conf(appDir->filePath(QStringLiteral("share/tavelin/tavelin.conf")));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("# the monitoring\nmetrics-file = " + QFile::encodeName(metricsFile) + "\n");
  }

  // The value of name for the register with that serial.
  static double Value(const QString &text, const char *name, const char *serial) {
    const QRegularExpression line(QStringLiteral("^%1\\{serial=\"%2\"[^}]*\\} (\\S+)$")
                                      .arg(QString::fromLatin1(name), QString::fromLatin1(serial)),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(text);
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
  }

  QString Log() const {
    QFile f(env.value(QStringLiteral("XDG_STATE_HOME")) + QStringLiteral("/Korvalis/Tavelin/tavelin.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
};

TEST_F(CliMetricsTest, EveryRegisterIsInTheFileAfterTheRunsOneByOneAndAtOnce) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "--parallel" : "one after another");
    const QString file = root.filePath(parallel ? QStringLiteral("p/tavelin.prom") : QStringLiteral("s/tavelin.prom"));
    QDir().mkpath(QFileInfo(file).path());
    Configure(file);
    Bench(parallel ? QStringLiteral("state-p") : QStringLiteral("state-s"));
    QStringList args{QStringLiteral("--yes"), QStringLiteral("--all-local")};
    if (parallel) args << QStringLiteral("--parallel");
    const Result r = Update(args);
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    const QString text = QString::fromUtf8(f.readAll());

    QProcess promtool;
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(promtool.waitForStarted()) << "promtool is not installed (scripts/deps.sh installs prometheus)";
    promtool.write(text.toUtf8());
    promtool.closeWriteChannel();
    promtool.waitForFinished();
    EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAll().toStdString() << text.toStdString();

    // The chain went through: newest firmware, settings back, nothing kept.
    EXPECT_EQ(Value(text, "tavelin_register_last_run_exit_code", "0000420150"), 0) << text.toStdString();
    EXPECT_EQ(Value(text, "tavelin_register_outdated", "0000420150"), 0);
    EXPECT_EQ(Value(text, "tavelin_register_settings_not_restored", "0000420150"), 0);
    EXPECT_EQ(Value(text, "tavelin_register_kept_transfer", "0000420150"), 0);
    EXPECT_TRUE(text.contains(QStringLiteral("tavelin_register_info{serial=\"0000420150\",model=\"0150\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("firmware=\"A.6\",build=\"1410\",bootloader=\"160\"} 1")));
    // The refused cell: updated, but its settings not all back.
    EXPECT_EQ(Value(text, "tavelin_register_last_run_exit_code", "0000430150"), 1);
    EXPECT_EQ(Value(text, "tavelin_register_outdated", "0000430150"), 0);
    EXPECT_EQ(Value(text, "tavelin_register_settings_not_restored", "0000430150"), 1);
    // The cut download: behind, its transfer kept (just now), in DFU mode.
    EXPECT_EQ(Value(text, "tavelin_register_last_run_exit_code", "0000440150"), 1);
    EXPECT_EQ(Value(text, "tavelin_register_outdated", "0000440150"), 1);
    EXPECT_EQ(Value(text, "tavelin_register_kept_transfer", "0000440150"), 1);
    EXPECT_EQ(Value(text, "tavelin_register_dfu_mode", "0000440150"), 1);
    const double kept = Value(text, "tavelin_register_kept_transfer_timestamp_seconds", "0000440150");
    EXPECT_LE(std::abs(kept - static_cast<double>(QDateTime::currentSecsSinceEpoch())), 600) << kept;
    EXPECT_GT(Value(text, "tavelin_register_outdated_since_timestamp_seconds", "0000440150"), 0);
  }
}

// Every run reaches the monitoring: one that never reached a register (no
// package: exit 4), one whose register's port was busy (no serial: exit 5),
// each as the workstation's last run and, when it had a port, as the last
// run of the register last seen there.
TEST_F(CliMetricsTest, EveryRunIsInTheFileAlsoOneThatReachedNoRegister) {
  const QString file = root.filePath(QStringLiteral("m/tavelin.prom"));
  QDir().mkpath(QFileInfo(file).path());
  Configure(file);
  Sim({QStringLiteral("init")}, 1);
  qputenv("TAVELIN_LOCK_DIR", QFile::encodeName(env.value(QStringLiteral("TAVELIN_LOCK_DIR"))));
  struct Case {
    const char *what;
    QStringList args;
    bool busy;
    int code, registerCode;
  };
  const QStringList device1{QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--device"),
                            QStringLiteral("1"), QStringLiteral("--package")};
  const std::vector<Case> cases = {
      {"updated", device1 + QStringList{package}, false, 0, 0},
      {"busy", device1 + QStringList{package}, true, 5, 5},
      {"no package", device1 + QStringList{root.filePath(QStringLiteral("no-such.zip"))}, false, 4, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TPortLock holder;
    if (c.busy) ASSERT_TRUE(holder.TryLock(1));
    const Result r = Run(QStringLiteral("tavelin"), c.args);
    EXPECT_EQ(r.code, c.code) << r.err.toStdString();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("\ntavelin_last_run_exit_code %1\n").arg(c.code))) << text.toStdString();
    EXPECT_EQ(Value(text, "tavelin_register_last_run_exit_code", "0000420150"), c.registerCode) << text.toStdString();
  }
  qunsetenv("TAVELIN_LOCK_DIR");
}

TEST_F(CliMetricsTest, AFileThatCannotBeWrittenIsOneWarningAndNothingElse) {
  // Below a file: no user, root included, writes there.
  QFile blocker(root.filePath(QStringLiteral("blocker")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Configure(root.filePath(QStringLiteral("blocker/tavelin.prom")));
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "--parallel" : "one after another");
    const qsizetype before = Log().count(QStringLiteral("Файл метрик не записан"));
    QStringList args{QStringLiteral("--yes"), QStringLiteral("--all-local")};
    if (parallel) args << QStringLiteral("--parallel");
    const Result r = Update(args);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    // Once a program, however many registers: a --parallel bench's own
    // runs leave the file to the program that started them.
    EXPECT_EQ(Log().count(QStringLiteral("Файл метрик не записан")) - before, 1) << Log().toStdString();
  }
  EXPECT_EQ(Identity(3), QString::fromLatin1(kDemoLatest));
}

// With --all-local the code of the register that needs the most done about it
// wins: 1, 4, 3, 5, 2, 0, whatever the numbers.
TEST_F(CliTest, AllLocalEndsWithTheWorstCodeInItsOwnOrder) {
  SecondRegister({});
  struct Case {
    const char *what;
    QStringList first, second;  // the fault set on each register; empty: none
    bool firstBusy;
    int code;
  };
  const QStringList refusedMode{QStringLiteral("mode"), QStringLiteral("2")};
  const std::vector<Case> cases = {
      {"refused, then failed", refusedMode, {QStringLiteral("dfu-refused")}, false, 1},
      {"busy, then refused", {}, refusedMode, true, 3},
  };
  qputenv("TAVELIN_LOCK_DIR", QFile::encodeName(env.value(QStringLiteral("TAVELIN_LOCK_DIR"))));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sim({QStringLiteral("init")}, 1);
    Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000430150")}, 2);
    if (!c.first.isEmpty()) Sim(QStringList{QStringLiteral("fault"), QStringLiteral("set")} + c.first, 1);
    if (!c.second.isEmpty()) Sim(QStringList{QStringLiteral("fault"), QStringLiteral("set")} + c.second, 2);
    TPortLock holder;
    if (c.firstBusy) ASSERT_TRUE(holder.TryLock(1));
    const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--all-local"), QStringLiteral("--json")});
    EXPECT_EQ(r.code, c.code) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.records(QStringLiteral("summary")).value(0).value(QStringLiteral("code")).toInt(), c.code);
  }
  qunsetenv("TAVELIN_LOCK_DIR");
}

// A kept transfer is its register's, wherever that register is now: another
// register on the same port is no reason to touch it.
TEST_F(CliTest, AKeptTransferIsFoundByItsRegistersSerialNotByItsPort) {
  KillInBootLoader();
  ASSERT_TRUE(QDir(root.filePath(QStringLiteral("state/Korvalis/Tavelin/pending/0000420150"))).exists());
  Sim({QStringLiteral("init"), QStringLiteral("--serial"), QStringLiteral("0000430150")});
  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains(QStringLiteral("0000420150"))) << r.err.toStdString();
  EXPECT_TRUE(r.records(QStringLiteral("recovery")).isEmpty()) << r.out.toStdString();
  EXPECT_TRUE(QDir(root.filePath(QStringLiteral("state/Korvalis/Tavelin/pending/0000420150"))).exists());
}

// A download cut short is offered again while the register stays in its
// boot-loader, at most twice.
TEST_F(CliTest, ACutDownloadIsTriedAtMostTwiceMore) {
  struct Case {
    int cuts;
    int code;
  };
  for (const Case &c : {Case{2, 0}, Case{3, 1}}) {
    SCOPED_TRACE(c.cuts);
    Sim({QStringLiteral("init")});
    Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("dfu-cut"), QStringLiteral("40"),
         QStringLiteral("--times"), QString::number(c.cuts)});
    const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
    EXPECT_EQ(r.code, c.code) << r.err.toStdString();
    EXPECT_EQ(r.err.count(QStringLiteral("question: Повторить загрузку прошивки? [yes]")), 2) << r.err.toStdString();
    EXPECT_EQ(r.records(QStringLiteral("transfer-end")).value(0).value(QStringLiteral("attempt")).toInt(), 1);
    if (c.code == 0) EXPECT_EQ(Identity(), QString::fromLatin1(kDemoLatest));
  }
}

// A cell the register would not let be read is written back: what the
// driver still holds then is the cell before it, which may well be equal.
TEST_F(CliTest, ACellThatCannotBeReadIsWrittenByTheRestore) {
  // Two neighbours in the snapshot's order, with one value.
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("300")});
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("2"), QStringLiteral("2"), QStringLiteral("300")});
  ASSERT_EQ(Update({QStringLiteral("--yes")}).code, 0);
  Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("2"), QStringLiteral("2"), QStringLiteral("0")});
  Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("2"),
       QStringLiteral("2"), QStringLiteral("read")});
  const Result r = Run(QStringLiteral("tavelin"), {QStringLiteral("--restore"), QStringLiteral("--yes")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("cell")});
  EXPECT_EQ(Cell(9, 2, 2), QStringLiteral("300"));
}

// A server that trickles its answer holds an unattended run no longer than
// the download's deadline.
TEST_F(CliTest, ATricklingServerEndsTheRunAtTheDeadline) {
  AllowPlainHttp();
  httplib::Server server;
  std::atomic<bool> stopping{false};
  server.Get("/techno/arhive.zip", [&](const httplib::Request &, httplib::Response &res) {
    res.set_content_provider(1 << 20, "application/zip", [&](std::size_t, std::size_t, httplib::DataSink &sink) {
      if (stopping) return false;
      const std::string chunk(40, 'x');
      if (!sink.write(chunk.data(), chunk.size())) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  const Result r = Run(QStringLiteral("tavelin"),
                       {QStringLiteral("--update"), QStringLiteral("--yes"), QStringLiteral("--timeout"), QStringLiteral("2"),
                        QStringLiteral("--package"), QStringLiteral("http://127.0.0.1:%1/techno/arhive.zip").arg(port)});
  stopping = true;
  server.stop();
  thread.join();
  EXPECT_EQ(r.code, 4) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("deadline of 2 s (--timeout)"))) << r.err.toStdString();
  EXPECT_EQ(Identity(), QStringLiteral("A.4/1234/155"));
}

// A register's name or serial steers no terminal and fakes no row: its
// control characters are shown escaped in --history and in the log.
TEST_F(CliTest, TextFromARegisterIsShownEscaped) {
  const QString state = root.filePath(QStringLiteral("state/Korvalis/Tavelin"));
  QDir().mkpath(state);
  QFile f(state + QStringLiteral("/history.jsonl"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  const QJsonObject rec{{QStringLiteral("time"), QStringLiteral("2026-12-11T10:00:00.000+00:00")},
                        {QStringLiteral("event"), QStringLiteral("run-end")},
                        {QStringLiteral("serial"), QStringLiteral("12\x1b]0;owned\x07\n2026-12-11 fake row")},
                        {QStringLiteral("result"), QStringLiteral("ok")}};
  f.write(QJsonDocument(rec).toJson(QJsonDocument::Compact) + '\n');
  f.close();
  const Result r = Run(QStringLiteral("tavelin"), {QStringLiteral("--history")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_FALSE(r.out.contains(QChar(0x1b))) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("12\\x1B]0;owned\\x07\\n2026-12-11 fake row"))) << r.out.toStdString();
  EXPECT_FALSE(r.out.contains(QStringLiteral("\n2026-12-11 fake row"))) << r.out.toStdString();
}

// The cells an earlier restore missed are offered only to a register this
// program may write to, and only to the one the memory names.
TEST_F(CliTest, TheMissedCellsAreNotWrittenToARegisterTheRunRefuses) {
  const QString serial = Shown().value(QStringLiteral("serial")).toString();
  const QString other = serial.left(6) + QStringLiteral("9990");  // a model code not on the list
  struct Case {
    const char *what;
    QStringList change;  // of the register, after the cell was missed
    QString serialNow;
  };
  const QList<Case> cases = {
      {"another model", {QStringLiteral("set"), QStringLiteral("serial"), other}, other},
      {"a mode that refuses flashing", {QStringLiteral("set"), QStringLiteral("mode"), QStringLiteral("2")}, serial},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    QDir(appDir->filePath(QStringLiteral("ecrdata"))).removeRecursively();
    Sim({QStringLiteral("init")});
    Sim({QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("2"), QStringLiteral("500")});
    Sim({QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("cell"), QStringLiteral("9"), QStringLiteral("3"),
         QStringLiteral("2"), QStringLiteral("write"), QStringLiteral("--code"), QStringLiteral("170")});
    ASSERT_EQ(Update({QStringLiteral("--yes")}).code, 1);
    Sim({QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("all")});
    ASSERT_NE(Cell(9, 3, 2), QStringLiteral("500"));
    Sim(c.change);
    if (c.serialNow != serial) {
      // The memory and the snapshot as that register's own.
      const QString from = appDir->filePath(QStringLiteral("ecrdata/") + serial);
      const QString to = appDir->filePath(QStringLiteral("ecrdata/") + c.serialNow);
      ASSERT_TRUE(QDir().rename(from, to));
      for (const char *name : {"/tables.json", "/not-restored.json"}) {
        QFile f(to + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray data = f.readAll();
        f.close();
        data.replace(serial.toUtf8(), c.serialNow.toUtf8());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
      }
    }
    const Result r = Update({QStringLiteral("--yes")});
    EXPECT_NE(r.code, 0) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("Записать их сейчас?"))) << r.err.toStdString();
    EXPECT_NE(Cell(9, 3, 2), QStringLiteral("500"));
  }
}

// A rule that keeps no settings goes on without the copy it could not take,
// and says so in its records.
TEST_F(CliTest, ACopyNotTakenIsSaidInTheRecords) {
  const QString serial = Shown().value(QStringLiteral("serial")).toString();
  // The snapshot's place is taken: no save can write it.
  ASSERT_TRUE(QDir().mkpath(appDir->filePath(QStringLiteral("ecrdata/") + serial + QStringLiteral("/tables.json"))));
  const Result r = Update({QStringLiteral("--yes"), QStringLiteral("--json")});
  // The boot-loader went on; the firmware, which keeps settings, stopped.
  EXPECT_EQ(Shown().value(QStringLiteral("bootloader")).toInt(), 160) << r.err.toStdString();
  bool said = false;
  for (const QJsonObject &t : r.records(QStringLiteral("tables")))
    said = said || t.value(QStringLiteral("reason")).toString().startsWith(QStringLiteral("копия настроек не снималась: "));
  EXPECT_TRUE(said) << r.out.toStdString();
  const QJsonArray notes = r.records(QStringLiteral("unattended-end")).value(0).value(QStringLiteral("notes")).toArray();
  bool noted = false;
  for (const auto &n : notes) noted = noted || n.toString().contains(QStringLiteral("копия настроек не снималась"));
  EXPECT_TRUE(noted) << r.out.toStdString();
}
