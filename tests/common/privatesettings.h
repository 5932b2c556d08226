#ifndef KORVIX_PRIVATESETTINGS_H
#define KORVIX_PRIVATESETTINGS_H

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

// Points QSettings (and the write history) at a directory that lives as long as the returned
// object, so a test never reads or writes the user's own settings, whatever the environment says.
class PrivateSettings
{
public:
    PrivateSettings()
    {
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        // The write history too (history/), for this process and the programs it starts.
        qputenv("XDG_STATE_HOME", QFile::encodeName(dir.path() + "/state"));
        qputenv("LOCALAPPDATA", QFile::encodeName(dir.path() + "/state"));
    }
    // The folder of the write history's file, history.jsonl.
    QString stateFolder() const { return dir.path() + "/state/korvix"; }
    QString path() const { return dir.path(); }
    // The file the window's store ("VEZ", "Korvix") uses.
    QString storeFile() const { return dir.path() + "/VEZ/Korvix.conf"; }

private:
    QTemporaryDir dir;
};

#endif // KORVIX_PRIVATESETTINGS_H
