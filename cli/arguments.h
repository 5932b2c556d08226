#ifndef KORVIX_ARGUMENTS_H
#define KORVIX_ARGUMENTS_H

#include <QString>
#include <QStringList>

// The command line of korvix-flash, read without any Qt application object so that --help and
// --version work anywhere.
//
//   korvix-flash list [--port NAME]... [--json]
//   korvix-flash check FILE [--json] [--quiet]
//   korvix-flash write FILE [--port NAME]... [--all] [--json] [--quiet]
//   korvix-flash restarted NAME...
//   korvix-flash --help | --version
struct Arguments
{
    enum class Command { None, Help, Version, List, Check, Write, Restarted };

    Command command = Command::None;
    QString file; // check, write
    QStringList ports; // --port names as given (list, write), or the names of restarted
    bool all = false;
    bool json = false;
    bool quiet = false;
    // Set when the command line cannot be run; the text says why, for the user.
    QString error;

    bool isValid() const { return error.isEmpty() && command != Command::None; }
};

// args without the program name.
Arguments parseArguments(const QStringList &args);

// The text of --help, which documents the exit codes as well.
QString helpText();
// "korvix-flash 1.0"
QString versionText();

#endif // KORVIX_ARGUMENTS_H
