#include "markfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

// The number of a COM name without leading zeros ("COM007" -> "7"), or nothing. Plain string
// work on purpose: the writer's thread asks this when it marks or clears a device, and a
// QRegularExpression used on a thread leaves Qt a thread-local JIT stack whose destruction at
// the thread's end crashes programs built with MinGW (GCC's thread_local bug with winpthreads).
QString comNumber(const QString &name)
{
    if (!name.startsWith(QLatin1String("COM")))
        return QString();
    QString digits = name.mid(3);
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return QString();
    }
    while (digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return digits;
}

// A link or junction standing where a folder or file of ours belongs.
bool isLink(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction();
}
} // namespace

namespace MarkFiles {

// Windows names a port by its COM name whatever path leads to it; "\\.\COM7", "com7" and
// "COM7" are one port.
QString deviceKey(const QString &deviceFile)
{
    QString name = deviceFile.trimmed().toUpper();
    if (name.startsWith(QLatin1String("\\\\.\\")))
        name = name.mid(4);
    const QString number = comNumber(name);
    if (!number.isEmpty())
        return "port-COM" + number;
    const QString absolute = QDir::cleanPath(QFileInfo(name).absoluteFilePath()).toUpper();
    return "path-"
        + QString::fromLatin1(
               QCryptographicHash::hash(absolute.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString resolvedPath(const QString &deviceFile)
{
    return deviceFile;
}

bool write(const QString &folder, const QString &name, const QByteArray &content, QString *reason)
{
    if (!QDir().mkpath(folder)) {
        setReason(reason, QDir::toNativeSeparators(folder) + ": cannot be created");
        return false;
    }
    if (isLink(QFileInfo(folder))) {
        setReason(reason, QDir::toNativeSeparators(folder) + " is a link, not a folder");
        return false;
    }
    const QString target = folder + '/' + name;
    // QSaveFile would write through a link to its target: the link goes first.
    if (isLink(QFileInfo(target)) && !QFile::remove(target)) {
        setReason(reason, QDir::toNativeSeparators(target) + ": cannot be replaced");
        return false;
    }
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()
        || !file.commit()) {
        setReason(reason, QDir::toNativeSeparators(target) + ": " + file.errorString());
        return false;
    }
    return true;
}

bool remove(const QString &folder, const QString &name, QString *reason)
{
    const QString target = folder + '/' + name;
    const QFileInfo info(target);
    if (!info.exists() && !info.isSymLink())
        return true;
    QFile file(target);
    if (!file.remove()) {
        setReason(reason, QDir::toNativeSeparators(target) + ": " + file.errorString());
        return false;
    }
    return true;
}

bool exists(const QString &folder, const QString &name)
{
    const QFileInfo info(folder + '/' + name);
    return info.exists() || info.isSymLink();
}

QByteArray read(const QString &folder, const QString &name)
{
    const QFileInfo info(folder + '/' + name);
    if (isLink(info) || !info.isFile())
        return QByteArray();
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(4096);
}

QStringList names(const QString &folder)
{
    QStringList found;
    const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden
                                                       | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (!entry.startsWith('.'))
            found << entry;
    }
    return found;
}

bool regularOrAbsent(const QString &file, QString *reason)
{
    if (file.isEmpty())
        return true; // the registry
    const QFileInfo info(file);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (!isLink(info) && info.isFile())
        return true;
    setReason(reason,
              QString("the settings file %1 is %2")
                  .arg(QDir::toNativeSeparators(file),
                       isLink(info)       ? QString("a link")
                           : info.isDir() ? QString("a directory")
                                          : QString("not a regular file")));
    return false;
}

} // namespace MarkFiles
