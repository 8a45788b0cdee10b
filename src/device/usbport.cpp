/*
 * Resolves the tty's device link under the sysfs root and accepts it only when the interface
 * folder and its parent carry matching USB bus names.
 */
#include "device/usbport.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "common/apppaths.h"

namespace usbport {

// Port 1 gives ttyACM0; zero or a negative port gives an empty name.
QString TtyOfPort(int port) { return port > 0 ? QStringLiteral("ttyACM%1").arg(port - 1) : QString(); }

QString PathOfTty(const QString &sysRoot, const QString &tty) {
  static const QRegularExpression name(QStringLiteral("^tty[A-Za-z]+[0-9]+$"));
  static const QRegularExpression usbDevice(QStringLiteral("^[0-9]+-[0-9]+(\\.[0-9]+)*$"));
  static const QRegularExpression usbInterface(QStringLiteral("^[0-9]+-[0-9]+(\\.[0-9]+)*:[0-9]+\\.[0-9]+$"));
  // The pattern allows no slash or dot, so tty stays one entry of class/tty.
  if (!name.match(tty).hasMatch()) return QString();
  // The links of the tree lead inside it; what they resolve to is only read
  // for its names.
  const QString iface = QFileInfo(sysRoot + QStringLiteral("/class/tty/") + tty + QStringLiteral("/device"))
                            .canonicalFilePath();
  if (iface.isEmpty()) return QString();
  const QFileInfo in(iface);
  if (!usbInterface.match(in.fileName()).hasMatch()) return QString();
  const QString device = QFileInfo(in.path()).fileName();
  // An interface "1-2:1.0" in folder "1-2" passes and yields "1-2"; a parent of any other name is
  // refused.
  if (!usbDevice.match(device).hasMatch() || !in.fileName().startsWith(device + QLatin1Char(':'))) return QString();
  return device;
}

QString PathOfPort(int port) {
  const QString tty = TtyOfPort(port);
  return tty.isEmpty() ? QString() : PathOfTty(apppaths::SysfsRoot(), tty);
}

}  // namespace usbport
