#include "restartmarks.h"

#include "korvixdevice.h"

#include <QSettings>

namespace {
// One list under one key: device files hold "/", which QSettings would take for groups.
QStringList readMarks(QSettings &settings)
{
    return settings.value(Korvix::Settings::restartMarksKey).toStringList();
}

void writeMarks(QSettings &settings, const QStringList &marks)
{
    if (marks.isEmpty())
        settings.remove(Korvix::Settings::restartMarksKey);
    else
        settings.setValue(Korvix::Settings::restartMarksKey, marks);
    settings.sync();
}
} // namespace

namespace RestartMarks {

bool isMarked(const QString &deviceFile)
{
    return marked().contains(deviceFile);
}

void mark(const QString &deviceFile)
{
    if (deviceFile.isEmpty())
        return;
    QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    QStringList marks = readMarks(settings);
    if (!marks.contains(deviceFile)) {
        marks.append(deviceFile);
        writeMarks(settings, marks);
    }
}

void clear(const QString &deviceFile)
{
    QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    QStringList marks = readMarks(settings);
    if (marks.removeAll(deviceFile) > 0)
        writeMarks(settings, marks);
}

QStringList marked()
{
    QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    return readMarks(settings);
}

} // namespace RestartMarks
