#include "portprobe.h"

#include "hardwaresearch.h"
#include "modem.h"
#include "restartmarks.h"

#include <QTimer>

#include <vector>

QString probeOutcomeName(ProbeOutcome outcome)
{
    switch (outcome) {
    case ProbeOutcome::Suitable:
        return "korvix";
    case ProbeOutcome::OldFirmware:
        return "old-firmware";
    case ProbeOutcome::NoAnswer:
        return "no-answer";
    case ProbeOutcome::Rejected:
        return "rejected";
    case ProbeOutcome::QueryNotSent:
        return "query-not-sent";
    case ProbeOutcome::NeedsRestart:
        return "needs-restart";
    case ProbeOutcome::Absent:
        return "absent";
    case ProbeOutcome::Busy:
        return "busy";
    case ProbeOutcome::NoPermission:
        return "no-permission";
    case ProbeOutcome::OpenFailed:
        return "open-failed";
    }
    return QString();
}

bool portExists(ProbeOutcome outcome)
{
    return outcome != ProbeOutcome::Absent;
}

namespace {
ProbeOutcome outcomeOfFailedOpen(Modem::OpenError error)
{
    switch (error) {
    case Modem::OpenError::NotFound:
        return ProbeOutcome::Absent;
    case Modem::OpenError::AccessDenied:
#ifdef Q_OS_WIN
        // Windows refuses a port that another program holds this way.
        return ProbeOutcome::Busy;
#else
        return ProbeOutcome::NoPermission;
#endif
    case Modem::OpenError::Busy:
        return ProbeOutcome::Busy;
    case Modem::OpenError::None:
    case Modem::OpenError::Configuration:
    case Modem::OpenError::Other:
        break;
    }
    return ProbeOutcome::OpenFailed;
}
} // namespace

namespace VersionProbe {

bool start(Modem &modem, const QString &portName, ProbeResult &result)
{
    result = ProbeResult();
    result.portName = portName;
    result.deviceFile = Modem::deviceFileFor(portName);

    if (RestartMarks::isMarked(result.deviceFile)) {
        // Opening sends nothing; it only tells whether the device is still there. One that
        // went away was unplugged, and that restarted it. One that another program holds is
        // most likely being written by it (a writer marks its device for the time of its
        // run): busy, and nobody should be asked to restart it now. One we may not open
        // says so, as an unmarked one would. The mark stays.
        const bool opened = modem.openPort(portName);
        const Modem::OpenError error = modem.lastOpenError();
        if (opened || error == Modem::OpenError::Configuration) {
            result.outcome = ProbeOutcome::NeedsRestart;
        } else {
            result.outcome = outcomeOfFailedOpen(error);
            if (result.outcome == ProbeOutcome::Absent)
                RestartMarks::clear(result.deviceFile);
            else if (result.outcome == ProbeOutcome::NoPermission)
                result.access = diagnoseAccess(result.deviceFile);
        }
        modem.closePort();
        return false;
    }

    if (!modem.openPort(portName)) {
        result.outcome = outcomeOfFailedOpen(modem.lastOpenError());
        if (result.outcome == ProbeOutcome::NoPermission)
            result.access = diagnoseAccess(result.deviceFile);
        // A port that opened but could not be configured is still held.
        modem.closePort();
        return false;
    }

    // Whatever waits on the line is left over from before; it must not pass for the answer
    // to our query.
    std::vector<unsigned char> scratch(8004);
    modem.readData(scratch.data(), int(scratch.size()));
    if (!modem.writeText(HardwareSearch::versionRequest, queryWriteLimitMs)) {
        result.outcome = ProbeOutcome::QueryNotSent;
        modem.closePort();
        return false;
    }
    result.outcome = ProbeOutcome::NoAnswer; // until finish() hears otherwise
    return true;
}

void finish(Modem &modem, ProbeResult &result, unsigned char *buffer)
{
    unsigned char own[HardwareSearch::versionReadLimit];
    unsigned char *into = buffer ? buffer : own;
    const int count = modem.readData(into, HardwareSearch::versionReadLimit);
    const HardwareSearch::VersionReply reply = HardwareSearch::readVersionReply(into, count);
    result.replyLength = count > 0 ? count : 0;
    result.hardwareId = reply.hardwareId;
    result.firmwareVersion = reply.firmwareVersion;
    switch (reply.verdict()) {
    case HardwareSearch::ReplyVerdict::Suitable:
        result.outcome = ProbeOutcome::Suitable;
        break;
    case HardwareSearch::ReplyVerdict::VersionTooOld:
        result.outcome = ProbeOutcome::OldFirmware;
        break;
    case HardwareSearch::ReplyVerdict::Rejected:
        result.outcome = ProbeOutcome::Rejected;
        break;
    case HardwareSearch::ReplyVerdict::NoAnswer:
        result.outcome = ProbeOutcome::NoAnswer;
        break;
    }
}

} // namespace VersionProbe

PortProbe::PortProbe(Modem *modem, QObject *parent)
    : QObject(parent)
    , modem(modem)
    , replyTimer(new QTimer(this))
{
    replyTimer->setSingleShot(true);
    replyTimer->setTimerType(Qt::PreciseTimer);
    connect(replyTimer, &QTimer::timeout, this, &PortProbe::finishProbe);
}

void PortProbe::start(const QString &portName)
{
    if (running || !modem)
        return;
    running = true;
    if (VersionProbe::start(*modem, portName, current)) {
        replyTimer->start(HardwareSearch::replyWaitMs);
        return;
    }
    // Reported from the event loop as every other result, so that a caller may connect
    // after start() and never sees finished() from inside it.
    QTimer::singleShot(0, this, &PortProbe::finishWithoutReply);
}

void PortProbe::finishProbe()
{
    VersionProbe::finish(*modem, current);
    if (current.outcome != ProbeOutcome::Suitable)
        modem->closePort();
    finishWithoutReply();
}

void PortProbe::finishWithoutReply()
{
    running = false;
    emit finished(current);
}
