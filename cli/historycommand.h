#ifndef KORVIX_HISTORYCOMMAND_H
#define KORVIX_HISTORYCOMMAND_H

#include "arguments.h"
#include "hexfile.h"
#include "portprobe.h"
#include "writerecord.h"

#include <QList>
#include <QString>

class Output;
class WriteHistory;
struct PortDescription;

// The history's side of korvix-flash: the record each write begins with, the note about a slow
// adapter at the end of a run, and the history command.

// A record of korvix-flash for a write of the file at path (with the reader's result) into the
// device that answered probe, with what the system tells of its USB adapter.
WriteRecord beginRecord(const ProbeResult &probe, const QString &path, const HexFile::Result &file,
                        const QList<PortDescription> &descriptions);

// The history for this command line: the user's file, --log, --syslog.
void setUpHistory(WriteHistory &history, const Arguments &arguments);

// Appends a finished record; a history that cannot be written is told once, on standard error.
void appendRecord(WriteHistory &history, const WriteRecord &record, Output &output);

// Once at the end of a run: the note for the devices whose replies came late (replyMedianMs
// above WriteRecord's limit), with the figures and the remedy; nothing when none did.
void noteSlowAdapters(const QList<WriteRecord> &records, Output &output);

// korvix-flash history [--json] [--last N] [--log PATH]
int runHistory(const Arguments &arguments, Output &output);

#endif // KORVIX_HISTORYCOMMAND_H
