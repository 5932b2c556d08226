/*
 * Runs the four korvix-flash commands: list, check, write and restarted. A write first checks the
 * HEX file with checkFile, then stops if no restart mark can be stored, then asks each candidate
 * port through a PortSurvey run to its end in a nested event loop. reportPorts turns the probe
 * results into a Choice, and writeDevices hands each chosen port's open Modem from the survey to a
 * FlashWriter, running all writers at once until a shared counter reaches zero. An
 * InterruptWatcher must exist before the survey starts, so that an interruption is delivered as a
 * signal and the run winds down without ending the program mid-frame. The survey's ports must
 * outlive the writes, because the modems are taken from it.
 */
#include "commands.h"

#include "commandparts.h"

#include "console.h"
#include "exitcodes.h"
#include "flashwriter.h"
#include "hexfile.h"
#include "historycommand.h"
#include "messages.h"
#include "modem.h"
#include "output.h"
#include "portdescription.h"
#include "portsurvey.h"
#include "restartmarks.h"
#include "writehistory.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <vector>

// The parts the commands share (commandparts.h names those korvix-flash station uses too).
namespace CommandParts {
// For port "COM7" this gives "restart the device, then: korvix-flash restarted COM7", which other
// messages append after their reason.
QString restartHint(const QString &port)
{
    return QString("restart the device, then: korvix-flash restarted %1").arg(port);
}

// What answered on a port, in words for the user.
QString answerText(const ProbeResult &result)
{
    return Messages::probeAnswer(result, restartHint(result.portName));
}

// Both outcomes mean the port exists but this run cannot use it; callers map them to
// ExitCode::cannotOpen instead of noDevice.
bool cannotBeOpened(ProbeOutcome outcome)
{
    return outcome == ProbeOutcome::Busy || outcome == ProbeOutcome::NoPermission;
}

// The group to join or rejoin, only where joining it is the cure.
QString groupToJoin(const ProbeResult &result)
{
    // An empty result means no group applies; portObject then leaves the "group" key out.
    if (result.outcome != ProbeOutcome::NoPermission)
        return QString();
    if (result.access.problem == AccessProblem::NotInGroup
        || result.access.problem == AccessProblem::SessionPredatesGroup)
        return result.access.group;
    return QString();
}

// A port's object for --json: its names, and for anything but a suitable device the code and
// the reason.
QJsonObject portObject(const char *event, const ProbeResult &result)
{
    QJsonObject object { { "event", event },
                         { "port", result.portName },
                         { "device", result.deviceFile } };
    // A suitable device gets no code or reason, so a JSON reader can tell success by their
    // absence.
    if (result.outcome != ProbeOutcome::Suitable) {
        object["code"] = probeOutcomeName(result.outcome);
        object["reason"] = answerText(result);
    }
    const QString group = groupToJoin(result);
    if (!group.isEmpty())
        object["group"] = group;
    return object;
}

// Runs a survey of portNames to its end; the caller keeps it for the open ports.
void survey(PortSurvey &ports, const QStringList &portNames)
{
    // start may finish at once, for example with nothing to ask; the loop is entered only while
    // the survey still runs, since a finished signal sent before the connect would never quit it.
    ports.start(portNames);
    if (!ports.isFinished()) {
        QEventLoop loop;
        QObject::connect(&ports, &PortSurvey::finished, &loop, &QEventLoop::quit);
        if (!ports.isFinished())
            loop.exec();
    }
}

bool portsNamed(const Arguments &arguments)
{
    return !arguments.ports.isEmpty();
}

// The ports to ask, each device once: two names may lead to one device through a link
// (/dev/serial/by-id/... and the COM name of the same adapter), and a second open of a device
// we hold already would only find it busy.
QStringList candidatePorts(const Arguments &arguments)
{
    // Without --port the default names are asked, and the first name leading to a device wins.
    const QStringList names
        = portsNamed(arguments) ? arguments.ports : PortSurvey::defaultPortNames();
    QStringList unique;
    QStringList devices;
    for (const QString &name : names) {
        // A name such as /dev/serial/by-id/usb-X and /dev/ttyUSB0 both resolve to /dev/ttyUSB0, so
        // the second is dropped; a path that does not exist has no canonical form and is compared
        // as given.
        const QString deviceFile = Modem::deviceFileFor(name);
        const QString canonical = QFileInfo(deviceFile).canonicalFilePath();
        const QString device = canonical.isEmpty() ? deviceFile : canonical;
        // An empty device file is never treated as a duplicate, so each such name is still asked.
        if (!device.isEmpty() && devices.contains(device))
            continue;
        devices << device;
        unique << name;
    }
    return unique;
}

QString searchedText(const Arguments &arguments)
{
    if (arguments.portsFromEnvironment)
        return "the ports of KORVIX_PORT";
    // Wording for "no suitable device found on ..."; the default list is the COM1-COM50 names.
    return portsNamed(arguments) ? QString("the named ports") : QString("COM1-COM50");
}

// The reader opens the file itself: regular files only, without blocking on a FIFO or device.
// "-" is standard input, read with the same limit.
FileVerdict checkFile(const QString &path)
{
    FileVerdict verdict;
    verdict.name = path;
    // If standard input cannot be opened, the result stays default-constructed and its accepted()
    // decides the verdict.
    if (path == "-") {
        verdict.name = "standard input";
        QFile input;
        if (input.open(stdin, QIODevice::ReadOnly))
            verdict.result = HexFile::read(input);
    } else {
        verdict.result = HexFile::readFile(path);
    }
    verdict.accepted = verdict.result.accepted();
    verdict.reason = Messages::hexReason(verdict.result);
    return verdict;
}

QString refusalText(const FileVerdict &verdict)
{
    // With a line number the text reads "a.hex: refused, ..." (the refusal continues with the
    // line); without one it reads "a.hex: refused: ...".
    const QString separator = verdict.result.line > 0 ? ", " : ": ";
    return verdict.name + ": refused" + separator + Messages::hexRefusal(verdict.result);
}

void reportRefusal(const FileVerdict &verdict, Output &output)
{
    // The JSON event is added only in JSON form, but the summary flag and the stderr line are
    // written in every form.
    if (output.form() == Output::Form::Json) {
        QJsonObject object { { "event", "check" },
                             { "file", verdict.name },
                             { "result", "refused" },
                             { "code", "file-refused" },
                             { "hexReason", Messages::hexReasonCode(verdict.result) },
                             { "reason", verdict.reason } };
        if (verdict.result.line > 0)
            object["line"] = verdict.result.line;
        output.json(object);
    }
    output.setSummary("accepted", false);
    Console::write(stderr,
                   ("korvix-flash: " + Output::printable(refusalText(verdict)) + '\n').toUtf8());
}

// One device being written.
struct Job
{
    QString port;
    QString deviceFile;
    // Taken over from the survey, which opened it; it may be null, and then the write is reported
    // as not started.
    std::unique_ptr<Modem> modem;
    std::unique_ptr<FlashWriter> writer;
    // The index Output.addDevice returned, used for every later progress and done call of this
    // device.
    int line = -1; // its place in the output
    WriteRecord record; // for the history
    // Set once the writer reports its end or fails to start; the interrupt handler skips finished
    // jobs.
    bool finished = false;
    // True only for the Written outcome; writeDevices counts these against the number of jobs.
    bool written = false;
};

// Every outcome except Written and DeviceGone ends in the restart hint; DeviceGone asks for a
// replug instead.
JobOutcome describeRunOutcome(const FlashWriter::Result &result, const QString &port)
{
    switch (result.outcome) {
    case FlashWriter::Outcome::Written:
        return { "written", QString(), QString() };
    case FlashWriter::Outcome::Interrupted:
        return { "interrupted", outcomeCode(result.outcome),
                 "stopped after the frame on the line; " + restartHint(port) };
    case FlashWriter::Outcome::DeviceGone:
        return { "failed", outcomeCode(result.outcome),
                 Messages::writeOutcome(result.outcome) + "; plug it in again, then write again" };
    case FlashWriter::Outcome::NoReply:
        return { "failed", outcomeCode(result.outcome),
                 Messages::writeOutcome(result.outcome) + "; " + restartHint(port) };
    case FlashWriter::Outcome::WriteFailed:
        return { "failed", outcomeCode(result.outcome),
                 Messages::writeOutcome(result.outcome) + "; " + restartHint(port) };
    case FlashWriter::Outcome::UnexpectedReply:
        return { "failed", outcomeCode(result.outcome),
                 Messages::writeOutcome(result.outcome) + "; " + restartHint(port) };
    }
    // Reached only for an outcome value outside the cases above.
    return { "failed", "write-failed", Messages::writeOutcome(result.outcome) };
}

// An aborted run whose mark could not be set again says so: the device is unguarded.
JobOutcome describeOutcome(const FlashWriter::Result &result, const QString &port)
{
    JobOutcome told = describeRunOutcome(result, port);
    // The reason then also says the restart mark was not stored, so the device is not held back
    // from the next run.
    if (!result.markNotStored.isEmpty())
        told.reason += "; " + RestartMarks::notStoredText(result.markNotStored);
    return told;
}

// The devices a write goes to, or the exit code that ends the run before it.
struct Choice
{
    // In the order of the survey's results; the caller writes to all of them.
    QList<ProbeResult> suitable;
    // Anything but success means the caller returns this code without writing.
    int exitCode = ExitCode::success;
};

// Tells every port that keeps the write from starting: a marked device, a named port without
// a suitable device, and (where nothing was found) the ports that could not be opened.
Choice reportPorts(const Arguments &arguments, const QList<ProbeResult> &results, Output &output)
{
    Choice choice;
    bool namedUnsuitable = false;
    bool unopened = false;
    for (const ProbeResult &result : results) {
        if (result.outcome == ProbeOutcome::Suitable) {
            choice.suitable << result;
            QJsonObject object = portObject("found", result);
            object["version"] = Messages::versionText(result.firmwareVersion);
            output.json(object);
            continue;
        }
        const bool named = portsNamed(arguments);
        const bool skipped = result.outcome == ProbeOutcome::NeedsRestart;
        // Without --port an absent or otherwise unsuitable port among the defaults is passed over
        // silently; only marked and unopenable ones are told.
        if (!named && !skipped && !cannotBeOpened(result.outcome))
            continue;
        // named is the same for every result, so any told port sets namedUnsuitable when ports
        // were named.
        namedUnsuitable = namedUnsuitable || named;
        unopened = unopened || cannotBeOpened(result.outcome);
        output.json(portObject(skipped ? "skipped" : "unsuitable", result));
        // In JSON form the object above stands for the error line.
        if (output.form() != Output::Form::Json)
            output.error(probeOutcomeName(result.outcome),
                         Output::portLabel(result.portName, result.deviceFile)
                             + (skipped ? ": skipped: " : ": no suitable device: ")
                             + answerText(result));
    }
    // One named port without a device fails the whole run, even if others are suitable; cannotOpen
    // wins over noDevice once any port could not be opened.
    if (namedUnsuitable || choice.suitable.isEmpty()) {
        choice.exitCode = unopened ? ExitCode::cannotOpen : ExitCode::noDevice;
        if (namedUnsuitable)
            output.error("no-device", "nothing was written");
        else
            output.error("no-device",
                         QString("no suitable device found on %1").arg(searchedText(arguments)));
        return choice;
    }
    // Two devices found by the default search without --all end the run with ExitCode::usage, so
    // nothing is written to a device the user did not choose.
    if (choice.suitable.size() > 1 && !portsNamed(arguments) && !arguments.all) {
        QStringList names;
        for (const ProbeResult &result : choice.suitable)
            names << Output::portLabel(result.portName, result.deviceFile);
        output.error("several-devices",
                     QString("%1 devices found, none written: choose with --port NAME, or "
                             "write them all with --all: %2")
                         .arg(choice.suitable.size())
                         .arg(names.join(", ")));
        choice.exitCode = ExitCode::usage;
    }
    return choice;
}

// --dry-run: what a write would do, with nothing sent beyond the version query.
int reportDryRun(const QList<ProbeResult> &suitable, const FileVerdict &verdict, Output &output)
{
    // The same frame count runCheck reports, computed from the image length without touching a
    // port.
    const int frames = FlashTransfer::blockTotal(verdict.result.imageLength);
    for (const ProbeResult &result : suitable) {
        QJsonObject object = portObject("would-write", result);
        object["frames"] = frames;
        output.json(object);
        output.message(QString("%1: would write %2 frames of %3 (dry run, nothing sent)")
                           .arg(Output::portLabel(result.portName, result.deviceFile))
                           .arg(frames)
                           .arg(verdict.name));
    }
    output.setSummary("dryRun", true);
    output.setSummary("devices", int(suitable.size()));
    return ExitCode::success;
}

// Writes the image into every chosen device at once and waits for them all.
int writeDevices(const Arguments &arguments, PortSurvey &ports, const QList<ProbeResult> &suitable,
                 const FileVerdict &verdict, InterruptWatcher &interrupts, Output &output)
{
    std::vector<std::unique_ptr<Job>> jobs;
    // The first interruption prints the notice; every interruption, first or later, asks each
    // unfinished writer to stop after its current frame.
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, [&] {
        if (interrupts.count() == 1)
            output.message("interrupted: stopping after the frame on the line");
        for (const auto &job : jobs) {
            if (!job->finished)
                job->writer->interrupt();
        }
    });

    QEventLoop loop;
    // The number of writers started and not yet finished; the loop is quit when the last one
    // finishes.
    int running = 0;
    WriteHistory history;
    // One history shared by all jobs; each finished job appends its record through appendRecord.
    setUpHistory(history, arguments);
    const QList<PortDescription> descriptions = availablePortDescriptions();
    for (const ProbeResult &result : suitable) {
        auto job = std::make_unique<Job>();
        job->port = result.portName;
        job->deviceFile = result.deviceFile;
        job->record = beginRecord(result, arguments.file, verdict.result, descriptions);
        // The survey keeps each probed port open; this moves that port into the job, so no second
        // open is needed.
        job->modem = ports.takeModem(result.portName);
        job->writer = std::make_unique<FlashWriter>();
        job->line = output.addDevice(job->port, job->deviceFile);
        // Moving the unique_ptr into the vector does not move the Job, so this pointer stays valid
        // for the lambdas below.
        Job *raw = job.get();
        QObject::connect(
            raw->writer.get(), &FlashWriter::progress,
            [&output, raw](int frames, int total) { output.progress(raw->line, frames, total); });
        QObject::connect(raw->writer.get(), &FlashWriter::finished,
                         [&, raw](const FlashWriter::Result &result) {
                             raw->finished = true;
                             raw->written = result.outcome == FlashWriter::Outcome::Written;
                             raw->record.setOutcome(result);
                             appendRecord(history, raw->record, output);
                             const JobOutcome told = describeOutcome(result, raw->port);
                             output.done(raw->line, told.result, told.code, told.reason,
                                         result.framesConfirmed, result.blockTotal);
                             // The decrement runs in the finished handler, so a writer that fails
                             // to start never touches running.
                             if (--running == 0)
                                 loop.quit();
                         });
        jobs.push_back(std::move(job));
    }
    const std::vector<quint8> &image = verdict.result.image;
    const int imageLength = verdict.result.imageLength;
    const int total = FlashTransfer::blockTotal(imageLength);
    // All jobs exist before any starts, so every output line is in place before progress begins.
    for (const auto &job : jobs) {
        output.started(job->line, total);
        if (job->modem
            && job->writer->start(job->modem.get(), job->deviceFile, image, imageLength)) {
            ++running;
        } else if (job->writer->lastRefusal() == FlashWriter::Refusal::MarkNotStored) {
            job->finished = true;
            output.done(job->line, "failed", "mark-not-stored",
                        RestartMarks::notStoredText(job->writer->lastRefusalReason())
                            + "; nothing was sent",
                        0, total);
        } else {
            job->finished = true;
            output.done(job->line, "failed", "not-started", "the write could not be started", 0,
                        total);
        }
    }
    // With no writer running the loop is skipped; nothing would ever quit it.
    if (running > 0)
        loop.exec();
    output.finishDevices();
    QList<WriteRecord> records;
    for (const auto &job : jobs) {
        // Only jobs whose record counts frames go to noteSlowAdapters.
        if (job->record.framesTotal > 0)
            records << job->record;
    }
    noteSlowAdapters(records, output);

    int written = 0;
    for (const auto &job : jobs)
        written += job->written ? 1 : 0;
    output.setSummary("devices", int(jobs.size()));
    output.setSummary("written", written);
    output.setSummary("failed", int(jobs.size()) - written);
    // Success only when all devices were written: 2 of 3 gives "2 of 3 devices written" and
    // ExitCode::writeFailed.
    if (written == int(jobs.size()))
        return ExitCode::success;
    output.error("not-written", QString("%1 of %2 devices written").arg(written).arg(jobs.size()));
    return ExitCode::writeFailed;
}
} // namespace CommandParts

using namespace CommandParts;

// Lists what answers on each candidate port, with its USB description where one is found, and
// returns noDevice or cannotOpen only for named ports.
int runList(const Arguments &arguments, Output &output)
{
    // The survey takes one reply window; an interruption waits for it, so that every port it
    // opened is closed and handed back with its line settings.
    InterruptWatcher interrupts;
    PortSurvey ports;
    survey(ports, candidatePorts(arguments));
    const QList<PortDescription> descriptions = availablePortDescriptions();

    const bool named = portsNamed(arguments);
    int shown = 0;
    int suitable = 0;
    int exitCode = ExitCode::success;
    for (const ProbeResult &result : ports.results()) {
        // A named port is always told, the more so when it does not exist.
        if (!named && !portExists(result.outcome))
            continue;
        ++shown;
        suitable += result.outcome == ProbeOutcome::Suitable ? 1 : 0;
        // An absent port only replaces success, while an unopenable one always overwrites: named
        // COM3 absent and COM4 busy give cannotOpen (5) in either order.
        if (named && result.outcome == ProbeOutcome::Absent && exitCode == ExitCode::success)
            exitCode = ExitCode::noDevice;
        if (named && cannotBeOpened(result.outcome))
            exitCode = ExitCode::cannotOpen;
        const PortDescription description = findDescription(descriptions, result.deviceFile);
        if (output.form() == Output::Form::Json) {
            QJsonObject object = portObject("port", result);
            object["answer"] = probeOutcomeName(result.outcome);
            if (!result.hardwareId.isEmpty())
                object["id"] = result.hardwareId;
            if (result.firmwareVersion > 0)
                object["version"] = Messages::versionText(result.firmwareVersion);
            if (!description.isEmpty())
                object["usb"] = description.toJson();
            object["reason"] = answerText(result);
            output.json(object);
        } else {
            QString line
                = Output::portLabel(result.portName, result.deviceFile) + ": " + answerText(result);
            if (!description.isEmpty())
                line += " [" + description.text() + "]";
            if (named && (result.outcome == ProbeOutcome::Absent || cannotBeOpened(result.outcome)))
                output.error(probeOutcomeName(result.outcome), line);
            else
                output.message(line);
        }
    }
    // With named ports every result is shown, so this message appears only after a default search
    // that found nothing.
    if (shown == 0)
        output.message("no serial port exists among COM1-COM50");
    output.setSummary("ports", shown);
    output.setSummary("suitable", suitable);
    return exitCode;
}

int runCheck(const Arguments &arguments, Output &output)
{
    const FileVerdict verdict = checkFile(arguments.file);
    if (!verdict.accepted) {
        reportRefusal(verdict, output);
        return ExitCode::fileRefused;
    }
    const int length = verdict.result.imageLength;
    // The image length is the last address, so bytes is one more: length 0x3fff gives 16384 bytes
    // and "0x0000-0x3fff".
    const int bytes = length + 1;
    const int frames = FlashTransfer::blockTotal(length);
    output.json(QJsonObject { { "event", "check" },
                              { "file", verdict.name },
                              { "result", "accepted" },
                              { "bytes", bytes },
                              { "frames", frames } });
    output.message(QString("%1: accepted, %2 bytes (0x0000-0x%3), %4 frames")
                       .arg(verdict.name)
                       .arg(bytes)
                       .arg(length, 4, 16, QChar('0'))
                       .arg(frames));
    output.setSummary("accepted", true);
    return ExitCode::success;
}

int runWrite(const Arguments &arguments, Output &output)
{
    const FileVerdict verdict = checkFile(arguments.file);
    if (!verdict.accepted) {
        reportRefusal(verdict, output);
        return ExitCode::fileRefused;
    }

    // From here on an interruption must not end the program on the spot: probed ports are
    // put back as they were, and a write stops only after the frame on the line.
    InterruptWatcher interrupts;
    // A run whose restart mark cannot be stored must not start; say so before any port is
    // asked anything.
    QString markReason;
    // A dry run writes nothing, so it needs no mark and skips this check.
    if (!arguments.dryRun && !RestartMarks::canStore(&markReason)) {
        output.error("mark-not-stored",
                     RestartMarks::notStoredText(markReason) + "; nothing was sent");
        return ExitCode::writeFailed;
    }
    bool interruptedEarly = false;
    // While the survey runs, an interruption only sets a flag; the survey still completes so every
    // port it opened is put back.
    const QMetaObject::Connection early = QObject::connect(
        &interrupts, &InterruptWatcher::interrupted, [&] { interruptedEarly = true; });
    PortSurvey ports;
    survey(ports, candidatePorts(arguments));
    // Dropped here so that from now on only writeDevices' own handler reacts.
    QObject::disconnect(early);
    if (interruptedEarly) {
        output.error("interrupted", "interrupted before anything was written");
        return ExitCode::writeFailed;
    }

    const Choice choice = reportPorts(arguments, ports.results(), output);
    if (choice.exitCode != ExitCode::success)
        return choice.exitCode;
    // JSON readers already got a "found" event per device from reportPorts; the other forms get
    // their answer text here.
    if (output.form() == Output::Form::Terminal || output.form() == Output::Form::Plain) {
        for (const ProbeResult &result : choice.suitable)
            output.message(Output::portLabel(result.portName, result.deviceFile) + ": "
                           + answerText(result));
    }
    if (arguments.dryRun)
        return reportDryRun(choice.suitable, verdict, output);
    return writeDevices(arguments, ports, choice.suitable, verdict, interrupts, output);
}

int runRestarted(const Arguments &arguments, Output &output)
{
    // Marks name the device, whatever path or link leads to it (/dev/serial/by-id/... and
    // COM7 alike). A port that another program holds is not confirmed: it may be writing the
    // device right now.
    int confirmed = 0;
    int exitCode = ExitCode::success;
    for (const QString &name : arguments.ports) {
        const QString label = Output::portLabel(name, Modem::deviceFileFor(name));
        QString reason;
        // Each named port is handled even after an earlier one fails; with no ports named nothing
        // is confirmed and the result is success.
        switch (RestartMarks::confirmRestart(name, &reason)) {
        case RestartMarks::Confirmation::Confirmed:
            ++confirmed;
            output.message(label + ": restart confirmed; the device may be written again");
            break;
        case RestartMarks::Confirmation::NotMarked:
            output.message(label + ": was not marked as needing a restart");
            break;
        case RestartMarks::Confirmation::PortHeld:
            output.error("busy",
                         label + ": not confirmed: " + reason
                             + "; wait until it is done, restart the device, then "
                               "confirm again");
            // A later failing port overwrites the code, so the last failure named decides the exit
            // code.
            exitCode = ExitCode::cannotOpen;
            break;
        case RestartMarks::Confirmation::NotCleared:
            output.error("mark-not-removed",
                         label
                             + ": not confirmed: the restart mark could not be removed: " + reason);
            exitCode = ExitCode::writeFailed;
            break;
        }
    }
    output.setSummary("confirmed", confirmed);
    return exitCode;
}
