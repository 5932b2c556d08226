#ifndef KORVIX_MARKFILES_H
#define KORVIX_MARKFILES_H

// The operating-system part of the restart marks (restartmarks.h): how a device is keyed, and
// how the small files in the marks folder are written, read and removed without ever
// following a link. One implementation per platform; CMake picks the file.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace MarkFiles {

// The mark's file name for the device behind deviceFile. POSIX: "char-<major>-<minor>" for a
// character device (links followed), "file-<dev>-<inode>" for anything else that exists,
// "path-<hash of the absolute path>" for a path that leads to nothing. Windows: "port-COM7"
// for a COM name (never "COM7" itself: that name opens the port in any folder).
QString deviceKey(const QString &deviceFile);

// deviceFile with its links resolved, for the mark's text; deviceFile itself where that fails.
QString resolvedPath(const QString &deviceFile);

// Puts content under folder/name: a new file, written and flushed, then renamed over name, so
// that a reader sees the old entry or the whole new one. The folder is made (for this user
// only) if it is missing; neither it nor name is followed if it is a link.
bool write(const QString &folder, const QString &name, const QByteArray &content, QString *reason);
// Removes folder/name (a link itself, never its target). True if it is gone, also when it was
// not there.
bool remove(const QString &folder, const QString &name, QString *reason);
// Whether anything is named so in folder (a link counts, followed or not).
bool exists(const QString &folder, const QString &name);
// The content of folder/name, at most 4 KiB, from a regular file only.
QByteArray read(const QString &folder, const QString &name);
// The names in folder, without those starting with ".".
QStringList names(const QString &folder);

// True if file is absent (its folder may be made) or a regular file we may replace; false
// with the reason for a link, a directory, a device or anything else in its place.
bool regularOrAbsent(const QString &file, QString *reason);

} // namespace MarkFiles

#endif // KORVIX_MARKFILES_H
