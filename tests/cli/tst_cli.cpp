// korvix-flash as a production script runs it: a separate process, its exit code, its output,
// against simulated devices on pseudo-terminals. COM names reach the devices through the
// settings group "ports" in a private settings store; every other COM name leads nowhere, so
// no test ever touches a real serial port of the machine.

#include "hexfile.h"
#include "hexrecords.h"
#include "korvixdevice.h"
#include "output.h"
#include "portdescription.h"
#include "portholder.h"
#include "privatesettings.h"
#include "ptypair.h"
#include "restartmarks.h"
#include "schemacheck.h"
#include "simulateddevice.h"
#include "wholeframes.h"
#include "uucplock.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <memory>

// Registers WindowsPortIds with Qt's meta-type system so that windowsPortDescriptions_data can use
// it as a QTest data column and QFETCH can copy it back out.
Q_DECLARE_METATYPE(WindowsPortIds)

namespace {
// The path is joined at compile time from the KORVIX_SOURCE_DIR macro. The commandLine cases that
// must get past option parsing check this file, because check needs an existing, readable HEX
// file.
const char sampleFirmware[] = KORVIX_SOURCE_DIR "/tools/samplefw/korvixdemo.hex";

// The outcome of one program run as finish collects it. The defaults describe a run that never got
// as far as finish's reads.
struct Run
{
    int exitCode = -1;
    // True when QProcess reports anything but a normal exit, such as a signal or a kill after a
    // timeout. In that case exitCode says nothing.
    bool crashed = false;
    QByteArray out;
    QByteArray err;
    // Milliseconds since the latest startProgram, because processClock is restarted on every
    // start. It only measures a single run when no other program was started after it.
    qint64 elapsedMs = 0;
};

// Every JSON line of out; fails the test on a line that is no JSON object.
QList<QJsonObject> jsonLines(const QByteArray &out)
{
    // On the first line that does not parse, this returns an empty list rather than the objects
    // read so far. The callers' size checks and first()/last() lookups then fail instead of
    // passing on partial output.
    QList<QJsonObject> objects;
    for (const QByteArray &line : out.split('\n')) {
        // Output ends with a newline, so split leaves an empty last piece. Blank lines are skipped
        // along with it.
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning("not a JSON object: %s", line.constData());
            return {};
        }
        objects << document.object();
    }
    return objects;
}

// Keeps the order of the output, so found.first() is the earliest object of that event.
QList<QJsonObject> eventsOf(const QList<QJsonObject> &objects, const QString &event)
{
    QList<QJsonObject> found;
    for (const QJsonObject &object : objects) {
        if (object.value("event").toString() == event)
            found << object;
    }
    return found;
}

// Anything that would move a terminal's cursor, change its state or turn text around: C0
// (but the line end), DEL, C1 (the 8-bit CSI U+009B among them) and the bidirectional
// overrides and isolates.
QString terminalControls(const QByteArray &text)
{
    // Each hit is written as "U+" and four lowercase hex digits followed by a space, so ESC shows
    // up as "U+001b ". progressOnATerminal relies on exactly this form when it removes the allowed
    // CR and ESC entries.
    QString found;
    // Decoding as UTF-8 first lets the two-byte C1 characters and the three-byte bidi marks be
    // seen as the code points they are, rather than as loose bytes.
    for (const char32_t c : QString::fromUtf8(text).toUcs4()) {
        if ((c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e)
            || (c >= 0x2066 && c <= 0x2069))
            found += QString("U+%1 ").arg(uint(c), 4, 16, QChar('0'));
    }
    return found;
}

// A cheaper byte test than terminalControls. It does not decode UTF-8, so it only catches C0 bytes
// other than newline, and not C1 or bidi characters. That is enough for plain list and write
// output, where only escapes or carriage returns would be expected.
bool hasControlCharacters(const QByteArray &text)
{
    for (char c : text) {
        if ((unsigned char)c < 0x20 && c != '\n')
            return true;
    }
    return false;
}
} // namespace

// Each slot is one case. Most start one or more simulated devices, map them to COM names, run
// korvix-flash through startProgram/finish and then inspect both the Run and what the devices
// received. init and cleanup reset the settings, the marks, the processes and the devices between
// cases.
class CliTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void commandLine_data();
    void commandLine();
    void helpListsEveryOption();
    void portNames_data();
    void portNames();
    void environmentNamesTheDefaultPort();
    void fileFromStandardInput_data();
    void fileFromStandardInput();
    void dryRunSendsNoWriteCommand();
    void portThatCannotBeOpened_data();
    void portThatCannotBeOpened();
    void windowAnswersWithoutDisplay_data();
    void windowAnswersWithoutDisplay();
    void listShowsWhatAnswers();
    void listJsonHasOneObjectPerPort();
    void windowsPortDescriptions_data();
    void windowsPortDescriptions();
    void check_data();
    void check();
    void fifoIsRefusedAtOnce();
    void writeLeavesTheFileInTheDevice();
    void writeFailures_data();
    void writeFailures();
    void unexpectedReplyHasItsCode();
    void severalDevicesWithoutChoiceWriteNone();
    void namedPortWithoutDeviceWritesNothing();
    void anotherProgramsPortGetsNothing_data();
    void anotherProgramsPortGetsNothing();
    void samePortTwiceIsWrittenOnce();
    void allWritesEveryDeviceAndReportsEach();
    void jsonLinesDescribeTheRun();
    void markedPortIsSkippedUntilRestartConfirmed();
    void interruptStopsBetweenFrames();
    void closedOutputDoesNotStopTheWrite();
    void killedRunLeavesTheDeviceMarked();
    void concurrentAbortsAreAllMarked();
    void storeWithoutRoomForAMarkStopsTheWrite_data();
    void storeWithoutRoomForAMarkStopsTheWrite();
    void restartedDuringARunIsRefused();

    void everyWriteIsRecorded();
    void unwritableHistoryDoesNotStopTheWrite();
    void slowAdapterIsNoted();

    void jsonOfEveryCommandMatchesTheSchema();

    void verboseTracesTheExchange_data();
    void verboseTracesTheExchange();
    void controlCharactersNeverReachTheTerminal_data();
    void controlCharactersNeverReachTheTerminal();
    void progressOnATerminal_data();
    void progressOnATerminal();

private:
    SimulatedDevice *startDevice(int number, DeviceOptions options = DeviceOptions());
    void mapPort(int number, const QString &deviceFile);
    QString deviceFile(int number) const { return deviceFiles.value(number); }
    QString firmwareFile(int lastAddress);
    // inChild runs in the child before the program starts (to drop root, say).
    QProcess *startProgram(const QStringList &args, const QProcessEnvironment &extra = {},
                           const std::function<void()> &inChild = {});
    Run finish(QProcess *process, int timeoutMs = 60000);
    Run run(const QStringList &args, int timeoutMs = 60000);
    // A run with input on its standard input (closed after it) and extra environment.
    Run runWith(const QStringList &args, const QByteArray &input,
                const QProcessEnvironment &extra = {});
    // The device's memory holds exactly the file's image, and nothing beyond it.
    bool holdsFile(const SimulatedDevice &device, const QString &file);

    // Created once per test case run. Its path becomes XDG_CONFIG_HOME of every child, and its
    // store and state folders hold the settings file and the history the tests read.
    std::unique_ptr<PrivateSettings> settingsDir;
    // Holds the generated firmware files, the links and the logs. Files written here are reused by
    // later cases in the same test run.
    std::unique_ptr<QTemporaryDir> files;
    // Owns every device that startDevice created. Clearing it in cleanup, or in a case, ends the
    // devices and with them their pseudo-terminals.
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    // The device file each COM number is mapped to. It is kept in step with the settings store by
    // init and mapPort, so deviceFile can build expected paths.
    QMap<int, QString> deviceFiles;
    // Every process started by startProgram, including those a case never finished itself. cleanup
    // kills and deletes each one.
    QList<QProcess *> processes;
    QElapsedTimer processClock;
    // Every --json line of every run, behind the name of its test: checked against the
    // schema at the end.
    QByteArray jsonSeen;
};

void CliTest::initTestCase()
{
    // PrivateSettings and QTemporaryDir live for the whole test run, so firmware files cached by
    // firmwareFile survive from one case to the next.
    settingsDir = std::make_unique<PrivateSettings>();
    files = std::make_unique<QTemporaryDir>();
    QVERIFY(files->isValid());
    // KORVIX_FLASH_PROGRAM is the built program's path. Without it every case would fail on a
    // start error instead of on its real check.
    QVERIFY2(QFile::exists(KORVIX_FLASH_PROGRAM), KORVIX_FLASH_PROGRAM);
}

void CliTest::init()
{
    // These are the same organisation and application names the program uses, so these values are
    // what the child reads from the shared store.
    QSettings settings("VEZ", "Korvix");
    // Clearing the store removes whatever mappings and options a previous case left in it.
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    deviceFiles.clear();
    // Every name COM1 to COM50 points into a folder that does not exist, so those ports are
    // reported as absent. Names beyond 50, such as COM99, have no entry at all. startDevice later
    // overwrites the entries of the numbers a case actually uses.
    for (int number = 1; number <= 50; ++number) {
        deviceFiles[number] = QString("/nonexistent/korvix-absent/COM%1").arg(number);
        settings.setValue(QString("ports/COM%1").arg(number), deviceFiles[number]);
    }
    settings.setValue("systemPorts", false); // no real port of this machine joins the list
    settings.sync();
}

void CliTest::cleanupTestCase()
{
    // Whatever a case made korvix-flash print with --json, the schema allows.
    const SchemaCheck check = checkAgainstSchema(jsonSeen);
    // Without a schema validator on the machine the whole-run check is skipped rather than failed.
    // check.messages then says why.
    if (!check.available)
        QSKIP(qPrintable(check.messages));
    QVERIFY2(check.valid, qPrintable(check.messages));
}

void CliTest::cleanup()
{
    // Processes are killed before the devices are destroyed below. A run a case left behind cannot
    // outlive the current case and carry on into the next one's devices.
    for (QProcess *process : processes) {
        process->kill();
        process->waitForFinished(5000);
        delete process;
    }
    processes.clear();
    devices.clear();
}

// Updates the settings store and deviceFiles together, so the name the child resolves and the path
// the test expects stay the same. The sync makes the value reach the file before the next child
// starts.
void CliTest::mapPort(int number, const QString &file)
{
    QSettings settings("VEZ", "Korvix");
    settings.setValue(QString("ports/COM%1").arg(number), file);
    settings.sync();
    deviceFiles[number] = file;
}

SimulatedDevice *CliTest::startDevice(int number, DeviceOptions options)
{
    // korvix-flash checks every reply against the real line's timing: a device that answers
    // sooner than a frame can cross the line is a faulty one. So every device here keeps that
    // timing, unless a case asks for another rate.
    if (options.baudRate == 0)
        options.baudRate = Korvix::lineRate;
    // options is moved into the device, which is why it is taken by value.
    auto device = std::make_unique<SimulatedDevice>(std::move(options));
    // On failure the device's error is logged and nullptr returned. Every caller wraps the result
    // in QVERIFY, so the case stops there.
    if (!device->start()) {
        qWarning("simulated device: %s", device->errorString().c_str());
        return nullptr;
    }
    // The pseudo-terminal's path is only known once the device has started, so the mapping can
    // only be written after start.
    mapPort(number, QString::fromStdString(device->portPath()));
    devices.push_back(std::move(device));
    return devices.back().get();
}

// A firmware that fills 0..lastAddress with a pattern, the boot loader's jump included.
QString CliTest::firmwareFile(int lastAddress)
{
    // The file name carries lastAddress, so each size is written once and found again by name. For
    // example, firmwareFile(5 * 64 - 1) is firmware-319.hex: 320 bytes, the 5 frames of 64 bytes
    // that writeFailures expects.
    const QString path = files->filePath(QString("firmware-%1.hex").arg(lastAddress));
    QFile file(path);
    // An existing file is kept as it is. If the open fails, nothing is written and the path is
    // still returned, so the program's later refusal shows the problem.
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.write(HexRecords::linear(0) + HexRecords::firmware(0, lastAddress)
                   + HexRecords::endOfFile());
    return path;
}

namespace {
// Run the child as user (none for 0) from its first instruction on: a run started as root
// and killed at once could still reach the device before it died.
std::function<void()> asUser(uid_t user)
{
    // A user of 0 means staying as the test's own user, which gives no child modifier at all.
    if (user == 0)
        return {};
    return [user] {
        // Supplementary groups are dropped first, and the group before the user, because once
        // setuid has given up root the process may no longer change its groups. The user id is
        // also used as the group id. The results are ignored, so nothing checks that the drop
        // happened.
        [[maybe_unused]] const int dropped = ::setgroups(0, nullptr);
        [[maybe_unused]] const int gid = ::setgid(user);
        [[maybe_unused]] const int uid = ::setuid(user);
    };
}
} // namespace

QProcess *CliTest::startProgram(const QStringList &args, const QProcessEnvironment &extra,
                                const std::function<void()> &inChild)
{
    auto *process = new QProcess;
    processes << process;
    // The child inherits the test's environment, and then the settings folder, the removed
    // KORVIX_PORT and each extra value are applied on top. extra therefore overrides both the
    // system values and XDG_CONFIG_HOME, as the cases with their own config folder need.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child finds its settings store and restart marks under this folder, never under the real
    // user's configuration.
    environment.insert("XDG_CONFIG_HOME", settingsDir->path());
    // The machine's own default port must not steer a test.
    environment.remove("KORVIX_PORT");
    for (const QString &name : extra.keys())
        environment.insert(name, extra.value(name));
    process->setProcessEnvironment(environment);
    // The modifier runs in the forked child before exec, so a dropped user is already in force
    // when the program's first instruction runs.
    if (inChild)
        process->setChildProcessModifier(inChild);
    // The clock is reset here, and not in finish, so the elapsed time includes the program's
    // start-up. With several programs started at once it only measures from the last one.
    processClock.start();
    process->start(KORVIX_FLASH_PROGRAM, args);
    return process;
}

Run CliTest::finish(QProcess *process, int timeoutMs)
{
    Run result;
    // After the timeout a still-running program is killed, and its output so far is still
    // collected below. A hanging run is therefore reported with whatever it printed.
    if (!process->waitForFinished(timeoutMs)) {
        qWarning("korvix-flash did not end within %d ms", timeoutMs);
        process->kill();
        process->waitForFinished(5000);
    }
    result.elapsedMs = processClock.elapsed();
    result.crashed = process->exitStatus() != QProcess::NormalExit;
    result.exitCode = process->exitCode();
    result.out = process->readAllStandardOutput();
    result.err = process->readAllStandardError();
    const QStringList args = process->arguments();
    // A run counts as --json when any argument is --json or a single-dash group containing 'j'.
    // For example "-nj" and "-j" count, "--port" and "-p" do not.
    const bool json = std::any_of(args.cbegin(), args.cend(), [](const QString &arg) {
        return arg == "--json"
            || (arg.startsWith('-') && !arg.startsWith("--") && arg.contains('j'));
    });
    if (json) {
        // Each output line is stored behind "function/tag" and a tab. When the schema check in
        // cleanupTestCase fails, its messages can then be traced to the case that printed the
        // line.
        const QByteArray label
            = QByteArray(QTest::currentTestFunction()) + '/' + QTest::currentDataTag() + '\t';
        for (const QByteArray &line : result.out.split('\n')) {
            if (!line.isEmpty())
                jsonSeen += label + line + '\n';
        }
    }
    return result;
}

Run CliTest::run(const QStringList &args, int timeoutMs)
{
    return finish(startProgram(args), timeoutMs);
}

Run CliTest::runWith(const QStringList &args, const QByteArray &input,
                     const QProcessEnvironment &extra)
{
    QProcess *process = startProgram(args, extra);
    // If the program does not start, no input is written. finish still collects the failed run, so
    // the case fails on its exit code.
    if (process->waitForStarted(10000)) {
        // In parts, as a pipe from curl delivers it; a reader that stops early must not
        // keep the test waiting.
        for (qsizetype at = 0; at < input.size(); at += 65536) {
            // Blocks of 64 KiB, each waited for, keep the pipe from taking the whole input in one
            // write. A program that stops reading after the size limit then makes
            // waitForBytesWritten time out after 10 s instead of blocking.
            process->write(input.mid(at, 65536));
            process->waitForBytesWritten(10000);
        }
        // Closing the write channel gives the program end-of-file on standard input. Without it, a
        // read of "-" would wait for more data until finish times out.
        process->closeWriteChannel();
    }
    return finish(process);
}

bool CliTest::holdsFile(const SimulatedDevice &device, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The test parses the file with the same HexFile reader, so the comparison is against the
    // image the program itself would build.
    const HexFile::Result image = HexFile::read(file);
    if (!image.accepted())
        return false;
    // The end marker is the last thing on the line; the device may still be taking it when
    // the program has ended.
    if (!device.waitForEndMarker(2000)) {
        qWarning("the device got no end marker");
        return false;
    }
    const std::vector<std::uint8_t> memory = device.memory();
    // Every address of the device memory is compared, not only the file's length. For example,
    // with a 320-byte image the addresses from HexFile::imageSize up to memorySize must still be
    // erasedByte, which catches a write that reached too far.
    for (int address = 0; address < SimulatedDevice::memorySize; ++address) {
        // The device gets whole frames, so the last one may carry erased bytes past the end.
        const int expected = address < HexFile::imageSize ? image.image[size_t(address)]
                                                          : SimulatedDevice::erasedByte;
        if (memory[size_t(address)] != expected) {
            qWarning("address 0x%04x: device 0x%02x, file 0x%02x", address, memory[size_t(address)],
                     expected);
            return false;
        }
    }
    return true;
}

void CliTest::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");

    // An empty expectation always matches, because QByteArray::contains of an empty array is true.
    // Rows with "" check only the other stream.
    QTest::newRow("help") << QStringList { "--help" } << 0 << "Exit codes:"
                          << "";
    QTest::newRow("help after a command")
        << QStringList { "write", "--help" } << 0 << "restarted NAME"
        << "";
    QTest::newRow("version") << QStringList { "--version" } << 0 << "korvix-flash 1."
                             << "";
    // The usage errors of this block expect exit code 1 and a message on standard error.
    QTest::newRow("nothing") << QStringList {} << 1 << ""
                             << "no command";
    QTest::newRow("unknown command") << QStringList { "erase" } << 1 << ""
                                     << "unknown command";
    QTest::newRow("unknown option") << QStringList { "list", "--fast" } << 1 << ""
                                    << "unknown option";
    QTest::newRow("write without file") << QStringList { "write" } << 1 << ""
                                        << "HEX file";
    QTest::newRow("write with two files") << QStringList { "write", "a.hex", "b.hex" } << 1 << ""
                                          << "one file";
    QTest::newRow("port without name") << QStringList { "write", "a.hex", "--port" } << 1 << ""
                                       << "--port needs";
    QTest::newRow("check with --all") << QStringList { "check", "a.hex", "--all" } << 1 << ""
                                      << "--all";
    QTest::newRow("restarted without name") << QStringList { "restarted" } << 1 << ""
                                            << "restarted needs";

    // Options before or after the command, short forms, combined short forms.
    const QString sample = sampleFirmware;
    QTest::newRow("-h") << QStringList { "-h" } << 0 << "Exit codes:"
                        << "";
    QTest::newRow("-V") << QStringList { "-V" } << 0 << "korvix-flash 1."
                        << "";
    QTest::newRow("help in combined short options")
        << QStringList { "check", sample, "-qh" } << 0 << "Usage:"
        << "";
    // Help wins over any other problem on the line: an unknown command and an unknown option still
    // give exit 0 and the usage text.
    QTest::newRow("help on a line that would not run")
        << QStringList { "erase", "--fast", "--help" } << 0 << "Usage:"
        << "";
    QTest::newRow("--json before the command")
        << QStringList { "--json", "check", sample } << 0 << "{\"event\":\"start\""
        << "";
    QTest::newRow("-j after the file")
        << QStringList { "check", sample, "-j" } << 0 << "\"result\":\"accepted\""
        << "";
    QTest::newRow("-q before the command") << QStringList { "-q", "check", sample } << 0 << ""
                                           << "";
    QTest::newRow("file after --") << QStringList { "check", "--", sample } << 0 << "accepted"
                                   << "";
    QTest::newRow("unknown short option") << QStringList { "check", sample, "-x" } << 1 << ""
                                          << "unknown option -x";
    QTest::newRow("-p without name") << QStringList { "list", "-p" } << 1 << ""
                                     << "--port needs";
    QTest::newRow("empty port name") << QStringList { "list", "--port=" } << 1 << ""
                                     << "--port needs";
    QTest::newRow("list with -a") << QStringList { "-a", "list" } << 1 << ""
                                  << "list does not take --all";
    // -n is the short form of --dry-run, as helpListsEveryOption pairs them, so the refusal names
    // the long form.
    QTest::newRow("check with --dry-run") << QStringList { "check", sample, "-n" } << 1 << ""
                                          << "check does not take --dry-run";
    // With --json a usage error is both a JSON object on standard output and a text message on
    // standard error.
    QTest::newRow("usage error in JSON")
        << QStringList { "--json", "write" } << 1 << "\"code\":\"usage\""
        << "write needs a HEX file";
}

void CliTest::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);

    // No display and no settings are needed for any of these.
    QProcess *process = startProgram(args);
    // The short timeout fits cases that never open a port.
    const Run result = finish(process, 10000);
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.out.contains(stdoutHas.toUtf8()), result.out.constData());
    QVERIFY2(result.err.contains(stderrHas.toUtf8()), result.err.constData());
    // A successful command line must leave standard error silent, so help and version text go only
    // to standard output.
    if (exitCode == 0)
        QVERIFY(result.err.isEmpty());
}

void CliTest::helpListsEveryOption()
{
    // Every option the parser takes works, and --help names each one with its short form.
    const Run help = run({ "--help" });
    QCOMPARE(help.exitCode, 0);
    // The two lists are paired by index: "-p, --port" must appear in the help text exactly like
    // that, and so on for each pair.
    const QStringList shortForms { "-p", "-a", "-n", "-j", "-q", "-v", "-h", "-V" };
    const QStringList longForms { "--port",  "--all",     "--dry-run", "--json",
                                  "--quiet", "--verbose", "--help",    "--version" };
    for (int i = 0; i < shortForms.size(); ++i) {
        const QByteArray pair = (shortForms[i] + ", " + longForms[i]).toUtf8();
        QVERIFY2(help.out.contains(pair), pair.constData());
    }
    QVERIFY(help.out.contains("KORVIX_PORT"));
    // A line beginning with two spaces and 5 is the entry for exit code 5 in the help's exit code
    // list.
    QVERIFY(help.out.contains("\n  5  "));
    // Nothing in it is wider than a terminal's 80 columns.
    for (const QByteArray &line : help.out.split('\n'))
        QVERIFY2(line.size() < 80, line.constData());
}

void CliTest::windowAnswersWithoutDisplay_data()
{
    // KORVIX_WINDOW_PROGRAM is the windowed program. It must answer --help and --version on
    // standard output and exit 0 even where no display could be opened.
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("answer");
    QTest::newRow("help") << "--help"
                          << "Usage: korvix-fwloader";
    QTest::newRow("version") << "--version"
                             << "korvix-fwloader 1.";
}

void CliTest::windowAnswersWithoutDisplay()
{
    QFETCH(QString, option);
    QFETCH(QString, answer);

    // No display, and no offscreen platform either: the GUI must not even be started.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    process.setProcessEnvironment(environment);
    process.start(KORVIX_WINDOW_PROGRAM, { option });
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(out.startsWith(answer.toUtf8()), out.constData());
}

void CliTest::listShowsWhatAnswers()
{
    DeviceOptions old;
    // The expected lines show how each reply is read: this reply gives "firmware 1.02", the
    // default device's gives 1.03, a silent device "no answer", and the reply set below "another
    // device".
    old.versionReply = "0Kx1020";
    DeviceOptions silent;
    silent.silent = true;
    DeviceOptions other;
    other.versionReply = "0Zz9990";
    QVERIFY(startDevice(7));
    QVERIFY(startDevice(3, old));
    QVERIFY(startDevice(12, silent));
    QVERIFY(startDevice(40, other));

    const Run result = run({ "list" });
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!hasControlCharacters(result.out));
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    // One line per port that exists, in COM order; absent ports are not listed.
    QCOMPARE(lines.size(), 4);
    // The device file appears in parentheses after the COM name.
    QVERIFY2(
        lines[0].startsWith("COM3 (" + deviceFile(3).toUtf8() + "): Korvix with firmware 1.02"),
        lines[0].constData());
    QVERIFY2(lines[1].startsWith("COM7 (" + deviceFile(7).toUtf8() + "): Korvix, firmware 1.03"),
             lines[1].constData());
    QVERIFY2(lines[2].contains("COM12") && lines[2].contains("no answer"), lines[2].constData());
    QVERIFY2(lines[3].contains("COM40") && lines[3].contains("another device"),
             lines[3].constData());
    // All ports are asked at once: one reply window, not one per port (generous margin).
    QVERIFY2(result.elapsedMs < 3000, QByteArray::number(result.elapsedMs).constData());
    // Listing never writes.
    for (const auto &device : devices)
        QCOMPARE(device->writeCommands(), 0);
}

void CliTest::listJsonHasOneObjectPerPort()
{
    QVERIFY(startDevice(7));
    DeviceOptions old;
    old.versionReply = "0Kx1010";
    QVERIFY(startDevice(21, old));

    const Run result = run({ "list", "--json" });
    QCOMPARE(result.exitCode, 0);
    const QList<QJsonObject> all = jsonLines(result.out);
    QVERIFY(all.size() >= 2);
    QCOMPARE(all.first().value("event").toString(), QString("start"));
    QCOMPARE(all.last().value("event").toString(), QString("summary"));
    // The count covers only the two started devices. The 48 absent mappings from init do not count
    // as ports.
    QCOMPARE(all.last().value("ports").toInt(), 2);
    const QList<QJsonObject> objects = eventsOf(all, "port");
    QCOMPARE(objects.size(), 2);
    QCOMPARE(objects[0].value("event").toString(), QString("port"));
    QCOMPARE(objects[0].value("port").toString(), QString("COM7"));
    QCOMPARE(objects[0].value("device").toString(), deviceFile(7));
    // "korvix" and "old-firmware" are the JSON names for the list's "Korvix" and "with firmware
    // 1.02"-style lines. The version keeps the dotted form.
    QCOMPARE(objects[0].value("answer").toString(), QString("korvix"));
    QCOMPARE(objects[0].value("version").toString(), QString("1.03"));
    QCOMPARE(objects[1].value("port").toString(), QString("COM21"));
    QCOMPARE(objects[1].value("answer").toString(), QString("old-firmware"));
    QCOMPARE(objects[1].value("version").toString(), QString("1.01"));
}

void CliTest::windowsPortDescriptions_data()
{
    // What SetupAPI tells of a port (portlist_win32.cpp), as Windows' own drivers word it.
    QTest::addColumn<WindowsPortIds>("ids");
    // The field order of WindowsPortIds, as the rows use it, is port name, friendly name, device
    // description, manufacturer, hardware id, instance id, parent instance id.
    QTest::addColumn<QString>("described");

    WindowsPortIds ch340 { "COM4",
                           "USB-SERIAL CH340 (COM4)",
                           "USB-SERIAL CH340",
                           "wch.cn",
                           "USB\\VID_1A86&PID_7523&REV_0264",
                           "USB\\VID_1A86&PID_7523\\5&2B2D2A3&0&1",
                           "USB\\VID_2109&PID_2813\\000000000" };
    // The instance id's last part contains '&', so it is read as no serial number. The parent has
    // another vendor and product pair, so its part is not taken either, and the text falls back to
    // the device description.
    QTest::newRow("no serial number, and not the hub's either")
        << ch340 << "USB 1a86:7523 USB-SERIAL CH340";
    WindowsPortIds cp210x { "COM5",
                            "Silicon Labs CP210x USB to UART Bridge (COM5)",
                            "",
                            "",
                            "USB\\VID_10C4&PID_EA60&REV_0100",
                            "USB\\VID_10C4&PID_EA60\\0001",
                            "USB\\ROOT_HUB30\\4&1B5C2A1&0&0" };
    // A last instance id part without '&' is taken as the serial number. Vendor and product come
    // out as lowercase hex.
    QTest::newRow("serial number in the instance id")
        << cp210x << "USB 10c4:ea60 Silicon Labs CP210x USB to UART Bridge, serial 0001";
    WindowsPortIds ftdi { "COM3",
                          "USB Serial Port (COM3)",
                          "",
                          "FTDI",
                          "FTDIBUS\\COMPORT&VID_0403&PID_6001",
                          "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
                          "USB\\VID_0403&PID_6001\\A50285BI" };
    // The parent with the same vendor and product supplies the serial number A50285BI, not the
    // FTDIBUS instance id with its extra trailing letter.
    QTest::newRow("FTDI: the USB device's serial number")
        << ftdi << "USB 0403:6001 USB Serial Port, serial A50285BI";
    // Without the parent, the serial number comes from the FTDIBUS instance id and keeps the
    // trailing A, so the two rows differ by that one letter.
    ftdi.parentInstanceId.clear();
    QTest::newRow("FTDI without its parent")
        << ftdi << "USB 0403:6001 USB Serial Port, serial A50285BIA";
    WindowsPortIds composite { "COM9",
                               "USB Serial Device (COM9)",
                               "",
                               "Microsoft",
                               "USB\\VID_2341&PID_8036&REV_0100&MI_00",
                               "USB\\VID_2341&PID_8036&MI_00\\7&1A2B3C4D&0&0000",
                               "USB\\VID_2341&PID_8036\\HIDPC" };
    QTest::newRow("interface of a composite device")
        << composite << "USB 2341:8036 USB Serial Device, serial HIDPC";
    WindowsPortIds builtIn { "COM1",
                             "Communications Port (COM1)",
                             "",
                             "(Standard port types)",
                             "ACPI\\PNP0501",
                             "ACPI\\PNP0501\\1",
                             "ACPI\\PNP0A08\\0" };
    // Without USB ids the description is just the friendly name minus its "(COM1)" suffix.
    QTest::newRow("built-in port") << builtIn << "Communications Port";
    WindowsPortIds bluetooth { "COM12",
                               "",
                               "Standard Serial over Bluetooth link",
                               "Microsoft",
                               "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002",
                               "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\"
                               "7&3A1C&0&000000000000_00000000",
                               "BTH\\MS_BTHBRB\\6&1E1F&0&1" };
    // An empty friendly name falls back to the device description. The Bluetooth ids are not read
    // as USB ids.
    QTest::newRow("no friendly name, no USB ids")
        << bluetooth << "Standard Serial over Bluetooth link";
}

void CliTest::windowsPortDescriptions()
{
    QFETCH(WindowsPortIds, ids);
    QFETCH(QString, described);

    // This calls the description code directly, so no Windows machine and no program run is
    // needed.
    const PortDescription description = describeWindowsPort(ids);
    QCOMPARE(description.text(), described);
    QCOMPARE(description.manufacturer, ids.manufacturer);
    // The survey knows the port by its COM name: that is what the description is found by.
    QCOMPARE(findDescription({ description }, ids.portName).text(), described);
}

void CliTest::check_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("verdict");

    using namespace HexRecords;
    // firmware(0, 0x3ff) fills addresses 0 to 1023, reported as 1024 bytes.
    QTest::newRow("good") << linear(0) + firmware(0, 0x3ff) + endOfFile() << 0
                          << "accepted, 1024 bytes";
    QTest::newRow("no extended address record")
        << firmware(0, 0x3ff) + endOfFile() << 0 << "accepted, 1024 bytes";
    // The exit code 2 rows are files the program refuses. The reason appears on standard error,
    // while an accepted verdict goes to standard output, as check() reads them.
    QByteArray badChecksum = linear(0) + firmware(0, 0x3f) + endOfFile();
    // The checksum of line 2, the first data record.
    badChecksum[15 + 42] = badChecksum[15 + 42] == 'A' ? 'B' : 'A';
    QTest::newRow("damaged record") << badChecksum << 2 << "refused, line 2: checksum wrong";
    QTest::newRow("cut off") << linear(0) + firmware(0, 0x3f) << 2 << "no end-of-file record";
    QTest::newRow("no jump to the boot loader") << linear(0) + data(0, QByteArray(64, '\x11'))
            + endOfFile() << 2 << "jump to the boot loader missing";
    QTest::newRow("reaches the boot loader")
        << linear(0) + firmware(0, 0xFC3F) + endOfFile() << 2 << "above 0xFBFF";
}

void CliTest::check()
{
    QFETCH(QByteArray, content);
    QFETCH(int, exitCode);
    QFETCH(QString, verdict);

    const QString path = files->filePath("check.hex");
    QFile file(path);
    // Every row writes over the same file. Truncate drops a longer previous content.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();

    const Run result = run({ "check", path });
    QCOMPARE(result.exitCode, exitCode);
    const QByteArray said = exitCode == 0 ? result.out : result.err;
    QVERIFY2(said.contains(verdict.toUtf8()), said.constData());

    // The same file is checked again with --json. The exit code must not change, and the "check"
    // object's result must agree with it.
    const Run json = run({ "check", path, "--json" });
    QCOMPARE(json.exitCode, exitCode);
    const QList<QJsonObject> objects = jsonLines(json.out);
    QVERIFY(!eventsOf(objects, "check").isEmpty());
    QCOMPARE(eventsOf(objects, "check").first().value("result").toString(),
             QString(exitCode == 0 ? "accepted" : "refused"));
}

void CliTest::fifoIsRefusedAtOnce()
{
    // A FIFO nobody writes to would block an open for ever.
    const QString path = files->filePath("firmware.fifo");
    QFile::remove(path);
    // The FIFO has no writer. A program that opened it for reading before testing the file type
    // would block until the 10 s timeout.
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    for (const QString &command : { QString("check"), QString("write") }) {
        const Run result = run({ command, path }, 10000);
        // Both commands refuse the FIFO with the file error code 2 before they open it.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("not a regular file"), result.err.constData());
    }
}

void CliTest::writeLeavesTheFileInTheDevice()
{
    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);
    // 0x1234 is not a multiple of 64, so the last frame is only partly filled. holdsFile then
    // checks that the rest of the device memory stays erased.
    const QString file = firmwareFile(0x1234);

    const Run result = run({ "write", file });
    QCOMPARE(result.exitCode, 0);
    QVERIFY(holdsFile(*device, file));
    // One write command for the one run. The --quiet run below adds a second, which this check
    // does not see.
    QCOMPARE(device->writeCommands(), 1);
    QVERIFY2(result.out.contains("written and confirmed"), result.out.constData());
    // Not a terminal here: plain lines only.
    QVERIFY(!hasControlCharacters(result.out));

    // --quiet says nothing about a success.
    const Run quiet = run({ "write", file, "--quiet" });
    QCOMPARE(quiet.exitCode, 0);
    QVERIFY2(quiet.out.isEmpty() && quiet.err.isEmpty(), quiet.out.constData());
}

void CliTest::writeFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("frame");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");

    // The file of these cases has 5 frames; reply 5 answers the last one.
    QTest::newRow("silent device") << "silent" << 0 << 3 << "no suitable device";
    QTest::newRow("silent after frame 2") << "silent after" << 2 << 4 << "did not answer";
    QTest::newRow("silent after the last frame") << "silent after" << 5 << 4 << "did not answer";
    QTest::newRow("unplugged after frame 2") << "vanish after" << 2 << 4 << "FAILED";
    QTest::newRow("unplugged after the last frame") << "vanish after" << 5 << 4 << "FAILED";
    QTest::newRow("last frame rejected") << "replace reply" << 5 << 4 << "did not answer";
    QTest::newRow("byte lost in frame 2") << "lose byte" << 2 << 4 << "did not answer";
    QTest::newRow("stops reading after frame 2") << "stop reading" << 2 << 4 << "FAILED";
    // A "k" that no frame could have caused is no confirmation.
    QTest::newRow("every k twice") << "double k" << 0 << 4 << "unexpected reply";
    QTest::newRow("flood of k for the command, then deaf")
        << "flood" << 0 << 4 << "unexpected reply";
    QTest::newRow("k early for frame 3") << "early k" << 3 << 4 << "unexpected reply";
}

void CliTest::writeFailures()
{
    QFETCH(QString, fault);
    QFETCH(int, frame);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);

    DeviceOptions options;
    if (fault == "silent") {
        options.silent = true;
    } else if (fault == "silent after") {
        options.silentAfterFrame = frame;
    } else if (fault == "vanish after") {
        options.vanishAfterFrame = frame;
    } else if (fault == "replace reply") {
        options.replaceReply = frame;
    } else if (fault == "lose byte") {
        options.loseByteFrame = frame;
        // The byte at index 10 of frame 2 is dropped, so the device never sees a complete frame
        // and sends no reply.
        options.loseByteIndex = 10;
    } else if (fault == "stop reading") {
        options.stopReadingAfterFrame = frame;
        options.fillLineWhenStopping = true;
    } else if (fault == "double k") {
        options.doubleEachK = true;
        // With every "k" doubled and the device deaf while it writes flash, a reply arrives that
        // matches no frame sent.
        options.deafWhileFlashing = true;
        options.flashWriteMs = 20;
    } else if (fault == "flood") {
        options.stopReadingAfterFrame = frame;
        options.floodKWhenStopping = 59;
    } else if (fault == "early k") {
        options.replyAtFrameStart = frame;
    }
    SimulatedDevice *device = startDevice(7, options);
    QVERIFY(device);

    // 5 * 64 - 1 = 319, a 320-byte image: exactly 5 frames, which the frame numbers of the rows
    // refer to.
    const Run result = run({ "write", firmwareFile(5 * 64 - 1) });
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2((result.out + result.err).contains(reason.toUtf8()),
             (result.out + result.err).constData());
    // Whatever the fault, a failed run must never also report success.
    QVERIFY2(!result.out.contains("written and confirmed"), result.out.constData());
}

void CliTest::unexpectedReplyHasItsCode()
{
    // 60 "k" at once for the write command, then the device reads nothing more.
    DeviceOptions options;
    options.stopReadingAfterFrame = 0;
    options.floodKWhenStopping = 59;
    SimulatedDevice *device = startDevice(7, options);
    QVERIFY(device);

    const Run result = run({ "write", firmwareFile(5 * 64 - 1), "--json" });
    QCOMPARE(result.exitCode, 4);
    const QList<QJsonObject> done = eventsOf(jsonLines(result.out), "done");
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().value("result").toString(), QString("failed"));
    QCOMPARE(done.first().value("code").toString(), QString("unexpected-reply"));
    // frames is 0 because the unexpected replies came for the write command, before the first
    // frame counted as confirmed.
    QCOMPARE(done.first().value("frames").toInt(), 0);
    const QString reason = done.first().value("reason").toString();
    // The reason names the restarted command for this port, since a failed write leaves the device
    // needing a restart.
    QVERIFY2(reason.startsWith("unexpected reply") && reason.contains("restarted COM7"),
             qPrintable(reason));
}

void CliTest::severalDevicesWithoutChoiceWriteNone()
{
    SimulatedDevice *first = startDevice(2);
    SimulatedDevice *second = startDevice(9);
    QVERIFY(first && second);

    const Run result = run({ "write", firmwareFile(0xff) });
    // Two devices found with neither --all nor --port is a usage error, exit 1, and standard error
    // names both ports so the user can choose.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("COM2") && result.err.contains("COM9"), result.err.constData());
    QCOMPARE(first->writeCommands(), 0);
    QCOMPARE(second->writeCommands(), 0);

    // Named, the one chosen is written and the other left alone.
    const Run chosen = run({ "write", firmwareFile(0xff), "--port", "COM9" });
    QCOMPARE(chosen.exitCode, 0);
    QCOMPARE(first->writeCommands(), 0);
    QVERIFY(holdsFile(*second, firmwareFile(0xff)));
}

void CliTest::namedPortWithoutDeviceWritesNothing()
{
    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);

    // One of the two named ports has no device: nothing is written to the other either.
    const Run result = run({ "write", firmwareFile(0xff), "--port", "COM7", "--port", "COM8" });
    // Exit 3: one named port has no device. The check comes before any write, so COM7 gets no
    // write command.
    QCOMPARE(result.exitCode, 3);
    QVERIFY2(result.err.contains("COM8"), result.err.constData());
    QCOMPARE(device->writeCommands(), 0);

    const Run noDevice = run({ "write", firmwareFile(0xff), "--port", "COM8" });
    QCOMPARE(noDevice.exitCode, 3);

    // A refused file goes before any port is asked.
    const QString broken = files->filePath("broken.hex");
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(":0400000012345678FF\n:00000001FF\n");
    file.close();
    const Run refused = run({ "write", broken });
    QCOMPARE(refused.exitCode, 2);
    // Only the first run queried COM7. The COM8-only run never reaches COM7, and the refused file
    // stops before any port is asked, so the count stays at 1.
    QCOMPARE(device->versionQueries(), 1);

    // In JSON the port without a device is named, so that a script can tell which it was.
    const Run json
        = run({ "write", firmwareFile(0xff), "--port", "COM7", "--port", "COM8", "--json" });
    QCOMPARE(json.exitCode, 3);
    const QList<QJsonObject> unsuitable = eventsOf(jsonLines(json.out), "unsuitable");
    QCOMPARE(unsuitable.size(), 1);
    QCOMPARE(unsuitable.first().value("port").toString(), QString("COM8"));
    QCOMPARE(unsuitable.first().value("device").toString(), deviceFile(8));
    QVERIFY(!unsuitable.first().value("reason").toString().isEmpty());
    QCOMPARE(device->writeCommands(), 0);
}

void CliTest::anotherProgramsPortGetsNothing_data()
{
    // The rows are matched against these strings below; a typo would fall into the lock branch.
    QTest::addColumn<QString>("holder"); // "exclusive", "live lock" or "stale lock"
    QTest::addColumn<bool>("busy");

    QTest::newRow("terminal in exclusive mode") << "exclusive" << true;
    QTest::newRow("UUCP lock of a live process") << "live lock" << true;
    QTest::newRow("UUCP lock of a process gone") << "stale lock" << false;
}

void CliTest::anotherProgramsPortGetsNothing()
{
    // A terminal program has the port: korvix-flash must not send its query into that
    // program's session, nor take the port's exclusive mode away from it.
    QFETCH(QString, holder);
    QFETCH(bool, busy);
    // Without root, the kernel refuses the program's own open of an exclusive terminal, so the row
    // would not test the program's check.
    if (holder == "exclusive" && geteuid() != 0)
        QSKIP("only root gets past the kernel's own refusal");

    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);
    const QByteArray path = QByteArray::fromStdString(device->portPath());
    // The test's descriptor is the other program's hold on the port. The scope guard closes it at
    // the end of the case.
    const int held = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(held >= 0);
    const auto closeHeld = qScopeGuard([held] { ::close(held); });
    if (holder == "exclusive")
        QCOMPARE(::ioctl(held, TIOCEXCL), 0);

    // The lock folder is the test's own; korvix-flash looks there instead of /var/lock.
    QTemporaryDir locks;
    QVERIFY(locks.isValid());
    // The variable is unset again by the guard, so later cases do not run against this temporary
    // folder.
    qputenv(UucpLock::testFolderVariable, QFile::encodeName(locks.path()));
    const auto unset = qScopeGuard([] { qunsetenv(UucpLock::testFolderVariable); });
    if (holder != "exclusive") {
        // The parent of the test process stays alive while the test runs, so its pid stands for a
        // live holder.
        pid_t owner = getppid();
        if (holder == "stale lock") {
            // The child exits at once and is reaped by waitpid, so its pid belongs to no process
            // when the lock is read, which makes the lock stale.
            owner = fork();
            if (owner == 0)
                _exit(0);
            QVERIFY(owner > 0);
            QCOMPARE(waitpid(owner, nullptr, 0), owner);
        }
        QFile lock(locks.filePath("LCK.." + QFileInfo(QString::fromUtf8(path)).fileName()));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // The lock holds the pid as ten characters right-justified with spaces, and a newline:
        // eleven bytes. For example, pid 123 is seven spaces, "123" and "\n".
        QVERIFY(lock.write(QByteArray::number(owner).rightJustified(10, ' ') + '\n') == 11);
        lock.close();
    }

    const Run listed = run({ "list" });
    QVERIFY2(listed.out.contains("COM7"), listed.out.constData());
    // A stale lock is not reported as busy: the port is listed normally and the write goes
    // through.
    QCOMPARE(listed.out.contains("busy"), busy);
    const Run written = run({ "write", firmwareFile(0xff), "--port", "COM7" });
    QCOMPARE(written.exitCode == 0, !busy);
    if (busy) {
        // A busy port gets no version query and no byte at all, so nothing reaches the other
        // program's session.
        QCOMPARE(device->versionQueries(), 0);
        QVERIFY(device->received().empty());
    } else {
        QVERIFY(holdsFile(*device, firmwareFile(0xff)));
    }
    if (holder == "exclusive") {
        int exclusive = 0;
        // TIOCGEXCL reads whether the terminal is still in exclusive mode. The program must not
        // have cleared the test's exclusive mode while it probed the port.
        QCOMPARE(::ioctl(held, TIOCGEXCL, &exclusive), 0);
        QCOMPARE(exclusive, 1);
    }
}

void CliTest::samePortTwiceIsWrittenOnce()
{
    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);

    // The COM name and the raw device path lead to the same pseudo-terminal. They are treated as
    // one port, not written twice.
    const Run result
        = run({ "write", firmwareFile(0x7f), "--port", "COM7", "--port", deviceFile(7) });
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(device->writeCommands(), 1);
    QVERIFY(holdsFile(*device, firmwareFile(0x7f)));
}

void CliTest::allWritesEveryDeviceAndReportsEach()
{
    DeviceOptions failing;
    // This device answers frame 3 wrongly, so its write fails in the middle while the other two go
    // on.
    failing.replaceReply = 3;
    SimulatedDevice *first = startDevice(4);
    SimulatedDevice *broken = startDevice(5, failing);
    SimulatedDevice *third = startDevice(33);
    QVERIFY(first && broken && third);
    const QString file = firmwareFile(8 * 64 - 1);

    const Run result = run({ "write", file, "--all" });
    // One failed device is enough for exit code 4, even though the other two were written.
    QCOMPARE(result.exitCode, 4);
    QVERIFY(holdsFile(*first, file));
    QVERIFY(holdsFile(*third, file));
    // The broken device never got the end marker, because the run stopped writing to it after the
    // fault.
    QVERIFY(!broken->endMarkerSeen());
    QVERIFY2(result.out.contains("COM4 (" + deviceFile(4).toUtf8() + "): written and confirmed"),
             result.out.constData());
    QVERIFY2(result.out.contains("COM33 (" + deviceFile(33).toUtf8() + "): written and confirmed"),
             result.out.constData());
    QVERIFY2(result.out.contains("COM5 (" + deviceFile(5).toUtf8() + "): FAILED"),
             result.out.constData());
    QVERIFY2(result.err.contains("2 of 3 devices written"), result.err.constData());
}

void CliTest::jsonLinesDescribeTheRun()
{
    DeviceOptions paced;
    // A device that takes 40 ms per frame makes the 20-frame run last long enough for the 250 ms
    // progress limit to allow at least one progress object.
    paced.flashWriteMs = 40; // long enough for a progress object in between
    SimulatedDevice *device = startDevice(7, paced);
    QVERIFY(device);

    const Run result = run({ "write", firmwareFile(20 * 64 - 1), "--json" });
    QCOMPARE(result.exitCode, 0);
    QList<QJsonObject> objects = jsonLines(result.out);
    QVERIFY(objects.size() > 2);
    const QJsonObject start = objects.takeFirst();
    QCOMPARE(start.value("event").toString(), QString("start"));
    QCOMPARE(start.value("program").toString(), QString("korvix-flash"));
    QCOMPARE(start.value("schema").toInt(), 1);
    QCOMPARE(start.value("command").toString(), QString("write"));
    const QJsonObject summary = objects.takeLast();
    QCOMPARE(summary.value("event").toString(), QString("summary"));
    QCOMPARE(summary.value("exitCode").toInt(), 0);
    QCOMPARE(summary.value("written").toInt(), 1);
    QCOMPARE(summary.value("failed").toInt(), 0);
    // Between start and summary, every object belongs to the one device and carries its port and
    // device file.
    for (const QJsonObject &object : objects) {
        QVERIFY(object.contains("event"));
        QCOMPARE(object.value("port").toString(), QString("COM7"));
        QCOMPARE(object.value("device").toString(), deviceFile(7));
    }
    QCOMPARE(objects.first().value("event").toString(), QString("found"));
    QCOMPARE(objects.first().value("version").toString(), QString("1.03"));
    const QList<QJsonObject> progress = eventsOf(objects, "progress");
    QVERIFY(!progress.isEmpty());
    // At most one per 250 ms: 20 frames of 110 ms and more (the line and the device's 40 ms)
    // give a handful, not one a frame.
    QVERIFY2(progress.size() <= result.elapsedMs / 250 + 1,
             QByteArray::number(progress.size()).constData());
    for (const QJsonObject &object : progress)
        QCOMPARE(object.value("total").toInt(), 20);
    const QList<QJsonObject> done = eventsOf(objects, "done");
    QCOMPARE(done.size(), 1);
    QCOMPARE(objects.last().value("event").toString(), QString("done"));
    QCOMPARE(done.first().value("result").toString(), QString("written"));
    QCOMPARE(done.first().value("frames").toInt(), 20);
    QCOMPARE(done.first().value("total").toInt(), 20);
}

void CliTest::markedPortIsSkippedUntilRestartConfirmed()
{
    // COM7 is a link to the device, as /dev/serial/by-id names are, so that the restarted
    // device (a new pseudo-terminal) is found under the same name.
    DeviceOptions options;
    // The device stops answering after frame 1, so the first write fails and leaves COM7 marked
    // for a restart.
    options.silentAfterFrame = 1;
    SimulatedDevice *device = startDevice(7, options);
    QVERIFY(device);
    const QString link = files->filePath("korvix-link");
    QFile::remove(link);
    QVERIFY(QFile::link(QString::fromStdString(device->portPath()), link));
    mapPort(7, link);
    const QString file = firmwareFile(3 * 64 - 1);

    const Run failed = run({ "write", file });
    QCOMPARE(failed.exitCode, 4);
    QVERIFY2(failed.out.contains("korvix-flash restarted COM7"), failed.out.constData());
    // The count after the failed run is the baseline: the skipped write and the list below must
    // not add to it.
    const int queries = device->versionQueries();

    // The mark outlives the run: the port is skipped and sent nothing at all.
    const Run skipped = run({ "write", file });
    QCOMPARE(skipped.exitCode, 3);
    QVERIFY2(skipped.err.contains("needs a restart"), skipped.err.constData());
    const Run listed = run({ "list" });
    QVERIFY2(listed.out.contains("needs a restart"), listed.out.constData());
    QCOMPARE(device->versionQueries(), queries);
    // The one write command is from the failed run. The skipped run sent nothing.
    QCOMPARE(device->writeCommands(), 1);

    // The user restarts the device and confirms it.
    devices.clear();
    DeviceOptions paced;
    paced.baudRate = Korvix::lineRate;
    auto restarted = std::make_unique<SimulatedDevice>(paced);
    QVERIFY(restarted->start());
    // The link is pointed at the new pseudo-terminal, so COM7, still mapped to the link, now leads
    // to the restarted device.
    QFile::remove(link);
    QVERIFY(QFile::link(QString::fromStdString(restarted->portPath()), link));
    const Run confirmed = run({ "restarted", "COM7" });
    QCOMPARE(confirmed.exitCode, 0);
    QVERIFY2(confirmed.out.contains("restart confirmed"), confirmed.out.constData());
    const Run again = run({ "write", file });
    QCOMPARE(again.exitCode, 0);
    QVERIFY(holdsFile(*restarted, file));
}

void CliTest::interruptStopsBetweenFrames()
{
    DeviceOptions paced;
    // 9600 baud makes each frame slow enough for SIGINT to land while the 40-frame write is still
    // running.
    paced.baudRate = 9600;
    paced.flashWriteMs = 2;
    SimulatedDevice *device = startDevice(7, paced);
    QVERIFY(device);

    QProcess *process = startProgram({ "write", firmwareFile(40 * 64 - 1), "--json" });
    // The interrupt is sent only once three frames have arrived, so the run is surely inside the
    // write.
    QVERIFY(device->waitForFrames(3, 20000));
    ::kill(pid_t(process->processId()), SIGINT);
    const Run result = finish(process);
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 4);

    const QList<QJsonObject> done = eventsOf(jsonLines(result.out), "done");
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().value("result").toString(), QString("interrupted"));
    QVERIFY(done.first().value("frames").toInt() < 40);
    QVERIFY(!device->endMarkerSeen());
    // Whole frames only: the command, then nothing but complete frames on the line.
    QTest::qWait(300);
    // The count of whole frames on the line must equal the count of frames the device took. A
    // frame cut off by the interrupt would leave the two apart.
    QCOMPARE(wholeFramesAfterCommand(device->received()), int(device->frames().size()));

    // And the device is marked as needing a restart.
    const Run skipped = run({ "write", firmwareFile(40 * 64 - 1) });
    // The interrupted run left the mark, so a new write is refused with code 3.
    QCOMPARE(skipped.exitCode, 3);
}

void CliTest::closedOutputDoesNotStopTheWrite()
{
    DeviceOptions paced;
    paced.flashWriteMs = 20;
    SimulatedDevice *device = startDevice(7, paced);
    QVERIFY(device);
    const QString file = firmwareFile(30 * 64 - 1);

    // A reader that goes away at once, as `| head -1` does.
    QProcess *process = startProgram({ "write", file });
    QVERIFY(process->waitForStarted());
    // Once the test stops reading standard output, the program's writes to it no longer reach
    // anyone. The write must still finish and exit 0.
    process->closeReadChannel(QProcess::StandardOutput);
    const Run result = finish(process);
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(holdsFile(*device, file));
}

void CliTest::killedRunLeavesTheDeviceMarked()
{
    DeviceOptions paced;
    paced.flashWriteMs = 20;
    SimulatedDevice *device = startDevice(7, paced);
    QVERIFY(device);
    const QString file = firmwareFile(30 * 64 - 1);

    // Killed half way, with no chance to say anything: the device is still inside the write.
    QProcess *process = startProgram({ "write", file });
    QVERIFY(device->waitForFrames(3, 20000));
    // kill sends SIGKILL, which cannot be caught, so the program gets no chance to react. The mark
    // must already exist from before the first frame.
    process->kill();
    // The killed run's result is not checked: only what it leaves behind counts.
    finish(process);
    // On a real port the killed program's exclusive mode ends with its last descriptor.
    device->releaseExclusiveMode();
    const Run skipped = run({ "write", file });
    QCOMPARE(skipped.exitCode, 3);
    QVERIFY2(skipped.err.contains("needs a restart"), skipped.err.constData());
    // The count is still the killed run's one write command. The second run sent none.
    QCOMPARE(device->writeCommands(), 1);
}

void CliTest::portNames_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("port");
    // code is the JSON "code" value for the port. "absent" also makes the text run say "no such
    // port" on standard error.
    QTest::addColumn<QString>("code"); // "" for a suitable device

    // %file is a firmware, %device the device file behind COM7.
    QTest::newRow("COM name in small letters")
        << QStringList { "list", "-p", "com7" } << 0 << "port"
        << "COM7"
        << "";
    QTest::newRow("device path") << QStringList { "list", "--port", "%device" } << 0 << "port"
                                 << "%device"
                                 << "";
    QTest::newRow("COM name without a device")
        << QStringList { "list", "-p", "COM99" } << 3 << "port"
        << "COM99"
        << "absent";
    // A bare name is looked up under /dev, as the expected port shows.
    QTest::newRow("bare device name")
        << QStringList { "list", "-p", "ttyKorvixAbsent0" } << 3 << "port"
        << "/dev/ttyKorvixAbsent0"
        << "absent";
    QTest::newRow("one of two named ports missing")
        << QStringList { "list", "-p", "COM7", "-p", "com99" } << 3 << "port"
        << "COM99"
        << "absent";
    QTest::newRow("write to com7") << QStringList { "write", "%file", "-p", "com7" } << 0 << "found"
                                   << "COM7"
                                   << "";
    QTest::newRow("write to a missing port")
        << QStringList { "write", "%file", "-p", "COM99" } << 3 << "unsuitable"
        << "COM99"
        << "absent";
}

void CliTest::portNames()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, event);
    QFETCH(QString, port);
    QFETCH(QString, code);

    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);
    // The placeholders are replaced per row here, because the device path is only known once the
    // device has started.
    for (QString &arg : args)
        arg.replace("%file", firmwareFile(0xff)).replace("%device", deviceFile(7));
    port.replace("%device", deviceFile(7));

    const Run text = run(args);
    QCOMPARE(text.exitCode, exitCode);
    QVERIFY2((text.out + text.err).contains(port.toUtf8()), (text.out + text.err).constData());
    if (!code.isEmpty())
        QVERIFY2(text.err.contains("no such port"), text.err.constData());

    // args is extended in place. It is not used again after this run.
    const Run json = run(args << "--json");
    QCOMPARE(json.exitCode, exitCode);
    const QList<QJsonObject> objects = jsonLines(json.out);
    // The last JSON object is the summary, and it repeats the exit code.
    QCOMPARE(objects.last().value("exitCode").toInt(), exitCode);
    bool seen = false;
    for (const QJsonObject &object : eventsOf(objects, event)) {
        if (object.value("port").toString() != port)
            continue;
        seen = true;
        QCOMPARE(object.value("code").toString(), code);
        if (!code.isEmpty())
            QVERIFY(!object.value("reason").toString().isEmpty());
    }
    QVERIFY2(seen, json.out.constData());
    // A missing port stops a write before anything is sent.
    QCOMPARE(device->writeCommands(), exitCode == 0 && event == "found" ? 2 : 0);
}

void CliTest::environmentNamesTheDefaultPort()
{
    SimulatedDevice *first = startDevice(2);
    SimulatedDevice *second = startDevice(9);
    QVERIFY(first && second);
    const QString file = firmwareFile(0xff);

    // As a named port: the one device of KORVIX_PORT is written, the other is left alone.
    QProcessEnvironment environment;
    // The value is lowercase, as a user might type it: the port name is matched regardless of
    // case.
    environment.insert("KORVIX_PORT", "com9");
    const Run named = runWith({ "write", file }, QByteArray(), environment);
    QCOMPARE(named.exitCode, 0);
    QVERIFY(holdsFile(*second, file));
    QCOMPARE(first->writeCommands(), 0);

    // --port wins over it.
    const Run chosen = runWith({ "write", file, "-p", "COM2" }, QByteArray(), environment);
    QCOMPARE(chosen.exitCode, 0);
    QVERIFY(holdsFile(*first, file));
    // --port replaced KORVIX_PORT here, so the second device still has only the first run's write.
    QCOMPARE(second->writeCommands(), 1);

    // Comma-separated; a port of it without a device stops the write, and says which.
    environment.insert("KORVIX_PORT", "COM2, COM31");
    const Run missing = runWith({ "write", file }, QByteArray(), environment);
    QCOMPARE(missing.exitCode, 3);
    QVERIFY2(missing.err.contains("COM31"), missing.err.constData());
    // The missing COM31 stopped the write before COM2 got anything: its count stays at 1 from the
    // --port run.
    QCOMPARE(first->writeCommands(), 1);
}

void CliTest::fileFromStandardInput_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");

    using namespace HexRecords;
    // Four frames of 64 bytes, reported as 256 bytes.
    const QByteArray good = linear(0) + firmware(0, 4 * 64 - 1) + endOfFile();
    QTest::newRow("check") << "check" << good << 0 << "standard input: accepted, 256 bytes";
    QTest::newRow("write") << "write" << good << 0 << "written and confirmed";
    QTest::newRow("cut off") << "write" << linear(0) + firmware(0, 4 * 64 - 1) << 2
                             << "no end-of-file record";
    QTest::newRow("empty") << "check" << QByteArray() << 2 << "empty file";
    // The same limit as for a file: a stream past 4 MiB is refused, not read to its end.
    QByteArray huge = good;
    // Whole megabytes of newlines are added until the stream passes HexFile::maxFileSize. It ends
    // at most 1 MiB past the limit, so the program can refuse it without reading to the end.
    while (huge.size() <= HexFile::maxFileSize)
        huge += QByteArray(1024 * 1024, '\n');
    QTest::newRow("larger than 4 MiB") << "write" << huge << 2 << "larger than 4096 KiB";
}

void CliTest::fileFromStandardInput()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);
    // "-" makes the program read the firmware from standard input, which runWith feeds and then
    // closes.
    const Run result = runWith({ command, "-" }, input);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2((result.out + result.err).contains(said.toUtf8()),
             (result.out + result.err).constData());
    QCOMPARE(device->writeCommands(), command == "write" && exitCode == 0 ? 1 : 0);
    if (command == "write" && exitCode == 0) {
        // holdsFile reads a path, so the input is stored to a file for the comparison.
        const QString copy = files->filePath("from-stdin.hex");
        QFile file(copy);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(input);
        file.close();
        QVERIFY(holdsFile(*device, copy));
    }
}

void CliTest::dryRunSendsNoWriteCommand()
{
    SimulatedDevice *first = startDevice(3);
    SimulatedDevice *second = startDevice(8);
    QVERIFY(first && second);
    const QString file = firmwareFile(10 * 64 - 1);

    // --all with -n asks every device but writes none. Each port line says how many frames it
    // would have received: 10 for 10 * 64 - 1.
    const Run dry = run({ "write", file, "--all", "-n" });
    QCOMPARE(dry.exitCode, 0);
    QVERIFY2(dry.out.contains("COM3") && dry.out.contains("would write 10 frames"),
             dry.out.constData());
    QVERIFY2(dry.out.contains("COM8"), dry.out.constData());
    QVERIFY(!dry.out.contains("written and confirmed"));

    // The same choice as a write: several devices without --all or --port is a usage error.
    const Run unchosen = run({ "--dry-run", "write", file, "--json" });
    // The dry run keeps a write's choice of devices: with two devices and no choice it fails with
    // 1, and the JSON code is several-devices.
    QCOMPARE(unchosen.exitCode, 1);
    QVERIFY2(unchosen.out.contains("\"code\":\"several-devices\""), unchosen.out.constData());

    const Run json = run({ "write", file, "-n", "-j", "-p", "COM8" });
    QCOMPARE(json.exitCode, 0);
    const QList<QJsonObject> would = eventsOf(jsonLines(json.out), "would-write");
    QCOMPARE(would.size(), 1);
    QCOMPARE(would.first().value("frames").toInt(), 10);
    // The summary, the last object, marks the run as a dry run.
    QCOMPARE(jsonLines(json.out).last().value("dryRun").toBool(), true);

    const Run none = run({ "write", file, "-n", "-p", "COM5" });
    // Exit 3: COM5 is mapped to a path that does not exist.
    QCOMPARE(none.exitCode, 3);

    // Nothing but the version query reached either device.
    QTest::qWait(200);
    QCOMPARE(first->writeCommands(), 0);
    QCOMPARE(second->writeCommands(), 0);
    // Every query is the three bytes "@v;". Once all of them are removed, nothing may be left in
    // what the second device received.
    QCOMPARE(QByteArray::fromStdString(second->received()).replace("@v;", ""), QByteArray());
}

void CliTest::portThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("notSaid");

    // The busy row runs as the test's own user, while PortHolder keeps the port open. The other
    // two rows change the device file's owner and mode and run as another user.
    QTest::newRow("busy") << "busy"
                          << "busy"
                          << "another program holds the port"
                          << "";
    // Run as another user: the device file's group may not use it, so no group helps, and
    // the superuser's group is never offered.
    QTest::newRow("no group helps") << "root:root 0600"
                                    << "no-permission"
                                    << "rights do not let you open it"
                                    << "group root";
    QTest::newRow("not in the group") << "root:dialout 0660"
                                      << "no-permission"
                                      << "join the group dialout"
                                      << "";
}

void CliTest::portThatCannotBeOpened()
{
    QFETCH(QString, cause);
    QFETCH(QString, code);
    QFETCH(QString, said);
    QFETCH(QString, notSaid);

    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);
    const QString path = deviceFile(7);
    // The holder only takes the port in the busy row. In the other rows it stays unused.
    PortHolder holder;
    // The firmware comes through standard input, which another user can read as well.
    QFile firmware(firmwareFile(0xff));
    QVERIFY(firmware.open(QIODevice::ReadOnly));
    const QByteArray input = firmware.readAll();
    uid_t user = 0;
    if (cause == "busy") {
        QVERIFY(holder.hold(path.toStdString()));
    } else {
        if (::geteuid() != 0)
            QSKIP("needs root to run the program as another user");
        const QStringList parts = cause.split(' ');
        const QStringList owner = parts[0].split(':');
        // A group missing from this system skips the row rather than failing it.
        const group *fileGroup = ::getgrnam(owner[1].toUtf8().constData());
        if (!fileGroup)
            QSKIP("no such group on this system");
        QVERIFY(::chown(path.toUtf8().constData(), 0, fileGroup->gr_gid) == 0);
        // The mode is parsed as octal, so "0600" becomes 384: read and write for the owner only.
        QVERIFY(::chmod(path.toUtf8().constData(), mode_t(parts[1].toInt(nullptr, 8))) == 0);
        // With user set, asUser drops the child to uid and gid 65534.
        user = 65534; // nobody
    }

    // The other user keeps restart marks in a settings folder of its own: the write refuses
    // to start where it could not record one.
    QTemporaryDir userConfig;
    QVERIFY(userConfig.isValid());
    // The other user must be able to write its own config folder. Otherwise the write would fail
    // for lack of room for a restart mark and not at the port.
    if (user != 0)
        QVERIFY(::chown(userConfig.path().toUtf8().constData(), user, user) == 0);
    QProcessEnvironment userEnvironment;
    userEnvironment.insert("XDG_CONFIG_HOME", userConfig.path());

    for (const QString &command : { QString("list"), QString("write") }) {
        QStringList args { command, "--port", path };
        if (command == "write")
            args.insert(1, "-");
        QProcess *process
            = startProgram(args + QStringList { "--json" }, userEnvironment, asUser(user));
        process->waitForStarted();
        process->write(input);
        process->closeWriteChannel();
        const Run json = finish(process);
        // Exit 5 for both list and write: the port exists but cannot be opened, whether because it
        // is busy or for lack of permission.
        QCOMPARE(json.exitCode, 5);
        const QList<QJsonObject> objects = jsonLines(json.out);
        bool seen = false;
        for (const QJsonObject &object : objects) {
            if (object.value("port").toString() != path)
                continue;
            seen = true;
            QCOMPARE(object.value("code").toString(), code);
            const QString reason = object.value("reason").toString();
            QVERIFY2(reason.contains(said), qPrintable(reason));
            if (!notSaid.isEmpty())
                QVERIFY2(!reason.contains(notSaid), qPrintable(reason));
            if (code == "no-permission")
                QVERIFY(!object.contains("group") || object.value("group") == "dialout");
        }
        QVERIFY2(seen, json.out.constData());
    }
    // The device was never opened by the program, so it got no version query.
    QCOMPARE(device->versionQueries(), 0);
}

void CliTest::everyWriteIsRecorded()
{
    const QString historyPath = settingsDir->stateFolder() + "/history.jsonl";
    QFile::remove(historyPath);
    DeviceOptions failing;
    failing.silentAfterFrame = 2;
    QVERIFY(startDevice(7));
    QVERIFY(startDevice(9, failing));
    const QString file = firmwareFile(5 * 64 - 1);
    const QString log = files->filePath("station-log.jsonl");

    // --log names a second file that gets the same record as the history.
    QCOMPARE(run({ "write", file, "--port", "COM7", "--log", log }).exitCode, 0);
    // The failing device falls silent after frame 2, so this run ends with exit 4 and a record
    // with frames 1 of 5.
    QCOMPARE(run({ "write", file, "--port", "COM9" }).exitCode, 4);

    QList<QJsonObject> records;
    QString error;
    QFile history(historyPath);
    QVERIFY(history.open(QIODevice::ReadOnly));
    records = jsonLines(history.readAll());
    QCOMPARE(records.size(), 2);
    QFile source(file);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray text = source.readAll();
    const HexFile::Result image = HexFile::parse(text);
    // The hash covers image[0] up to image[imageLength]. It must equal the record's imageSha256,
    // so the record and the test hash the same bytes.
    const QByteArray imageBytes(reinterpret_cast<const char *>(image.image.data()),
                                image.imageLength + 1);
    for (const QJsonObject &record : records) {
        QCOMPARE(record.value("program").toString(), QString("korvix-flash"));
        QVERIFY(record.value("version").toString().startsWith("1."));
        QVERIFY(!record.value("host").toString().isEmpty());
        QVERIFY(
            QDateTime::fromString(record.value("time").toString(), Qt::ISODateWithMs).isValid());
        // The time must carry an explicit UTC offset such as +02:00, not a bare local time and not
        // Z.
        QVERIFY(QRegularExpression("[+-]\\d\\d:\\d\\d$")
                    .match(record.value("time").toString())
                    .hasMatch());
        QCOMPARE(record.value("file").toString(), QFileInfo(file).absoluteFilePath());
        QCOMPARE(record.value("fileSha256").toString(),
                 QString(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(record.value("imageSha256").toString(),
                 QString(QCryptographicHash::hash(imageBytes, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(record.value("firmware").toString(), QString("1.03"));
        QCOMPARE(record.value("framesTotal").toInt(), 5);
        QVERIFY(record.value("durationMs").toInt() >= 0);
    }
    QCOMPARE(records[0].value("port").toString(), QString("COM7"));
    QCOMPARE(records[0].value("device").toString(), deviceFile(7));
    QCOMPARE(records[0].value("result").toString(), QString("written"));
    QCOMPARE(records[0].value("code").toString(), QString("written"));
    QCOMPARE(records[0].value("frames").toInt(), 5);
    QCOMPARE(records[1].value("port").toString(), QString("COM9"));
    QCOMPARE(records[1].value("result").toString(), QString("failed"));
    QCOMPARE(records[1].value("code").toString(), QString("no-reply"));
    QCOMPARE(records[1].value("frames").toInt(), 1);

    // --log got the same record as the history.
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QList<QJsonObject> logged = jsonLines(logFile.readAll());
    QCOMPARE(logged.size(), 1);
    // Logged and stored records are compared whole, so every field must match.
    QCOMPARE(logged[0], records[0]);

    // history prints them: as they are stored with --json, the last ones with --last.
    const Run last = run({ "history", "--json", "--last", "1" });
    QCOMPARE(last.exitCode, 0);
    QList<QJsonObject> printed = eventsOf(jsonLines(last.out), "record");
    QCOMPARE(printed.size(), 1);
    // The printed objects carry an event field that the stored ones do not. After removing it, the
    // last printed record equals the stored COM9 record.
    printed[0].remove("event");
    QCOMPARE(printed[0], records[1]);
    const Run all = run({ "history" });
    QCOMPARE(all.exitCode, 0);
    const QList<QByteArray> lines = all.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    // The plain listing shows the result with confirmed and total frames, for example "written
    // 5/5" or "failed 1/5".
    QVERIFY2(lines[0].contains("COM7") && lines[0].contains("written 5/5"), lines[0].constData());
    QVERIFY2(lines[1].contains("COM9") && lines[1].contains("failed 1/5")
                 && lines[1].contains("no-reply"),
             lines[1].constData());
}

void CliTest::unwritableHistoryDoesNotStopTheWrite()
{
    // The history is a folder: nothing can be appended to it.
    const QString historyPath = settingsDir->stateFolder() + "/history.jsonl";
    QFile::remove(historyPath);
    // A directory at the history path makes every append fail while the rest of the state folder
    // stays usable.
    QVERIFY(QDir().mkpath(historyPath));
    SimulatedDevice *first = startDevice(3);
    SimulatedDevice *second = startDevice(4);
    QVERIFY(first && second);
    const QString file = firmwareFile(5 * 64 - 1);

    const Run result = run({ "write", file, "--all" });
    // The directory is removed before any check: a failing QCOMPARE returns at once and would
    // otherwise leave it in place for the following cases.
    QVERIFY(QDir().rmdir(historyPath));
    QCOMPARE(result.exitCode, 0);
    QVERIFY(holdsFile(*first, file));
    QVERIFY(holdsFile(*second, file));
    // Two records lost, one notice.
    QCOMPARE(result.err.count("history could not be written"), 1);
    QVERIFY2(result.err.contains(historyPath.toUtf8()), result.err.constData());
}

// Several programs abort at once, one device each: every device keeps its mark, none is lost
// to another program's write.
void CliTest::concurrentAbortsAreAllMarked()
{
    // Six programs each write their own device. With all of them failing after frame 1 at about
    // the same time, their marks are stored concurrently.
    constexpr int count = 6;
    const QString file = firmwareFile(3 * 64 - 1);
    // A second round runs on fresh devices after the marks are removed, so every count starts
    // again from zero.
    for (int round = 0; round < 2; ++round) {
        devices.clear();
        DeviceOptions options;
        options.silentAfterFrame = 1;
        QList<QProcess *> writers;
        for (int number = 1; number <= count; ++number)
            QVERIFY(startDevice(number, options));
        for (int number = 1; number <= count; ++number)
            writers << startProgram({ "write", file, "--port", QString("COM%1").arg(number) });
        for (QProcess *writer : writers) {
            // Each writer is finished in start order. Their elapsed times overlap, so only the
            // exit code is checked.
            const Run failed = finish(writer);
            QCOMPARE(failed.exitCode, 4);
        }
        for (int number = 1; number <= count; ++number)
            QVERIFY2(RestartMarks::isMarked(deviceFile(number)), qPrintable(deviceFile(number)));
        // Exactly six marks exist, so no program's mark overwrote or removed another's.
        QCOMPARE(RestartMarks::marked().size(), count);
        QDir(RestartMarks::folder()).removeRecursively();
    }
}

void CliTest::storeWithoutRoomForAMarkStopsTheWrite_data()
{
    QTest::addColumn<QString>("store");
    QTest::newRow("settings file a link") << "link";
    QTest::newRow("settings file a directory") << "directory";
    QTest::newRow("settings folder unwritable") << "unwritable";
}

// A write whose restart mark could not be stored would leave a failed device unguarded: it
// does not start, and nothing at all is sent. A link in the settings file's place is neither
// written through nor replaced.
void CliTest::storeWithoutRoomForAMarkStopsTheWrite()
{
    QFETCH(QString, store);
    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);
    const QString storeFile = settingsDir->storeFile();
    const QString target = files->filePath("linked-settings.conf");
    QTemporaryDir otherConfig;
    QVERIFY(otherConfig.isValid());
    QProcessEnvironment environment;
    uid_t user = 0;
    // The guard undoes the store changes even if a check fails: it removes a link or directory
    // left at the store path and makes the read-only folder writable again so QTemporaryDir can
    // delete it.
    const auto restore = qScopeGuard([&] {
        QFile::remove(storeFile);
        QDir(storeFile).removeRecursively();
        ::chmod((otherConfig.path() + "/VEZ").toUtf8().constData(), 0755);
    });
    if (store == "link") {
        QFile::remove(target);
        // The link points at a copy of the real store. The target's content is read below, so the
        // case can show that nothing was written through the link.
        QVERIFY(QFile::copy(storeFile, target));
        QVERIFY(QFile::remove(storeFile));
        QVERIFY(QFile::link(target, storeFile));
    } else if (store == "directory") {
        QVERIFY(QFile::remove(storeFile));
        QVERIFY(QDir().mkpath(storeFile + "/inside"));
    } else {
        // The user's settings folder and file are read-only to the user (0555, 0444).
        const QString folder = otherConfig.path() + "/VEZ";
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(storeFile, folder + "/Korvix.conf"));
        QVERIFY(::chmod((folder + "/Korvix.conf").toUtf8().constData(), 0444) == 0);
        QVERIFY(::chmod(folder.toUtf8().constData(), 0555) == 0);
        QVERIFY(::chmod(otherConfig.path().toUtf8().constData(), 0755) == 0);
        environment.insert("XDG_CONFIG_HOME", otherConfig.path());
        // Root ignores file modes, so as root the program runs as uid 65534 to be refused by the
        // read-only folder.
        if (::geteuid() == 0)
            user = 65534; // nobody: root writes anywhere
    }
    // Read after the setup: in the link row this is the copied store. In the other rows the file
    // is missing and the content is empty.
    const QByteArray targetBefore = [&] {
        QFile file(target);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();

    // The firmware comes through standard input, which the other user can read as well.
    QFile firmware(firmwareFile(3 * 64 - 1));
    QVERIFY(firmware.open(QIODevice::ReadOnly));
    const QStringList args { "write", "-", "--port", deviceFile(7) };
    QProcess *process = startProgram(args, environment, asUser(user));
    process->waitForStarted();
    process->write(firmware.readAll());
    process->closeWriteChannel();
    const Run refused = finish(process);
    // Exit 4 with the message, and neither a query nor a write reached the device: the store is
    // checked before the port is opened.
    QCOMPARE(refused.exitCode, 4);
    QVERIFY2(refused.err.contains("cannot record the restart mark"), refused.err.constData());
    QCOMPARE(device->versionQueries(), 0);
    QCOMPARE(device->writeCommands(), 0);
    if (store == "link") {
        // The link is still a link afterwards: not replaced by a regular file, and its target
        // unchanged.
        QVERIFY(QFileInfo(storeFile).isSymLink());
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), targetBefore);
    }
    if (store == "unwritable")
        QVERIFY(!QFileInfo::exists(otherConfig.path() + "/VEZ/restart-marks"));
}

// "restarted" while another program writes the device is refused, and a mark taken off by
// someone else during the run is set again when the run aborts.
void CliTest::restartedDuringARunIsRefused()
{
    DeviceOptions options;
    // The device stops answering after frame 6 of 10, so the writer fails in the middle and is
    // still running when the test intervenes.
    options.silentAfterFrame = 6;
    SimulatedDevice *device = startDevice(7, options);
    QVERIFY(device);
    QProcess *writer = startProgram({ "write", firmwareFile(10 * 64 - 1), "--port", "COM7" });
    QVERIFY(device->waitForFrames(2, 20000));
    // The mark is already set while the write is going on, before it ends or fails.
    QVERIFY(RestartMarks::isMarked(deviceFile(7)));

    const Run refused = run({ "restarted", "COM7" });
    // Exit 5: the writer holds the port, so restarted cannot reach the device and keeps the mark.
    QCOMPARE(refused.exitCode, 5);
    QVERIFY2(refused.err.contains("another program holds the port"), refused.err.constData());
    QVERIFY(RestartMarks::isMarked(deviceFile(7)));
    // Someone takes the mark off anyway (an older version, a hand in the folder).
    QVERIFY(RestartMarks::clear(deviceFile(7)));

    const Run failed = finish(writer);
    QCOMPARE(failed.exitCode, 4);
    // The aborting writer sets the mark again, even though it was removed during the run.
    QVERIFY(RestartMarks::isMarked(deviceFile(7)));
    const int queries = device->versionQueries();
    const Run listed = run({ "list", "--port", "COM7" });
    QVERIFY2(listed.out.contains("needs a restart"), listed.out.constData());
    // A marked port is reported from the mark alone, so the list sends no query.
    QCOMPARE(device->versionQueries(), queries);
}

void CliTest::slowAdapterIsNoted()
{
    // An adapter that holds every "k" back 16 ms, on a line paced like the real one.
    const QString historyPath = settingsDir->stateFolder() + "/history.jsonl";
    QFile::remove(historyPath);
    DeviceOptions slow;
    slow.baudRate = Korvix::lineRate;
    // Every "k" is held back by 16 ms on top of the line time, which is what the program reports
    // as a slow adapter.
    slow.adapterLatencyMs = 16;
    QVERIFY(startDevice(7, slow));
    const QString file = firmwareFile(6 * 64 - 1);

    const Run plain = run({ "write", file });
    QCOMPARE(plain.exitCode, 0);
    // Once, at the end, with the figure and the remedy.
    QCOMPARE(plain.out.count("note:"), 1);
    const QByteArray note = plain.out.mid(plain.out.indexOf("note:"));
    QVERIFY2(note.contains("COM7") && note.contains("ms late") && note.contains("latency timer"),
             note.constData());
    // The note comes after the result line, not between progress output.
    QVERIFY(plain.out.indexOf("note:") > plain.out.indexOf("written and confirmed"));

    QFile history(historyPath);
    QVERIFY(history.open(QIODevice::ReadOnly));
    const QList<QJsonObject> records = jsonLines(history.readAll());
    QCOMPARE(records.size(), 1);
    const double median = records[0].value("replyMedianMs").toDouble();
    const double p90 = records[0].value("replyP90Ms").toDouble();
    // The adapter's 16 ms, and not much more than a loaded machine adds.
    QVERIFY2(median >= 12 && median < 80, QByteArray::number(median).constData());
    QVERIFY2(p90 >= median, QByteArray::number(p90).constData());

    const Run json = run({ "write", file, "--json" });
    QCOMPARE(json.exitCode, 0);
    const QList<QJsonObject> summary = eventsOf(jsonLines(json.out), "summary");
    QCOMPARE(summary.size(), 1);
    // The JSON summary lists the slow adapter by port, with the same median as in the history.
    const QJsonArray slowAdapters = summary[0].value("slowAdapters").toArray();
    QCOMPARE(slowAdapters.size(), 1);
    QCOMPARE(slowAdapters[0].toObject().value("port").toString(), QString("COM7"));
    QVERIFY(slowAdapters[0].toObject().value("replyMedianMs").toDouble() >= 12);
}

// One run of every command and outcome with --json, checked against the schema as it
// comes; cleanupTestCase checks every other case's lines too.
void CliTest::jsonOfEveryCommandMatchesTheSchema()
{
    QVERIFY(startDevice(7));
    DeviceOptions old;
    old.versionReply = "0Kx1010";
    QVERIFY(startDevice(3, old));
    DeviceOptions failing;
    failing.silentAfterFrame = 2;
    QVERIFY(startDevice(9, failing));
    const QString file = firmwareFile(5 * 64 - 1);
    const QString broken = files->filePath("schema-broken.hex");
    QFile brokenFile(broken);
    QVERIFY(brokenFile.open(QIODevice::WriteOnly));
    brokenFile.write(":0400000012345678FF\n:00000001FF\n");
    brokenFile.close();

    // The order matters. The first COM9 write marks the device, the second is then skipped, and
    // the write without --port finds the marked COM9 skipped and the old-firmware COM3 unsuitable,
    // leaving COM7.
    const QList<QStringList> runs {
        { "list" },
        { "list", "-p", "COM7", "-p", "com44" },
        { "check", file },
        { "check", broken },
        { "write", file, "-p", "COM7" },
        { "write", file, "-p", "COM9" }, // fails after frame 2, and marks the device
        { "write", file, "-p", "COM9" }, // skipped: needs a restart
        { "write", file }, // the marked device skipped, the other one written
        { "write", file, "-n", "-p", "COM7" },
        { "write", file, "-p", "COM7", "-p", "COM44" },
        { "restarted", "COM9" },
        { "history", "--last", "5" },
        { "write" }, // usage error
    };
    // Each line is labelled with its arguments, so a schema failure names the run that printed it.
    QByteArray lines;
    QSet<QString> events;
    QSet<int> exitCodes;
    for (const QStringList &args : runs) {
        const Run result = run(QStringList { "--json" } + args);
        exitCodes << result.exitCode;
        for (const QJsonObject &object : jsonLines(result.out))
            events << object.value("event").toString();
        for (const QByteArray &line : result.out.split('\n')) {
            if (!line.isEmpty())
                lines += args.join(' ').toUtf8() + '\t' + line + '\n';
        }
    }
    // Every kind of object was printed at least once.
    for (const QString &event : { "start", "summary", "error", "port", "check", "found", "progress",
                                  "done", "unsuitable", "skipped", "would-write", "record" })
        QVERIFY2(events.contains(event), qPrintable(event));
    // Every exit code from 0 to 4 occurs. Code 5 needs a busy or unreadable port, which none of
    // these runs has.
    QCOMPARE(exitCodes, (QSet<int> { 0, 1, 2, 3, 4 }));

    const SchemaCheck check = checkAgainstSchema(lines);
    if (!check.available)
        QSKIP(qPrintable(check.messages));
    QVERIFY2(check.valid, qPrintable(check.messages));
    // And the validator does refuse what breaks the schema: a failed device without its code.
    const SchemaCheck wrong = checkAgainstSchema(
        R"({"event":"done","port":"COM7","device":"/dev/x","result":"failed","frames":1,)"
        R"("total":5,"seconds":1.5,"reason":"no reply"})"
        "\n");
    QVERIFY(!wrong.valid);
}

void CliTest::verboseTracesTheExchange_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("traced");

    // The trace shows each exchange as a byte count, the hex bytes and the quoted text, and for
    // replies how long after the last write they arrived.
    QTest::newRow("list") << QStringList { "list", "-v", "-p", "COM7" }
                          << QStringList {
                                 "COM7 opened", "COM7 out   3 bytes: 40 76 3b \"@v;\"",
                                 "COM7 in    7 bytes: 30 4b 78 31 30 33 30 \"0Kx1030\" (read ",
                                 "ms after the last out)", "COM7 closed"
                             };
    QTest::newRow("write") << QStringList { "--verbose", "write", "%file" }
                           << QStringList {
                                  "COM7 out   3 bytes: 40 76 3b \"@v;\"",
                                  "COM7 out   8 bytes: 40 68 23 23 23 23 23 3b \"@h#####;\"",
                                  "COM7 out  66 bytes: ", "6b \"k\" (read "
                              };
    // The dry run's trace shows only the version query before the port is closed.
    QTest::newRow("dry run: the query only")
        << QStringList { "write", "%file", "-nv" }
        << QStringList { "COM7 out   3 bytes: 40 76 3b \"@v;\"", "COM7 closed" };
}

// -v: the exchange on standard error, with the reply times; nothing else about the run
// changes.
void CliTest::verboseTracesTheExchange()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, traced);
    SimulatedDevice *device = startDevice(7);
    QVERIFY(device);
    const QString file = firmwareFile(3 * 64 - 1);
    args.replaceInStrings("%file", file);

    const Run verbose = run(args);
    QCOMPARE(verbose.exitCode, 0);
    for (const QString &part : traced)
        QVERIFY2(verbose.err.contains(part.toUtf8()), qPrintable(part + "\n" + verbose.err));
    QVERIFY2(terminalControls(verbose.err).isEmpty(), verbose.err.constData());
    QVERIFY(!verbose.out.contains("trace"));
    // -nv is a single argument, so a dry run is recognised by it alone. Only a real write is
    // checked for the file in the device.
    if (!args.contains("-nv") && args.contains("write"))
        QVERIFY(holdsFile(*device, file));
    if (args.contains("-nv"))
        QCOMPARE(device->writeCommands(), 0);

    // Without it, the same output and no trace.
    QStringList quiet = args.filter(QRegularExpression("^(?!-v$|--verbose$)"));
    quiet.replaceInStrings("-nv", "-n");
    const Run plain = run(quiet);
    QCOMPARE(plain.exitCode, 0);
    QVERIFY2(!plain.err.contains("trace"), plain.err.constData());
    // The elapsed times differ from run to run, and so do the reply times behind the slow
    // adapter's note: a busy machine can make the one run late enough for it and not the other.
    static const QRegularExpression measured("[0-9]+\\.[0-9] s|(^|\n)note: [^\n]*");
    // Apart from the measured times and a possible note, the output must be identical with and
    // without -v: the trace goes only to standard error.
    QCOMPARE(QString(verbose.out).remove(measured), QString(plain.out).remove(measured));
}

void CliTest::controlCharactersNeverReachTheTerminal_data()
{
    QTest::addColumn<QString>("where"); // "file", "port" or "reply"
    QTest::addColumn<bool>("json");

    for (const char *where : { "file", "port", "reply" }) {
        QTest::addRow("%s name, lines", where) << where << false;
        QTest::addRow("%s name, JSON", where) << where << true;
    }
}

// Names from the file system, the settings and the device may carry escape sequences (ESC,
// the 8-bit CSI U+009B), C1 controls and bidirectional overrides: in lines they become '?',
// in JSON they are escaped and arrive unchanged.
void CliTest::controlCharactersNeverReachTheTerminal()
{
    QFETCH(QString, where);
    QFETCH(bool, json);

    const QString hostile = QString("x\u001b[31m\u009b2J\u0085\u202eexe.\u2066y");
    DeviceOptions options;
    // The raw bytes 0x9b and 0x85 are not valid UTF-8, so the program must escape a reply's id
    // that it did not decode as text.
    if (where == "reply")
        options.versionReply = std::string("0\x9b\x85") + "9990"; // another device, id CSI NEL
    SimulatedDevice *device = startDevice(7, options);
    QVERIFY(device);
    QStringList args { "list", "-p", "COM7" };
    QString expected; // exactly, in JSON
    if (where == "file") {
        const QString path = files->filePath(hostile + ".hex");
        // Both rows of a kind use the same path. The copy fails in the second row because the file
        // exists, and that is accepted.
        QVERIFY(QFile::copy(firmwareFile(0xff), path) || QFile::exists(path));
        args = QStringList { "check", path };
        expected = path;
    } else if (where == "port") {
        const QString link = files->filePath("tty" + hostile);
        QFile::remove(link);
        QVERIFY(QFile::link(deviceFile(7), link));
        args = QStringList { "list", "-p", link };
        expected = link;
    } else {
        // In JSON the id arrives as the two code points U+009B and U+0085, the Latin-1 reading of
        // the two reply bytes.
        expected = QString::fromLatin1("\x9b\x85");
    }
    if (json)
        args << "--json";

    const Run result = run(args);
    QCOMPARE(result.exitCode, 0);
    // Checked on both streams, so no hostile character reaches a terminal, whether in a message or
    // in a JSON string.
    QVERIFY2(terminalControls(result.out + result.err).isEmpty(),
             qPrintable(terminalControls(result.out + result.err)));
    if (!json) {
        QVERIFY2(result.out.contains("?[31m?2J??exe.?y") || result.out.contains("(id \"??\")"),
                 result.out.constData());
        return;
    }
    bool seen = false;
    for (const QJsonObject &object : jsonLines(result.out)) {
        for (const QString &key : { "file", "port", "device", "id" })
            seen = seen || object.value(key).toString() == expected;
    }
    QVERIFY2(seen, result.out.constData());
}

void CliTest::progressOnATerminal_data()
{
    QTest::addColumn<QString>("term");
    QTest::addColumn<QString>("name"); // of the link to the device
    QTest::addColumn<int>("columns");

    // Each CJK character takes two columns, so 24 characters need 48, more than the 40-column
    // terminal.
    const QString wide = QString("\u88c5\u7f6e").repeated(12); // 24 CJK characters, 48 columns
    QTest::newRow("short name, 80 columns") << "xterm"
                                            << "korvix" << 80;
    QTest::newRow("wide name, 40 columns") << "xterm" << wide << 40;
    // 20 letters, each followed by a combining accent: 40 code points but only 20 columns.
    // Counting each code point as a column would think the name cannot fit in 30 columns.
    QTest::newRow("combining marks, 30 columns")
        << "xterm" << QString("e\u0301").repeated(20) << 30;
    QTest::newRow("TERM=dumb") << "dumb" << wide << 40;
}

// On a terminal the live progress line is redrawn in place, so it must never wrap: it is
// measured in display columns (a CJK character takes two, a combining mark none). TERM=dumb
// gets plain lines without any escape sequence.
void CliTest::progressOnATerminal()
{
    QFETCH(QString, term);
    QFETCH(QString, name);
    QFETCH(int, columns);

    DeviceOptions paced;
    paced.flashWriteMs = 20;
    SimulatedDevice *device = startDevice(7, paced);
    QVERIFY(device);
    const QString link = files->filePath(name);
    QFile::remove(link);
    QVERIFY(QFile::link(deviceFile(7), link));
    mapPort(7, link);
    PtyPair terminal;
    QVERIFY(terminal.open());
    winsize size {};
    size.ws_col = ushort(columns);
    size.ws_row = 24;
    // The size is set on the master side, so the program sees this many columns on its standard
    // output.
    QCOMPARE(::ioctl(terminal.masterDescriptor(), TIOCSWINSZ, &size), 0);
    const int master = terminal.masterDescriptor();
    // A non-blocking master lets drain stop when no more output is waiting, instead of blocking on
    // read.
    QCOMPARE(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);

    QProcessEnvironment environment;
    environment.insert("TERM", term);
    // startProgram only supplies the environment here and registers the process for cleanup. The
    // argument-less start is killed at once, and the process object is started again with its
    // output on the terminal.
    QProcess *process = startProgram({}, environment);
    process->kill();
    process->waitForFinished();
    process->setStandardOutputFile(QString::fromStdString(terminal.path()));
    process->start(KORVIX_FLASH_PROGRAM, { "write", firmwareFile(12 * 64 - 1), "-p", "COM7" });
    QByteArray screen;
    const auto drain = [&] {
        char buffer[4096];
        for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;)
            screen.append(buffer, int(got));
    };
    // Reading every 50 ms keeps the pseudo-terminal's buffer from filling up, which would
    // otherwise block the program's writes until it was read.
    while (!process->waitForFinished(50))
        drain();
    drain();
    QCOMPARE(process->exitCode(), 0);
    QVERIFY(holdsFile(*device, firmwareFile(12 * 64 - 1)));
    // Only CR and ESC may reach the terminal, for redrawing the progress line in place.
    QVERIFY2(terminalControls(screen).remove("U+000d ").remove("U+001b ").isEmpty(),
             screen.constData());
    QVERIFY2(screen.contains("written and confirmed"), screen.constData());
    if (term == "dumb") {
        QVERIFY2(!screen.contains('\x1b'), screen.constData());
        return;
    }
    // Every redrawn line (what follows "erase to the end of the line") fits in the terminal.
    int live = 0;
    for (const QByteArray &part : screen.split('\n')) {
        const int erase = part.lastIndexOf("\x1b[K");
        if (erase < 0)
            continue;
        ++live;
        const QString line = QString::fromUtf8(part.mid(erase + 3)).remove('\r');
        // Strictly less than the width, so a redrawn line never reaches the last column. Reaching
        // it could make the terminal wrap and break the in-place redraw.
        QVERIFY2(Output::displayColumns(line) < columns, qPrintable(line));
    }
    // More than two redrawn lines show that the progress line was really redrawn during the write,
    // not only written once.
    QVERIFY2(live > 2, screen.constData());
}

// The guiless main uses QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(CliTest)
#include "tst_cli.moc"
