#ifndef KORVIX_WRITEHISTORY_H
#define KORVIX_WRITEHISTORY_H

// The record of every write: history.jsonl in the user's state folder, one JSON line per write
// (writerecord.h), only ever appended to. korvix-flash station may add a file of its own
// (--log) and the system log (--syslog).
//
// A history that cannot be written never stops a write: append() returns the problem the first
// time one occurs, for the caller to tell the user once, and stays quiet about it afterwards.

#include "writerecord.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

class WriteHistory
{
public:
    // The history file of this user: <state folder>/history.jsonl (historysystem.h).
    static QString defaultPath();

    // Writes to defaultPath() only.
    WriteHistory();

    // Another file that gets every record as well (station's --log).
    void addFile(const QString &path);
    QStringList files() const { return paths; }
    // Every record goes to the system log as well, identified as identifier.
    void setSystemLog(bool on, const char *identifier = "korvix-flash");

    // Appends the record to every file (and the system log). Returns, once per file, why a
    // file could not be written; empty when all went well or the problem was told before.
    QString append(const WriteRecord &record);

    // The records of the file at path, oldest first; the last `last` only when last > 0. A
    // line that is no JSON object (a history edited by hand) is skipped. False when the file
    // cannot be read (missing: true and no records).
    static bool read(const QString &path, int last, QList<QJsonObject> &records, QString &error);

private:
    QStringList paths;
    QSet<QString> reported;
    bool systemLog = false;
    const char *systemLogIdentifier = "korvix-flash";
};

#endif // KORVIX_WRITEHISTORY_H
