// Transfers: the DFU cycle through the stand-in as a child process, XModem in
// the background, and the register restarting into the image.
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "simfixture.h"

namespace {

// A write the tool reports done: exit 0 and its marker (it may say "Erase
// done." before a write fails).
bool SaysDone(const RunResult &r) {
  // Upper-casing lets "Download done." match; exit 0 is required as well, so a run that printed
  // "Erase done." and then exited with an error does not count.
  return r.exitCode == 0 && (r.out + r.err).toUpper().contains(QStringLiteral("DONE"));
}

}  // namespace

// The stand-in lists and selects as dfu-util 0.11 does on real hardware: one
// line per alt setting, registers not in DFU mode as runtime devices, a USB
// serial that is not the fiscal one, and no guess between several matches.
TEST_F(SimTest, StandInListsAndSelectsAsDfuUtil) {
  const QString dfu = QStringLiteral("dfu-util-sim");
  // Register 2 gets its own serial and is left out of DFU, giving the listing a second, runtime
  // device besides the register switched to DFU below.
  store().Update(2, [](osim::Register &r) {
    r.setSerial("0000430222");
    return true;
  });
  Change([](osim::Register &r) { r.dfu = true; });
  const QString flash = QStringLiteral("@Internal Flash  /0x08000000/064*0002Kg");
  const RunResult list = RunProgram(dfu, {QStringLiteral("-l")});
  EXPECT_EQ(list.exitCode, 0);
  // section(..., 1) keeps only what follows the banner's blank line, so the check covers the
  // device lines: one runtime line at 1-2 and two DFU lines at 1-1, alt 1 before alt 0, each with
  // the USB serial and not the fiscal one.
  EXPECT_EQ(list.out.section(QStringLiteral("tickets/\n\n"), 1),
            QStringLiteral("Found Runtime: [0483:5740] ver=0200, devnum=7, cfg=1, intf=2, path=\"1-2\", alt=0, "
                           "name=\"UNKNOWN\", serial=\"FFFFFFFEFFFF\"\n"
                           "Found DFU: [0483:df11] ver=2200, devnum=6, cfg=1, intf=0, path=\"1-1\", alt=1, "
                           "name=\"@Option Bytes  /0x1FFFF800/01*016 e\", serial=\"FFFFFFFEFFFF\"\n"
                           "Found DFU: [0483:df11] ver=2200, devnum=6, cfg=1, intf=0, path=\"1-1\", alt=0, name=\"") +
                flash + QStringLiteral("\", serial=\"FFFFFFFEFFFF\"\n"));

  const QString image = Image(Firmware());
  // A turns C strings into a QStringList so a case can append the image path with <<.
  const auto A = [](std::initializer_list<const char *> l) {
    QStringList out;
    for (const char *a : l) out << QString::fromUtf8(a);
    return out;
  };
  // The cases walk the selection rules: without -a both alts and the runtime device match, and -a
  // 0 still matches the runtime device; bad option syntax exits 64; and the missing file exits 66
  // although -p 1-9 matches nothing, so the file is opened before any device is chosen.
  const struct {
    const char *name;
    QStringList args;
    int exitCode;
    const char *says;  // on standard error, else on standard output
  } cases[] = {
      {"two alts and a runtime device match", A({"-D"}) << image, 74,
       "dfu-util: More than one DFU capable USB device found! Try `--list' and specify the serial number or "
       "disconnect all but one device\n"},
      {"the alt alone leaves the runtime device", A({"-a", "0", "-D"}) << image, 74, "More than one DFU capable"},
      {"the fiscal serial is not the USB one", A({"-S", "0000420150", "-a", "0", "-D"}) << image, 74,
       "dfu-util: No DFU capable USB device available"},
      {"a path with nothing there", A({"-p", "1-9", "-a", "0", "-D"}) << image, 74, "No DFU capable USB device"},
      {"an alt name that is none", A({"-p", "1-1", "-a", "@Flash", "-D"}) << image, 74, "No DFU capable USB device"},
      {"an argument with a blank is no option", A({" -l"}), 64, "Error: Unexpected argument:  -l\n\nUsage: dfu-util"},
      {"no action", A({"-p", "1-1"}), 64, "You need to specify one of -D or -U\nUsage: dfu-util"},
      {"an option without its value", A({"-l", "-a"}), 64, "dfu-util: option requires an argument -- 'a'"},
      {"a missing file is read first", A({"-p", "1-9", "-D"}) << dir_.filePath(QStringLiteral("none.bin")), 66,
       "Could not open file"},
  };
  for (const auto &c : cases) {
    const RunResult r = RunProgram(dfu, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.says))) << c.name << ": " << r.err.toStdString();
  }
  // None of the refused runs may write, so the firmware is still A.4.
  EXPECT_EQ(reg().firmware, "A.4") << "nothing was written";

  // The listing honours the same selection.
  const RunResult one = RunProgram(dfu, {QStringLiteral("-l"), QStringLiteral("-p"), QStringLiteral("1-1"),
                                         QStringLiteral("-a"), flash});
  // With path and alt name both given, the listing narrows to the one matching line, alt 0.
  EXPECT_EQ(one.out.count(QStringLiteral("Found")), 1) << one.out.toStdString();
  EXPECT_TRUE(one.out.contains(QStringLiteral("alt=0")));
  const RunResult version = RunProgram(dfu, {QStringLiteral("-V")});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.startsWith(QStringLiteral("dfu-util 0.11\n")));

  // By name and path, and by the fiscal serial once the register reports it.
  RunResult dl = RunProgram(dfu, {QStringLiteral("-p"), QStringLiteral("1-1"), QStringLiteral("-a"), flash,
                                  QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), image});
  // Choosing by path 1-1 and the flash alt name reaches alt 0 and installs A.5, with dfu cleared
  // by the leave modifier.
  EXPECT_EQ(dl.exitCode, 0) << dl.err.toStdString();
  EXPECT_TRUE(dl.out.contains(QStringLiteral("Setting Alternate Interface #0 ...")));
  EXPECT_EQ(reg().firmware, "A.5");
  // Once dfuSerial is "fiscal" the DFU device reports the fiscal serial, so -S 0000420150, refused
  // above, now selects it.
  Change([](osim::Register &r) {
    r.dfu = true;
    r.dfuSerial = "fiscal";
  });
  dl = RunProgram(dfu, {QStringLiteral("-S"), QStringLiteral("0000420150"), QStringLiteral("-a"), QStringLiteral("0"),
                        QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), Image(Firmware("A.6", 1410))});
  EXPECT_EQ(dl.exitCode, 0) << dl.err.toStdString();
  EXPECT_EQ(reg().firmware, "A.6");
  // With "unknown" the listing shows the serial as UNKNOWN.
  Change([](osim::Register &r) { r.dfuSerial = "unknown"; });
  EXPECT_TRUE(RunProgram(dfu, {QStringLiteral("-l")}).out.contains(QStringLiteral("serial=\"UNKNOWN\"")));

  // No access to the device: dfu-util's own words, and no line for it.
  Change([](osim::Register &r) {
    r.dfu = true;
    // dfuAccess makes opening the device fail, so it is named only in the error on standard error
    // and gets no Found DFU line.
    r.faults.dfuAccess = true;
  });
  const RunResult denied = RunProgram(dfu, {QStringLiteral("-l")});
  EXPECT_TRUE(denied.err.contains(
      QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 6 (LIBUSB_ERROR_ACCESS)\n")))
      << denied.err.toStdString();
  EXPECT_FALSE(denied.out.contains(QStringLiteral("Found DFU")));
}

// dfu-util writes the option bytes only when forced at their address: the
// register records what it was given there, and the test that caused it
// fails.
TEST_F(SimTest, StandInRecordsAWriteToTheOptionBytes) {
  Change([](osim::Register &r) { r.dfu = true; });
  const RunResult dl = RunProgram(QStringLiteral("dfu-util-sim"),
                                  {QStringLiteral("-a"), QStringLiteral("1"), QStringLiteral("-s"),
                                   QStringLiteral("0x1FFFF800:force:leave"), QStringLiteral("-D"), Image(Firmware())});
  // Only that the arguments were accepted is checked here; the write is proven by the recorded
  // entry and by the firmware staying A.4.
  EXPECT_NE(dl.exitCode, 64) << dl.err.toStdString();
  EXPECT_EQ(reg().optionBytesWrites.size(), 1u);
  EXPECT_EQ(reg().firmware, "A.4");
  QFile log(dir_.filePath(QStringLiteral("option-bytes-written.log")));
  // ASSERT stops the test before the remove if the log was never written, so a missing record
  // fails here.
  ASSERT_TRUE(log.exists());
  // Taken away here: this test wanted it.
  log.remove();
}

TEST_F(SimTest, DfuFirmwareCycleThroughTheStandIn) {
  // A changed setting and the counters that move on a restart.
  drv().setPassword(kSysAdminPassword);
  // Table 7 row 1 field 1 is changed so the restart can be seen putting it back to its default.
  drv().setTableNumber(7);
  drv().setRowNumber(1);
  drv().setFieldNumber(1);
  drv().setValueOfFieldString(QStringLiteral("Изменено"));
  ASSERT_EQ(drv().WriteTable(), 0);
  // Table 19 is copied before the download so its cells (1,9) and (1,10) can be compared after the
  // restart.
  const auto before = reg().tables[19];

  // Before SetDFUMode the register is not a DFU device: -l prints its banner and no DFU line.
  const RunResult none = RunProgram(QStringLiteral("dfu-util-sim"), {QStringLiteral("-l")});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_TRUE(none.out.startsWith(QStringLiteral("dfu-util 0.11\n")));
  EXPECT_FALSE(none.out.contains(QStringLiteral("Found DFU")));

  ASSERT_EQ(drv().SetDFUMode(), 0);
  const RunResult list = RunProgram(QStringLiteral("dfu-util-sim"), {QStringLiteral("-l")});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_TRUE(list.out.contains(QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=6, cfg=1, intf=0, path=\"1-1\", alt=0, name=\""))) << list.out.toStdString();

  const RunResult dl = RunProgram(QStringLiteral("dfu-util-sim"), {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), Image(Firmware())});
  EXPECT_EQ(dl.exitCode, 0) << dl.err.toStdString();
  EXPECT_TRUE(dl.out.contains(QStringLiteral("Download done.")));
  // The progress line must reach 100% with 65536 bytes, the size of the image.
  EXPECT_TRUE(dl.out.contains(QStringLiteral("] 100%        65536 bytes")));

  // Back on the link, asking to be set up before it gives its serial number.
  ASSERT_EQ(drv().GetECRStatus(), 0);
  EXPECT_EQ(drv().ECRSoftVersion(), QStringLiteral("A.5"));
  EXPECT_EQ(drv().ECRBuild(), 1300);
  // After a firmware install ReadSerialNumber answers 120 until the register is set up again.
  EXPECT_EQ(drv().ReadSerialNumber(), 120);
  drv().setTableNumber(7);
  ASSERT_EQ(drv().ReadTable(), 0);
  EXPECT_EQ(drv().ValueOfFieldString(), QStringLiteral("Отдел 1"));  // settings back to defaults
  const auto after = reg().tables[19];
  // Both cells of table 19 must have moved on, which is how the restart shows in the counters.
  EXPECT_NE(after.at(1, 9).i, before.at(1, 9).i);
  EXPECT_NE(after.at(1, 10).i, before.at(1, 10).i);

  ASSERT_EQ(drv().ResetSettings(), 0);
  // ResetSettings succeeds, yet the serial still answers 120: set-up needs more than that step.
  EXPECT_EQ(drv().ReadSerialNumber(), 120) << "one step is not the whole set-up";
  // SetUpRegister finishes the set-up with a day number from DayNumber; then the serial reads with
  // 0 and is the fiscal one.
  SetUpRegister(*osim::DayNumber("2026-12-10"));
  ASSERT_EQ(drv().ReadSerialNumber(), 0);
  EXPECT_EQ(drv().SerialNumber(), QStringLiteral("0000420150"));
}

TEST_F(SimTest, DfuBootLoaderImageKeepsTheSettings) {
  drv().setPassword(kSysAdminPassword);
  drv().setTableNumber(7);
  drv().setRowNumber(1);
  drv().setFieldNumber(1);
  drv().setValueOfFieldString(QStringLiteral("Сохранится"));
  ASSERT_EQ(drv().WriteTable(), 0);
  // Unlike a firmware image, the Loader image changes only the loader version: the serial reads
  // with 0 and the written table value survives without any set-up.
  ASSERT_EQ(drv().SetDFUMode(), 0);
  const RunResult dl = RunProgram(QStringLiteral("dfu-util-sim"), {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), Image(Loader(156))});
  ASSERT_EQ(dl.exitCode, 0) << dl.err.toStdString();
  ASSERT_EQ(drv().ReadLoaderVersion(), 0);
  EXPECT_EQ(drv().LoaderVersion(), QStringLiteral("156"));
  EXPECT_EQ(drv().ReadSerialNumber(), 0);
  ASSERT_EQ(drv().ReadTable(), 0);
  EXPECT_EQ(drv().ValueOfFieldString(), QStringLiteral("Сохранится"));
}

TEST_F(SimTest, StandInRefusesWhatItCannotInstall) {
  const QString garbage = dir_.filePath(QStringLiteral("garbage.bin"));
  {
    QFile f(garbage);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
  }
  const QString cut = Image(Firmware());
  // Truncating a good image to 30000 bytes gives a partial one for the cut-image case.
  QFile::resize(cut, 30000);
  const struct {
    const char *name;
    bool dfu;
    QString file;
    QString message;
  } cases[] = {
      // A register in normal operation is a runtime device: dfu-util asks it to
      // detach into DFU mode, and it does not come back as one.
      {"no register in DFU mode", false, Image(Firmware()), QStringLiteral("dfu-util: Lost device after RESET?")},
      {"not an image", true, garbage, QStringLiteral("dfu-util: Error during download")},
      {"a cut image", true, cut, QStringLiteral("dfu-util: Error during download")},
      {"a missing file", true, dir_.filePath(QStringLiteral("none.bin")), QStringLiteral("dfu-util: Could not open file")},
  };
  for (const auto &c : cases) {
    // Each case sets dfu first; with it false, dfu-util-sim sees only a runtime device, asks it to
    // detach, and then loses it.
    Change([&](osim::Register &r) { r.dfu = c.dfu; });
    const RunResult r = RunProgram(QStringLiteral("dfu-util-sim"), {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), c.file});
    EXPECT_NE(r.exitCode, 0) << c.name;
    EXPECT_TRUE(r.err.contains(c.message)) << c.name << ": " << r.err.toStdString();
    EXPECT_FALSE(SaysDone(r)) << c.name;
    EXPECT_EQ(reg().firmware, "A.4") << c.name;
    EXPECT_EQ(reg().dfu, c.dfu) << c.name << ": a refused image leaves the register waiting";
  }
  // With dfu off again, a plain download is refused with the same exit code as in
  // StandInListsAndSelectsAsDfuUtil.
  Change([](osim::Register &r) { r.dfu = false; });
  EXPECT_EQ(RunProgram(QStringLiteral("dfu-util-sim"), {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), Image(Firmware())}).exitCode, 74);
}

TEST_F(SimTest, XModemRunsInTheBackgroundThenInstalls) {
  Change([](osim::Register &r) { r.xmodemSpeed = 65536 * 4; });  // a 64 KiB image in 250 ms
  // Method 1 makes UpdateFirmware return 0 at once while the transfer goes on in the background.
  drv().setUpdateFirmwareMethod(1);
  drv().setFileName(Image(Firmware("A.6", 1400, "2023-05-01")));
  ASSERT_EQ(drv().UpdateFirmware(), 0);
  // While it runs the status is 1, the message holds a percentage, and GetECRStatus answers kBusy.
  EXPECT_EQ(drv().UpdateFirmwareStatus(), 1);
  EXPECT_TRUE(drv().UpdateFirmwareStatusMessage().contains(QLatin1Char('%')));
  EXPECT_EQ(drv().GetECRStatus(), osim::kBusy);
  QElapsedTimer t;
  t.start();
  while (drv().UpdateFirmwareStatus() == 1 && t.elapsed() < 10000) QThread::msleep(20);
  // The loop polls every 20 ms for up to 10 s; status 0 then means the transfer has ended, and
  // only the message tells success from failure.
  ASSERT_EQ(drv().UpdateFirmwareStatus(), 0);
  EXPECT_EQ(drv().UpdateFirmwareStatusMessage(), QStringLiteral("Обновление ПО завершено успешно"));
  ASSERT_EQ(drv().GetECRStatus(), 0);
  EXPECT_EQ(drv().ECRSoftVersion(), QStringLiteral("A.6"));
  EXPECT_EQ(drv().ECRBuild(), 1400);
}

TEST_F(SimTest, XModemWithARefusedImageEndsWithAnError) {
  const QString garbage = dir_.filePath(QStringLiteral("garbage.bin"));
  {
    QFile f(garbage);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'x'));
  }
  drv().setUpdateFirmwareMethod(1);
  drv().setFileName(garbage);
  // The garbage file is accepted for sending, so UpdateFirmware still returns 0 and the refusal
  // shows only at the end, with the firmware left at A.4.
  ASSERT_EQ(drv().UpdateFirmware(), 0);
  QElapsedTimer t;
  t.start();
  while (drv().UpdateFirmwareStatus() == 1 && t.elapsed() < 10000) QThread::msleep(20);
  ASSERT_EQ(drv().UpdateFirmwareStatus(), 0);
  EXPECT_TRUE(drv().UpdateFirmwareStatusMessage().startsWith(QStringLiteral("Ошибка обновления ПО"))) << drv().UpdateFirmwareStatusMessage().toStdString();
  ASSERT_EQ(drv().GetECRStatus(), 0);
  EXPECT_EQ(drv().ECRSoftVersion(), QStringLiteral("A.4"));
}

TEST_F(SimTest, ComponentAndStandInChangeOneRegisterWithoutLosingEither) {
  // Every call of the component uses up one answer of a counted fault, a
  // change to the register, while the stand-in installs an image into it.
  const int kAnswers = 100000;
  Change([](osim::Register &r) {
    r.journalOn = true;
    r.dfu = true;
    r.faults.methods = {{"GetCountLD", 5, kAnswers}};
  });
  QProcess p;
  // The tool runs as its own process so it and the driver change the same stored register at the
  // same time.
  p.start(BinPath(QStringLiteral("dfu-util-sim")), {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), Image(Firmware())});
  ASSERT_TRUE(p.waitForStarted());
  int calls = 0;
  // At least 50 calls are made even if the tool finishes first; waitForFinished(0) returns at once
  // and only refreshes the process state.
  while (p.state() != QProcess::NotRunning || calls < 50) {
    EXPECT_EQ(drv().GetCountLD(), 5);
    ++calls;
    p.waitForFinished(0);
  }
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  const osim::Register r = reg();
  EXPECT_EQ(r.firmware, "A.5");
  ASSERT_EQ(r.faults.methods.size(), 1u);
  // With no update lost on either side, the count falls by exactly one per call: 50 calls leave
  // 100000 - 50 = 99950.
  EXPECT_EQ(r.faults.methods[0].count, kAnswers - calls);
  // journalOn records one entry per call, so the journal length must match the calls too.
  EXPECT_EQ(store().ReadJournal(1).size(), static_cast<size_t>(calls));
  EXPECT_FALSE(r.dfu);
}
