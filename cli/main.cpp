// korvix-flash: the loader's job from the command line, on the same components as the window:
// the port survey of discovery/, the HEX reader of firmware/ and the FlashWriter of flash/.

#include "arguments.h"
#include "commands.h"
#include "console.h"
#include "exitcodes.h"
#include "output.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Arguments are read before any Qt object exists: --help and --version need nothing else.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const Arguments arguments = parseArguments(args);

    Console::ignoreBrokenPipe();
    switch (arguments.command) {
    case Arguments::Command::Help:
        std::fputs(helpText().toLocal8Bit().constData(), stdout);
        return ExitCode::success;
    case Arguments::Command::Version:
        std::fputs((versionText() + '\n').toLocal8Bit().constData(), stdout);
        return ExitCode::success;
    default:
        break;
    }
    if (!arguments.isValid()) {
        std::fprintf(stderr, "korvix-flash: %s\nTry 'korvix-flash --help'.\n",
                     arguments.error.toLocal8Bit().constData());
        return ExitCode::usage;
    }

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("korvix-flash");
    QCoreApplication::setApplicationVersion(KORVIX_VERSION);
    Output output(Output::chooseForm(arguments.json, arguments.quiet, Console::isTerminal(stdout)));

    switch (arguments.command) {
    case Arguments::Command::List:
        return runList(arguments, output);
    case Arguments::Command::Check:
        return runCheck(arguments, output);
    case Arguments::Command::Write:
        return runWrite(arguments, output);
    case Arguments::Command::Restarted:
        return runRestarted(arguments, output);
    default:
        return ExitCode::usage;
    }
}
