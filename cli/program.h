#ifndef KORVIX_PROGRAM_H
#define KORVIX_PROGRAM_H

#include <QStringList>

// korvix-flash from its arguments (without the program's name) to its exit code: parses them,
// answers --help and --version, refuses a command line that cannot run, and runs the command.
// A QCoreApplication must exist.
int runProgram(const QStringList &arguments);

#endif // KORVIX_PROGRAM_H
