/*
 * Reads dfu-util's listing into devices keyed by bus path and device number, and chooses the one
 * device a download may go to. Parse groups "Found DFU" lines per device with their alt settings
 * in ascending order. It also counts "Found Runtime" lines and notes access errors. Among and
 * Appeared compare listings by the same key, so a listing taken before the switch shows which
 * devices are new. Aim needs its independent claims to meet on exactly one device and builds the
 * dfu-util selector for it.
 */
#include "run/dfulisting.h"

#include <QRegularExpression>
#include <algorithm>

namespace dfulisting {

TListing Parse(const QString &output) {
  static const QRegularExpression line(QStringLiteral(
      "^Found (DFU|Runtime): \\[[0-9a-fA-F]{4}:[0-9a-fA-F]{4}\\] ver=[0-9a-fA-F]+, devnum=(\\d+), cfg=\\d+, "
      "intf=\\d+, path=\"([^\"]*)\", alt=(\\d+), name=\"(.*?)\", serial=\"(.*)\"$"));
  TListing out;
  // A trailing '\r' is chopped so CRLF output still matches the anchored pattern.
  for (QString text : output.split(QLatin1Char('\n'))) {
    if (text.endsWith(QLatin1Char('\r'))) text.chop(1);
    // Checked before matching, so an access error on any line sets the flag.
    if (text.contains(QLatin1String("LIBUSB_ERROR_ACCESS"))) out.noAccess = true;
    const QRegularExpressionMatch m = line.match(text);
    if (!m.hasMatch()) continue;
    if (m.captured(1) == QLatin1String("Runtime")) {
      ++out.runtime;
      continue;
    }
    const int devnum = m.captured(2).toInt();
    const QString path = m.captured(3);
    auto it = std::find_if(out.devices.begin(), out.devices.end(),
                           [&](const TDevice &d) { return d.path == path && d.devnum == devnum; });
    if (it == out.devices.end()) {
      out.devices.append(TDevice{path, devnum, m.captured(6), {}});
      it = out.devices.end() - 1;
    }
    const int alt = m.captured(4).toInt();
    // dfu-util lists the alt settings last first.
    auto at = std::find_if(it->alts.begin(), it->alts.end(), [&](const TAlt &a) { return a.number > alt; });
    // Inserting before the first greater number keeps alts ascending: alt=1 then alt=0 gives [0,
    // 1]; a repeated number goes after its equal and is kept.
    it->alts.insert(at, TAlt{alt, m.captured(5)});
  }
  return out;
}

bool Among(const QList<TDevice> &devices, const TDevice &d) {
  return std::any_of(devices.cbegin(), devices.cend(),
                     [&](const TDevice &b) { return b.path == d.path && b.devnum == d.devnum; });
}

// A device whose path stays but whose device number changed counts as appeared.
QList<TDevice> Appeared(const TListing &before, const TListing &after) {
  QList<TDevice> out;
  for (const TDevice &d : after.devices)
    if (!Among(before.devices, d)) out << d;
  return out;
}

QString Describe(const TListing &listing) {
  QStringList parts;
  for (const TDevice &d : listing.devices) parts << QStringLiteral("%1 (USB %2)").arg(d.path, d.serial);
  return parts.join(QStringLiteral(", "));
}

TAim Aim(const TListing &listing, const TAimRequest &request) {
  TAim aim;
  const QList<TDevice> &devices = listing.devices;
  // Each claim names a device; the claims must agree on one.
  QList<const TDevice *> claimed;
  QStringList how;
  const auto claim = [&](const TDevice &d, const QString &why) {
    // A device already in DFU mode before the switch is never claimed. Claims and reasons are each
    // recorded once, the device by its address within devices.
    if (Among(request.before, d)) return;
    if (!claimed.contains(&d)) claimed << &d;
    if (!how.contains(why)) how << why;
  };
  // Counted first, so a serial claims only when exactly one listed device reports it; an empty
  // fiscal serial claims nothing.
  int bySerial = 0;
  for (const TDevice &d : devices)
    if (!request.fiscalSerial.isEmpty() && d.serial == request.fiscalSerial) ++bySerial;
  for (const TDevice &d : devices) {
    if (!request.switchedPath.isEmpty() && d.path == request.switchedPath) claim(d, QStringLiteral("switched"));
    if (!request.portPath.isEmpty() && d.path == request.portPath) claim(d, QStringLiteral("port"));
    // A serial several devices report tells none of them.
    if (bySerial == 1 && d.serial == request.fiscalSerial) claim(d, QStringLiteral("serial"));
  }
  for (const TDevice &d : devices)
    if (claimed.size() != 1 || &d != claimed.first())
      aim.leftAlone << QStringLiteral("%1 (USB %2)").arg(d.path, d.serial);
  // Refusals by case: nothing listed (with the access hint when a device could not be opened), a
  // single unclaimed device, several unclaimed, or claims on different devices.
  if (claimed.size() != 1) {
    if (devices.isEmpty())
      aim.refusal = listing.noAccess
                        ? QStringLiteral("Нет доступа к устройству в режиме DFU (LIBUSB_ERROR_ACCESS): пользователю "
                                         "нужна группа plugdev и правило udev 70-tavelin-dfu.rules (см. README); "
                                         "после добавления в группу войдите в систему заново и переподключите ККТ.")
                        : QStringLiteral("Не найдено ни одного устройства в режиме DFU.");
    else if (claimed.isEmpty() && devices.size() == 1)
      aim.refusal = QStringLiteral("ККТ %1: в режиме DFU одно устройство (%2), и нельзя утверждать, что это она. "
                                   "Прошивка не записана.")
                        .arg(request.fiscalSerial, Describe(listing));
    else if (claimed.isEmpty())
      aim.refusal = QStringLiteral("ККТ %1: several devices in DFU mode and none can be told apart: unplug the "
                                   "others (%2). Прошивка не записана.")
                        .arg(request.fiscalSerial, Describe(listing));
    else
      aim.refusal = QStringLiteral("ККТ %1: её устройством в режиме DFU названы разные устройства (%2). Прошивка не "
                                   "записана.")
                        .arg(request.fiscalSerial, Describe(listing));
    return aim;
  }
  aim.device = *claimed.first();
  // Reasons in the order met, e.g. "switched+port+serial" when all three name one device.
  aim.how = how.join(QLatin1Char('+'));
  // dfu-util counts every device it can match, those in normal operation with
  // a DFU interface and those it could not open among them: told which one
  // unless this one is all there is.
  const bool alone = devices.size() == 1 && listing.runtime == 0 && !listing.noAccess;
  if (!alone) {
    // -S only when the chosen device is the one holding the fiscal serial; otherwise its bus path,
    // e.g. "-p 1-1.2".
    if (bySerial == 1 && aim.device.serial == request.fiscalSerial)
      aim.select = QStringList{QStringLiteral("-S"), request.fiscalSerial};
    else
      aim.select = QStringList{QStringLiteral("-p"), aim.device.path};
  }
  aim.ok = true;
  return aim;
}

}  // namespace dfulisting
