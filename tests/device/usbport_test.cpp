// A serial port's place on the USB bus, read from a tree laid out as the
// kernel's /sys is: the links lead from the tty to its USB interface, whose
// folder lies in the USB device's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "device/usbport.h"

namespace {

void Link(const QString &target, const QString &at) {
  QDir().mkpath(QFileInfo(at).path());
  ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
}

}  // namespace

TEST(UsbPort, TheTtysUsbPathComesFromItsInterfacesFolder) {
  QTemporaryDir root;
  const QString r = root.path();
  // ttyACM0 on a hub's port 4 (1-1.4), ttyACM1 on a root port (2-3); ttyS0 a
  // board's own port; ttyUSB0 whose link leads nowhere USB-shaped.
  const auto usbTty = [&](const QString &device, const QString &tty) {
    const QString iface = r + QStringLiteral("/devices/pci0000:00/usb1/%1/%1:1.0").arg(device);
    QDir().mkpath(iface + QStringLiteral("/tty/") + tty);
    Link(QStringLiteral("../../../%1:1.0").arg(device), iface + QStringLiteral("/tty/") + tty + QStringLiteral("/device"));
    Link(QStringLiteral("../../devices/pci0000:00/usb1/%1/%1:1.0/tty/%2").arg(device, tty),
         r + QStringLiteral("/class/tty/") + tty);
  };
  usbTty(QStringLiteral("1-1.4"), QStringLiteral("ttyACM0"));
  usbTty(QStringLiteral("2-3"), QStringLiteral("ttyACM1"));
  QDir().mkpath(r + QStringLiteral("/devices/platform/serial8250/tty/ttyS0"));
  Link(QStringLiteral("../../../serial8250"), r + QStringLiteral("/devices/platform/serial8250/tty/ttyS0/device"));
  Link(QStringLiteral("../../devices/platform/serial8250/tty/ttyS0"), r + QStringLiteral("/class/tty/ttyS0"));
  QDir().mkpath(r + QStringLiteral("/devices/odd/tty/ttyUSB0"));
  Link(QStringLiteral("../../.."), r + QStringLiteral("/devices/odd/tty/ttyUSB0/device"));
  Link(QStringLiteral("../../devices/odd/tty/ttyUSB0"), r + QStringLiteral("/class/tty/ttyUSB0"));

  const struct {
    const char *tty;
    const char *path;
  } cases[] = {
      {"ttyACM0", "1-1.4"}, {"ttyACM1", "2-3"}, {"ttyS0", ""}, {"ttyUSB0", ""}, {"ttyACM7", ""},
      // Names that would lead out of the tree are not looked up at all.
      {"../../etc", ""}, {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(usbport::PathOfTty(r, QString::fromLatin1(c.tty)), QString::fromLatin1(c.path)) << c.tty;
  EXPECT_EQ(usbport::TtyOfPort(1), QStringLiteral("ttyACM0"));
  EXPECT_EQ(usbport::TtyOfPort(0), QString());
}
