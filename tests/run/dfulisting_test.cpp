// dfu-util's listing read as devices, and the download aimed at one device
// and its flash, or refused before anything is written.
#include <gtest/gtest.h>

#include "run/dfukind.h"
#include "run/dfulisting.h"

namespace {

// Lines as dfu-util 0.11 prints them: the alt settings of a device last first.
QString Dfu(const char *path, int devnum, const char *serial, int alt = -1) {
  // Indexed by alt number: alt 0 names the flash and alt 1 the option bytes, which is why the
  // dfu-alt "1" row below is refused as option bytes while the default flash target uses "-a 0".
  static const char *names[] = {"@Internal Flash  /0x08000000/064*0002Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
  QString out;
  // Counting down prints alt 1 before alt 0; with alt given, only that one line is emitted, e.g.
  // Dfu("1-1", 5, "X", 0) yields a single alt=0 line.
  for (int a = 1; a >= 0; --a) {
    if (alt >= 0 && a != alt) continue;
    // The final two-argument arg() fills %4 and %5 together, after the earlier calls have consumed
    // %1 to %3.
    out += QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=%1, cfg=1, intf=0, path=\"%2\", alt=%3, "
                          "name=\"%4\", serial=\"%5\"\n")
               .arg(devnum)
               .arg(QLatin1String(path))
               .arg(a)
               .arg(QLatin1String(names[a]), QLatin1String(serial));
  }
  return out;
}

QString Runtime(const char *path, int devnum) {
  // A runtime device has a different product id and always the serial "UNKNOWN"; Parse counts such
  // lines in runtime and never makes them devices.
  return QStringLiteral("Found Runtime: [0483:5740] ver=0200, devnum=%1, cfg=1, intf=2, path=\"%2\", alt=0, "
                        "name=\"UNKNOWN\", serial=\"UNKNOWN\"\n")
      .arg(devnum)
      .arg(QLatin1String(path));
}

// The banner is prepended to every listing in LineFor and to most Judge outputs, so Parse must
// find no device in it and Judge must never take its lines as the error.
const QString kBanner = QStringLiteral(
    "dfu-util 0.11\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
    "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
    "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
    "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");

}  // namespace

TEST(DfuListing, ReadsAltLinesAsOneDeviceAndSkipsRuntimeLines) {
  // A DfuSe device with two alts, a runtime device and a second DfuSe device: two devices and one
  // runtime count.
  const dfulisting::TListing l =
      dfulisting::Parse(kBanner + Dfu("1-1.2", 12, "FFFFFFFEFFFF") + Runtime("1-3", 7) + Dfu("1-4", 9, "UNKNOWN"));
  ASSERT_EQ(l.devices.size(), 2);
  EXPECT_EQ(l.runtime, 1);
  EXPECT_FALSE(l.noAccess);
  const dfulisting::TDevice &d = l.devices[0];
  EXPECT_EQ(d.path, QStringLiteral("1-1.2"));
  EXPECT_EQ(d.devnum, 12);
  EXPECT_EQ(d.serial, QStringLiteral("FFFFFFFEFFFF"));
  // The alts come out in ascending number even though the listing prints alt 1 first.
  ASSERT_EQ(d.alts.size(), 2);
  EXPECT_EQ(d.alts[0].number, 0);
  EXPECT_EQ(d.alts[0].name, QStringLiteral("@Internal Flash  /0x08000000/064*0002Kg"));
  EXPECT_EQ(d.alts[1].number, 1);
  // The Windows build ends its lines with CR LF.
  EXPECT_EQ(dfulisting::Parse(Dfu("1-1", 5, "X").replace(QStringLiteral("\n"), QStringLiteral("\r\n"))).devices.value(0).serial,
            QStringLiteral("X"));
  // The access error line alone sets noAccess, with no Found line at all.
  EXPECT_TRUE(dfulisting::Parse(QStringLiteral(
                  "dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n"))
                  .noAccess);
}

// A plain DFU boot-loader: one alt setting with no memory layout in its name.
QString Plain(const char *path, int devnum, const char *serial) {
  // A name without the '@' layout form gives the kind no address to target, so dfuse needs
  // dfu-address in the rows below.
  return QStringLiteral("Found DFU: [0483:df11] ver=0200, devnum=%1, cfg=1, intf=0, path=\"%2\", alt=0, "
                        "name=\"Flash\", serial=\"%3\"\n")
      .arg(devnum)
      .arg(QLatin1String(path), QLatin1String(serial));
}

// The whole command line before "-D image": the aim, then what the device's
// kind needs; or the refusal.
struct TLine {
  // True only when Aim, Pick and TargetArgs all succeed.
  bool ok = false;
  QString args;
  // Filled by whichever step refused first; the later steps then do not run.
  QString refusal;
  // Set as soon as Pick succeeds, so a TargetArgs refusal still reports which kind was picked.
  QString kind;
};

TLine LineFor(const QString &listing, const dfulisting::TAimRequest &request, const dfukind::TSettings &settings) {
  TLine out;
  // Aim picks the device and the arguments that select it; the remaining steps add what the picked
  // kind needs.
  const dfulisting::TAim aim = dfulisting::Aim(dfulisting::Parse(kBanner + listing), request);
  if (!aim.ok) {
    out.refusal = aim.refusal;
    return out;
  }
  const auto kind = dfukind::Pick(aim.device, settings, &out.refusal);
  if (!kind) return out;
  out.kind = kind->Name();
  QStringList target;
  // TargetArgs appends to target and writes its refusal into the line, returning false to stop.
  if (!kind->TargetArgs(aim.device, settings, target, out.refusal)) return out;
  out.ok = true;
  // E.g. select "-p 1-2" and target "-a 0 -s 0x08000000:leave" give "-p 1-2 -a 0 -s
  // 0x08000000:leave"; a lone device needs no select, and a plain DFU device alone gives the empty
  // string.
  out.args = (aim.select + target).join(QLatin1Char(' '));
  return out;
}

TEST(DfuListing, AimsAtTheRegistersDeviceOrRefuses) {
  const QString fiscal = QStringLiteral("0000420150");
  // The target a DfuSe flash gets when no setting overrides it.
  const char *flash = "-a 0 -s 0x08000000:leave";
  // Trailing members have defaults, so most rows stop at refusal; kind defaults to "dfuse".
  const struct {
    const char *name;
    QString listing;
    // The path that appeared at the switch; null means none is known and becomes an empty string.
    const char *switchedPath;
    // The register's own USB port; null is likewise empty.
    const char *portPath;
    const char *args;  // as joined by blanks; null with a refusal
    const char *refusal;
    QString before = {};  // listed before the switch
    // As the rows use it, the braces give dfu-kind, dfu-alt and dfu-address in that order, e.g.
    // {{}, "1", {}} sets only dfu-alt.
    dfukind::TSettings settings = {};
    const char *kind = "dfuse";
  } cases[] = {
      {"DfuSe, alone: its flash at its address, then leave", Dfu("1-1", 5, "FFFFFFFEFFFF"), "1-1", {}, flash, nullptr},
      {"plain DFU, alone: the described arguments", Plain("1-1", 5, "FFFFFFFEFFFF"), "1-1", {}, "", nullptr, {}, {},
       "dfu"},
      {"plain DFU beside a runtime device: pinned by path", Plain("1-1", 5, "UNKNOWN") + Runtime("1-2", 7), "1-1", {},
       "-p 1-1", nullptr, {}, {}, "dfu"},
      {"DfuSe beside a runtime device", Dfu("1-1", 5, "UNKNOWN") + Runtime("1-2", 7), "1-1", {},
       "-p 1-1 -a 0 -s 0x08000000:leave", nullptr},
      {"the fiscal serial among others", Dfu("1-1", 5, "FFFFFFFEFFFF") + Dfu("1-2", 6, "0000420150"), {}, {},
       "-S 0000420150 -a 0 -s 0x08000000:leave", nullptr},
      {"the fiscal serial on two devices tells neither", Dfu("1-1", 5, "0000420150") + Dfu("1-2", 6, "0000420150"), {},
       {}, nullptr, "none can be told apart"},
      {"the path that appeared", Dfu("1-1", 5, "FFFFFFFEFFFF") + Dfu("1-2", 6, "FFFFFFFEFFFF"), "1-2", {},
       "-p 1-2 -a 0 -s 0x08000000:leave", nullptr},
      {"its own USB port", Dfu("1-1", 5, "FFFFFFFEFFFF") + Dfu("1-2", 6, "FFFFFFFEFFFF"), {}, "1-2",
       "-p 1-2 -a 0 -s 0x08000000:leave", nullptr},
      {"the path and the port agree", Dfu("1-2", 6, "FFFFFFFEFFFF"), "1-2", "1-2", flash, nullptr},
      {"the path and the port name two devices", Dfu("1-1", 5, "FFFFFFFEFFFF") + Dfu("1-2", 6, "FFFFFFFEFFFF"), "1-1",
       "1-2", nullptr, "разные устройства"},
      {"two devices with the same USB serial", Dfu("1-1", 5, "FFFFFFFEFFFF") + Dfu("1-2", 6, "FFFFFFFEFFFF"), {}, {},
       nullptr, "several devices in DFU mode and none can be told apart: unplug the others"},
      {"UNKNOWN serial, the only device, nothing claims it", Dfu("1-1", 5, "UNKNOWN"), {}, {}, nullptr,
       "нельзя утверждать"},
      {"the path gone (cable moved), one other: left alone", Dfu("1-2", 6, "UNKNOWN"), "1-7", {}, nullptr,
       "нельзя утверждать"},
      {"the path gone, two others", Dfu("1-1", 5, "UNKNOWN") + Dfu("1-2", 6, "UNKNOWN"), "1-7", {}, nullptr,
       "none can be told apart"},
      {"the only device was in DFU mode before the switch", Dfu("1-2", 6, "FFFFFFFEFFFF"), "1-2", {}, nullptr,
       "нельзя утверждать", Dfu("1-2", 6, "FFFFFFFEFFFF")},
      {"anew at a path another device left", Dfu("1-2", 9, "FFFFFFFEFFFF"), "1-2", {}, flash, nullptr,
       Dfu("1-2", 6, "FFFFFFFEFFFF")},
      {"a runtime line only", Runtime("1-1", 5), {}, {}, nullptr, "ни одного устройства в режиме DFU"},
      {"nothing listed", QString(), {}, {}, nullptr, "ни одного устройства в режиме DFU"},
      {"no access", QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n"),
       {}, {}, nullptr, "70-tavelin-dfu.rules"},
      {"no access to another device: the register's is pinned",
       Dfu("1-1", 5, "UNKNOWN") + QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 "
                                                 "(LIBUSB_ERROR_ACCESS)\n"),
       "1-1", {}, "-p 1-1 -a 0 -s 0x08000000:leave", nullptr},
      {"dfu-alt by name", Dfu("1-1", 5, "UNKNOWN"), "1-1", {}, flash, nullptr, {},
       {{}, QStringLiteral("@Internal Flash  /0x08000000/064*0002Kg"), {}}},
      {"dfu-alt naming the option bytes is refused", Dfu("1-1", 5, "UNKNOWN"), "1-1", {}, nullptr, "option bytes", {},
       {{}, QStringLiteral("1"), {}}},
      {"dfu-alt naming none", Dfu("1-1", 5, "UNKNOWN"), "1-1", {}, nullptr, "dfu-alt = @Flash", {},
       {{}, QStringLiteral("@Flash"), {}}},
      {"no flash among the alts",
       Dfu("1-1", 5, "UNKNOWN").replace(QStringLiteral("@Internal Flash"), QStringLiteral("@Boot")), "1-1", {}, nullptr,
       "dfu-alt"},
      {"a flash named otherwise, named by dfu-alt",
       Dfu("1-1", 5, "UNKNOWN").replace(QStringLiteral("@Internal Flash"), QStringLiteral("@Boot")), "1-1", {}, flash,
       nullptr, {}, {{}, QStringLiteral("0"), {}}},
      {"dfu-address inside the flash", Dfu("1-1", 5, "UNKNOWN"), "1-1", {}, "-a 0 -s 0x08004000:leave", nullptr, {},
       {{}, {}, QStringLiteral("0x08004000")}},
      {"dfu-address outside the flash", Dfu("1-1", 5, "UNKNOWN"), "1-1", {}, nullptr, "dfu-address = 0x1FFFF800", {},
       {{}, {}, QStringLiteral("0x1FFFF800")}},
      {"dfu-kind dfu on two alts: which one is not known", Dfu("1-1", 5, "UNKNOWN"), "1-1", {}, nullptr, "dfu-alt", {},
       {QStringLiteral("dfu"), {}, {}}, "dfu"},
      {"dfu-kind dfuse on a memory with no layout: its address is asked for", Plain("1-1", 5, "UNKNOWN"), "1-1", {},
       nullptr, "dfu-address", {}, {QStringLiteral("dfuse"), {}, {}}},
      {"dfu-kind dfuse with dfu-address", Plain("1-1", 5, "UNKNOWN"), "1-1", {}, flash, nullptr, {},
       {QStringLiteral("dfuse"), {}, QStringLiteral("0x08000000")}},
      {"dfu-kind naming neither", Plain("1-1", 5, "UNKNOWN"), "1-1", {}, nullptr, "dfu-kind = stm", {},
       {QStringLiteral("stm"), {}, {}}},
  };
  for (const auto &c : cases) {
    dfulisting::TAimRequest request;
    request.fiscalSerial = fiscal;
    request.switchedPath = QString::fromUtf8(c.switchedPath ? c.switchedPath : "");
    request.portPath = QString::fromUtf8(c.portPath ? c.portPath : "");
    // An empty before lists no devices; a device listed before with the same path and devnum is
    // not new, so "1-2" devnum 6 before and after is refused while devnum 9 after 6 is written.
    request.before = dfulisting::Parse(c.before).devices;
    const TLine line = LineFor(c.listing, request, c.settings);
    // Every row must either succeed or refuse, never both.
    EXPECT_EQ(line.ok, c.refusal == nullptr) << c.name << ": " << line.refusal.toStdString();
    // Arguments and kind are compared only on success rows; refusal rows check only that the
    // refusal contains their words.
    if (c.args) {
      EXPECT_EQ(line.args, QString::fromUtf8(c.args)) << c.name;
      EXPECT_EQ(line.kind, QString::fromUtf8(c.kind)) << c.name;
    }
    if (c.refusal)
      EXPECT_TRUE(line.refusal.contains(QString::fromUtf8(c.refusal))) << c.name << ": " << line.refusal.toStdString();
  }
}

// A write counts only when the tool ends with 0 and says it is done: dfu-util
// prints "Download done." on writes that then fail.
TEST(DfuListing, TheToolsVerdictIsItsExitCodeAndItsMarker) {
  // Every verdict case goes through the kind Pick gives for an empty device and default settings.
  const auto kind = dfukind::Pick(dfulisting::TDevice{}, {});
  const struct {
    const char *name;
    int exit;
    QString output;
    bool done;
    const char *error;
  } cases[] = {
      {"written", 0, kBanner + QStringLiteral("Download\t[=====] 100%  65536 bytes\nDownload done.\nDone!\n"), true, ""},
      {"the marker in lower case", 0, QStringLiteral("download done\n"), true, ""},
      {"the marker on a failed write", 74,
       kBanner + QStringLiteral("Erase done.\nDownload done.\ndfu-util: Error during download get_status\n"), false,
       "dfu-util: Error during download get_status"},
      {"exit 0 without the marker", 0, kBanner + QStringLiteral("Opening DFU capable USB device...\n"), false,
       "Opening DFU capable USB device..."},
      {"a raw image with no address",
       64, kBanner + QStringLiteral("dfu-util: Warning: Invalid DFU suffix signature\n"
                                    "dfu-util: A valid DFU suffix will be required in a future dfu-util release\n"
                                    "dfu-util: for raw binary download, use the --dfuse-address option\n"),
       false, "dfu-util: for raw binary download, use the --dfuse-address option"},
      {"its error after a progress bar with no line end", 74,
       QStringLiteral("Download\t[===========              ]  45%        30720 bytesdfu-util: Error during download "
                      "(LIBUSB_ERROR_NO_DEVICE)\n"),
       false, "dfu-util: Error during download (LIBUSB_ERROR_NO_DEVICE)"},
      {"a failed status with no error line of its own", 74,
       QStringLiteral("dfu-util: Warning: Invalid DFU suffix signature\nDownload\t[                         ]   0%"
                      "            0 bytes failed!\nDFU state(10) = dfuERROR, status(3) = Device is unable to write "
                      "memory\n"),
       false, "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory"},
      {"its error before its suffix warnings", 74,
       QStringLiteral("dfu-util: No DFU capable USB device available\ndfu-util: Warning: Invalid DFU suffix "
                      "signature\n"),
       false, "dfu-util: No DFU capable USB device available"},
  };
  for (const auto &c : cases) {
    // As the cases show, done needs exit 0 and the marker in any case; exit 74 with "Download
    // done." is still a failure.
    const dfukind::TOutcome o = kind->Judge(c.exit, c.output);
    EXPECT_EQ(o.done, c.done) << c.name;
    EXPECT_EQ(o.exitCode, c.exit) << c.name;
    // The error line is the tool's own error even when it follows a progress bar on the same line
    // and whether it comes before or after suffix warnings; lacking one, the dfuERROR status line;
    // with exit 0 and no marker, the last line printed.
    EXPECT_EQ(o.errorLine, QString::fromUtf8(c.error)) << c.name;
  }
}

TEST(DfuListing, TheDeviceThatAppearedIsNewByPathAndNumber) {
  // The before listing has one device at "1-1" with devnum 5.
  const dfulisting::TListing before = dfulisting::Parse(Dfu("1-1", 5, "UNKNOWN"));
  const struct {
    const char *name;
    QString after;
    const char *paths;
  } cases[] = {
      {"nothing new", Dfu("1-1", 5, "UNKNOWN"), ""},
      {"one new", Dfu("1-1", 5, "UNKNOWN") + Dfu("1-2", 6, "UNKNOWN"), "1-2"},
      {"re-enumerated on the same port", Dfu("1-1", 8, "UNKNOWN"), "1-1"},
      {"two at once", Dfu("1-2", 6, "UNKNOWN") + Dfu("1-3", 7, "UNKNOWN") + Runtime("1-4", 9), "1-2 1-3"},
  };
  for (const auto &c : cases) {
    QStringList paths;
    // A device counts as appeared when no before device has both its path and its devnum, so "1-1"
    // with devnum 8 is new; runtime lines never appear, and the order is the after listing's.
    for (const dfulisting::TDevice &d : dfulisting::Appeared(before, dfulisting::Parse(c.after))) paths << d.path;
    EXPECT_EQ(paths.join(QLatin1Char(' ')), QString::fromUtf8(c.paths)) << c.name;
  }
}
