#ifndef KORVIX_SYSTEMPORTS_H
#define KORVIX_SYSTEMPORTS_H

// The serial ports the system itself knows, for the search beyond the fixed COM1-COM50.
//
// A USB adapter often lands where the fixed list never looks: COM51 and up on Windows,
// /dev/ttyUSB20, /dev/ttyACM20, /dev/ttyAMA0 or /dev/ttyXRUSB0 on Linux. The system names
// them all:
//  - Windows: the registry's HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, which lists every port a
//    driver has announced, USB adapters included ("COM60");
//  - Linux: every /sys/class/tty entry with a driver behind it (a "device" link), as its
//    device file ("/dev/ttyUSB23"); the 8250 driver's placeholders without a UART (type 0)
//    are left out, as is everything without a device (consoles, ptys);
//  - elsewhere: none.
// The list is read anew at every call: adapters come and go while the search runs. The
// setting "systemPorts" = false (Korvix::Settings::systemPortsKey) turns it off.

#include <QString>
#include <QStringList>

#include <functional>

namespace SystemPorts {

// The ports the system names now, sorted (COM2 before COM10, /dev/ttyUSB2 before ttyUSB10).
QStringList available();

// The ports of available() that portNames does not reach already: a name that maps to the
// same device file (Modem::deviceFileFor) as one of portNames is left out.
QStringList beyond(const QStringList &portNames);

// portNames followed by beyond(portNames): the candidates of the window's search and of the
// command line's list and write.
QStringList withSystemPorts(const QStringList &portNames);

// Whether the system has the port now (POSIX: its device file exists; Windows: the name is
// a DOS device). Cheap enough for every step of the search.
bool present(const QString &deviceFile);

// The seam for tests: available() returns what provider gives instead of asking the
// system. An empty function puts the system back.
using Provider = std::function<QStringList()>;
void setProvider(Provider provider);

// Natural order of port names: "COM9" < "COM10", "/dev/ttyUSB2" < "/dev/ttyUSB10".
bool lessByNumber(const QString &a, const QString &b);

} // namespace SystemPorts

#endif // KORVIX_SYSTEMPORTS_H
