#include "run/dfulisting.h"

#include <QRegularExpression>
#include <algorithm>

namespace dfulisting {

namespace {

// How the boot-loaders of these registers (DfuSe) name their main flash.
const char kFlashPrefix[] = "@Internal Flash";

QString AltText(const TDevice &d) {
  QStringList alts;
  for (const TAlt &a : d.alts) alts << QStringLiteral("%1 \"%2\"").arg(a.number).arg(a.name);
  return alts.join(QStringLiteral(", "));
}

// The alt setting to write to, as "-a" wants it; refusal when none can be
// told to be the flash.
bool ChooseAlt(const TDevice &d, const QString &setting, QStringList &args, QString &refusal) {
  if (d.alts.size() == 1) return true;  // dfu-util needs no -a then
  QList<TAlt> chosen;
  if (!setting.isEmpty()) {
    bool isNumber = false;
    const int number = setting.toInt(&isNumber, 0);
    for (const TAlt &a : d.alts)
      if (isNumber ? a.number == number : a.name == setting) chosen << a;
    if (chosen.size() != 1) {
      refusal = QStringLiteral("Настройка dfu-alt = %1 не называет ровно одну область устройства %2 (есть: %3).")
                    .arg(setting, d.path, AltText(d));
      return false;
    }
  } else {
    for (const TAlt &a : d.alts)
      if (a.name.startsWith(QLatin1String(kFlashPrefix))) chosen << a;
    if (chosen.size() != 1) {
      refusal = QStringLiteral("У устройства %1 несколько областей для записи (%2), и основную флеш-память (%3…) "
                               "среди них не определить: укажите область настройкой dfu-alt в tavelin.conf.")
                    .arg(d.path, AltText(d), QLatin1String(kFlashPrefix));
      return false;
    }
  }
  args << QStringLiteral("-a") << QString::number(chosen.first().number);
  return true;
}

}  // namespace

TListing Parse(const QString &output) {
  static const QRegularExpression line(QStringLiteral(
      "^Found (DFU|Runtime): \\[[0-9a-fA-F]{4}:[0-9a-fA-F]{4}\\] ver=[0-9a-fA-F]+, devnum=(\\d+), cfg=\\d+, "
      "intf=\\d+, path=\"([^\"]*)\", alt=(\\d+), name=\"(.*?)\", serial=\"(.*)\"$"));
  TListing out;
  for (QString text : output.split(QLatin1Char('\n'))) {
    if (text.endsWith(QLatin1Char('\r'))) text.chop(1);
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
    it->alts.insert(at, TAlt{alt, m.captured(5)});
  }
  return out;
}

bool Among(const QList<TDevice> &devices, const TDevice &d) {
  return std::any_of(devices.cbegin(), devices.cend(),
                     [&](const TDevice &b) { return b.path == d.path && b.devnum == d.devnum; });
}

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
  if (devices.isEmpty()) {
    aim.refusal = listing.noAccess
                      ? QStringLiteral("Нет доступа к устройству в режиме DFU (LIBUSB_ERROR_ACCESS): пользователю "
                                       "нужна группа plugdev и правило udev 70-tavelin-dfu.rules (см. README); "
                                       "после добавления в группу войдите в систему заново и переподключите ККТ.")
                      : QStringLiteral("Не найдено ни одного устройства в режиме DFU.");
    return aim;
  }
  const TDevice *device = nullptr;
  QList<const TDevice *> bySerial;
  for (const TDevice &d : devices)
    if (!request.fiscalSerial.isEmpty() && d.serial == request.fiscalSerial) bySerial << &d;
  if (bySerial.size() == 1) {
    device = bySerial.first();
    aim.args = QStringList{QStringLiteral("-S"), request.fiscalSerial};
    aim.how = QStringLiteral("serial");
  }
  if (!device && !request.switchedPath.isEmpty()) {
    for (const TDevice &d : devices)
      if (d.path == request.switchedPath) {
        device = &d;
        break;
      }
    if (device) {
      aim.args = QStringList{QStringLiteral("-p"), device->path};
      aim.how = QStringLiteral("path");
    }
  }
  // The only device listed is this register's, unless another one is there
  // that dfu-util could not open, this device's record says otherwise, or it
  // was in DFU mode before this register was switched.
  if (!device && devices.size() == 1 && request.onlyDeviceIsOurs && !listing.noAccess &&
      !Among(request.before, devices.first())) {
    device = &devices.first();
    // dfu-util would count a device in normal operation as a second match.
    if (listing.runtime > 0) aim.args = QStringList{QStringLiteral("-p"), device->path};
    aim.how = QStringLiteral("only");
  }
  if (!device) {
    aim.refusal = devices.size() == 1
                      ? QStringLiteral("ККТ %1: в режиме DFU одно устройство (%2), и нельзя утверждать, что это она. "
                                       "Прошивка не записана.")
                            .arg(request.fiscalSerial, Describe(listing))
                      : QStringLiteral("ККТ %1: several devices in DFU mode and none can be told apart: unplug the "
                                       "others (%2). Прошивка не записана.")
                            .arg(request.fiscalSerial, Describe(listing));
    aim.args.clear();
    return aim;
  }
  aim.path = device->path;
  if (!ChooseAlt(*device, request.altSetting, aim.args, aim.refusal)) {
    aim.args.clear();
    return aim;
  }
  aim.ok = true;
  return aim;
}

}  // namespace dfulisting
