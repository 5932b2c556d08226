/*
 * Turns the program's argument list into an Arguments value and builds the --help text, both
 * driven by the static option and command tables below. parseArguments first scans for help or
 * version, then lets QCommandLineParser read every option in the option table, takes the first
 * positional word as the command and checks the given options and operands against that command's
 * entry. Only after those checks are the flags, --last, the port names (from --port, else from the
 * environment value) and the file or port operands copied into the result. Any failure returns an
 * Arguments whose error text is set and whose command is None.
 */
#include "arguments.h"

#include "helpwording.h"
#include "modem.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace {
// QCommandLineParser::parse treats the first list element as the program name and skips it, so
// this is put in front of the real arguments.
const char programName[] = "korvix-flash";

// Each longName is the key used in Arguments::options and in the commands' option lists; a
// non-empty value name makes the option take a value, an empty one makes it a flag.
const QList<OptionSpec> options = {
    { "port", 'p', "NAME", HelpWording::portOption },
    { "all", 'a', "", "write every suitable device found (among the named ports, if any)" },
    { "dry-run", 'n', "",
      "check the file and find the devices, say what would be written, send nothing but the "
      "version query" },
    { "json", 'j', "", "one JSON object per line for each event, on standard output" },
    { "quiet", 'q', "", "print nothing but errors" },
    { "verbose", 'v', "",
      "trace the exchange on standard error: time, port, bytes out and in, reply times" },
    { "log", 0, "PATH",
      "write, station: every write's record into PATH as well as into the history; history: "
      "read PATH" },
    { "syslog", 0, "", HelpWording::syslogOption },
    { "last", 0, "N", "history: the last N records only" },
    { "help", 'h', "", "show this text" },
    { "version", 'V', "", "show the program name and version" },
};

// A command's option list decides which parsed options misuse accepts, and its operands string
// selects one of the three operand checks there; synopsis prints the options in this listed order.
const QList<CommandSpec> commands = {
    { "list",
      Arguments::Command::List,
      "",
      { "port", "json", "verbose" },
      "Probe the ports (COM1-COM50 and the serial ports the system names, or the named ones) "
      "all at once and say, for every port that exists, what answered. A named port that "
      "does not exist or cannot be opened is an error (exit code 3 or 5)." },
    { "check",
      Arguments::Command::Check,
      "FILE",
      { "json", "quiet" },
      "Read FILE as the loader would write it and give the verdict. FILE - reads standard "
      "input." },
    { "write",
      Arguments::Command::Write,
      "FILE",
      { "port", "all", "dry-run", "json", "quiet", "verbose", "log", "syslog" },
      "Check FILE, find the device and write FILE into it. With several devices, name them "
      "with --port or take them all with --all; otherwise nothing is written. Devices are "
      "written at the same time, each with its own progress. FILE - reads standard input." },
    { "restarted",
      Arguments::Command::Restarted,
      "NAME...",
      {},
      "Confirm that the device on port NAME was switched off and on again. After a failed or "
      "interrupted write a device is marked as needing a restart and every port with that "
      "mark is skipped (by the window as well) until it is confirmed here. A device that was "
      "unplugged during the write gets no mark: plugging it in again restarts it." },
    { "station",
      Arguments::Command::Station,
      "FILE",
      { "port", "json", "quiet", "log", "syslog" },
      "A production bench: check FILE once, then watch the ports (the named ones, else every "
      "port) and write every Korvix that appears, several at once, each once per appearance: "
      "a device is written again only after its port has gone away or stopped answering for "
      "a few seconds (the next board on the same cable). A failed device keeps its restart "
      "mark and is skipped until the restart is confirmed or it is unplugged.",
      HelpWording::stationEnd,
      "exit code 0 only if every run of the session was written, else 4. Every run goes into "
      "the history." },
    { "history",
      Arguments::Command::History,
      "",
      { "json", "last", "log" },
      "Show the record of every write, by korvix-flash and by the window: time, port, result, "
      "frames, duration, the file and its SHA-256, reply times.",
      HelpWording::historyFile },
};

QString longForm(const OptionSpec &option)
{
    return QStringLiteral("--") + QLatin1String(option.longName);
}

// Matches the long name or the single short letter, because the parser reports names as they were
// typed; an entry whose short letter is 0 never matches a one-character name.
const OptionSpec *findOption(const QString &name)
{
    for (const OptionSpec &option : options) {
        if (name == QLatin1String(option.longName)
            || (option.shortName && name == QString(QChar(option.shortName))))
            return &option;
    }
    return nullptr;
}

// The result keeps command None, so isValid is false even if the error text were empty.
Arguments failed(const QString &error)
{
    Arguments arguments;
    arguments.error = error;
    return arguments;
}

// --help and --version win wherever they stand before "--", so that a user who asks for help
// gets it even on a command line that would not run.
Arguments::Command askedForInformation(const QStringList &args)
{
    // --help returns at once while --version is only recorded, so a later --help still wins:
    // `--version --help` gives Help.
    Arguments::Command asked = Arguments::Command::None;
    for (const QString &arg : args) {
        // Everything after -- is an operand, so a file named --help there is not taken as a
        // request for help.
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h")
            return Arguments::Command::Help;
        if (arg == "--version" || arg == "-V")
            asked = Arguments::Command::Version;
    }
    return asked;
}

void addOptions(QCommandLineParser &parser)
{
    for (const OptionSpec &option : options) {
        QStringList names;
        if (option.shortName)
            names << QString(QChar(option.shortName));
        names << QLatin1String(option.longName);
        parser.addOption(QCommandLineOption(names, QLatin1String(option.description),
                                            QLatin1String(option.valueName)));
    }
}

// Unknown names come back without dashes, so a one-character name gets "-" and a longer one "--":
// `-x` gives "unknown option -x".
QString parserError(const QCommandLineParser &parser)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString &name = unknown.first();
        return QString("unknown option %1%2").arg(name.size() == 1 ? "-" : "--", name);
    }
    // The only other error: an option whose value is missing.
    const QString error = parser.errorText();
    // Looks for a value-taking option's quoted name inside Qt's error text to reword it as, for
    // example, "--log needs a PATH"; if none is found, the parser's own text is returned.
    for (const OptionSpec &option : options) {
        if (!*option.valueName)
            continue;
        if (error.contains("'" + longForm(option) + "'")
            || error.contains(QString("'-%1'").arg(QChar(option.shortName))))
            return QString("%1 needs a %2").arg(longForm(option), option.valueName);
    }
    return parser.errorText();
}

const CommandSpec *findCommand(const QString &name)
{
    for (const CommandSpec &command : commands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

// Options the command does not take, and operands it does not expect.
QString misuse(const CommandSpec &command, const Arguments &result, const QStringList &operands)
{
    // QMap iterates keys in sorted order, so with several unaccepted options only the
    // alphabetically first is reported.
    for (auto it = result.options.cbegin(); it != result.options.cend(); ++it) {
        if (!command.options.contains(it.key()))
            return QString("%1 does not take --%2").arg(command.name, it.key());
    }
    const QString expected = QLatin1String(command.operands);
    if (expected.isEmpty() && !operands.isEmpty())
        return QString("%1 takes no file or name: %2").arg(command.name, operands.first());
    // FILE means exactly one operand: `check a.hex b.hex` gives "check takes one file", and no
    // operand gives "check needs a HEX file".
    if (expected == "FILE" && operands.size() != 1)
        return operands.isEmpty() ? QString("%1 needs a HEX file").arg(command.name)
                                  : QString("%1 takes one file").arg(command.name);
    // NAME... has no upper bound, so only an empty operand list is refused.
    if (expected == "NAME..." && operands.isEmpty())
        return QString("%1 needs the port of the restarted device (COM7 or a device path)")
            .arg(command.name);
    return QString();
}

// Blank entries are dropped, so the environment value "COM7,,com8" gives COM7 and COM8; an
// all-blank input gives an empty list, which the caller treats as an error for --port.
QStringList portNames(const QStringList &typed)
{
    QStringList names;
    for (const QString &name : typed) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            names << normalisePortName(trimmed);
    }
    return names;
}
} // namespace

QString Arguments::value(const QString &longName) const
{
    // With a repeated option the last occurrence wins: `--log a --log b` gives "b"; an option not
    // given gives an empty string.
    const QStringList values = options.value(longName);
    return values.isEmpty() ? QString() : values.last();
}

const QList<OptionSpec> &optionTable()
{
    return options;
}

const QList<CommandSpec> &commandTable()
{
    return commands;
}

QString normalisePortName(const QString &typed)
{
    // Built once and reused. It matches "com" and a number without a leading zero, in any case,
    // and rewrites it in capitals; "com07" does not match here and goes on to the later rules.
    static const QRegularExpression comName("^com([1-9][0-9]*)$",
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = comName.match(typed);
    if (match.hasMatch())
        return "COM" + match.captured(1);
    // A name with either kind of separator is taken as a path and returned as typed.
    if (typed.contains('/') || typed.contains('\\'))
        return typed;
    // On Windows every name is the system's own; on POSIX a name without a device file
    // (and not mapped in the settings) is one under /dev.
    if (Modem::deviceFileFor(typed).isEmpty())
        return "/dev/" + typed;
    return typed;
}

Arguments parseArguments(const QStringList &args, const QString &portEnvironment)
{
    // An empty list fails before any parsing, so it never reaches the help scan.
    if (args.isEmpty())
        return failed("no command given");
    const Arguments::Command information = askedForInformation(args);
    if (information != Arguments::Command::None) {
        Arguments result;
        result.command = information;
        return result;
    }

    QCommandLineParser parser;
    // Compacted mode makes -qa mean -q and -a rather than one option named "qa".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    addOptions(parser);
    // The parse result is acted on only after help and version are asked, because -h inside a
    // group such as -qh is not an exact argument that askedForInformation can see.
    const bool parsed = parser.parse(QStringList { programName } + args);
    // Also in combined short options (-qh).
    if (parser.isSet("help") || parser.isSet("version")) {
        Arguments result;
        result.command
            = parser.isSet("help") ? Arguments::Command::Help : Arguments::Command::Version;
        return result;
    }
    if (!parsed)
        return failed(parserError(parser));

    // The command is the first positional argument, which is why options may stand before it.
    QStringList operands = parser.positionalArguments();
    if (operands.isEmpty())
        return failed("no command given");
    const QString commandWord = operands.takeFirst();
    const CommandSpec *command = findCommand(commandWord);
    if (!command)
        return failed(QString("unknown command '%1'").arg(commandWord));

    Arguments result;
    result.command = command->command;
    result.commandName = commandWord;
    // optionNames lists each occurrence under the name typed, short or long; the contains check
    // stores each option once, under its long name, with all of its values.
    for (const QString &name : parser.optionNames()) {
        const OptionSpec *option = findOption(name);
        if (option && !result.options.contains(option->longName))
            result.options.insert(option->longName, parser.values(option->longName));
    }
    // Misuse reports options by their long name, even when the short letter was typed.
    const QString wrongUse = misuse(*command, result, operands);
    if (!wrongUse.isEmpty())
        return failed(wrongUse);

    // These flags are read only after misuse has passed, so a flag set here is always one the
    // command takes.
    result.all = result.isSet("all");
    result.json = result.isSet("json");
    result.quiet = result.isSet("quiet");
    result.dryRun = result.isSet("dry-run");
    result.verbose = result.isSet("verbose");
    // Both a non-number and a number below 1 fail: "--last 0" and "--last x" get the same message.
    if (result.isSet("last")) {
        bool number = false;
        result.last = result.value("last").toInt(&number);
        if (!number || result.last < 1)
            return failed("--last needs a number of records (1 or more)");
    }
    // --port overrides the environment value, which is used only for commands whose entry takes
    // port; portsFromEnvironment stays false if every environment entry was blank.
    if (result.isSet("port")) {
        result.ports = portNames(result.options.value("port"));
        if (result.ports.isEmpty())
            return failed("--port needs a NAME (COM7 or a device path)");
    } else if (command->options.contains("port") && !portEnvironment.trimmed().isEmpty()) {
        result.ports = portNames(portEnvironment.split(','));
        result.portsFromEnvironment = !result.ports.isEmpty();
    }
    // restarted takes no options, so its port list comes only from its operands; for FILE commands
    // the single checked operand is the file, and commands without operands leave file empty.
    if (QLatin1String(command->operands) == QLatin1String("NAME..."))
        result.ports = portNames(operands);
    else if (!operands.isEmpty())
        result.file = operands.first();
    return result;
}

namespace {
// Text wrapped to width columns, every line indented by indent spaces.
QString wrapped(const QString &text, int indent, int width = 79)
{
    QString result;
    QString line;
    for (const QString &word : text.split(' ', Qt::SkipEmptyParts)) {
        // A line breaks before a word that would pass width, so with indent 8 and width 79 a line
        // holds at most 71 characters; a word longer than that still stands alone, unbroken.
        // Splitting on spaces with empty parts skipped collapses runs of spaces.
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            result += QString(indent, ' ') + line + '\n';
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QString(" ")) + word;
    }
    if (!line.isEmpty())
        result += QString(indent, ' ') + line + '\n';
    return result;
}

// Gives, for example, "check FILE [--json] [--quiet]"; port is marked "..." because it may be
// repeated, and options missing from the option table are skipped.
QString synopsis(const CommandSpec &command)
{
    QString text = QLatin1String(command.name);
    if (*command.operands)
        text += ' ' + QLatin1String(command.operands);
    for (const QString &name : command.options) {
        const OptionSpec *option = findOption(name);
        if (!option)
            continue;
        text += QString(" [--%1%2]%3")
                    .arg(name,
                         *option->valueName ? ' ' + QLatin1String(option->valueName) : QString(),
                         name == "port" ? "..." : "");
    }
    return text;
}

QString optionLine(const OptionSpec &option)
{
    // Options without a short letter get four spaces so their long names line up under "-p,
    // --port".
    QString names = option.shortName ? QString("-%1, ").arg(QChar(option.shortName)) : "    ";
    names += longForm(option);
    if (*option.valueName)
        names += ' ' + QLatin1String(option.valueName);
    // help2man takes "  -x, --long VALUE  text" as an option and its description.
    QString text = wrapped(QLatin1String(option.description), 24);
    const QString head = "  " + names;
    // When the names plus two spaces fit in 24 columns, the first line's 24 indent spaces are cut
    // off the wrapped text and the padded names take their place: "  -p, --port NAME" has 17
    // characters and gets 7 spaces. Longer names stand on a line of their own above the text.
    if (head.size() + 2 <= 24)
        return head + QString(24 - head.size(), ' ') + text.mid(24);
    return head + '\n' + text;
}
} // namespace

QString helpText()
{
    QString text = QStringLiteral(
        "Usage: korvix-flash COMMAND [OPTIONS]\n"
        "Writes Intel HEX firmware into Korvix devices through their serial boot loader.\n"
        "Options may stand before or after the command.\n"
        "\n"
        "Commands:\n");
    for (const CommandSpec &command : commands) {
        text += wrapped(synopsis(command), 2);
        QString description = QLatin1String(command.description);
        // platformPart is added before descriptionEnd, and either may be null.
        for (const char *more : { command.platformPart, command.descriptionEnd }) {
            if (more)
                description += ' ' + QLatin1String(more);
        }
        text += wrapped(description, 8);
    }
    text += "\nOptions:\n";
    for (const OptionSpec &option : options)
        text += optionLine(option);
    text += '\n' + QLatin1String(HelpWording::portNames);
    text += '\n' + QLatin1String(HelpWording::stopping);
    text += QStringLiteral(
        "Settings are the window's (organization VEZ, application Korvix).\n"
        "\n"
        "Exit codes:\n"
        "  0  every device written and its last frame confirmed; list ran; check: file\n"
        "     accepted; write --dry-run: the write would have started\n"
        "  1  usage error, or several devices found and neither --port nor --all given\n"
        "  2  the HEX file was refused or could not be read\n"
        "  3  no suitable device (or a named port without one); nothing was written\n"
        "  4  a write failed or was interrupted on at least one device (the others still\n"
        "     finish); such a device needs a restart, then: korvix-flash restarted NAME;\n"
        "     or its restart mark could not be recorded, and nothing was sent\n"
        "  5  a port exists but cannot be opened (no permission, or another program\n"
        "     holds it); nothing was written. restarted: another program holds the port,\n"
        "     not confirmed\n"
        "\n"
        "Environment:\n"
        "  KORVIX_PORT  the default port(s), comma-separated (COM7,COM8); --port wins\n"
        "  NO_COLOR     honoured: no colour is used\n"
        "  TERM         dumb: plain lines instead of the live progress\n");
    return text;
}

QString versionText()
{
    // KORVIX_VERSION must be a string literal, since it is joined to the prefix at compile time.
    return QStringLiteral("korvix-flash " KORVIX_VERSION);
}
