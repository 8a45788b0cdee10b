// The DFU step with Debian's dfu-util writing through the simulated USB bus:
// for each boot-loader kind and each fault, what the run reports, where the
// register is left, what the history keeps, and that nothing but the flash
// is written.
#include <QFile>

#include "runfixture.h"
#include "state/pending.h"

using namespace runtest;

namespace {

struct Case {
  const char *name;
  const char *kind;
  QStringList fault;  // ostrel-sim fault set …; empty: none
  bool retry;         // the answer to "Повторить загрузку прошивки?"
  bool updated;       // the run ends with the newest version
  const char *identity;
  bool inDfu;
  int exit;              // the first write's exit code in the history
  const char *check;     // the history's word after a failed write; empty: none
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class DfuRealTest : public RunFixture, public ::testing::WithParamInterface<Case> {
 protected:
  QJsonObject Show() {
    QString out;
    EXPECT_EQ(Sim({QStringLiteral("show"), QStringLiteral("--json")}, &out), 0);
    return QJsonDocument::fromJson(out.toUtf8()).object();
  }
};

const Case kCases[] = {
    {"dfuse_written", "dfuse", {}, true, true, "A.6/1410/160", false, 0, ""},
    {"dfu_written", "dfu", {}, true, true, "A.6/1410/160", false, 0, ""},
    // The boot-loader resets before its last status: the tool fails a write
    // that was whole; the register's version says it took.
    {"dfuse_reset_before_last_status", "dfuse", {QStringLiteral("usb-reset-early")}, true, true, "A.6/1410/160", false,
     74, "applied"},
    {"dfu_reset_before_last_status", "dfu", {QStringLiteral("usb-reset-early")}, true, true, "A.6/1410/160", false, 74,
     "applied"},
    // A write the flash refuses: the register waits in its boot-loader.
    {"dfuse_write_error", "dfuse", {QStringLiteral("usb-status"), QStringLiteral("write")}, false, false,
     "A.4/1234/155", true, 74, "boot-loader"},
    {"dfu_write_error", "dfu", {QStringLiteral("usb-status"), QStringLiteral("write")}, false, false, "A.4/1234/155",
     true, 74, "boot-loader"},
    // Cut part-way and tried again: the second write takes.
    {"dfuse_cut_and_written_again", "dfuse", {QStringLiteral("dfu-cut"), QStringLiteral("30")}, true, true,
     "A.6/1410/160", false, 74, ""},
    {"dfu_cut_and_not_tried_again", "dfu", {QStringLiteral("dfu-cut"), QStringLiteral("30")}, false, false,
     "A.4/1234/155", true, 74, "boot-loader"},
    // The cable goes mid-write: nothing on the bus to say more.
    {"dfuse_cable_out", "dfuse", {QStringLiteral("usb-gone"), QStringLiteral("50")}, true, false, "A.4/1234/155", true,
     74, "not seen"},
};

}  // namespace

TEST_P(DfuRealTest, TheRunReportsWhatTheRegisterShows) {
  const Case &c = GetParam();
  ASSERT_EQ(Sim({QStringLiteral("set"), QStringLiteral("dfu-kind"), QString::fromLatin1(c.kind)}), 0);
  if (!c.fault.isEmpty()) Fault(c.fault);
  view.answers[run::TQuestion::RetryDownload] = c.retry;
  const TRunResult r = run.Run(view, TTransferMethod::Dfu);
  const QString shown = view.shown.join(QLatin1Char('\n'));
  EXPECT_EQ(r.end == TRunEnd::Latest, c.updated) << shown.toStdString();
  // The firmware of a register cut in its boot-loader is gone; its
  // boot-loader and build say where it stands.
  const QJsonObject after = Show();
  if (c.inDfu) {
    EXPECT_EQ(after.value(QStringLiteral("bootloader")).toInt(), 155);
  } else {
    EXPECT_EQ(Identity(), QString::fromLatin1(c.identity));
  }
  EXPECT_EQ(after.value(QStringLiteral("dfu")).toBool(), c.inDfu);
  EXPECT_TRUE(after.value(QStringLiteral("optionBytesWrites")).toArray().isEmpty());
  EXPECT_FALSE(QFile::exists(simDir + QStringLiteral("/option-bytes-written.log")));

  const QList<QJsonObject> ends = Records(QStringLiteral("transfer-end"));
  ASSERT_FALSE(ends.isEmpty());
  EXPECT_EQ(ends.first().value(QStringLiteral("exit")).toInt(-1), c.exit);
  if (c.exit != 0) {
    // The tool's error, never its banner.
    const QString verdict = ends.first().value(QStringLiteral("verdict")).toString();
    EXPECT_FALSE(verdict.isEmpty());
    EXPECT_FALSE(verdict.contains(QStringLiteral("Copyright"))) << verdict.toStdString();
  }
  // The result carries the last write's word, as the history does.
  EXPECT_EQ(r.transferExit, ends.last().value(QStringLiteral("exit")).toInt(-1));
  EXPECT_EQ(r.transferError.isEmpty(), ends.last().value(QStringLiteral("result")).toString() == QLatin1String("done"));
  const QList<QJsonObject> checks = Records(QStringLiteral("transfer-check"));
  if (QString::fromLatin1(c.check).isEmpty()) {
    EXPECT_TRUE(checks.isEmpty());
  } else {
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks.first().value(QStringLiteral("result")).toString(), QString::fromLatin1(c.check));
  }
  EXPECT_EQ(r.leftInBootLoader, QString::fromLatin1(c.check) == QLatin1String("boot-loader"));
  EXPECT_EQ(r.appliedDespiteFailure, QString::fromLatin1(c.check) == QLatin1String("applied"));
  // A register left in its boot-loader keeps its transfer for the next start.
  EXPECT_EQ(pending::All().size(), c.inDfu ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(KindsAndFaults, DfuRealTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });
