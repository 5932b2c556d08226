#include "restartmarks.h"

#include "korvixdevice.h"
#include "markfiles.h"
#include "modem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {
// At most this many paths are kept in a mark's text; they serve messages and tell whether the
// device is still there.
constexpr int pathsKept = 8;

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

QStringList pathsOf(const QByteArray &content)
{
    return QString::fromUtf8(content).split('\n', Qt::SkipEmptyParts);
}

// The folder beside the settings file. The ini format's path is used on every system: on
// Linux it is the native store's folder, on Windows (where the native store is the registry)
// the user's application data.
QString marksFolder()
{
    const QSettings store(QSettings::IniFormat, QSettings::UserScope,
                          Korvix::Settings::organization, Korvix::Settings::application);
    return QFileInfo(store.fileName()).absolutePath() + "/restart-marks";
}

bool storeMark(const QString &folder, const QString &deviceFile, QString *reason)
{
    const QString key = MarkFiles::deviceKey(deviceFile);
    QStringList paths = pathsOf(MarkFiles::read(folder, key));
    for (const QString &path : { deviceFile, MarkFiles::resolvedPath(deviceFile) }) {
        if (!paths.contains(path))
            paths.prepend(path);
    }
    paths = paths.mid(0, pathsKept);
    return MarkFiles::write(folder, key, (paths.join('\n') + '\n').toUtf8(), reason);
}

// Marks of the version before this one: one list in the settings store. They are moved into
// the folder, and the list goes once every entry has its file (and the store may be written).
// A store that is not a regular file (after its links) is not read at all: a device or a pipe
// there could hold the program.
void moveOldMarks(const QString &folder)
{
    const QString file = SettingsFile::path();
    if (!file.isEmpty() && !QFileInfo(file).isFile())
        return;
    QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    const QStringList old = settings.value(Korvix::Settings::restartMarksKey).toStringList();
    if (old.isEmpty())
        return;
    for (const QString &deviceFile : old) {
        if (!deviceFile.isEmpty() && !storeMark(folder, deviceFile, nullptr))
            return;
    }
    if (SettingsFile::writable()) {
        settings.remove(Korvix::Settings::restartMarksKey);
        settings.sync();
    }
}

// The old list as it stands, for when it could not be moved.
QStringList oldMarks()
{
    const QString file = SettingsFile::path();
    if (!file.isEmpty() && !QFileInfo(file).isFile())
        return QStringList();
    const QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    return settings.value(Korvix::Settings::restartMarksKey).toStringList();
}

// Whether the device a mark was set for is no longer behind any of the paths it was set
// under: it was unplugged, which restarted it.
bool deviceGone(const QString &key, const QStringList &paths)
{
    for (const QString &path : paths) {
        if (MarkFiles::deviceKey(path) == key)
            return false;
    }
    return true;
}

QString absolutePath(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The marks that list deviceFile among their paths.
QStringList marksListing(const QString &folder, const QString &deviceFile)
{
    QStringList found;
    const QString wanted = absolutePath(deviceFile);
    for (const QString &name : MarkFiles::names(folder)) {
        for (const QString &path : pathsOf(MarkFiles::read(folder, name))) {
            if (path == deviceFile || absolutePath(path) == wanted) {
                found << name;
                break;
            }
        }
    }
    return found;
}

bool leadsNowhere(const QString &key)
{
    return key.startsWith(QLatin1String("path-"));
}
} // namespace

namespace RestartMarks {

QString folder()
{
    return marksFolder();
}

bool isMarked(const QString &deviceFile)
{
    if (deviceFile.isEmpty())
        return false;
    const QString folder = marksFolder();
    moveOldMarks(folder);
    const QString key = MarkFiles::deviceKey(deviceFile);
    if (MarkFiles::exists(folder, key))
        return true;
    // A path that leads nowhere now is still marked while a mark lists it: whoever asks
    // learns that the device went away, and clear() takes the mark off.
    if (leadsNowhere(key) && !marksListing(folder, deviceFile).isEmpty())
        return true;
    return oldMarks().contains(deviceFile);
}

bool mark(const QString &deviceFile, QString *reason)
{
    if (deviceFile.isEmpty())
        return true;
    // Marks and settings are one store: a settings file that we would not write (a link, a
    // directory, a device in its place) leaves the store unsound, and old marks unread.
    if (!SettingsFile::writable(reason))
        return false;
    return storeMark(marksFolder(), deviceFile, reason);
}

bool clear(const QString &deviceFile, QString *reason)
{
    setReason(reason, QString());
    if (deviceFile.isEmpty())
        return false;
    const QString folder = marksFolder();
    moveOldMarks(folder);
    const QString key = MarkFiles::deviceKey(deviceFile);
    QStringList doomed;
    if (MarkFiles::exists(folder, key))
        doomed << key;
    // Marks set under this path for a device that is no longer behind any of their paths:
    // it was unplugged (or the path leads to another device now), which restarted it.
    for (const QString &name : marksListing(folder, deviceFile)) {
        if (name != key && deviceGone(name, pathsOf(MarkFiles::read(folder, name))))
            doomed << name;
    }
    bool cleared = !doomed.isEmpty();
    for (const QString &name : doomed)
        cleared = MarkFiles::remove(folder, name, reason) && cleared;
    return cleared;
}

QStringList marked()
{
    const QString folder = marksFolder();
    moveOldMarks(folder);
    QStringList files;
    for (const QString &name : MarkFiles::names(folder)) {
        const QStringList paths = pathsOf(MarkFiles::read(folder, name));
        files << (paths.isEmpty() ? name : paths.first());
    }
    for (const QString &old : oldMarks()) {
        if (!files.contains(old))
            files << old;
    }
    return files;
}

bool canStore(QString *reason)
{
    if (!SettingsFile::writable(reason))
        return false;
    const QString folder = marksFolder();
    const QString trial = QString(".trial-%1").arg(QCoreApplication::applicationPid());
    return MarkFiles::write(folder, trial, QByteArray(), reason)
        && MarkFiles::remove(folder, trial, reason);
}

QString notStoredText(const QString &reason)
{
    return "cannot record the restart mark: " + reason;
}

Confirmation confirmRestart(const QString &portName, QString *reason)
{
    setReason(reason, QString());
    const QString deviceFile = Modem::deviceFileFor(portName);
    // Opening sends nothing, and our own writers hold their port locked for the whole run.
    Modem probe;
    if (isMarked(deviceFile) && !probe.openPort(portName)) {
        const Modem::OpenError error = probe.lastOpenError();
#ifdef Q_OS_WIN
        const bool held
            = error == Modem::OpenError::Busy || error == Modem::OpenError::AccessDenied;
#else
        const bool held = error == Modem::OpenError::Busy;
#endif
        if (held) {
            probe.closePort();
            setReason(reason, "another program holds the port");
            return Confirmation::PortHeld;
        }
    }
    probe.closePort();
    QString why;
    if (clear(deviceFile, &why))
        return Confirmation::Confirmed;
    setReason(reason, why);
    return why.isEmpty() ? Confirmation::NotMarked : Confirmation::NotCleared;
}

} // namespace RestartMarks

namespace SettingsFile {

QString path()
{
#ifdef Q_OS_WIN
    return QString(); // the registry
#else
    const QSettings store(Korvix::Settings::organization, Korvix::Settings::application);
    return store.fileName();
#endif
}

bool writable(QString *reason)
{
    return MarkFiles::regularOrAbsent(path(), reason);
}

} // namespace SettingsFile
