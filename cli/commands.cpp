#include "commands.h"

#include "console.h"
#include "exitcodes.h"
#include "flashwriter.h"
#include "hexfile.h"
#include "hexmessages.h"
#include "modem.h"
#include "output.h"
#include "portdescription.h"
#include "portsurvey.h"
#include "restartmarks.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <memory>
#include <vector>

namespace {
QString versionText(int version)
{
    return QString("%1.%2").arg(version / 100).arg(version % 100, 2, 10, QChar('0'));
}

QString restartHint(const QString &port)
{
    return QString("restart the device, then: korvix-flash restarted %1").arg(port);
}

// What answered on a port, in words for the user.
QString answerText(const ProbeResult &result)
{
    switch (result.outcome) {
    case ProbeOutcome::Suitable:
        return QString("Korvix, firmware %1").arg(versionText(result.firmwareVersion));
    case ProbeOutcome::OldFirmware:
        return QString("Korvix with firmware %1, too old to be written (it needs a newer boot "
                       "loader first)")
            .arg(versionText(result.firmwareVersion));
    case ProbeOutcome::NoAnswer:
        return "no answer";
    case ProbeOutcome::Rejected:
        return result.hardwareId.isEmpty()
            ? QString("another device")
            : QString("another device (id \"%1\")").arg(result.hardwareId);
    case ProbeOutcome::QueryNotSent:
        return "does not take data (the query could not be sent)";
    case ProbeOutcome::NeedsRestart:
        return "needs a restart after an aborted write, not asked; " + restartHint(result.portName);
    case ProbeOutcome::Absent:
        return "absent";
    case ProbeOutcome::Busy:
        return "busy (another program holds the port)";
    case ProbeOutcome::NoPermission:
        switch (result.access.problem) {
        case AccessProblem::NotInGroup:
            return QString("no permission: join the group %1 (then log in again)")
                .arg(result.access.group);
        case AccessProblem::SessionPredatesGroup:
            return QString("no permission: you are in the group %1 now, log out and in again")
                .arg(result.access.group);
        case AccessProblem::RefusedDespiteGroup:
            return "no permission, although you are in the group; an access rule of the system "
                   "refuses it";
        case AccessProblem::NoGroupToJoin:
        case AccessProblem::None:
            break;
        }
        return "no permission: the device file's rights do not let you open it";
    case ProbeOutcome::OpenFailed:
        return "could not be opened";
    }
    return QString();
}

QJsonObject portObject(const char *event, const ProbeResult &result)
{
    QJsonObject object { { "event", event },
                         { "port", result.portName },
                         { "device", result.deviceFile } };
    return object;
}

// Runs a survey of portNames to its end; the caller keeps it for the open ports.
void survey(PortSurvey &ports, const QStringList &portNames)
{
    ports.start(portNames);
    if (!ports.isFinished()) {
        QEventLoop loop;
        QObject::connect(&ports, &PortSurvey::finished, &loop, &QEventLoop::quit);
        if (!ports.isFinished())
            loop.exec();
    }
}

// The ports to ask, each device once: two names may lead to one device through a link
// (/dev/serial/by-id/... and the COM name of the same adapter), and a second open of a device
// we hold already would only find it busy.
QStringList candidatePorts(const Arguments &arguments)
{
    const QStringList names
        = arguments.ports.isEmpty() ? PortSurvey::defaultPortNames() : arguments.ports;
    QStringList unique;
    QStringList devices;
    for (const QString &name : names) {
        const QString deviceFile = Modem::deviceFileFor(name);
        const QString canonical = QFileInfo(deviceFile).canonicalFilePath();
        const QString device = canonical.isEmpty() ? deviceFile : canonical;
        if (!device.isEmpty() && devices.contains(device))
            continue;
        devices << device;
        unique << name;
    }
    return unique;
}

// The reader's verdict on a file, in English.
struct FileVerdict
{
    bool accepted = false;
    QString reason; // why it was refused
    int line = 0; // where, for a damaged record
    HexFile::Result result;
};

// The reader opens the file itself: regular files only, without blocking on a FIFO or device.
FileVerdict checkFile(const QString &path)
{
    FileVerdict verdict;
    verdict.result = HexFile::readFile(path);
    verdict.accepted = verdict.result.accepted();
    verdict.line = verdict.result.line;
    verdict.reason = HexMessages::reasonText(verdict.result);
    return verdict;
}

QString refusalText(const QString &path, const FileVerdict &verdict)
{
    if (verdict.line > 0)
        return QString("%1: refused, line %2: %3").arg(path).arg(verdict.line).arg(verdict.reason);
    return QString("%1: refused: %2").arg(path, verdict.reason);
}

// One device being written.
struct Job
{
    QString port;
    QString deviceFile;
    std::unique_ptr<Modem> modem;
    std::unique_ptr<FlashWriter> writer;
    int line = -1; // its place in the output
    bool finished = false;
    bool written = false;
};
} // namespace

int runList(const Arguments &arguments, Output &output)
{
    // The survey takes one reply window; an interruption waits for it, so that every port it
    // opened is closed and handed back with its line settings.
    InterruptWatcher interrupts;
    PortSurvey ports;
    survey(ports, candidatePorts(arguments));
    const QList<PortDescription> descriptions = availablePortDescriptions();

    int shown = 0;
    for (const ProbeResult &result : ports.results()) {
        if (!portExists(result.outcome))
            continue;
        ++shown;
        const PortDescription description = findDescription(descriptions, result.deviceFile);
        if (output.form() == Output::Form::Json) {
            QJsonObject object = portObject("port", result);
            object["answer"] = probeOutcomeName(result.outcome);
            if (!result.hardwareId.isEmpty())
                object["id"] = result.hardwareId;
            if (result.firmwareVersion > 0)
                object["version"] = versionText(result.firmwareVersion);
            if (result.outcome == ProbeOutcome::NoPermission && !result.access.group.isEmpty())
                object["group"] = result.access.group;
            if (!description.isEmpty())
                object["usb"] = description.toJson();
            object["reason"] = answerText(result);
            output.json(object);
        } else {
            QString line
                = Output::portLabel(result.portName, result.deviceFile) + ": " + answerText(result);
            if (!description.isEmpty())
                line += " [" + description.text() + "]";
            output.message(line);
        }
    }
    if (shown == 0)
        output.message(arguments.ports.isEmpty() ? "no serial port exists among COM1-COM50"
                                                 : "none of the named ports exists");
    return ExitCode::success;
}

int runCheck(const Arguments &arguments, Output &output)
{
    const FileVerdict verdict = checkFile(arguments.file);
    QJsonObject object { { "event", "check" },
                         { "file", arguments.file },
                         { "result", verdict.accepted ? "accepted" : "refused" } };
    if (!verdict.accepted) {
        object["reason"] = verdict.reason;
        if (verdict.line > 0)
            object["line"] = verdict.line;
        output.json(object);
        if (output.form() != Output::Form::Json)
            output.error(refusalText(arguments.file, verdict));
        return ExitCode::fileRefused;
    }
    const int length = verdict.result.imageLength;
    const int bytes = length + 1;
    const int frames = FlashTransfer::blockTotal(length);
    object["bytes"] = bytes;
    object["frames"] = frames;
    output.json(object);
    output.message(QString("%1: accepted, %2 bytes (0x0000-0x%3), %4 frames")
                       .arg(arguments.file)
                       .arg(bytes)
                       .arg(length, 4, 16, QChar('0'))
                       .arg(frames));
    return ExitCode::success;
}

int runWrite(const Arguments &arguments, Output &output)
{
    const FileVerdict verdict = checkFile(arguments.file);
    if (!verdict.accepted) {
        output.error(refusalText(arguments.file, verdict));
        return ExitCode::fileRefused;
    }

    // From here on an interruption must not end the program on the spot: probed ports are
    // put back as they were, and a write stops only after the frame on the line.
    InterruptWatcher interrupts;
    std::vector<std::unique_ptr<Job>> jobs;
    bool interruptedEarly = false;
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, [&] {
        if (jobs.empty()) {
            interruptedEarly = true;
            return;
        }
        if (interrupts.count() == 1)
            output.message("interrupted: stopping after the frame on the line");
        for (const auto &job : jobs) {
            if (!job->finished)
                job->writer->interrupt();
        }
    });

    PortSurvey ports;
    survey(ports, candidatePorts(arguments));
    if (interruptedEarly) {
        output.error("interrupted before anything was written");
        return ExitCode::writeFailed;
    }

    QList<ProbeResult> suitable;
    bool namedPortUnsuitable = false;
    for (const ProbeResult &result : ports.results()) {
        if (result.outcome == ProbeOutcome::Suitable) {
            suitable << result;
            QJsonObject object = portObject("found", result);
            object["version"] = versionText(result.firmwareVersion);
            output.json(object);
            continue;
        }
        if (result.outcome == ProbeOutcome::NeedsRestart) {
            QJsonObject object = portObject("skipped", result);
            object["reason"] = answerText(result);
            output.json(object);
            if (output.form() != Output::Form::Json)
                output.error(Output::portLabel(result.portName, result.deviceFile)
                             + ": skipped: " + answerText(result));
        }
        if (!arguments.ports.isEmpty()) {
            namedPortUnsuitable = true;
            if (result.outcome != ProbeOutcome::NeedsRestart) {
                // A script reading the JSON lines has to know which named port failed.
                QJsonObject object = portObject("unsuitable", result);
                object["reason"] = answerText(result);
                output.json(object);
                if (output.form() != Output::Form::Json)
                    output.error(Output::portLabel(result.portName, result.deviceFile)
                                 + ": no suitable device: " + answerText(result));
            }
        }
    }
    if (namedPortUnsuitable) {
        output.error("nothing was written");
        return ExitCode::noDevice;
    }
    if (suitable.isEmpty()) {
        output.error(arguments.ports.isEmpty() ? QString("no suitable device found on COM1-COM50")
                                               : QString("no suitable device found"));
        return ExitCode::noDevice;
    }
    if (suitable.size() > 1 && arguments.ports.isEmpty() && !arguments.all) {
        QStringList names;
        for (const ProbeResult &result : suitable)
            names << Output::portLabel(result.portName, result.deviceFile);
        output.error(QString("%1 devices found, none written: choose with --port NAME, or "
                             "write them all with --all: %2")
                         .arg(suitable.size())
                         .arg(names.join(", ")));
        return ExitCode::usage;
    }

    if (output.form() == Output::Form::Terminal || output.form() == Output::Form::Plain) {
        for (const ProbeResult &result : suitable)
            output.message(QString("%1: Korvix, firmware %2")
                               .arg(Output::portLabel(result.portName, result.deviceFile),
                                    versionText(result.firmwareVersion)));
    }

    const std::vector<quint8> &image = verdict.result.image;
    const int imageLength = verdict.result.imageLength;
    QEventLoop loop;
    int running = 0;
    for (const ProbeResult &result : suitable) {
        auto job = std::make_unique<Job>();
        job->port = result.portName;
        job->deviceFile = result.deviceFile;
        job->modem = ports.takeModem(result.portName);
        job->writer = std::make_unique<FlashWriter>();
        job->line = output.addDevice(job->port, job->deviceFile);
        jobs.push_back(std::move(job));
    }
    for (const auto &jobPointer : jobs) {
        Job *job = jobPointer.get();
        QObject::connect(
            job->writer.get(), &FlashWriter::progress,
            [&output, job](int frames, int total) { output.progress(job->line, frames, total); });
        QObject::connect(
            job->writer.get(), &FlashWriter::finished,
            [&output, &loop, &running, job](const FlashWriter::Result &result) {
                job->finished = true;
                job->written = result.outcome == FlashWriter::Outcome::Written;
                QString outcome = "failed";
                QString reason;
                switch (result.outcome) {
                case FlashWriter::Outcome::Written:
                    outcome = "written";
                    break;
                case FlashWriter::Outcome::Interrupted:
                    outcome = "interrupted";
                    reason = "stopped after the frame on the line; " + restartHint(job->port);
                    break;
                case FlashWriter::Outcome::DeviceGone:
                    reason = FlashWriter::describe(result.outcome)
                        + "; plug it in again, then write again";
                    break;
                default:
                    reason = FlashWriter::describe(result.outcome) + "; " + restartHint(job->port);
                    break;
                }
                output.done(job->line, outcome, reason, result.framesConfirmed, result.blockTotal);
                if (--running == 0)
                    loop.quit();
            });
    }
    const int total = FlashTransfer::blockTotal(imageLength);
    for (const auto &job : jobs) {
        output.started(job->line, total);
        if (job->modem
            && job->writer->start(job->modem.get(), job->deviceFile, image, imageLength)) {
            ++running;
        } else {
            job->finished = true;
            output.done(job->line, "failed", "the write could not be started", 0, total);
        }
    }
    if (running > 0)
        loop.exec();
    output.finishDevices();

    int written = 0;
    for (const auto &job : jobs)
        written += job->written ? 1 : 0;
    if (written == int(jobs.size()))
        return ExitCode::success;
    output.error(QString("%1 of %2 devices written").arg(written).arg(jobs.size()));
    return ExitCode::writeFailed;
}

int runRestarted(const Arguments &arguments, Output &output)
{
    // Marks are kept under the device file the write used, which may be a link to the same
    // device as the name given here (/dev/serial/by-id/... and COM7 alike).
    auto sameDevice = [](const QString &a, const QString &b) {
        if (a == b)
            return true;
        const QString canonical = QFileInfo(a).canonicalFilePath();
        return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
    };
    for (const QString &name : arguments.ports) {
        const QString deviceFile = Modem::deviceFileFor(name);
        const QString label = Output::portLabel(name, deviceFile);
        bool cleared = false;
        for (const QString &mark : RestartMarks::marked()) {
            if (sameDevice(mark, deviceFile)) {
                RestartMarks::clear(mark);
                cleared = true;
            }
        }
        output.message(label
                       + (cleared ? QString(": restart confirmed; the device may be written again")
                                  : QString(": was not marked as needing a restart")));
    }
    return ExitCode::success;
}
