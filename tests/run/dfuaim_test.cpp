// Where a download goes on a bus with other registers, and what happens when
// the listing names none that can be this register's: nothing is written and
// the kept transfer waits for the next start.
#include <QFile>

#include "common/applog.h"
#include "runfixture.h"
#include "state/pending.h"

using namespace runtest;

namespace {

class DfuAimTest : public RunFixture {
 protected:
  // The simulator's folder outlives the test in this process: no second
  // register may stay on the bus for the next one.
  void TearDown() override {
    QFile::remove(simDir + QStringLiteral("/port2.json"));
    RunFixture::TearDown();
  }
  // A second register on port 2 (no logical device of the driver's: only the
  // USB bus sees it), in DFU mode when asked.
  void SecondRegister(bool dfu) {
    ASSERT_EQ(Sim({QStringLiteral("--port"), QStringLiteral("2"), QStringLiteral("init"), QStringLiteral("--serial"),
                   QStringLiteral("0000430150")}),
              0);
    if (dfu)
      ASSERT_EQ(Sim({QStringLiteral("--port"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("dfu"),
                     QStringLiteral("on")}),
                0);
  }
  QString Show(int port) {
    QString out;
    EXPECT_EQ(Sim({QStringLiteral("--port"), QString::number(port), QStringLiteral("show"), QStringLiteral("--json")},
                  &out),
              0);
    return out;
  }
  bool InDfu(int port) {
    return QJsonDocument::fromJson(Show(port).toUtf8()).object().value(QStringLiteral("dfu")).toBool();
  }
  QString Firmware(int port) {
    const QJsonObject o = QJsonDocument::fromJson(Show(port).toUtf8()).object();
    return QStringLiteral("%1/%2")
        .arg(o.value(QStringLiteral("firmware")).toString())
        .arg(o.value(QStringLiteral("bootloader")).toInt());
  }
  QString Shown() const { return view.shown.join(QStringLiteral("\n")); }
  // Another program switches the register on port 2 the moment port 1's is
  // switched: two devices appear at once.
  void SwitchSecondWithTheFirst() {
    clock.onSleep = [this, switched = false](std::uint64_t) mutable {
      if (switched || !InDfu(1)) return;
      switched = true;
      Sim({QStringLiteral("--port"), QStringLiteral("2"), QStringLiteral("set"), QStringLiteral("dfu"),
           QStringLiteral("on")});
    };
  }
};

}  // namespace

TEST_F(DfuAimTest, TheDeviceThatAppearedAtTheSwitchIsWrittenNotTheOneBesideIt) {
  // Both boot-loaders give the same USB serial, neither the fiscal one.
  SecondRegister(true);
  const TRunResult r = run.Run(view, TTransferMethod::Dfu);
  EXPECT_EQ(r.end, TRunEnd::Latest) << Shown().toStdString();
  EXPECT_EQ(Identity(), QStringLiteral("A.6/1410/160"));
  EXPECT_EQ(Firmware(2), QStringLiteral("A.4/155"));
  EXPECT_TRUE(InDfu(2));
  EXPECT_TRUE(pending::All().isEmpty());
}

TEST_F(DfuAimTest, TwoDevicesAppearingAtOnceAreNotGuessedBetween) {
  // A register whose port's place on the bus is not known (a serial port
  // that is no USB device of its own).
  qputenv("TAVELIN_SYSFS_ROOT", QFile::encodeName(root.filePath(QStringLiteral("no-sys"))));
  SecondRegister(false);
  // Another program switches the register on port 2 at the same moment.
  SwitchSecondWithTheFirst();
  const TRunResult r = run.Run(view, TTransferMethod::Dfu);
  clock.onSleep = nullptr;
  EXPECT_TRUE(r.failed);
  EXPECT_TRUE(Shown().contains(QStringLiteral("several devices in DFU mode and none can be told apart: unplug the others")))
      << Shown().toStdString();
  EXPECT_EQ(Firmware(1), QStringLiteral("A.4/155"));
  EXPECT_EQ(Firmware(2), QStringLiteral("A.4/155"));
  EXPECT_TRUE(InDfu(1));
  const QList<pending::TPending> kept = pending::All();
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(kept.first().serial, QStringLiteral("0000420150"));
  EXPECT_EQ(kept.first().stage, pending::TStage::Switched);
}

// With its own USB port known, the register's device is told from another
// register's appearing at the same moment: no lock, no guess.
TEST_F(DfuAimTest, TwoDevicesAppearingAtOnceAreToldApartByTheirPorts) {
  SecondRegister(false);
  SwitchSecondWithTheFirst();
  const TRunResult r = run.Run(view, TTransferMethod::Dfu);
  clock.onSleep = nullptr;
  EXPECT_EQ(r.end, TRunEnd::Latest) << Shown().toStdString();
  EXPECT_EQ(Identity(), QStringLiteral("A.6/1410/160"));
  EXPECT_EQ(Firmware(2), QStringLiteral("A.4/155"));
  EXPECT_TRUE(InDfu(2));
  // No lock was taken for the switch.
  EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("lock/tavelin-dfu-switch.lock"))));
}

TEST_F(DfuAimTest, TheDevicesPathIsKeptAndTheRecoveryAimsThere) {
  // The download fails; the register waits in its boot-loader with its
  // record, which names where it showed up.
  Fault({QStringLiteral("download"), QStringLiteral("flash error")});
  view.answers[run::TQuestion::RetryDownload] = false;
  TRunResult r = run.Run(view, TTransferMethod::Dfu);
  EXPECT_TRUE(r.failed);
  QList<pending::TPending> kept = pending::All();
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(kept.first().dfuPath, QStringLiteral("1-1"));
  ASSERT_TRUE(InDfu(1));

  // Another register now waits in DFU mode beside it, with the same USB
  // serial: the next start brings back its own one by the kept path.
  SecondRegister(true);
  view.shown.clear();
  TUpdateRun next;
  next.FTempPath = run.FTempPath;
  next.FRules = run.FRules;
  r = next.Run(view, TTransferMethod::Dfu);
  EXPECT_FALSE(r.failed) << Shown().toStdString();
  EXPECT_FALSE(InDfu(1));
  EXPECT_EQ(Firmware(1), QStringLiteral("A.6/160"));
  EXPECT_TRUE(InDfu(2));
  EXPECT_EQ(Firmware(2), QStringLiteral("A.4/155"));
  EXPECT_TRUE(pending::All().isEmpty());
}

// The system's dfu-util on this machine, where no USB device is in DFU mode:
// the switch happens, nothing is written, and the kept transfer stays.
TEST_F(DfuAimTest, TheSystemsDfuUtilRunsWhereThePackagesToolCannot) {
  if (!QFile::exists(QStringLiteral("/usr/bin/dfu-util"))) GTEST_SKIP() << "dfu-util is installed by scripts/deps.sh";
  {
    QFile tool(run.FTempPath + QStringLiteral("dfu-util-static.exe"));
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly | QIODevice::Truncate));
    tool.write(QByteArray("MZ\x90\x00\x03\x00\x00\x00", 8) + QByteArray(120, '\0'));
  }
  const TRunResult r = run.Run(view, TTransferMethod::Dfu);
  EXPECT_TRUE(r.failed);
  EXPECT_TRUE(Shown().contains(QStringLiteral("plain: Не найдено ни одного устройства в режиме DFU.")))
      << Shown().toStdString();
  EXPECT_TRUE(InDfu(1));
  EXPECT_EQ(Firmware(1), QStringLiteral("A.4/155"));
  const QList<pending::TPending> kept = pending::All();
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(kept.first().stage, pending::TStage::Switched);
  QFile log(applog::LogFile());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("Инструмент DFU: /usr/bin/dfu-util (dfu-util 0.11)"))) << text.toStdString();
}

TEST_F(DfuAimTest, NoAccessToTheDeviceNamesTheGroupAndTheRule) {
  Fault({QStringLiteral("dfu-access")});
  const TRunResult r = run.Run(view, TTransferMethod::Dfu);
  EXPECT_TRUE(r.failed);
  EXPECT_TRUE(Shown().contains(QStringLiteral("plugdev")) && Shown().contains(QStringLiteral("70-tavelin-dfu.rules")))
      << Shown().toStdString();
  EXPECT_TRUE(InDfu(1));
  EXPECT_EQ(pending::All().size(), 1);
}
