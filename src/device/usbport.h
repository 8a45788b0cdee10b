#pragma once
// Where a register's serial port sits on the USB bus. The program knows a
// register by its port number; its USB device in normal operation and its
// device in DFU mode after the switch share one USB port, whose path
// ("1-2", "2-1.4") is what dfu-util's -p takes. Read from the kernel's
// device tree: /sys/class/tty/<tty>/device leads to the USB interface
// ("…/1-2/1-2:1.0"), whose folder lies in the USB device's ("1-2").
#include <QString>

namespace usbport {

// The tty of a port number: COM1 is ttyACM0, COM2 ttyACM1, …
QString TtyOfPort(int port);

// The USB path of the port's device under sysRoot (the tree /sys lays out);
// empty when the port is not a USB device there.
QString PathOfTty(const QString &sysRoot, const QString &tty);

// The same for a port number, from the machine's device tree.
QString PathOfPort(int port);

}  // namespace usbport
