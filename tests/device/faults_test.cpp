// Faults set in the register's state, as tests of the program will use them.
#include "simfixture.h"

namespace {

// Restarts the register the way a boot-loader download does.
void Restart(osim::Store &store) {
  // Installing a level-1 image whose bootloader number is one above the current one goes the way a
  // downloaded loader does, which is where armed restart faults take effect; the test expects
  // Install to return an empty optional.
  store.Update(1, [](osim::Register &r) {
    osim::Image i;
    i.level = 1;
    i.bootloader = r.bootloader + 1;
    EXPECT_FALSE(r.Install(i).has_value());
    return true;
  });
}

}  // namespace

// Each case arms the fault and makes five calls: count 1 fails only the first, 3 fails the first
// three, and -1 never runs out, so all five answer -1.
TEST_F(SimTest, MethodFaultAnswersOnceNTimesOrAlways) {
  const struct {
    int count;
    std::vector<int> results;  // of five calls
  } cases[] = {
      {1, {-1, 0, 0, 0, 0}},
      {3, {-1, -1, -1, 0, 0}},
      {-1, {-1, -1, -1, -1, -1}},
  };
  for (const auto &c : cases) {
    // Change replaces the whole methods list, so a fault left over from the previous case is gone
    // before the next one starts counting.
    Change([&](osim::Register &r) { r.faults.methods = {{"GetECRStatus", osim::kNoLink, c.count}}; });
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) got.push_back(drv().GetECRStatus());
    EXPECT_EQ(got, c.results) << "count " << c.count;
    // ReadLoaderVersion answers 0 each round, showing the fault is tied to the one method name.
    EXPECT_EQ(drv().ReadLoaderVersion(), 0) << "other methods are not touched";
  }
}

TEST_F(SimTest, CellFaultsRefuseOnlyTheirCellAndDirection) {
  Change([](osim::Register &r) {
    // Read against the expected results, the entries are table, row, field, fails on read, fails
    // on write, answer: table 10 row 2 refuses reads with 170, and row 3 refuses writes with
    // kCellFault.
    r.faults.cells = {{10, 2, 3, true, false, 170}, {10, 3, 3, false, true, osim::kCellFault}};
  });
  drv().setPassword(kSysAdminPassword);
  drv().setTableNumber(10);
  drv().setFieldNumber(3);
  drv().setValueOfFieldInteger(7);
  // Row 4 lies next to both faulted rows and must pass both ways, so a cell fault covers one row
  // and one direction.
  const struct {
    int row;
    int read, write;
  } cases[] = {{2, 170, 0}, {3, 0, osim::kCellFault}, {4, 0, 0}};
  for (const auto &c : cases) {
    drv().setRowNumber(c.row);
    EXPECT_EQ(drv().ReadTable(), c.read) << c.row;
    // ReadTable loads the cell into the field value, so 7 is set again before each write to write
    // the same value in every row.
    drv().setValueOfFieldInteger(7);
    EXPECT_EQ(drv().WriteTable(), c.write) << c.row;
  }
}

// reset147 counts down one per call: two calls get 147 and the third gets 0.
TEST_F(SimTest, ResetSettingsAnswers147AsManyTimesAsSet) {
  Change([](osim::Register &r) { r.faults.reset147 = 2; });
  EXPECT_EQ(drv().ResetSettings(), 147);
  EXPECT_EQ(drv().ResetSettings(), 147);
  EXPECT_EQ(drv().ResetSettings(), 0);
}

TEST_F(SimTest, RestartFaultsApplyAtTheNextRestartOnly) {
  // For each code the fault waits in the register: before Restart the serial reads with 0, after
  // it with that code, and SetUpRegister brings the answer back to 0 for the next round.
  for (int code : {116, 120, 121}) {
    Change([&](osim::Register &r) { r.faults.restartCode = code; });
    EXPECT_EQ(drv().ReadSerialNumber(), 0) << "not before the restart";
    Restart(store());
    EXPECT_EQ(drv().ReadSerialNumber(), code);
    SetUpRegister(46000);
    EXPECT_EQ(drv().ReadSerialNumber(), 0);
  }
  // restartSerial gives the register a new serial at the restart; afterwards no fault of any kind
  // is left set.
  Change([](osim::Register &r) { r.faults.restartSerial = "0000420151"; });
  Restart(store());
  ASSERT_EQ(drv().ReadSerialNumber(), 0);
  EXPECT_EQ(drv().SerialNumber(), QStringLiteral("0000420151"));
  EXPECT_TRUE(reg().faults.empty());
}

TEST_F(SimTest, IdentityFaults) {
  // loaderText replaces the loader version text, mode the reported mode and its description, and
  // dfuRefused makes SetDFUMode answer kDfuRefused with the register left out of DFU.
  Change([](osim::Register &r) {
    r.faults.loaderText = "1.55b";
    r.faults.mode = 2;
    r.faults.dfuRefused = true;
  });
  ASSERT_EQ(drv().ReadLoaderVersion(), 0);
  EXPECT_EQ(drv().LoaderVersion(), QStringLiteral("1.55b"));
  ASSERT_EQ(drv().GetECRStatus(), 0);
  EXPECT_EQ(drv().ECRMode(), 2);
  EXPECT_EQ(drv().ECRModeDescription(), QStringLiteral("Открытая смена, 24 часа не кончились"));
  EXPECT_EQ(drv().SetDFUMode(), osim::kDfuRefused);
  EXPECT_FALSE(reg().dfu);
}

TEST_F(SimTest, FailingDownloadIsRefusedOnceAndLeavesTheRegisterInDfu) {
  Change([](osim::Register &r) {
    // An empty download string arms the fault; the second, identical run succeeds and installs
    // A.5, so only one download fails.
    r.faults.download = "";
    r.dfu = true;
  });
  const QString image = Image(Firmware());
  const RunResult bad = RunProgram(QStringLiteral("dfu-util-sim"), {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), image});
  EXPECT_EQ(bad.exitCode, 74);
  // dfu-util may say "Erase done." before a write fails: success is exit 0 with the marker.
  EXPECT_FALSE(bad.exitCode == 0 && (bad.out + bad.err).toUpper().contains(QStringLiteral("DONE")));
  // The failed run must leave the register in DFU, or the retry would find no device to write to.
  EXPECT_TRUE(reg().dfu);
  const RunResult good = RunProgram(QStringLiteral("dfu-util-sim"), {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), image});
  EXPECT_EQ(good.exitCode, 0) << good.err.toStdString();
  EXPECT_EQ(reg().firmware, "A.5");
}

// A cut download leaves a register that only a complete download brings back;
// an unplugged cable hides it from the listing and the download.
TEST_F(SimTest, CutAndUnplugAsTheToolAndTheDriverSeeThem) {
  const QString image = Image(Firmware());
  const QString sim = QStringLiteral("ostrel-sim");
  const QString dfu = QStringLiteral("dfu-util-sim");
  // ostrel-sim arms a cut for the next download, and the driver then puts the register into DFU
  // for it.
  ASSERT_EQ(RunProgram(sim, {QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("dfu-cut"),
                             QStringLiteral("30")}).exitCode, 0);
  ASSERT_EQ(drv().SetDFUMode(), 0);

  const RunResult cut = RunProgram(dfu, {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), image});
  EXPECT_NE(cut.exitCode, 0);
  EXPECT_FALSE(cut.exitCode == 0 && (cut.out + cut.err).toUpper().contains(QStringLiteral("DONE")))
      << cut.out.toStdString();
  // After the cut the register is still in DFU with cut set, and show reports no firmware.
  EXPECT_TRUE(reg().dfu);
  EXPECT_TRUE(reg().cut);
  const RunResult show = RunProgram(sim, {QStringLiteral("show")});
  EXPECT_TRUE(show.out.contains(QStringLiteral("firmware: —"))) << show.out.toStdString();
  EXPECT_TRUE(show.out.contains(QStringLiteral("dfu: yes")));
  // Nothing answers, not even after the DFU flag is cleared by hand.
  ASSERT_EQ(RunProgram(sim, {QStringLiteral("set"), QStringLiteral("dfu"), QStringLiteral("off")}).exitCode, 0);
  // Member-function pointers let the three driver calls share one check.
  for (auto call : {&TOstrel::GetECRStatus, &TOstrel::ReadSerialNumber, &TOstrel::ReadLoaderVersion})
    EXPECT_EQ((drv().*call)(), -1);
  // DFU is set on again so the later runs see the register as a DFU device.
  Change([](osim::Register &r) { r.dfu = true; });

  // With unplug set, -l lists no DFU device and the download fails with no device found; cut stays
  // set because nothing was written.
  ASSERT_EQ(RunProgram(sim, {QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("unplug")}).exitCode, 0);
  EXPECT_FALSE(RunProgram(dfu, {QStringLiteral("-l")}).out.contains(QStringLiteral("Found DFU")));
  const RunResult unplugged = RunProgram(dfu, {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), image});
  EXPECT_NE(unplugged.exitCode, 0);
  EXPECT_TRUE(unplugged.err.contains(QStringLiteral("No DFU capable USB device available")));
  EXPECT_TRUE(reg().cut);

  // Clearing unplug brings the device back, and only this complete download clears cut and dfu and
  // installs A.5.
  ASSERT_EQ(RunProgram(sim, {QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("unplug")}).exitCode, 0);
  EXPECT_TRUE(RunProgram(dfu, {QStringLiteral("-l")}).out.contains(QStringLiteral("Found DFU")));
  const RunResult good = RunProgram(dfu, {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), image});
  EXPECT_EQ(good.exitCode, 0) << good.err.toStdString();
  EXPECT_FALSE(reg().cut);
  EXPECT_FALSE(reg().dfu);
  EXPECT_EQ(reg().firmware, "A.5");
}
