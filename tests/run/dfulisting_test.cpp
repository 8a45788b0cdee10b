// dfu-util's listing read as devices, and the download aimed at one device
// and its flash, or refused before anything is written.
#include <gtest/gtest.h>

#include "run/dfulisting.h"

namespace {

// Lines as dfu-util 0.11 prints them: the alt settings of a device last first.
QString Dfu(const char *path, int devnum, const char *serial, int alt = -1) {
  static const char *names[] = {"@Internal Flash  /0x08000000/064*0002Kg", "@Option Bytes  /0x1FFFF800/01*016 e"};
  QString out;
  for (int a = 1; a >= 0; --a) {
    if (alt >= 0 && a != alt) continue;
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
  return QStringLiteral("Found Runtime: [0483:5740] ver=0200, devnum=%1, cfg=1, intf=2, path=\"%2\", alt=0, "
                        "name=\"UNKNOWN\", serial=\"UNKNOWN\"\n")
      .arg(devnum)
      .arg(QLatin1String(path));
}

const QString kBanner = QStringLiteral(
    "dfu-util 0.11\n\nCopyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
    "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
    "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
    "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");

}  // namespace

TEST(DfuListing, ReadsAltLinesAsOneDeviceAndSkipsRuntimeLines) {
  const dfulisting::TListing l =
      dfulisting::Parse(kBanner + Dfu("1-1.2", 12, "FFFFFFFEFFFF") + Runtime("1-3", 7) + Dfu("1-4", 9, "UNKNOWN"));
  ASSERT_EQ(l.devices.size(), 2);
  EXPECT_EQ(l.runtime, 1);
  EXPECT_FALSE(l.noAccess);
  const dfulisting::TDevice &d = l.devices[0];
  EXPECT_EQ(d.path, QStringLiteral("1-1.2"));
  EXPECT_EQ(d.devnum, 12);
  EXPECT_EQ(d.serial, QStringLiteral("FFFFFFFEFFFF"));
  ASSERT_EQ(d.alts.size(), 2);
  EXPECT_EQ(d.alts[0].number, 0);
  EXPECT_EQ(d.alts[0].name, QStringLiteral("@Internal Flash  /0x08000000/064*0002Kg"));
  EXPECT_EQ(d.alts[1].number, 1);
  // The Windows build ends its lines with CR LF.
  EXPECT_EQ(dfulisting::Parse(Dfu("1-1", 5, "X").replace(QStringLiteral("\n"), QStringLiteral("\r\n"))).devices.value(0).serial,
            QStringLiteral("X"));
  EXPECT_TRUE(dfulisting::Parse(QStringLiteral(
                  "dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n"))
                  .noAccess);
}

TEST(DfuListing, AimsAtTheRegistersDeviceOrRefuses) {
  const QString fiscal = QStringLiteral("0000420150");
  const struct {
    const char *name;
    QString listing;
    const char *switchedPath;
    bool onlyIsOurs;
    const char *altSetting;
    const char *args;  // as joined by blanks; empty with a refusal
    const char *refusal;
    QString before = {};  // listed before the switch
  } cases[] = {
      {"one device, two alts: the flash by number", Dfu("1-1", 5, "FFFFFFFEFFFF"), {}, true, {},
       "-a 0", nullptr},
      {"one device, one alt: the described arguments", Dfu("1-1", 5, "FFFFFFFEFFFF", 0), {}, true, {}, {}, nullptr},
      {"one device beside a runtime one: pinned by path", Dfu("1-1", 5, "UNKNOWN") + Runtime("1-2", 7), {}, true,
       {}, "-p 1-1 -a 0", nullptr},
      {"the fiscal serial among others", Dfu("1-1", 5, "FFFFFFFEFFFF") + Dfu("1-2", 6, "0000420150"), {}, true, {},
       "-S 0000420150 -a 0", nullptr},
      {"the path that appeared", Dfu("1-1", 5, "FFFFFFFEFFFF") + Dfu("1-2", 6, "FFFFFFFEFFFF"), "1-2", true, {},
       "-p 1-2 -a 0", nullptr},
      {"two devices with the same USB serial", Dfu("1-1", 5, "FFFFFFFEFFFF") + Dfu("1-2", 6, "FFFFFFFEFFFF"), {},
       true, {}, {}, "several devices in DFU mode and none can be told apart: unplug the others"},
      {"UNKNOWN serials, two devices", Dfu("1-1", 5, "UNKNOWN") + Dfu("1-2", 6, "UNKNOWN"), {}, true, {}, {},
       "several devices in DFU mode and none can be told apart"},
      {"UNKNOWN serial, the only device", Dfu("1-1", 5, "UNKNOWN"), {}, true, {}, "-a 0", nullptr},
      {"the only device in a recovery with another record on the port", Dfu("1-1", 5, "UNKNOWN"), {}, false, {}, {},
       "нельзя утверждать"},
      {"the path gone (cable moved), two others", Dfu("1-1", 5, "UNKNOWN") + Dfu("1-2", 6, "UNKNOWN"), "1-7", true,
       {}, {}, "none can be told apart"},
      {"the path gone, one other: the only device", Dfu("1-2", 6, "UNKNOWN"), "1-7", true, {}, "-a 0",
       nullptr},
      {"the only device was in DFU mode before the switch (this register never showed up)",
       Dfu("1-2", 6, "FFFFFFFEFFFF"), {}, true, {}, {}, "нельзя утверждать", Dfu("1-2", 6, "FFFFFFFEFFFF")},
      {"the only device anew at a path another one left", Dfu("1-2", 9, "FFFFFFFEFFFF"), {}, true, {}, "-a 0",
       nullptr, Dfu("1-2", 6, "FFFFFFFEFFFF")},
      {"a runtime line only", Runtime("1-1", 5), {}, true, {}, {}, "ни одного устройства в режиме DFU"},
      {"nothing listed", QString(), {}, true, {}, {}, "ни одного устройства в режиме DFU"},
      {"no access", QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)\n"),
       {}, true, {}, {}, "70-tavelin-dfu.rules"},
      {"no access to another device: the only one listed is not surely ours",
       Dfu("1-1", 5, "UNKNOWN") + QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 9 "
                                                 "(LIBUSB_ERROR_ACCESS)\n"),
       {}, true, {}, {}, "нельзя утверждать"},
      {"dfu-alt by number", Dfu("1-1", 5, "UNKNOWN"), {}, true, "1", "-a 1", nullptr},
      {"dfu-alt by name", Dfu("1-1", 5, "UNKNOWN"), {}, true, "@Internal Flash  /0x08000000/064*0002Kg",
       "-a 0", nullptr},
      {"dfu-alt naming none", Dfu("1-1", 5, "UNKNOWN"), {}, true, "@Flash", {}, "dfu-alt = @Flash"},
      {"no flash among the alts", Dfu("1-1", 5, "UNKNOWN").replace(QStringLiteral("@Internal Flash"), QStringLiteral("@Boot")),
       {}, true, {}, {}, "dfu-alt"},
  };
  for (const auto &c : cases) {
    dfulisting::TAimRequest request;
    request.fiscalSerial = fiscal;
    request.switchedPath = QString::fromUtf8(c.switchedPath ? c.switchedPath : "");
    request.onlyDeviceIsOurs = c.onlyIsOurs;
    request.altSetting = QString::fromUtf8(c.altSetting ? c.altSetting : "");
    request.before = dfulisting::Parse(c.before).devices;
    const dfulisting::TAim aim = dfulisting::Aim(dfulisting::Parse(kBanner + c.listing), request);
    EXPECT_EQ(aim.ok, c.refusal == nullptr) << c.name << ": " << aim.refusal.toStdString();
    EXPECT_EQ(aim.args.join(QLatin1Char(' ')), QString::fromUtf8(c.args ? c.args : "")) << c.name;
    if (c.refusal) EXPECT_TRUE(aim.refusal.contains(QString::fromUtf8(c.refusal))) << c.name << ": " << aim.refusal.toStdString();
  }
}

TEST(DfuListing, TheDeviceThatAppearedIsNewByPathAndNumber) {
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
    for (const dfulisting::TDevice &d : dfulisting::Appeared(before, dfulisting::Parse(c.after))) paths << d.path;
    EXPECT_EQ(paths.join(QLatin1Char(' ')), QString::fromUtf8(c.paths)) << c.name;
  }
}
