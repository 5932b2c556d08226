// korvix-flash station: a production bench. It watches the ports with the window's search
// (DeviceSearch in EveryDevice mode: the same restart marks, permission cases, old firmware and
// ports beyond COM50) and writes every Korvix that appears, each on its own and several at
// once, once per appearance (stationrules.h), until SIGINT or SIGTERM.

#include "station.h"

#include "commandparts.h"
#include "console.h"
#include "devicesearch.h"
#include "exitcodes.h"
#include "historycommand.h"
#include "markfiles.h"
#include "messages.h"
#include "modem.h"
#include "output.h"
#include "portdescription.h"
#include "restartmarks.h"
#include "stationrules.h"
#include "writehistory.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QLockFile>
#include <QMap>
#include <QSet>
#include <QStandardPaths>

#include <memory>

using namespace CommandParts;

namespace {
// One port's run: the device being written, its writer and its record.
struct Run
{
    std::unique_ptr<Modem> modem;
    std::unique_ptr<FlashWriter> writer;
    WriteRecord record;
};

class Station
{
public:
    Station(const Arguments &arguments, const FileVerdict &verdict, Output &output);
    int exec();

private:
    void found(const ProbeResult &result);
    bool leftAlone(const ProbeResult &result);
    bool claim(const QString &device, const ProbeResult &result);
    void skip(const ProbeResult &result, const char *code, const QString &text);
    void probed(const ProbeResult &result);
    void startRun(const ProbeResult &result);
    void runFinished(const QString &port, const FlashWriter::Result &result);
    void interrupted();
    void tell(const ProbeResult &result, const char *event, const QString &text);
    int lineOf(const ProbeResult &result);
    void showTotals();
    void quitWhenIdle();

    const Arguments &arguments;
    const FileVerdict &verdict;
    Output &output;
    DeviceSearch search;
    StationRules rules;
    WriteHistory history;
    InterruptWatcher interrupts;
    QEventLoop loop;
    QElapsedTimer clock;
    QHash<QString, int> lines; // port -> its line in the output
    QHash<QString, QString> told; // port -> what its line says between runs
    QHash<QString, std::shared_ptr<Run>> running;
    // The device (MarkFiles::deviceKey) -> the port it was written through in this appearance.
    // One device under two names (COM7 a link to /dev/ttyUSB0, which COM1 names as well) is
    // written once, not once per name.
    QHash<QString, QString> writtenThrough;
    QSet<QString> sameDevice; // ports whose line says they lead to a device written elsewhere
    // The device -> this station's claim on it, from its run until its port is gone: another
    // station on the same ports leaves it alone meanwhile (and this one what another claims).
    QHash<QString, std::shared_ptr<QLockFile>> claims;
    // The last slow run of each port, for the note at the end: one per port, however many
    // boards went through it (a station runs for days; its memory must not grow per run).
    QMap<QString, WriteRecord> slowRuns;
    int runs = 0;
    int written = 0;
    bool stopping = false;
};

Station::Station(const Arguments &arguments, const FileVerdict &verdict, Output &output)
    : arguments(arguments)
    , verdict(verdict)
    , output(output)
{
    clock.start();
    setUpHistory(history, arguments);
    search.setMode(DeviceSearch::Mode::EveryDevice);
    if (!arguments.ports.isEmpty())
        search.setPortNames(arguments.ports, false);
    QObject::connect(&search, &DeviceSearch::deviceFound,
                     [this](const ProbeResult &result) { found(result); });
    QObject::connect(&search, &DeviceSearch::portProbed,
                     [this](const ProbeResult &result) { probed(result); });
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, [this] { interrupted(); });
}

int Station::exec()
{
    const QString where
        = arguments.ports.isEmpty() ? QString("every port") : arguments.ports.join(", ");
    output.message(QString("station: writing %1 (%2 frames) into every Korvix on %3; Ctrl+C "
                           "stops")
                       .arg(verdict.name)
                       .arg(FlashTransfer::blockTotal(verdict.result.imageLength))
                       .arg(where));
    showTotals();
    search.start(0);
    loop.exec();
    output.finishDevices();
    noteSlowAdapters(slowRuns.values(), output);

    output.setSummary("runs", runs);
    output.setSummary("written", written);
    output.setSummary("failed", runs - written);
    output.message(QString("station stopped: %1 of %2 runs written").arg(written).arg(runs));
    if (written == runs)
        return ExitCode::success;
    output.error("not-written", QString("%1 of %2 runs written").arg(written).arg(runs));
    return ExitCode::writeFailed;
}

int Station::lineOf(const ProbeResult &result)
{
    const auto found = lines.constFind(result.portName);
    if (found != lines.constEnd())
        return *found;
    const int line = output.addDevice(result.portName, result.deviceFile);
    lines.insert(result.portName, line);
    return line;
}

void Station::found(const ProbeResult &result)
{
    if (stopping || leftAlone(result))
        return;
    const QString device = MarkFiles::deviceKey(result.deviceFile);
    const bool claimedBefore = claims.contains(device);
    if (!claim(device, result))
        return;
    if (!rules.answered(result.portName, clock.elapsed())) {
        if (!claimedBefore)
            claims.remove(device); // not this station's to write now: no claim either
        return;
    }
    writtenThrough.insert(device, result.portName);
    startRun(result);
}

// The device behind this port is being written, or was written in this appearance, through
// another port name: it is left alone (its port not taken), and the port's line says so. So is
// a device whose file went away while it answered (unplugged during the probe): the port is
// found absent next, and the device is written when it comes back.
bool Station::leftAlone(const ProbeResult &result)
{
    if (result.deviceFile.startsWith('/') && !QFileInfo::exists(result.deviceFile))
        return true;
    const QString other = writtenThrough.value(MarkFiles::deviceKey(result.deviceFile));
    if (other.isEmpty() || other == result.portName
        || rules.state(other) == StationRules::State::Waiting)
        return false;
    sameDevice.insert(result.portName);
    skip(result, "same-device", QString("the same device as %1").arg(other));
    return true;
}

// Another station (of this user, on this machine) writes the device, or wrote it in this
// appearance: one write per appearance, however many stations watch the port. A claim that
// cannot be made for another reason (no folder for it) does not stop the write.
bool Station::claim(const QString &device, const ProbeResult &result)
{
    if (claims.contains(device))
        return true;
    const QString folder
        = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/korvix-station";
    QDir().mkpath(folder);
    auto lock = std::make_shared<QLockFile>(folder + "/" + device + ".lock");
    // Held for as long as the device stays: stale only when its process is gone.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        claims.insert(device, lock);
        return true;
    }
    if (lock->error() != QLockFile::LockFailedError)
        return true;
    qint64 pid = 0;
    QString host, program;
    lock->getLockInfo(&pid, &host, &program);
    skip(result, "other-station", QString("written by another station (process %1)").arg(pid));
    return false;
}

// The port's line says why its device is left alone, and a JSON object says so, once.
void Station::skip(const ProbeResult &result, const char *code, const QString &text)
{
    if (told.value(result.portName) == text)
        return;
    told.insert(result.portName, text);
    output.setDeviceText(lineOf(result), text);
    QJsonObject object = portObject("skipped", result);
    object["code"] = code;
    object["reason"] = text;
    if (QLatin1String(code) == QLatin1String("same-device"))
        object["sameAs"] = writtenThrough.value(MarkFiles::deviceKey(result.deviceFile));
    output.json(object);
}

void Station::startRun(const ProbeResult &result)
{
    auto run = std::make_shared<Run>();
    run->modem = search.takeModem();
    run->writer = std::make_unique<FlashWriter>();
    run->record = beginRecord(result, arguments.file, verdict.result, availablePortDescriptions());
    const int line = lineOf(result);
    const int total = FlashTransfer::blockTotal(verdict.result.imageLength);
    QJsonObject object = portObject("found", result);
    object["version"] = Messages::versionText(result.firmwareVersion);
    output.json(object);
    ++runs;
    output.started(line, total);

    const QString port = result.portName;
    FlashWriter *writer = run->writer.get();
    QObject::connect(writer, &FlashWriter::progress,
                     [this, line](int frames, int all) { output.progress(line, frames, all); });
    QObject::connect(writer, &FlashWriter::finished,
                     [this, port](const FlashWriter::Result &r) { runFinished(port, r); });
    if (run->modem
        && writer->start(run->modem.get(), result.deviceFile, verdict.result.image,
                         verdict.result.imageLength)) {
        running.insert(port, run);
        showTotals();
        return;
    }
    const bool markNotStored = writer->lastRefusal() == FlashWriter::Refusal::MarkNotStored;
    output.done(line, "failed", markNotStored ? "mark-not-stored" : "not-started",
                markNotStored ? RestartMarks::notStoredText(writer->lastRefusalReason())
                        + "; nothing was sent"
                              : QString("the write could not be started"),
                0, total);
    rules.notStarted(port, clock.elapsed());
    search.releasePort(port);
    showTotals();
}

void Station::runFinished(const QString &port, const FlashWriter::Result &result)
{
    const std::shared_ptr<Run> run = running.take(port);
    if (!run)
        return;
    const bool ok = result.outcome == FlashWriter::Outcome::Written;
    written += ok ? 1 : 0;
    run->record.setOutcome(result);
    appendRecord(history, run->record, output);
    if (run->record.repliesSlow())
        slowRuns.insert(port, run->record);
    const JobOutcome outcome = describeOutcome(result, port);
    output.done(lines.value(port), outcome.result, outcome.code, outcome.reason,
                result.framesConfirmed, result.blockTotal);
    rules.finished(port, ok, clock.elapsed());
    told.insert(port, QString()); // the next state of the port is news again
    run->modem.reset(); // the port goes back to the search, handed back as it was found
    run->writer.release()->deleteLater(); // it is still delivering this signal
    search.releasePort(port);
    showTotals();
    quitWhenIdle();
}

// What the search tells of a port besides a device to write: one that is gone or silent
// makes room for the next device; a marked one waits for its restart; old firmware and a port
// we may not open are told, once each time they change. A port that another program holds
// (or this one, through another name of the same device) says nothing of the device behind
// it: it neither answers nor misses.
void Station::probed(const ProbeResult &result)
{
    if (stopping || result.outcome == ProbeOutcome::Suitable)
        return;
    const bool marked = result.outcome == ProbeOutcome::NeedsRestart;
    const bool absent = result.outcome == ProbeOutcome::Absent;
    const bool gone = (!marked && result.outcome != ProbeOutcome::Busy
                       && rules.missed(result.portName, absent, clock.elapsed()))
        || (absent && sameDevice.remove(result.portName));
    if (marked || result.outcome == ProbeOutcome::OldFirmware
        || result.outcome == ProbeOutcome::NoPermission || result.outcome == ProbeOutcome::Busy) {
        tell(result, marked ? "skipped" : "unsuitable", answerText(result));
    } else if (gone) {
        for (auto it = writtenThrough.begin(); it != writtenThrough.end();) {
            if (it.value() != result.portName) {
                ++it;
                continue;
            }
            claims.remove(it.key()); // the next device there may be written by any station
            it = writtenThrough.erase(it);
        }
        tell(result, "gone", "waiting for the next device");
    }
}

// A port's line shows text, and in Json form an object says so, when it is news.
void Station::tell(const ProbeResult &result, const char *event, const QString &text)
{
    if (told.value(result.portName) == text)
        return;
    told.insert(result.portName, text);
    output.setDeviceText(lineOf(result), text);
    output.json(portObject(event, result));
}

void Station::interrupted()
{
    if (!stopping) {
        stopping = true;
        output.message(running.isEmpty()
                           ? QString("interrupted: stopping")
                           : QString("interrupted: stopping after the frame on the line"));
        search.stop();
    }
    for (const auto &run : running)
        run->writer->interrupt();
    quitWhenIdle();
}

void Station::quitWhenIdle()
{
    if (stopping && running.isEmpty())
        loop.quit();
}

void Station::showTotals()
{
    output.setFooter(QString("written %1, failed %2, writing %3")
                         .arg(written)
                         .arg(runs - written - int(running.size()))
                         .arg(running.size()));
}
} // namespace

int runStation(const Arguments &arguments, Output &output)
{
    const FileVerdict verdict = checkFile(arguments.file);
    if (!verdict.accepted) {
        reportRefusal(verdict, output);
        return ExitCode::fileRefused;
    }
    // A run whose restart mark cannot be stored must not start: say so before any port is
    // asked anything, as write does.
    QString markReason;
    if (!RestartMarks::canStore(&markReason)) {
        output.error("mark-not-stored",
                     RestartMarks::notStoredText(markReason) + "; nothing was sent");
        return ExitCode::writeFailed;
    }
    Station station(arguments, verdict, output);
    return station.exec();
}
