/*
 * Turns the command line into an exit code. Help and version print plain text and succeed at once;
 * a command line that fails validation is refused with a usage error, as JSON objects as well when
 * --json or -j appears. Any other command gets an Output chosen from the flags and the terminal,
 * and its run function is looked up in the dispatch table. That function runs between output.begin
 * and output.end, and output.end receives its exit code.
 */
#include "program.h"

#include "arguments.h"
#include "commands.h"
#include "console.h"
#include "exitcodes.h"
#include "historycommand.h"
#include "messages.h"
#include "output.h"
#include "station.h"
#include "trace.h"

#include <QCoreApplication>

#include <cstdio>

namespace {
using RunFunction = int (*)(const Arguments &, Output &);

// Pairs a command with its run function; a command with no entry leaves the exit code at usage.
struct Dispatch
{
    Arguments::Command command;
    RunFunction run;
};

// The run function of every command in arguments.h's table.
const Dispatch dispatch[] = {
    { Arguments::Command::List, runList }, //
    { Arguments::Command::Check, runCheck }, //
    { Arguments::Command::Write, runWrite }, //
    { Arguments::Command::Restarted, runRestarted }, //
    { Arguments::Command::History, runHistory }, //
    { Arguments::Command::Station, runStation }, //
};

void print(std::FILE *stream, const QString &text)
{
    Console::write(stream, text.toUtf8());
}

// A usage error: standard error, and for a command line that asked for JSON the same as
// objects, so that a script reading them learns why nothing ran.
int refuse(const Arguments &arguments, const QStringList &args)
{
    // Searches the raw arguments rather than the parsed flags, so --json or -j anywhere on the
    // line asks for JSON.
    const bool json = args.contains("--json") || args.contains("-j");
    if (json) {
        Output output(Output::Form::Json);
        output.begin(arguments.commandName);
        output.error("usage", arguments.error);
        output.end(ExitCode::usage);
        // The hint goes to standard error in both forms.
        Console::write(stderr, "Try 'korvix-flash --help'.\n");
        return ExitCode::usage;
    }
    print(stderr,
          QString("korvix-flash: %1\nTry 'korvix-flash --help'.\n")
              .arg(Output::printable(arguments.error)));
    return ExitCode::usage;
}
} // namespace

int runProgram(const QStringList &args)
{
    Console::ignoreBrokenPipe();
    // The command line speaks English, whatever the system's language.
    Messages::installEnglish();
    const Arguments arguments = parseArguments(args, qEnvironmentVariable("KORVIX_PORT"));
    // Help and version are answered before the validity check and before any Output begins, so
    // they print plain text even with --json.
    switch (arguments.command) {
    case Arguments::Command::Help:
        print(stdout, helpText());
        return ExitCode::success;
    case Arguments::Command::Version:
        print(stdout, versionText() + '\n');
        return ExitCode::success;
    default:
        break;
    }
    if (!arguments.isValid())
        return refuse(arguments, args);
    if (arguments.verbose)
        Trace::start();

    // The form depends on --json and --quiet, whether stdout is a terminal, and whether TERM is
    // "dumb".
    Output output(Output::chooseForm(arguments.json, arguments.quiet, Console::isTerminal(stdout),
                                     qEnvironmentVariable("TERM") == "dumb"));
    output.begin(arguments.commandName);
    int exitCode = ExitCode::usage;
    for (const Dispatch &entry : dispatch) {
        if (entry.command == arguments.command)
            exitCode = entry.run(arguments, output);
    }
    output.end(exitCode);
    return exitCode;
}
