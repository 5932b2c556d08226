#include "devicesearch.h"

#include "hardwaresearch.h"
#include "korvixdevice.h"
#include "modem.h"
#include "restartmarks.h"
#include "systemports.h"

#include <QTimer>

#include <vector>

Q_LOGGING_CATEGORY(lcSearch, "korvix.search", QtWarningMsg)

using HardwareSearch::rejectedPortMs;
using HardwareSearch::replyWaitMs;
using HardwareSearch::unopenedPortMs;

namespace {
const int fixedPortCount = 50;
} // namespace

bool PortPace::answeredAsAnotherDevice(const ProbeResult &result)
{
    return result.outcome == ProbeOutcome::Rejected
        || (result.outcome == ProbeOutcome::NoAnswer && result.replyLength > 0);
}

void PortPace::record(const ProbeResult &result)
{
    if (answeredAsAnotherDevice(result))
        foreignSince[result.portName].start();
    else
        foreignSince.remove(result.portName);
}

bool PortPace::due(const QString &portName)
{
    const auto since = foreignSince.constFind(portName);
    if (since == foreignSince.cend())
        return true;
    if (since->elapsed() >= foreignRetryMs
        || !SystemPorts::present(Modem::deviceFileFor(portName))) {
        foreignSince.remove(portName);
        return true;
    }
    return false;
}

DeviceSearch::DeviceSearch(QObject *parent)
    : QObject(parent)
    , line(std::make_unique<Modem>())
    , stepTimer(new QTimer(this))
    , idleWatch(new QTimer(this))
{
    qRegisterMetaType<ProbeResult>();
    line->setBaudRate(Korvix::lineRate);
    // The reply is read once, when it is due: never early.
    stepTimer->setSingleShot(true);
    stepTimer->setTimerType(Qt::PreciseTimer);
    connect(stepTimer, &QTimer::timeout, this, &DeviceSearch::step);
    idleWatch->setInterval(idleWatchMs);
    connect(idleWatch, &QTimer::timeout, this, &DeviceSearch::watchIdleDevice);
    basePorts = fixedPortNames();
    ports = SystemPorts::withSystemPorts(basePorts);
}

DeviceSearch::~DeviceSearch()
{
    line->closePort();
}

QStringList DeviceSearch::fixedPortNames()
{
    QStringList names;
    for (int i = 1; i <= fixedPortCount; ++i)
        names.append(QString::asprintf("COM%i", i));
    return names;
}

QStringList DeviceSearch::defaultPortNames()
{
    return SystemPorts::withSystemPorts(fixedPortNames());
}

void DeviceSearch::setPortNames(const QStringList &names, bool systemPorts)
{
    basePorts = names;
    addSystemPorts = systemPorts;
    refreshPortList();
    index = 0;
    visitsThisRound = 0;
}

void DeviceSearch::refreshPortList()
{
    ports = addSystemPorts ? SystemPorts::withSystemPorts(basePorts) : basePorts;
}

void DeviceSearch::setPortIndex(int portIndex)
{
    index = ports.isEmpty() ? 0 : qBound(0, portIndex, int(ports.size()) - 1);
}

void DeviceSearch::setState(State state)
{
    if (state == current)
        return;
    current = state;
    emit stateChanged(state);
}

void DeviceSearch::start(int delayMs)
{
    if (current == State::Found || current == State::Writing)
        return;
    setState(State::Probing);
    stepTimer->start(delayMs);
}

void DeviceSearch::stop()
{
    stepTimer->stop();
    idleWatch->stop();
    waitingForReply = false;
    line->closePort();
    setState(State::Paused);
}

void DeviceSearch::step()
{
    stepTimer->stop();
    if (current == State::Paused)
        setState(State::Probing); // a step driven by hand starts the walk
    if (current != State::Probing)
        return; // the device has been found: its port stays open, the timer stopped
    if (waitingForReply)
        evaluateReply();
    else
        probeNextPort();
}

// Passes over the ports that are not due (held by the owner, or paced after answering as
// another device) without costing a step. False if no port at all is due now.
bool DeviceSearch::skipPacedPorts()
{
    for (int tried = 0; tried < ports.size(); ++tried) {
        const QString name = ports.at(index);
        if (!heldPorts.contains(name) && pace.due(name))
            return true;
        ProbeResult skipped;
        skipped.portName = name;
        skipped.outcome = ProbeOutcome::Rejected;
        noteVisit(skipped);
        index = HardwareSearch::nextPortIndex(index, ports.size());
        if (index == 0)
            refreshPortList();
    }
    return false;
}

void DeviceSearch::probeNextPort()
{
    if (ports.isEmpty() || !skipPacedPorts()) {
        stepTimer->start(unopenedPortMs);
        return;
    }
    const QString name = ports.at(index);
    emit probing(index, name, Modem::deviceFileFor(name));

    // The probe drains what waits on the line before the query, so that it cannot pass for
    // the answer; a query the port does not take within its limit gives the port up.
    if (VersionProbe::start(*line, name, lastResult)) {
        waitingForReply = true;
        stepTimer->start(replyWaitMs);
        return;
    }
    line->closePort(); // the probe has closed it; a closed port stays closed
    report(lastResult);
    // A port that opened but stopped reading costs as much as one that gave no answer.
    advance(lastResult.outcome == ProbeOutcome::QueryNotSent ? rejectedPortMs : unopenedPortMs);
}

void DeviceSearch::evaluateReply()
{
    waitingForReply = false;
    VersionProbe::finish(*line, lastResult);
    if (lastResult.outcome != ProbeOutcome::NoAnswer) {
        qCDebug(lcSearch) << "HW:" << lastResult.hardwareId;
        qCDebug(lcSearch, "Version: %03i", lastResult.firmwareVersion);
    }

    if (lastResult.outcome == ProbeOutcome::Suitable && searchMode == Mode::FirstDevice) {
        enterFound();
        report(lastResult);
        return;
    }
    if (lastResult.outcome == ProbeOutcome::Suitable) {
        offeringModem = true;
        report(lastResult);
        offeringModem = false;
        if (!line) { // taken: the owner writes through it; the walk needs a port of its own
            line = std::make_unique<Modem>();
            line->setBaudRate(Korvix::lineRate);
        }
    }
    line->closePort();
    if (lastResult.outcome != ProbeOutcome::Suitable)
        report(lastResult);
    advance(rejectedPortMs);
}

void DeviceSearch::report(const ProbeResult &result)
{
    pace.record(result);
    if (result.outcome == ProbeOutcome::NeedsRestart)
        markedSeen.insert(result.deviceFile);
    noteVisit(result);
    emit portProbed(result);
    switch (result.outcome) {
    case ProbeOutcome::Suitable:
        emit deviceFound(result);
        break;
    case ProbeOutcome::OldFirmware:
        emit oldFirmware(result);
        break;
    case ProbeOutcome::NeedsRestart:
        emit restartNeeded(result);
        break;
    case ProbeOutcome::NoPermission:
        emit accessDenied(result);
        break;
    default:
        if (PortPace::answeredAsAnotherDevice(result))
            emit foreignDevice(result);
        break;
    }
}

// Counts the rounds: one without a device is worth telling, and so is a confirmed restart
// that a round later still gives no Korvix reply.
void DeviceSearch::noteVisit(const ProbeResult &result)
{
    const bool korvix
        = result.outcome == ProbeOutcome::Suitable || result.outcome == ProbeOutcome::OldFirmware;
    foundThisRound = foundThisRound || result.outcome == ProbeOutcome::Suitable;
    if (!confirmedFile.isEmpty() && result.deviceFile == confirmedFile) {
        if (korvix) {
            confirmedFile.clear();
        } else if (++confirmedVisits >= 2) {
            const QString file = confirmedFile;
            confirmedFile.clear();
            emit restartUnanswered(result.portName, file);
        }
    }
    if (++visitsThisRound < ports.size())
        return;
    const bool found = foundThisRound;
    visitsThisRound = 0;
    foundThisRound = false;
    if (!found)
        emit noDeviceInRound();
}

void DeviceSearch::advance(int delayMs)
{
    index = HardwareSearch::nextPortIndex(index, ports.size());
    if (index == 0)
        refreshPortList(); // adapters come and go
    if (current == State::Probing)
        stepTimer->start(delayMs);
}

void DeviceSearch::enterFound()
{
    // The timer stays stopped and the port stays open for the flash write.
    visitsThisRound = 0;
    foundThisRound = false;
    setState(State::Found);
    idleWatch->start();
}

void DeviceSearch::drainInput()
{
    if (!line->isOpen())
        return;
    std::vector<unsigned char> scratch(8004);
    line->readData(scratch.data(), int(scratch.size()));
}

void DeviceSearch::watchIdleDevice()
{
    if (current != State::Found) {
        idleWatch->stop();
        return;
    }
    // Nothing is sent: a hang-up or a failing line shows as a failed wait; what the device
    // says by itself while nobody asks is of no use and is thrown away.
    switch (line->waitForInput(0)) {
    case Modem::WaitResult::Readable:
        drainInput();
        break;
    case Modem::WaitResult::TimedOut:
        break;
    case Modem::WaitResult::Failed:
        loseDevice();
        break;
    }
}

void DeviceSearch::loseDevice()
{
    idleWatch->stop();
    line->closePort();
    const ProbeResult lost = lastResult;
    // The walk goes on from the lost port: a device plugged in again is usually found there.
    setState(State::Probing);
    stepTimer->start(firstStepMs);
    emit deviceLost(lost);
}

bool DeviceSearch::beginWrite()
{
    if (current != State::Found)
        return false;
    idleWatch->stop();
    setState(State::Writing);
    return true;
}

void DeviceSearch::endWrite(bool deviceKept)
{
    if (current != State::Writing)
        return;
    if (deviceKept && line->isOpen()) {
        setState(State::Found);
        idleWatch->start();
        return;
    }
    // Nothing more goes to this device from here. A marked device is found again only after
    // its restart is confirmed; one that went away as soon as it is back.
    line->closePort();
    setState(State::Probing);
    stepTimer->start(firstStepMs);
}

bool DeviceSearch::adoptPort(const QString &portName)
{
    stepTimer->stop();
    idleWatch->stop();
    waitingForReply = false;
    line->closePort();
    lastResult = ProbeResult();
    lastResult.portName = portName;
    lastResult.deviceFile = Modem::deviceFileFor(portName);
    if (!line->openPort(portName)) {
        setState(State::Paused);
        return false;
    }
    lastResult.outcome = ProbeOutcome::Suitable;
    enterFound();
    return true;
}

DeviceSearch::RestartConfirmation DeviceSearch::confirmRestart(const QString &deviceFile,
                                                               QString *reason)
{
    // A device that another program holds is most likely being written by it: whatever the
    // user did, clearing its mark now would let us talk into that run's frames.
    switch (RestartMarks::confirmRestart(deviceFile, reason)) {
    case RestartMarks::Confirmation::Confirmed:
        break;
    case RestartMarks::Confirmation::NotMarked:
        markedSeen.remove(deviceFile);
        return RestartConfirmation::NotMarked;
    case RestartMarks::Confirmation::PortHeld:
        return RestartConfirmation::PortBusy;
    case RestartMarks::Confirmation::NotCleared:
        return RestartConfirmation::NotCleared;
    }
    markedSeen.remove(deviceFile);
    confirmedFile = deviceFile;
    confirmedVisits = 0;
    visitsThisRound = 0; // "no device" is told a whole round after the confirmation
    foundThisRound = false;
    // The confirmed port is asked next, not a round later.
    if (current == State::Probing && !waitingForReply) {
        for (int i = 0; i < ports.size(); ++i) {
            if (Modem::deviceFileFor(ports.at(i)) == deviceFile) {
                index = i;
                pace.forget(ports.at(i));
                break;
            }
        }
    }
    return RestartConfirmation::Confirmed;
}

QStringList DeviceSearch::restartsPending() const
{
    QStringList pending;
    for (const QString &file : markedSeen) {
        if (RestartMarks::isMarked(file))
            pending.append(file);
    }
    pending.sort();
    return pending;
}

std::unique_ptr<Modem> DeviceSearch::takeModem()
{
    if (!offeringModem || !line || !line->isOpen())
        return nullptr;
    heldPorts.insert(lastResult.portName);
    return std::move(line);
}

void DeviceSearch::releasePort(const QString &portName)
{
    heldPorts.remove(portName);
}
