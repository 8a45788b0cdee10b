// The metrics file for the monitoring: what it says of each register, made
// from history records as the runs write them, and how it is put on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <map>
#include <thread>

#include "state/metrics.h"

namespace {

QJsonObject Rec(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

// "name{serial=...}" -> value, for the lines of one register.
std::map<std::string, double> Values(const std::string &text, const std::string &serial) {
  // Collects, for one register, the last value of each labelled series; a name missing from the
  // map reads as 0 through operator[], so the tests check absent series with count instead.
  std::map<std::string, double> values;
  // Matches a lower-case name, its label block in braces and the value after one space; comment
  // lines and unlabelled lines such as the workstation's own series never match and are skipped.
  static const QRegularExpression line(QStringLiteral("^([a-z_]+)\\{(.*)\\} (\\S+)$"));
  for (const QString &l : QString::fromStdString(text).split(QLatin1Char('\n'))) {
    const QRegularExpressionMatch m = line.match(l);
    // The closing quote in serial="..." keeps one serial from matching a longer one that starts
    // with it.
    if (!m.hasMatch() || !m.captured(2).contains(QStringLiteral("serial=\"%1\"").arg(QString::fromStdString(serial))))
      continue;
    // A later line with the same name overwrites an earlier one.
    values[m.captured(1).toStdString()] = m.captured(3).toDouble();
  }
  return values;
}

double At(const char *iso) {
  // Seconds since the epoch as a double, the unit of every *_timestamp_seconds series; the offset
  // in the text is applied, so a +03:00 time is three hours earlier in UTC than the same clock
  // reading with Z.
  return static_cast<double>(QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch()) / 1000;
}

// promtool's own reading of the text: its exit code and what it said.
int Promtool(const std::string &text, QString *said) {
  QProcess p;
  p.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
  // When promtool cannot start, -1 and the hint make every EXPECT_EQ against 0 fail with a reason
  // instead of passing silently.
  if (!p.waitForStarted()) {
    *said = QStringLiteral("promtool is not installed (scripts/deps.sh installs the package prometheus)");
    return -1;
  }
  p.write(QByteArray::fromStdString(text));
  // Closing stdin tells promtool the text is complete; without it the tool waits for more input
  // and waitForFinished gives up after its default 30 seconds.
  p.closeWriteChannel();
  p.waitForFinished();
  *said = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
  return p.exitCode();
}

// Runs on 0000420150 (port 1) that ended behind twice, then on the newest,
// then behind again twice after a new package; one on 0000430150 that lost a cell.
const char *const kHistory[] = {
    R"({"time":"2026-12-01T10:00:00+03:00","event":"run-start","serial":"0000420150","device":{"number":1,"name":"Касса 1","port":1},"identity":{"firmware":"A.4","build":1234,"bootloader":155}})",
    R"({"time":"2026-12-01T10:05:00+03:00","event":"run-end","serial":"0000420150","device":{"number":1,"name":"Касса 1","port":1},"result":"ended","end":"refused","identity":{"firmware":"A.4","build":1234,"bootloader":155},"newest":{"firmware":"A.6","build":1410,"bootloader":160}})",
    R"({"time":"2026-12-02T10:05:00+03:00","event":"run-end","serial":"0000420150","device":{"number":1,"name":"Касса 1","port":1},"result":"not updated","end":"not updated","identity":{"firmware":"A.4","build":1234,"bootloader":155},"newest":{"firmware":"A.6","build":1410,"bootloader":160}})",
    R"({"time":"2026-12-03T10:05:00+03:00","event":"run-end","serial":"0000420150","device":{"number":1,"name":"Касса 1","port":1},"result":"latest","end":"latest","identity":{"firmware":"A.6","build":1410,"bootloader":160},"newest":{"firmware":"A.6","build":1410,"bootloader":160}})",
    R"({"time":"2026-12-04T10:00:00+03:00","event":"run-start","serial":"0000430150","device":{"number":2,"name":"Касса 2","port":2},"identity":{"firmware":"A.5","build":1300,"bootloader":160}})",
    R"({"time":"2026-12-04T10:03:00+03:00","event":"tables","serial":"0000430150","device":{"number":2,"name":"Касса 2","port":2},"restored":false})",
    R"({"time":"2026-12-04T10:04:00+03:00","event":"run-end","serial":"0000430150","device":{"number":2,"name":"Касса 2","port":2},"result":"settings not restored","end":"error","identity":{"firmware":"A.6","build":1410,"bootloader":160},"newest":{"firmware":"A.6","build":1410,"bootloader":160}})",
    R"({"time":"2026-12-04T10:04:01+03:00","event":"unattended-end","serial":"0000430150","device":{"number":2,"name":"Касса 2","port":2},"code":1,"restored":false,"after":{"firmware":"A.6","build":1410,"bootloader":160}})",
    R"({"time":"2026-12-05T10:05:00+03:00","event":"run-end","serial":"0000420150","device":{"number":1,"name":"Касса 1","port":1},"result":"not updated","end":"not updated","identity":{"firmware":"A.6","build":1410,"bootloader":160},"newest":{"firmware":"A.7","build":1500,"bootloader":160}})",
    R"({"time":"2026-12-06T10:05:00+03:00","event":"run-end","serial":"0000420150","device":{"number":1,"name":"Касса 1","port":1},"result":"plan","end":"not updated","identity":{"firmware":"A.6","build":1410,"bootloader":160},"newest":{"firmware":"A.7","build":1500,"bootloader":160}})",
};

// Each call builds new objects from kHistory, so a test may change its copy freely.
QList<QJsonObject> History() {
  QList<QJsonObject> list;
  for (const char *r : kHistory) list << Rec(r);
  return list;
}

}  // namespace

TEST(MetricsTest, EachRegisterAsItsLastRecordsLeftIt) {
  // This register has no history at all; its series must come from the kept entry alone.
  metrics::TKept kept;
  kept.serial = QStringLiteral("0000440150");
  kept.model = QStringLiteral("0150");
  kept.device.name = QStringLiteral("Касса 3");
  kept.device.port = 3;
  kept.switched = true;
  kept.since = QDateTime::fromString(QStringLiteral("2026-12-06T08:00:00Z"), Qt::ISODate);
  // Every series below comes from this one text.
  const std::string text = metrics::Exposition(History(), {kept});

  auto one = Values(text, "0000420150");
  EXPECT_EQ(one["tavelin_register_last_run_timestamp_seconds"], At("2026-12-06T10:05:00+03:00"));
  // Its last record has result "plan" and end "not updated", which the table in the exit-code test
  // maps to 2.
  EXPECT_EQ(one["tavelin_register_last_run_exit_code"], 2);  // only its plan was shown
  // Behind again since the first run that found the newer package: neither
  // since its very first run nor since its last.
  EXPECT_EQ(one["tavelin_register_outdated"], 1);
  // The first run to see A.7 while the register held A.6 starts the outdated period again; the
  // earlier period ended with the "latest" run.
  EXPECT_EQ(one["tavelin_register_outdated_since_timestamp_seconds"], At("2026-12-05T10:05:00+03:00"));
  EXPECT_EQ(one["tavelin_register_kept_transfer"], 0);
  EXPECT_EQ(one["tavelin_register_dfu_mode"], 0);
  // count, not operator[], because a missing series would otherwise read as 0 and pass by
  // accident.
  EXPECT_EQ(one.count("tavelin_register_settings_not_restored"), 0u);  // no run touched its settings

  auto two = Values(text, "0000430150");
  EXPECT_EQ(two["tavelin_register_outdated"], 0);
  // Its last run left it on the newest build, so no outdated-since series may appear at all.
  EXPECT_EQ(two.count("tavelin_register_outdated_since_timestamp_seconds"), 0u);
  // Taken from the unattended-end record with restored false and code 1, which also sets the exit
  // code checked below.
  EXPECT_EQ(two["tavelin_register_settings_not_restored"], 1);
  EXPECT_EQ(two["tavelin_register_last_run_exit_code"], 1);

  auto three = Values(text, "0000440150");
  EXPECT_EQ(three["tavelin_register_kept_transfer"], 1);
  // The kept entry's since time, written as UTC, becomes the timestamp.
  EXPECT_EQ(three["tavelin_register_kept_transfer_timestamp_seconds"], At("2026-12-06T08:00:00Z"));
  EXPECT_EQ(three["tavelin_register_dfu_mode"], 1);

  // Versions as labels, on the register's own labels.
  EXPECT_NE(text.find("tavelin_register_info{serial=\"0000420150\",model=\"0150\",device=\"Касса 1\",port=\"1\","
                      "firmware=\"A.6\",build=\"1410\",bootloader=\"160\"} 1"),
            std::string::npos)
      << text;
  // The newest versions come from the last run-end's "newest" object, not from the first one it
  // ever saw.
  EXPECT_NE(text.find("tavelin_register_newest_firmware_info{serial=\"0000420150\",model=\"0150\",device=\"Касса 1\","
                      "port=\"1\",firmware=\"A.7\",build=\"1500\",bootloader=\"160\"} 1"),
            std::string::npos);

  QString said;
  // promtool must accept the whole exposition, HELP and TYPE lines included.
  EXPECT_EQ(Promtool(text, &said), 0) << said.toStdString() << text;
}

TEST(MetricsTest, TheExitCodeOfAWindowsRunComesFromHowItEnded) {
  // Each case pairs a result and end with the exit code the register's last run should show.
  struct Case {
    const char *result, *end;
    double code;
  } cases[] = {{"latest", "latest", 0},  {"ended", "refused", 3},  {"ended", "busy", 5},
               {"plan", "not updated", 2}, {"not updated", "not updated", 1}, {"ended", "stopped", 1},
               {"error", "error", 1}};
  for (const Case &c : cases) {
    // Starting from the same run-end record and replacing only result and end makes these two
    // fields the only thing that differs between cases.
    QJsonObject r = Rec(kHistory[1]);
    r.insert(QStringLiteral("result"), QString::fromLatin1(c.result));
    r.insert(QStringLiteral("end"), QString::fromLatin1(c.end));
    EXPECT_EQ(Values(metrics::Exposition({r}, {}), "0000420150")["tavelin_register_last_run_exit_code"], c.code)
        << c.result << " / " << c.end;
  }
}

TEST(MetricsTest, AnOperatorsDeviceNameStaysInsideItsLabel) {
  QJsonObject r = Rec(kHistory[1]);
  r.insert(QStringLiteral("device"),
           QJsonObject{{QStringLiteral("number"), 1}, {QStringLiteral("port"), 1},
                       {QStringLiteral("name"), QStringLiteral("Касса \\1\\ \"у окна\"\nвторая строка")}});
  const std::string text = metrics::Exposition({r}, {});
  // In the output, a backslash becomes \\, a quote becomes \" and a newline becomes \n; the C++
  // literal doubles every backslash once more.
  EXPECT_NE(text.find("device=\"Касса \\\\1\\\\ \\\"у окна\\\"\\nвторая строка\""), std::string::npos) << text;
  QString said;
  EXPECT_EQ(Promtool(text, &said), 0) << said.toStdString() << text;
}

// Each test gets a temporary directory of its own, removed with the fixture; SetUp stops the test
// when it could not be created.
class MetricsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root.isValid()); }
  QString Path(const char *name) const { return root.filePath(QString::fromLatin1(name)); }
  QTemporaryDir root;
};

TEST_F(MetricsFileTest, WrittenWholeForTheCollectorToRead) {
  const QString path = Path("tavelin.prom");
  ASSERT_TRUE(metrics::WriteFile(path, "a 1\n"));
  // The second write must replace the first one's content entirely, not append to it.
  ASSERT_TRUE(metrics::WriteFile(path, "b 2\n"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("b 2\n"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // Read permission for group and others lets a collector running as another user read the file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the collector runs as a user of its own
  // Nothing else the collector would take for a file of metrics.
  EXPECT_EQ(QDir(root.path()).entryList({QStringLiteral("*.prom")}, QDir::Files), QStringList{QStringLiteral("tavelin.prom")});
}

TEST_F(MetricsFileTest, ASecondWriterWaitsForTheFirst) {
  const QString path = Path("tavelin.prom");
  // Another program holds the lock, in the middle of its write.
  const int other = ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  // flock locks belong to an open file description, so the separate open inside WriteFile blocks
  // even within this process.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    metrics::WriteFile(path, "mine 1\n");
    done = true;
  });
  // After 200 ms the writer must still be waiting and must not yet have created the target, which
  // shows it waits before writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(QFile::exists(path));
  ::close(other);
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(QFile::exists(path));
}

TEST_F(MetricsFileTest, AFileThatCannotBeWrittenIsSaidNotThrown) {
  // A folder that is a file: nobody, root included, writes below it.
  QFile blocker(Path("not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  QString error;
  // Failure comes back as false with a message that names the path, not as an exception.
  EXPECT_FALSE(metrics::WriteFile(Path("not-a-folder/tavelin.prom"), "a 1\n", &error));
  EXPECT_TRUE(error.contains(QStringLiteral("not-a-folder/tavelin.prom"))) << error.toStdString();
  // Refresh reports the same failure through its return value.
  EXPECT_FALSE(metrics::Refresh(Path("not-a-folder/tavelin.prom")));
}

// Every run reaches the monitoring: also one that never identified a
// register (no package: exit 4; the port busy: exit 5, no serial), and the
// workstation's own last run besides each register's.
TEST(MetricsTest, ARunThatReachedNoRegisterStillCounts) {
  const QJsonObject ok = Rec(
      R"({"time":"2026-12-01T10:00:00+03:00","event":"unattended-end","serial":"0000420150","device":{"number":1,"name":"","port":1},"code":0,"after":{"firmware":"A.6","build":1410,"bootloader":160}})");
  const QJsonObject busy = Rec(
      R"({"time":"2026-12-02T10:00:00+03:00","event":"unattended-end","serial":"","device":{"number":1,"name":"","port":1},"code":5,"message":"busy"})");
  const QJsonObject noPackage =
      Rec(R"({"time":"2026-12-03T10:00:00+03:00","event":"unattended-end","code":4,"message":"no package"})");
  const QJsonObject summary =
      Rec(R"({"time":"2026-12-02T10:00:01+03:00","event":"summary","code":5,"installed":0,"updated":0,"devices":1})");
  struct Case {
    const char *what;
    QList<QJsonObject> records;
    double registerCode, stationCode;
    const char *stationAt;
  } cases[] = {
      {"updated", {ok}, 0, 0, "2026-12-01T10:00:00+03:00"},
      // The register on the busy port is the one last seen there.
      {"then busy", {ok, busy, summary}, 5, 5, "2026-12-02T10:00:01+03:00"},
      {"then no package", {ok, busy, summary, noPackage}, 5, 4, "2026-12-03T10:00:00+03:00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = metrics::Exposition(c.records, {});
    EXPECT_EQ(Values(text, "0000420150")["tavelin_register_last_run_exit_code"], c.registerCode) << text;
    // The workstation series carries no labels, so the surrounding newlines make this an exact
    // match of the whole line.
    EXPECT_NE(text.find("\ntavelin_last_run_exit_code " + std::to_string(static_cast<int>(c.stationCode)) + "\n"),
              std::string::npos)
        << text;
    const QRegularExpression at(QStringLiteral("\ntavelin_last_run_timestamp_seconds (\\S+)\n"));
    // A missing line captures an empty string, which reads as 0 and fails the comparison.
    EXPECT_EQ(at.match(QString::fromStdString(text)).captured(1).toDouble(), At(c.stationAt)) << text;
    QString said;
    EXPECT_EQ(Promtool(text, &said), 0) << said.toStdString() << text;
  }
  // No run at all: no workstation series.
  EXPECT_EQ(metrics::Exposition({}, {}).find("tavelin_last_run"), std::string::npos);
}

// A register its last run left in the boot-loader is in DFU mode until a
// later run says otherwise, kept transfer or not.
TEST(MetricsTest, ARegisterLeftInItsBootLoaderIsInDfuMode) {
  QJsonObject left = Rec(
      R"({"time":"2026-12-01T10:00:00+03:00","event":"unattended-end","serial":"0000420150","device":{"number":1,"name":"Касса 1","port":1},"code":1,"left_in_bootloader":true,"before":{"firmware":"A.4","build":1234,"bootloader":155}})");
  const QJsonObject finished = Rec(
      R"({"time":"2026-12-02T10:00:00+03:00","event":"unattended-end","serial":"0000420150","device":{"number":1,"name":"Касса 1","port":1},"code":0,"after":{"firmware":"A.6","build":1410,"bootloader":160}})");
  EXPECT_EQ(Values(metrics::Exposition({left}, {}), "0000420150")["tavelin_register_dfu_mode"], 1);
  // The later successful run ends DFU mode for the same serial.
  EXPECT_EQ(Values(metrics::Exposition({left, finished}, {}), "0000420150")["tavelin_register_dfu_mode"], 0);
  // An "after" it could not read is no identity: none is claimed.
  EXPECT_EQ(metrics::Exposition({left}, {}).find("tavelin_register_info"), std::string::npos);
}

// "%u" in the configured file: one file and one set of series per user.
TEST_F(MetricsFileTest, EachUserHasAFileAndSeriesOfItsOwn) {
  // The third argument adds a user label to every sample.
  const std::string text = metrics::Exposition(History(), {}, QStringLiteral("kassa"));
  for (const QString &line : QString::fromStdString(text).split(QLatin1Char('\n'))) {
    // HELP and TYPE lines carry no labels and are skipped.
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    EXPECT_TRUE(line.contains(QStringLiteral("user=\"kassa\""))) << line.toStdString();
  }
  QString said;
  EXPECT_EQ(Promtool(text, &said), 0) << said.toStdString() << text;

  // The %u below is filled in with this name, so it must not be empty.
  const QString user = metrics::UserName();
  ASSERT_FALSE(user.isEmpty());
  ASSERT_TRUE(metrics::Refresh(Path("tavelin-%u.prom")));
  // Only the file named after the current user may exist; the literal %u pattern must not be left
  // as a file name.
  EXPECT_EQ(QDir(root.path()).entryList({QStringLiteral("*.prom")}, QDir::Files),
            QStringList{QStringLiteral("tavelin-%1.prom").arg(user)});
}
