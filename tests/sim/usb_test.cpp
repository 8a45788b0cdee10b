// The system's dfu-util on the simulated USB bus (dfu-util-sim): what it
// says and how it exits for each boot-loader and fault, and what the
// register is afterwards. Also the sysfs-shaped tree that maps a register's
// tty to its USB path.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <ostream>
#include <unistd.h>
#include <vector>

#include "support/testpaths.h"

namespace {

bool HaveDfuUtil() { return QFileInfo(QStringLiteral("/usr/bin/dfu-util")).isExecutable(); }

// A state folder with registers in it, and the tools run on it.
class Bus {
 public:
  Bus() {
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("OSTREL_SIM_DIR"), dir_.path());
    env_.insert(QStringLiteral("OSTREL_SIM_FAST"), QStringLiteral("1"));
    env_.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  }
  QString path(const QString &name) const { return dir_.filePath(name); }

  int Run(const QString &tool, const QStringList &args, QString *out = nullptr) const {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env_);
    p.start(testpaths::Bin(tool), args);
    p.waitForFinished(-1);
    const QString text = QString::fromUtf8(p.readAll());
    if (out) *out = text;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }
  // ostrel-sim on one register; the test fails when it does.
  void Sim(int port, const QStringList &args) const {
    QString out;
    ASSERT_EQ(Run(QStringLiteral("ostrel-sim"), QStringList{QStringLiteral("--port"), QString::number(port)} + args, &out), 0)
        << args.join(QLatin1Char(' ')).toStdString() << ": " << out.toStdString();
  }
  QJsonObject Show(int port) const {
    QString out;
    Run(QStringLiteral("ostrel-sim"), {QStringLiteral("--port"), QString::number(port), QStringLiteral("show"), QStringLiteral("--json")}, &out);
    return QJsonDocument::fromJson(out.toUtf8()).object();
  }
  // A firmware image (A.6, build 1410) in the folder.
  QString Image() const {
    const QString file = path(QStringLiteral("fw_A6.bin"));
    if (!QFile::exists(file))
      Run(QStringLiteral("ostrel-sim"), {QStringLiteral("image"), file, QStringLiteral("--level"), QStringLiteral("2"),
                                         QStringLiteral("--firmware"), QStringLiteral("A.6"), QStringLiteral("--build"),
                                         QStringLiteral("1410"), QStringLiteral("--date"), QStringLiteral("2023-09-01")});
    return file;
  }
  // A register on port in DFU mode with the given boot-loader.
  void Loader(int port, const QString &kind) const {
    Sim(port, {QStringLiteral("set"), QStringLiteral("dfu"), QStringLiteral("on")});
    Sim(port, {QStringLiteral("set"), QStringLiteral("dfu-kind"), kind});
  }

 private:
  QTemporaryDir dir_;
  QProcessEnvironment env_;
};

// The last line dfu-util wrote (its progress bars redraw with carriage returns).
QString LastLine(const QString &out) {
  QStringList lines = QString(out).replace(QLatin1Char('\r'), QLatin1Char('\n')).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) lines.removeLast();
  return lines.isEmpty() ? QString() : lines.last().trimmed();
}

// The command lines a client gives.
enum class Line {
  Right,        // dfuse: -p -a 0 -s 0x08000000:leave -D; dfu: -p -D
  DfuseOnDfu,   // the DfuSe line on a plain DFU boot-loader
  NoAddress,    // DfuSe without -s
  NoAlt,        // DfuSe with neither -a nor -s: two alt settings match
  OptionBytes,  // DfuSe at the flash's address, but alt 1
  OptionForce,  // DfuSe into alt 1 at its own address, forced
};

QStringList Args(Line line, const QString &kind, int port, const QString &image) {
  const QStringList path{QStringLiteral("-p"), QStringLiteral("1-%1").arg(port)};
  const QStringList dfuse{QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave")};
  const QStringList download{QStringLiteral("-D"), image};
  switch (line) {
    case Line::Right: return path + (kind == QLatin1String("dfuse") ? dfuse : QStringList()) + download;
    case Line::DfuseOnDfu: return path + dfuse + download;
    case Line::NoAddress: return path + QStringList{QStringLiteral("-a"), QStringLiteral("0")} + download;
    case Line::NoAlt: return path + download;
    case Line::OptionBytes:
      return path + QStringList{QStringLiteral("-a"), QStringLiteral("1"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave")} + download;
    case Line::OptionForce:
      return path + QStringList{QStringLiteral("-a"), QStringLiteral("1"), QStringLiteral("-s"), QStringLiteral("0x1FFFF800:force:leave")} +
             download;
  }
  return {};
}

// What the register is after the run.
enum class After {
  Runs,       // the new software, out of its boot-loader
  Untouched,  // in its boot-loader, its software intact
  Cut,        // in its boot-loader with no valid software
};

struct Case {
  const char *name;
  const char *kind;
  std::vector<const char *> fault;  // ostrel-sim fault set ...; empty: none
  Line line;
  int exit;
  const char *last;   // in dfu-util's last line
  After after;
  bool optionBytes = false;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      // DfuSe: the right line, then each fault.
      {"dfuse_writes_and_leaves", "dfuse", {}, Line::Right, 0, "Transitioning to dfuMANIFEST state", After::Runs},
      {"dfuse_write_error", "dfuse", {"usb-status", "write"}, Line::Right, 74, "Failed to write whole chunk: -1 of 2048 bytes", After::Cut},
      {"dfuse_erase_error_first_page", "dfuse", {"usb-status", "erase"}, Line::Right, 74, "ERASE_PAGE not correctly executed", After::Untouched},
      {"dfuse_address_error", "dfuse", {"usb-status", "address"}, Line::Right, 74, "SET_ADDRESS not correctly executed", After::Cut},
      {"dfuse_reset_before_last_status", "dfuse", {"usb-reset-early"}, Line::Right, 74, "Error during download get_status", After::Runs},
      {"dfuse_cable_out_midway", "dfuse", {"usb-gone", "50"}, Line::Right, 74, "Error during download", After::Cut},
      {"dfuse_power_cut_midway", "dfuse", {"dfu-cut", "30"}, Line::Right, 74, "Error during download", After::Cut},
      {"dfuse_stall_on_an_erase", "dfuse", {"usb-stall", "dnload", "--after", "3"}, Line::Right, 74,
       "Error during special command \"ERASE_PAGE\" download", After::Cut},
      {"dfuse_stall_on_first_status", "dfuse", {"usb-stall", "getstatus"}, Line::Right, 74, "error get_status: LIBUSB_ERROR_PIPE", After::Untouched},
      {"dfuse_no_access", "dfuse", {"dfu-access"}, Line::Right, 74, "No DFU capable USB device available", After::Untouched},
      {"dfuse_unplugged", "dfuse", {"unplug"}, Line::Right, 74, "No DFU capable USB device available", After::Untouched},
      {"dfuse_alt_names_stall", "dfuse", {"usb-string-stall", "alt"}, Line::Right, 74,
       "Failed to parse memory layout for alternate interface 0", After::Untouched},
      {"dfuse_image_refused", "dfuse", {"download"}, Line::Right, 74, "Error during download", After::Cut},
      // DfuSe: wrong lines.
      {"dfuse_without_address", "dfuse", {}, Line::NoAddress, 64, "(for raw binary download, use the --dfuse-address option)", After::Untouched},
      {"dfuse_without_alt", "dfuse", {}, Line::NoAlt, 74, "More than one DFU capable USB device found!", After::Untouched},
      {"dfuse_alt1_at_flash_address", "dfuse", {}, Line::OptionBytes, 64, "Last page at 0x0800ffff is not writeable", After::Untouched},
      {"dfuse_alt1_forced", "dfuse", {}, Line::OptionForce, 74, "SET_ADDRESS not correctly executed", After::Untouched, true},
      // Plain DFU.
      {"dfu_writes_and_manifests", "dfu", {}, Line::Right, 0, "Done!", After::Runs},
      {"dfu_write_error", "dfu", {"usb-status", "write"}, Line::Right, 74, "status(3) = Device is unable to write memory", After::Cut},
      {"dfu_erase_error", "dfu", {"usb-status", "erase"}, Line::Right, 74, "status(4) = Memory erase function failed", After::Untouched},
      {"dfu_address_error", "dfu", {"usb-status", "address"}, Line::Right, 74, "status(8) = Cannot program memory", After::Cut},
      {"dfu_reset_before_last_status", "dfu", {"usb-reset-early"}, Line::Right, 74,
       "unable to read DFU status after completion (LIBUSB_ERROR_NO_DEVICE)", After::Runs},
      {"dfu_cable_out_midway", "dfu", {"usb-gone", "50"}, Line::Right, 74, "Error during download (LIBUSB_ERROR_NO_DEVICE)", After::Cut},
      {"dfu_power_cut_midway", "dfu", {"dfu-cut", "30"}, Line::Right, 74, "Error during download (LIBUSB_ERROR_NO_DEVICE)", After::Cut},
      {"dfu_stall_on_a_block", "dfu", {"usb-stall", "dnload", "--after", "5"}, Line::Right, 74, "Error during download (LIBUSB_ERROR_PIPE)", After::Cut},
      {"dfu_image_refused", "dfu", {"download"}, Line::Right, 74, "Error sending completion packet (LIBUSB_ERROR_PIPE)", After::Cut},
      {"dfu_given_the_dfuse_line", "dfu", {}, Line::DfuseOnDfu, 74, "Failed to parse memory layout for alternate interface 0", After::Untouched},
  };
  return cases;
}

}  // namespace

class SimUsbCase : public ::testing::TestWithParam<Case> {};

TEST_P(SimUsbCase, DfuUtilSaysAndTheRegisterIs) {
  if (!HaveDfuUtil()) GTEST_SKIP() << "/usr/bin/dfu-util is not installed";
  const Case &c = GetParam();
  const int port = 2;
  Bus bus;
  bus.Loader(port, QString::fromLatin1(c.kind));
  if (!c.fault.empty()) {
    QStringList args{QStringLiteral("fault"), QStringLiteral("set")};
    for (const char *a : c.fault) args << QString::fromLatin1(a);
    bus.Sim(port, args);
  }
  const QString image = bus.Image();

  QString out;
  const int exit = bus.Run(QStringLiteral("dfu-util-sim"), Args(c.line, QString::fromLatin1(c.kind), port, image), &out);
  EXPECT_EQ(exit, c.exit) << out.toStdString();
  EXPECT_TRUE(LastLine(out).contains(QString::fromUtf8(c.last))) << "last line: " << LastLine(out).toStdString();

  const QJsonObject r = bus.Show(port);
  switch (c.after) {
    case After::Runs:
      EXPECT_EQ(r[QStringLiteral("firmware")].toString(), QStringLiteral("A.6"));
      EXPECT_EQ(r[QStringLiteral("build")].toInt(), 1410);
      EXPECT_FALSE(r[QStringLiteral("dfu")].toBool());
      EXPECT_FALSE(r[QStringLiteral("cut")].toBool());
      break;
    case After::Untouched:
      EXPECT_EQ(r[QStringLiteral("firmware")].toString(), QStringLiteral("A.4"));
      EXPECT_TRUE(r[QStringLiteral("dfu")].toBool());
      EXPECT_FALSE(r[QStringLiteral("cut")].toBool());
      break;
    case After::Cut:
      EXPECT_EQ(r[QStringLiteral("build")].toInt(), 1234);
      EXPECT_TRUE(r[QStringLiteral("dfu")].toBool());
      EXPECT_TRUE(r[QStringLiteral("cut")].toBool());
      break;
  }
  EXPECT_EQ(r[QStringLiteral("optionBytesWrites")].toArray().size(), c.optionBytes ? 1 : 0);
  EXPECT_EQ(QFile::exists(bus.path(QStringLiteral("option-bytes-written.log"))), c.optionBytes);
}

INSTANTIATE_TEST_SUITE_P(KindTimesFault, SimUsbCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A download cut part-way leaves the register on the bus in its boot-loader
// with no valid software; written again, it runs the new software.
TEST(SimUsb, AfterACutTheRegisterIsWrittenAgain) {
  if (!HaveDfuUtil()) GTEST_SKIP() << "/usr/bin/dfu-util is not installed";
  for (const char *kind : {"dfuse", "dfu"}) {
    SCOPED_TRACE(kind);
    Bus bus;
    bus.Loader(1, QString::fromLatin1(kind));
    bus.Sim(1, {QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("dfu-cut"), QStringLiteral("60"),
                QStringLiteral("--times"), QStringLiteral("2")});
    const QStringList args = Args(Line::Right, QString::fromLatin1(kind), 1, bus.Image());
    QString out;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(bus.Run(QStringLiteral("dfu-util-sim"), args, &out), 74) << out.toStdString();
      const QJsonObject r = bus.Show(1);
      EXPECT_TRUE(r[QStringLiteral("dfu")].toBool());
      EXPECT_TRUE(r[QStringLiteral("cut")].toBool());
      // Back on the bus, in its boot-loader.
      bus.Run(QStringLiteral("dfu-util-sim"), {QStringLiteral("-l")}, &out);
      EXPECT_TRUE(out.contains(QStringLiteral("Found DFU: [0483:df11]"))) << out.toStdString();
    }
    EXPECT_EQ(bus.Run(QStringLiteral("dfu-util-sim"), args, &out), 0) << out.toStdString();
    const QJsonObject r = bus.Show(1);
    EXPECT_EQ(r[QStringLiteral("firmware")].toString(), QStringLiteral("A.6"));
    EXPECT_FALSE(r[QStringLiteral("dfu")].toBool());
    EXPECT_FALSE(r[QStringLiteral("cut")].toBool());
  }
}

// Two registers whose USB serial numbers are the same: -p writes the one
// on that path and leaves the other alone.
TEST(SimUsb, ThePathChoosesAmongRegistersWithOneSerial) {
  if (!HaveDfuUtil()) GTEST_SKIP() << "/usr/bin/dfu-util is not installed";
  Bus bus;
  bus.Loader(2, QStringLiteral("dfuse"));
  bus.Loader(3, QStringLiteral("dfuse"));
  QString out;
  bus.Run(QStringLiteral("dfu-util-sim"), {QStringLiteral("-l")}, &out);
  EXPECT_EQ(out.count(QStringLiteral("serial=\"FFFFFFFEFFFF\"")), 4) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("devnum=8, cfg=1, intf=0, path=\"1-2\", alt=0"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("devnum=10, cfg=1, intf=0, path=\"1-3\", alt=0"))) << out.toStdString();

  ASSERT_EQ(bus.Run(QStringLiteral("dfu-util-sim"), Args(Line::Right, QStringLiteral("dfuse"), 3, bus.Image()), &out), 0)
      << out.toStdString();
  EXPECT_EQ(bus.Show(3)[QStringLiteral("firmware")].toString(), QStringLiteral("A.6"));
  const QJsonObject other = bus.Show(2);
  EXPECT_EQ(other[QStringLiteral("firmware")].toString(), QStringLiteral("A.4"));
  EXPECT_TRUE(other[QStringLiteral("dfu")].toBool());
}

// The listing: the boot-loader's alt settings, the runtime interface of a
// register in normal operation, the USB serial number, and no unplugged
// register.
TEST(SimUsb, TheListingShowsEachRegisterAsItIsOnTheBus) {
  if (!HaveDfuUtil()) GTEST_SKIP() << "/usr/bin/dfu-util is not installed";
  Bus bus;
  bus.Sim(1, {QStringLiteral("set"), QStringLiteral("dfu-serial"), QStringLiteral("fiscal")});
  bus.Loader(2, QStringLiteral("dfu"));
  bus.Sim(2, {QStringLiteral("set"), QStringLiteral("dfu-serial"), QStringLiteral("unknown")});
  bus.Loader(3, QStringLiteral("dfuse"));
  bus.Sim(3, {QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("unplug")});
  QString out;
  ASSERT_EQ(bus.Run(QStringLiteral("dfu-util-sim"), {QStringLiteral("-l")}, &out), 0) << out.toStdString();
  QStringList found;
  for (const QString &l : out.split(QLatin1Char('\n')))
    if (l.startsWith(QStringLiteral("Found"))) found << l;
  EXPECT_EQ(found, (QStringList{
                       QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=8, cfg=1, intf=0, path=\"1-2\", alt=0, "
                                      "name=\"Flash\", serial=\"UNKNOWN\""),
                       QStringLiteral("Found Runtime: [0483:5740] ver=0200, devnum=5, cfg=1, intf=2, path=\"1-1\", alt=0, "
                                      "name=\"UNKNOWN\", serial=\"0000420150\""),
                   }))
      << out.toStdString();

  // Put back, it is there again.
  bus.Sim(3, {QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("unplug")});
  bus.Run(QStringLiteral("dfu-util-sim"), {QStringLiteral("-l")}, &out);
  EXPECT_TRUE(out.contains(QStringLiteral("path=\"1-3\", alt=1, name=\"@Option Bytes  /0x1FFFF800/01*016 e\"")))
      << out.toStdString();
}

// A register in normal operation does not answer the detach: dfu-util finds
// no boot-loader after its reset, and the register stays as it was.
TEST(SimUsb, TheRuntimeInterfaceDoesNotDetach) {
  if (!HaveDfuUtil()) GTEST_SKIP() << "/usr/bin/dfu-util is not installed";
  Bus bus;
  bus.Sim(1, {QStringLiteral("show")});
  QString out;
  EXPECT_EQ(bus.Run(QStringLiteral("dfu-util-sim"), {QStringLiteral("-E"), QStringLiteral("0"), QStringLiteral("-p"),
                                                     QStringLiteral("1-1"), QStringLiteral("-D"), bus.Image()},
                    &out),
            74);
  EXPECT_EQ(LastLine(out), QStringLiteral("dfu-util: Lost device after RESET?")) << out.toStdString();
  const QJsonObject r = bus.Show(1);
  EXPECT_FALSE(r[QStringLiteral("dfu")].toBool());
  EXPECT_EQ(r[QStringLiteral("firmware")].toString(), QStringLiteral("A.4"));
}

// Plugged in again in DFU mode, the register runs a complete image its flash
// holds that it has not run (written without :leave); half an image, or one
// it already runs, leaves it as it is.
TEST(SimUsb, AReplugRunsACompleteImageInTheFlash) {
  if (!HaveDfuUtil()) GTEST_SKIP() << "/usr/bin/dfu-util is not installed";
  Bus bus;
  bus.Loader(1, QStringLiteral("dfuse"));
  const QStringList unplug{QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("unplug")};
  const QStringList replug{QStringLiteral("fault"), QStringLiteral("clear"), QStringLiteral("unplug")};

  bus.Sim(1, {QStringLiteral("fault"), QStringLiteral("set"), QStringLiteral("usb-gone"), QStringLiteral("50")});
  QString out;
  EXPECT_EQ(bus.Run(QStringLiteral("dfu-util-sim"), Args(Line::Right, QStringLiteral("dfuse"), 1, bus.Image()), &out), 74);
  bus.Sim(1, replug);
  EXPECT_TRUE(bus.Show(1)[QStringLiteral("dfu")].toBool()) << "half an image ran";

  ASSERT_EQ(bus.Run(QStringLiteral("dfu-util-sim"), {QStringLiteral("-p"), QStringLiteral("1-1"), QStringLiteral("-a"),
                                                     QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000"),
                                                     QStringLiteral("-D"), bus.Image()},
                    &out),
            0)
      << out.toStdString();
  EXPECT_TRUE(bus.Show(1)[QStringLiteral("dfu")].toBool()) << "it left without :leave";
  bus.Sim(1, unplug);
  bus.Sim(1, replug);
  QJsonObject r = bus.Show(1);
  EXPECT_FALSE(r[QStringLiteral("dfu")].toBool());
  EXPECT_EQ(r[QStringLiteral("firmware")].toString(), QStringLiteral("A.6"));
  const int restarts = r[QStringLiteral("restarts")].toInt();

  // Back in DFU mode, replugged: the image it runs is not installed again.
  bus.Sim(1, {QStringLiteral("set"), QStringLiteral("dfu"), QStringLiteral("on")});
  bus.Sim(1, unplug);
  bus.Sim(1, replug);
  r = bus.Show(1);
  EXPECT_TRUE(r[QStringLiteral("dfu")].toBool());
  EXPECT_EQ(r[QStringLiteral("restarts")].toInt(), restarts);
}

// Each register's tty leads to its USB path as in /sys: the device link of
// class/tty/ttyACM<port-1> resolves to .../1-<port>/1-<port>:1.0.
TEST(SimUsb, TheSysTreeMapsTtyToUsbPath) {
  Bus bus;
  bus.Sim(1, {QStringLiteral("show")});
  bus.Sim(3, {QStringLiteral("init")});
  bus.Sim(3, {QStringLiteral("reset")});  // made again: nothing changes, nothing fails
  const QString sys = bus.path(QStringLiteral("sys"));
  for (int port : {1, 3}) {
    SCOPED_TRACE(port);
    const QString tty = sys + QStringLiteral("/class/tty/ttyACM%1").arg(port - 1);
    const QFileInfo link(tty);
    ASSERT_TRUE(link.isSymLink());
    EXPECT_TRUE(QFileInfo(link.symLinkTarget()).isDir());
    EXPECT_FALSE(QFile::symLinkTarget(tty).isEmpty());
    const QString device = QFileInfo(tty + QStringLiteral("/device")).canonicalFilePath();
    const QString usb = QStringLiteral("1-%1").arg(port);
    EXPECT_EQ(QFileInfo(device).fileName(), usb + QStringLiteral(":1.0"));
    const QString parent = QFileInfo(device).path();
    EXPECT_EQ(QFileInfo(parent).fileName(), usb);
    EXPECT_TRUE(parent.startsWith(QFileInfo(sys).canonicalFilePath() + QLatin1Char('/')));
    QFile busnum(parent + QStringLiteral("/busnum")), devpath(parent + QStringLiteral("/devpath"));
    ASSERT_TRUE(busnum.open(QIODevice::ReadOnly) && devpath.open(QIODevice::ReadOnly));
    EXPECT_EQ(busnum.readAll(), QByteArray("1\n"));
    EXPECT_EQ(devpath.readAll(), QByteArray::number(port) + '\n');
  }
  // Relative links only: the tree reads the same from anywhere.
  for (const QString &l : {sys + QStringLiteral("/class/tty/ttyACM0"),
                           sys + QStringLiteral("/devices/usb1/1-1/1-1:1.0/tty/ttyACM0/device")}) {
    char target[512] = {};
    ASSERT_GT(::readlink(QFile::encodeName(l).constData(), target, sizeof target - 1), 0) << l.toStdString();
    EXPECT_NE(target[0], '/') << target;
  }
}
