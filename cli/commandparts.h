#ifndef KORVIX_COMMANDPARTS_H
#define KORVIX_COMMANDPARTS_H

// What the commands of korvix-flash share beyond commands.cpp: the file's verdict and the
// words for a port and for a finished run, so that station and write say the same.

#include "flashwriter.h"
#include "hexfile.h"
#include "portprobe.h"

#include <QJsonObject>
#include <QString>

class Output;

namespace CommandParts {

// The reader's verdict on a file, in English.
struct FileVerdict
{
    QString name; // the path, or "standard input" for "-"
    bool accepted = false;
    QString reason; // why it was refused
    HexFile::Result result;
};

// The reader opens the file itself: regular files only, without blocking on a FIFO or device.
// "-" is standard input, read with the same limit.
FileVerdict checkFile(const QString &path);
// A refused file: the "check" object in Json form, the reason on standard error.
void reportRefusal(const FileVerdict &verdict, Output &output);

// What answered on a port, in words for the user.
QString answerText(const ProbeResult &result);
// A port's object for --json: its names, and for anything but a suitable device the code and
// the reason.
QJsonObject portObject(const char *event, const ProbeResult &result);

// How a finished run is told: its result word, code and reason.
struct JobOutcome
{
    QString result;
    QString code;
    QString reason;
};
JobOutcome describeOutcome(const FlashWriter::Result &result, const QString &port);

} // namespace CommandParts

#endif // KORVIX_COMMANDPARTS_H
