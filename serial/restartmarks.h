#ifndef KORVIX_RESTARTMARKS_H
#define KORVIX_RESTARTMARKS_H

#include <QString>
#include <QStringList>

// Devices that must be restarted before the loader sends them anything again.
//
// After an aborted flash write the device's boot loader is still inside a frame: it has no
// time-out of its own and takes whatever comes next as frame data, so a new write command
// would land in the middle of a frame. A device gets a mark when a run starts (and again when
// it ends aborted), and keeps it until the user confirms the restart (or the device was
// unplugged, which restarts it). The mark outlives the program, so that the next start of the
// window or of the command-line flasher skips that device too.
//
// Each mark is a small file of its own in the folder "restart-marks" beside the settings
// store (~/.config/VEZ/restart-marks on Linux, %APPDATA%\VEZ\restart-marks on Windows),
// created by writing a fresh file and renaming it into place and removed on clear: any number
// of processes may mark and clear devices at once, and none can lose another's mark.
//
// A mark names the device, not the path typed: on POSIX systems the device file is followed
// through its links and the mark is keyed by the device number of the character device, so
// that a link (/dev/serial/by-id/...), the real node and a second node made for the same
// device share one mark. On Windows the key is the COM name in capitals, without a "\\.\"
// prefix. A path that leads to nothing is keyed by its text. See docs/restart-marks.md.
//
// Marks written by earlier versions (the list "needsRestart" in the settings store) still
// count; they are moved into the folder the first time they are seen.
namespace RestartMarks {

bool isMarked(const QString &deviceFile);
// Sets the mark. False, with why in reason, when it could not be stored: the caller must then
// send nothing (FlashWriter refuses to start).
bool mark(const QString &deviceFile, QString *reason = nullptr);
// Takes the mark off. True if there was one for this device (and it is gone now); false if
// there was none, or it could not be removed (reason says why, empty when there was none). A
// path that leads to nothing (the device was unplugged) clears the marks set under it.
bool clear(const QString &deviceFile, QString *reason = nullptr);
// The device files the marks were set under, one per mark.
QStringList marked();

// Whether a mark could be stored now (the folder is there or can be made, and is writable),
// without marking anything. For callers that want to refuse before they talk to any port.
bool canStore(QString *reason = nullptr);

// The one wording of a mark that could not be stored.
QString notStoredText(const QString &reason);

// The folder that holds the marks.
QString folder();

// Confirming a restart (korvix-flash restarted, the window's question). Refused while another
// program holds the port: it may be writing the device right now, and its run will need
// the mark if it fails. The check opens the port and closes it again without sending
// anything.
enum class Confirmation {
    Confirmed, // the mark is off
    NotMarked, // there was none
    PortHeld, // another program holds the port; the mark stays
    NotCleared, // the mark could not be removed (reason)
};
Confirmation confirmRestart(const QString &portName, QString *reason = nullptr);

} // namespace RestartMarks

// The settings store's file (QSettings, native format, user scope). Saving settings replaces
// it through a temporary file; that is only done while it is absent or a regular file of its
// own, never through a link, and never to a directory or device that stands in its place.
namespace SettingsFile {

// The file's path; empty where the store is not a file (the Windows registry).
QString path();
// True if settings may be saved; false with why in reason.
bool writable(QString *reason = nullptr);

} // namespace SettingsFile

#endif // KORVIX_RESTARTMARKS_H
