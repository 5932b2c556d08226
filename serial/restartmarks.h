#ifndef KORVIX_RESTARTMARKS_H
#define KORVIX_RESTARTMARKS_H

#include <QString>
#include <QStringList>

// Devices that must be restarted before the loader sends them anything again.
//
// After an aborted flash write the device's boot loader is still inside a frame: it has no
// time-out of its own and takes whatever comes next as frame data, so a new write command
// would land in the middle of a frame. A device gets a mark when a run is aborted, and keeps
// it, in the settings store, until the user confirms the restart (or the device was unplugged,
// which restarts it). The mark outlives the program, so that the next start of the window or
// of the command-line flasher skips that port too.
//
// Devices are named by their device file (on Windows the COM name).
namespace RestartMarks {

bool isMarked(const QString &deviceFile);
void mark(const QString &deviceFile);
void clear(const QString &deviceFile);
QStringList marked();

} // namespace RestartMarks

#endif // KORVIX_RESTARTMARKS_H
