#pragma once
// What dfu-util's listing says and where a download is aimed. dfu-util prints
// one "Found DFU" line per alt setting of each device in DFU mode and a
// "Found Runtime" line for each device that is not; it refuses to choose
// between several matches itself. Read here as devices (by bus path and
// device number), and aimed at one register's device and one alt setting, or
// refused with the reason, before anything is written.
#include <QList>
#include <QString>
#include <QStringList>

namespace dfulisting {

struct TAlt {
  int number = 0;
  QString name;
};

// A device in DFU mode, as its lines in the listing name it.
struct TDevice {
  QString path;  // "1-1.2": where it is plugged in
  int devnum = 0;
  QString serial;  // the USB serial number, "UNKNOWN" when it has none
  QList<TAlt> alts;
};

struct TListing {
  QList<TDevice> devices;
  int runtime = 0;       // "Found Runtime" lines: devices not in DFU mode
  bool noAccess = false;  // dfu-util could not open a device (LIBUSB_ERROR_ACCESS)
};

TListing Parse(const QString &output);

// The devices of after whose path (with its device number) before has not.
QList<TDevice> Appeared(const TListing &before, const TListing &after);
// Whether d (the same path and device number) is among devices.
bool Among(const QList<TDevice> &devices, const TDevice &d);

struct TAimRequest {
  QString fiscalSerial;
  // The path of the device that appeared when this register was switched to
  // DFU mode; empty when not known.
  QString switchedPath;
  // The register's own USB port (its device in normal operation, the same
  // port as its device in DFU mode); empty when not known.
  QString portPath;
  // The devices in DFU mode before this register was switched: other
  // registers' (this one was in its normal mode), never taken for it.
  QList<TDevice> before;
};

// Where a download goes: the one device something claims as the register's
// (the path it appeared at when switched, its own port, or a USB serial equal
// to its fiscal serial). Never "the only device there": every register's
// boot-loader may report one USB serial, so a device nothing claims may be
// another register's.
struct TAim {
  bool ok = false;
  TDevice device;
  // What tells dfu-util which device: "-S …" or "-p …"; empty only when the
  // device is all the tool would find.
  QStringList select;
  QString how;        // "serial", "switched", "port": for the log
  QString refusal;    // for the operator, when not ok
  QStringList leftAlone;  // the devices listed and not written, described
};

TAim Aim(const TListing &listing, const TAimRequest &request);

// The devices listed, for a message: "1-1 (USB FFFFFFFEFFFF), 1-2 (USB UNKNOWN)".
QString Describe(const TListing &listing);

}  // namespace dfulisting
