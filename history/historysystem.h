#ifndef KORVIX_HISTORYSYSTEM_H
#define KORVIX_HISTORYSYSTEM_H

// The history's operating-system part, one file per platform (historysystem_posix.cpp,
// historysystem_win32.cpp).

#include <QString>

namespace HistorySystem {

// The folder the history lives in: $XDG_STATE_HOME/korvix (default ~/.local/state/korvix),
// on Windows %LOCALAPPDATA%\korvix.
QString stateFolder();

// Appends line (one whole record with its line end) to the regular file at path with a single
// write of the whole line in append mode, so that records of several processes at once never
// tear or overwrite one another. Creates the file if it is missing. Refuses, with a reason in
// error, a path that is or leads to anything but a regular file (a link to a device, a FIFO, a
// folder), and a write the system takes only in part.
bool appendLine(const QString &path, const QByteArray &line, QString &error);

// One record for the system's log: syslog(3) as identifier, LOG_USER, informational; on Windows
// the Application event log, source identifier. Best effort: nothing is reported.
void sendToSystemLog(const char *identifier, const QByteArray &line);

// What the system knows of the USB device behind a device file: vendor and product id (-1
// where unknown) and serial number. Linux reads sysfs; elsewhere nothing is known here.
struct UsbIdentity
{
    int vendorId = -1;
    int productId = -1;
    QString serial;
};
UsbIdentity usbIdentity(const QString &deviceFile);

} // namespace HistorySystem

#endif // KORVIX_HISTORYSYSTEM_H
