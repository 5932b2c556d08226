#ifndef KORVIX_ARGUMENTS_H
#define KORVIX_ARGUMENTS_H

#include <QMap>
#include <QString>
#include <QStringList>

// The command line of korvix-flash, read with QCommandLineParser: options may stand before or
// after the command (`korvix-flash --json list`, `korvix-flash write fw.hex -p COM7`), short
// forms combine (`-qa`), `--` ends the options and `-` is a file (standard input).
//
// Two tables drive it, and --help and the manual page are made from them: the options
// (optionTable) and the commands (commandTable), each command naming the options it takes
// and its operands. A new command is one entry in each table it needs, plus its run function
// in the dispatch of program.cpp.
struct Arguments
{
    enum class Command { None, Help, Version, List, Check, Write, Restarted, History, Station };

    Command command = Command::None;
    QString commandName; // as typed: "write"
    QString file; // check, write: a path, or "-" for standard input
    QStringList ports; // --port names (or KORVIX_PORT's), normalised; restarted: its operands
    bool portsFromEnvironment = false; // ports came from KORVIX_PORT
    bool all = false;
    bool json = false;
    bool quiet = false;
    bool dryRun = false;
    bool verbose = false;
    int last = 0; // history --last N; 0: every record
    // Every option given, by its long name, with its values in order ("" for a flag).
    QMap<QString, QStringList> options;
    // Set when the command line cannot be run; the text says why, for the user.
    QString error;

    bool isValid() const { return error.isEmpty() && command != Command::None; }
    bool isSet(const QString &longName) const { return options.contains(longName); }
    // The last value given for an option with a value; empty if not given.
    QString value(const QString &longName) const;
};

// One option: its long name, its short letter (0 for none), the name of its value (empty for
// a flag) and the line --help shows for it.
struct OptionSpec
{
    const char *longName;
    char shortName;
    const char *valueName;
    const char *description;
};

// One command: its name, the operands it takes ("" for none, "FILE" for exactly one,
// "NAME..." for one or more), the long names of the options it takes, and its help text: the
// description, then the sentence worded for the system (helpwording.h), if any, and the rest.
struct CommandSpec
{
    const char *name;
    Arguments::Command command;
    const char *operands;
    QStringList options;
    const char *description;
    const char *platformPart = nullptr;
    const char *descriptionEnd = nullptr;
};

const QList<OptionSpec> &optionTable();
const QList<CommandSpec> &commandTable();

// args without the program name; portEnvironment is KORVIX_PORT's value (empty when unset).
Arguments parseArguments(const QStringList &args, const QString &portEnvironment = QString());

// The name a user typed for a port, as the program uses it: COM names in capitals ("com7" ->
// "COM7"); on POSIX a bare device name gets its folder ("ttyUSB0" -> "/dev/ttyUSB0") unless
// the settings map that name; paths stay as they are.
QString normalisePortName(const QString &typed);

// The text of --help, which documents the exit codes as well.
QString helpText();
// "korvix-flash 1.0"
QString versionText();

#endif // KORVIX_ARGUMENTS_H
