#include "arguments.h"

namespace {
struct CommandName
{
    const char *name;
    Arguments::Command command;
};

constexpr CommandName commandNames[] = {
    { "list", Arguments::Command::List },
    { "check", Arguments::Command::Check },
    { "write", Arguments::Command::Write },
    { "restarted", Arguments::Command::Restarted },
};

Arguments failed(const QString &error)
{
    Arguments arguments;
    arguments.error = error;
    return arguments;
}
} // namespace

Arguments parseArguments(const QStringList &args)
{
    Arguments result;
    if (args.isEmpty())
        return failed("no command given");

    // --help and --version win over everything else, wherever they stand, so that a user who
    // asks for help gets it even on a command line that would not run.
    for (const QString &arg : args) {
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h") {
            result.command = Arguments::Command::Help;
            return result;
        }
    }
    for (const QString &arg : args) {
        if (arg == "--")
            break;
        if (arg == "--version") {
            result.command = Arguments::Command::Version;
            return result;
        }
    }

    const QString &commandWord = args.first();
    for (const CommandName &entry : commandNames) {
        if (commandWord == QLatin1String(entry.name))
            result.command = entry.command;
    }
    if (result.command == Arguments::Command::None) {
        if (commandWord.startsWith('-'))
            return failed(QString("a command must come first, before %1").arg(commandWord));
        return failed(QString("unknown command '%1'").arg(commandWord));
    }

    QStringList positional;
    bool optionsEnded = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (optionsEnded || !arg.startsWith('-') || arg == "-") {
            positional << arg;
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--all") {
            result.all = true;
        } else if (arg == "--json") {
            result.json = true;
        } else if (arg == "--quiet" || arg == "-q") {
            result.quiet = true;
        } else if (arg == "--port" || arg.startsWith("--port=")) {
            QString name;
            if (arg == "--port") {
                if (i + 1 >= args.size())
                    return failed("--port needs a port name (COM7 or a device path)");
                name = args.at(++i);
            } else {
                name = arg.mid(int(qstrlen("--port=")));
            }
            if (name.isEmpty())
                return failed("--port needs a port name (COM7 or a device path)");
            result.ports << name;
        } else {
            return failed(QString("unknown option %1").arg(arg));
        }
    }

    const QString command = commandWord;
    auto refuse = [&](bool given, const char *option) {
        return given ? QString("%1 does not take %2").arg(command, option) : QString();
    };
    QString misuse;
    switch (result.command) {
    case Arguments::Command::List:
        misuse = refuse(result.all, "--all");
        if (misuse.isEmpty())
            misuse = refuse(result.quiet, "--quiet");
        if (misuse.isEmpty() && !positional.isEmpty())
            misuse = QString("list takes no file or name: %1").arg(positional.first());
        break;
    case Arguments::Command::Check:
        misuse = refuse(result.all, "--all");
        if (misuse.isEmpty())
            misuse = refuse(!result.ports.isEmpty(), "--port");
        if (misuse.isEmpty() && positional.size() != 1)
            misuse = positional.isEmpty() ? QString("check needs a HEX file")
                                          : QString("check takes one file");
        break;
    case Arguments::Command::Write:
        if (positional.size() != 1)
            misuse = positional.isEmpty() ? QString("write needs a HEX file")
                                          : QString("write takes one file");
        break;
    case Arguments::Command::Restarted:
        misuse = refuse(result.all, "--all");
        if (misuse.isEmpty())
            misuse = refuse(result.json, "--json");
        if (misuse.isEmpty())
            misuse = refuse(result.quiet, "--quiet");
        if (misuse.isEmpty() && !result.ports.isEmpty())
            misuse = "restarted takes the port names themselves, without --port";
        if (misuse.isEmpty() && positional.isEmpty())
            misuse = "restarted needs the port of the restarted device (COM7 or a device path)";
        break;
    default:
        break;
    }
    if (!misuse.isEmpty())
        return failed(misuse);

    if (result.command == Arguments::Command::Restarted)
        result.ports = positional;
    else if (!positional.isEmpty())
        result.file = positional.first();
    return result;
}

QString helpText()
{
    return QStringLiteral(
        "Usage: korvix-flash COMMAND [OPTIONS]\n"
        "Writes Intel HEX firmware into Korvix devices through their serial boot loader.\n"
        "\n"
        "Commands:\n"
        "  list [--port NAME]... [--json]\n"
        "        Probe the ports (COM1-COM50, or the named ones) all at once and say, for\n"
        "        every port that exists, what answered.\n"
        "  check FILE [--json] [--quiet]\n"
        "        Read FILE as the loader would write it and give the verdict.\n"
        "  write FILE [--port NAME]... [--all] [--json] [--quiet]\n"
        "        Check FILE, find the device and write FILE into it. With several devices,\n"
        "        name them with --port or take them all with --all; otherwise nothing is\n"
        "        written. Devices are written at the same time, each with its own progress.\n"
        "  restarted NAME...\n"
        "        Confirm that the device on port NAME was switched off and on again. After a\n"
        "        failed or interrupted write a device is marked as needing a restart and every\n"
        "        port with that mark is skipped (by the window as well) until it is confirmed\n"
        "        here. A device that was unplugged during the write gets no mark: plugging it\n"
        "        in again restarts it.\n"
        "\n"
        "Options:\n"
        "  --port NAME  a COM name (COM7) or a device path (/dev/ttyUSB0); may be repeated.\n"
        "               COM names map to device files as in the window (settings group\n"
        "               \"ports\", else COM1-20 /dev/ttyUSB0-19, COM21-40 /dev/ttyACM0-19,\n"
        "               COM41-50 /dev/ttyS0-9).\n"
        "  --all        write every suitable device found (among the named ports, if any)\n"
        "  --json       one JSON object per line for each event, on standard output\n"
        "  --quiet      print nothing but errors\n"
        "  --help       show this text\n"
        "  --version    show the program name and version\n"
        "\n"
        "Exit codes:\n"
        "  0  every device written and its last frame confirmed; list ran; check: accepted\n"
        "  1  usage error, or several devices found and neither --port nor --all given\n"
        "  2  the HEX file was refused or could not be read\n"
        "  3  no suitable device (or a named port without one); nothing was written\n"
        "  4  a write failed or was interrupted on at least one device (the others still\n"
        "     finish); such a device needs a restart, then: korvix-flash restarted NAME\n"
        "\n"
        "SIGINT and SIGTERM stop a write after the frame on the line, never inside one.\n"
        "Settings are the window's (organization VEZ, application Korvix).\n");
}

QString versionText()
{
    return QStringLiteral("korvix-flash " KORVIX_VERSION);
}
