/*
 * Sends each write record, as one compact JSON line, to every file in paths (the per-user default
 * first, then any added) and, when switched on, to the system log; opening and appending are left
 * to the platform's HistorySystem. A path that fails is reported once per WriteHistory and then
 * stays silent, kept track of in the reported set. The static read works on any history file by
 * itself and can keep just the newest records.
 */
#include "writehistory.h"

#include "historysystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <deque>

namespace {
// A history of years is a few megabytes; more than this is not ours to print.
constexpr qint64 readLimit = 256LL * 1024 * 1024;
} // namespace

QString WriteHistory::defaultPath()
{
    return HistorySystem::stateFolder() + "/history.jsonl";
}

WriteHistory::WriteHistory()
    : paths { defaultPath() }
{ }

void WriteHistory::addFile(const QString &path)
{
    // Stored absolute, so one file named once relatively and once absolutely is added only once.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!paths.contains(absolute))
        paths << absolute;
}

void WriteHistory::setSystemLog(bool on, const char *identifier)
{
    systemLog = on;
    systemLogIdentifier = identifier;
}

QString WriteHistory::append(const WriteRecord &record)
{
    const QByteArray line = record.toLine();
    // The system log gets the record first, whatever happens to the files afterwards.
    if (systemLog)
        HistorySystem::sendToSystemLog(systemLogIdentifier, line);
    QStringList problems;
    for (const QString &path : paths) {
        QString error;
        // The default folder may not exist yet; a folder named with --log must.
        if (path == defaultPath())
            QDir().mkpath(QFileInfo(path).path());
        // A path once in reported is never taken out, so its later failures go unreported, even
        // after successes in between.
        if (HistorySystem::appendLine(path, line + '\n', error) || reported.contains(path))
            continue;
        reported.insert(path);
        problems << error;
    }
    return problems.join("; ");
}

bool WriteHistory::read(const QString &path, int last, QList<QJsonObject> &records, QString &error)
{
    records.clear();
    QFile file(path);
    // A missing history is no error: true with an empty list.
    if (!file.exists())
        return true;
    if (!QFileInfo(path).isFile()) {
        error = QString("%1 is no regular file").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = QString("%1: %2").arg(path, file.errorString());
        return false;
    }
    std::deque<QJsonObject> kept;
    qint64 total = 0;
    // The limit is checked before each line, so the last line read may carry total past it.
    while (!file.atEnd() && total < readLimit) {
        const QByteArray line = file.readLine();
        total += line.size();
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (!document.isObject())
            continue;
        kept.push_back(document.object());
        // With last 3, a fourth kept object pops the oldest, leaving the newest three; last <= 0
        // keeps all.
        if (last > 0 && int(kept.size()) > last)
            kept.pop_front();
    }
    records = QList<QJsonObject>(kept.begin(), kept.end());
    return true;
}
