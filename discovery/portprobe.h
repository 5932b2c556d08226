#ifndef KORVIX_PORTPROBE_H
#define KORVIX_PORTPROBE_H

// Asking one port whether a Korvix that we can load sits behind it. The window's search and
// the command line's survey of all ports ask with these same rules:
//  - a port marked as needing a restart (serial/restartmarks.h) is sent nothing: after an
//    aborted flash write its boot loader would take the query for frame data. A marked port
//    whose device file is gone loses its mark: the device was unplugged, and plugging it in
//    again restarts it;
//  - otherwise the port is opened through a Modem, pending input is drained and "@v;" is
//    written with a short limit (a device that stops reading costs no more than that);
//  - the reply window later the input is read once: exactly 7 bytes, id "Kx" and a version
//    above 102 make a suitable device.
//
// The waiting is never done by blocking: the caller comes back after replyWaitMs, either with
// its own timer (the window's searchTimer) or through PortProbe below.

#include "portaccess.h"

#include <QMetaType>
#include <QObject>
#include <QString>

class Modem;
class QTimer;

// What one probe found out about a port.
enum class ProbeOutcome {
    Suitable, // a Korvix with a firmware we can load; its port stays open
    OldFirmware, // a Korvix whose firmware is too old for our flash write
    NoAnswer, // no reply, or not exactly 7 bytes, within the reply window
    Rejected, // 7 bytes with another id (or a version that is no number): another device
    QueryNotSent, // the port took "@v;" only in part, or not in time: it stopped reading
    NeedsRestart, // marked after an aborted flash write: nothing sent, the user must restart it
    Absent, // no such device file / port
    Busy, // another program holds the port
    NoPermission, // exists, but we may not open it; see ProbeResult::access
    OpenFailed, // exists, but could not be opened or set up for another reason
};

// A short English word for each outcome, as machine-readable output wants it: "korvix",
// "old-firmware", "no-answer", "rejected", "query-not-sent", "needs-restart", "absent",
// "busy", "no-permission", "open-failed".
QString probeOutcomeName(ProbeOutcome outcome);

// The outcomes for which something answers or may answer behind the port (everything but
// Absent): what a listing of existing ports shows.
bool portExists(ProbeOutcome outcome);

struct ProbeResult
{
    QString portName; // as asked for: a COM name, or a device path
    QString deviceFile; // what the system opens (Modem::deviceFileFor); empty if none maps
    ProbeOutcome outcome = ProbeOutcome::Absent;
    QString hardwareId; // from a 7-byte reply (Suitable, OldFirmware, Rejected), else empty
    int firmwareVersion = 0; // ditto; 103 is version 1.03
    int replyLength = 0; // bytes read as the reply (at most HardwareSearch::versionReadLimit)
    PortAccess access; // for NoPermission: why, and the group concerned
};
Q_DECLARE_METATYPE(ProbeResult)

namespace VersionProbe {

// The query goes out within this limit or the port is given up.
constexpr int queryWriteLimitMs = 100;

// First half of a probe. Checks the restart mark, opens portName on modem (which must be
// closed), drains pending input and sends the query. True when the query went out: come back
// with finish() after HardwareSearch::replyWaitMs. False when the probe is over already;
// result.outcome says why and modem is closed again. result.portName and result.deviceFile
// are filled in either way.
bool start(Modem &modem, const QString &portName, ProbeResult &result);

// Second half: reads what arrived (at most HardwareSearch::versionReadLimit bytes, into
// buffer when one of that size is given) and judges it. Sets outcome, hardwareId and
// firmwareVersion. Leaves the port open whatever the outcome; the caller keeps it for a
// suitable device and closes it otherwise.
void finish(Modem &modem, ProbeResult &result, unsigned char *buffer = nullptr);

} // namespace VersionProbe

// One probe driven by the event loop: start() returns at once (after the write limit at
// worst), finished() follows after the reply window, or on the next pass of the event loop
// where the port did not take the query.
class PortProbe : public QObject
{
    Q_OBJECT

public:
    // modem is used, not owned, and must outlive the probe or its run.
    explicit PortProbe(Modem *modem, QObject *parent = nullptr);

    // Call only while no probe runs and modem is closed.
    void start(const QString &portName);
    bool isRunning() const { return running; }
    ProbeResult result() const { return current; }

signals:
    void finished(const ProbeResult &result);

private:
    void finishProbe();
    void finishWithoutReply();

    Modem *modem;
    QTimer *replyTimer;
    ProbeResult current;
    bool running = false;
};

#endif // KORVIX_PORTPROBE_H
