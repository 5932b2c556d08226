#ifndef KORVIX_DEVICESEARCH_H
#define KORVIX_DEVICESEARCH_H

// The search for the device, without a window: the walk over the ports, the probe of each
// (portprobe.h), the restart marks, the watch over a found device while it is idle and the
// notice that it is gone. The window shows what it reports; korvix-flash can run it without
// any window. It never blocks: every wait is a precise single-shot timer (a coarse one may
// fire up to 5% early and read the reply before it is complete).
//
// The walk, as the window has always done it:
//  - the ports are taken one at a time in the order of portNames(): COM1-COM50, then the
//    ports the system names beyond them (systemports.h), read anew at every wrap;
//  - a port that does not open costs unopenedPortMs, a port that opened but gave no fitting
//    answer (or did not take the query) rejectedPortMs, the query's reply is read replyWaitMs
//    after it went out;
//  - a port marked as needing a restart (serial/restartmarks.h) is sent nothing;
//    restartNeeded() says so, and the owner confirms the restart with confirmRestart();
//  - a port that answered as another device (bytes, but no Korvix reply) is probed again only
//    every PortPace::foreignRetryMs while its device file stays, so that a board that resets
//    on DTR is not reset every round; a silent port keeps the normal pace;
//  - FirstDevice mode (the window) stops at the first suitable device: its port stays open
//    in modem(), the state is Found and the idle watch notices when it goes away (deviceLost,
//    and the walk goes on from that port). EveryDevice mode (a station) reports every device
//    and goes on walking: the owner takes each device's open port with takeModem() from its
//    deviceFound() slot; that port is skipped until releasePort().
//
// Typical use without a window:
//
//     DeviceSearch search;                           // FirstDevice, every candidate port
//     connect(&search, &DeviceSearch::deviceFound, [&](const ProbeResult &found) { ... });
//     search.start();
//     ... search.beginWrite(); write through *search.modem(); search.endWrite(written);
//
// Signals, in the order they come for one port: probing(), then portProbed() with every
// result, then the one signal for what was found (deviceFound, oldFirmware, restartNeeded,
// accessDenied, foreignDevice); noDeviceInRound() after each full round without a device;
// restartUnanswered() when a port whose restart was confirmed still gives no Korvix reply a
// round later.

#include "portprobe.h"

#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <memory>

class Modem;
class QTimer;

// The search's own diagnostics (the device's id and version, every probe): off unless
// QT_LOGGING_RULES="korvix.search.debug=true" asks for them.
Q_DECLARE_LOGGING_CATEGORY(lcSearch)

// What the search remembers about ports between its visits: the per-port pace. Reusable on
// its own by anything that probes ports again and again.
class PortPace
{
public:
    // A port that answered as another device waits this long before it is asked again.
    static constexpr int foreignRetryMs = 30 * 1000;

    // True for a reply that came, but not from a Korvix: another id, a version that is no
    // number, or a reply of the wrong length.
    static bool answeredAsAnotherDevice(const ProbeResult &result);

    // Takes note of one probe's result.
    void record(const ProbeResult &result);
    // Whether the port may be asked now. A paced port whose device file has gone is forgotten
    // (and due): the next device there is a new one.
    bool due(const QString &portName);
    void forget(const QString &portName) { foreignSince.remove(portName); }

private:
    QHash<QString, QElapsedTimer> foreignSince; // port name -> since when
};

class DeviceSearch : public QObject
{
    Q_OBJECT

public:
    enum class State {
        Paused, // not started, or stopped: no port is touched
        Probing, // walking the ports
        Found, // FirstDevice: the device's port is open in modem(), watched while idle
        Writing, // FirstDevice: the owner writes through modem(); nothing is watched
    };
    Q_ENUM(State)
    enum class Mode { FirstDevice, EveryDevice };

    enum class RestartConfirmation {
        Confirmed, // the mark is cleared; the port is probed next
        NotMarked, // nothing to confirm (any more)
        PortBusy, // another program holds the port: nothing was changed
        NotCleared, // the mark could not be removed (reason says why)
    };

    // The search's pace (milliseconds).
    static constexpr int firstStepMs = 200; // at start, after a lost device or failed write
    static constexpr int idleWatchMs = 250; // how soon a lost device is noticed

    explicit DeviceSearch(QObject *parent = nullptr);
    ~DeviceSearch() override; // closes the port

    // COM1 to COM50.
    static QStringList fixedPortNames();
    // The candidates: the fixed list and the system's ports beyond it.
    static QStringList defaultPortNames();
    // Search these names instead (tests, --port). With systemPorts, the system's ports
    // beyond them are added at every wrap. Takes effect at once; the walk starts at index 0.
    void setPortNames(const QStringList &names, bool systemPorts = false);
    QStringList portNames() const { return ports; }

    void setMode(Mode mode) { searchMode = mode; }
    Mode mode() const { return searchMode; }

    // Starts (or resumes) the walk after delayMs.
    void start(int delayMs = firstStepMs);
    // Closes every port of the search and stops it: Paused.
    void stop();
    // One step of the walk: what the pacer's tick runs. A tick in Found or Writing does
    // nothing.
    void step();
    QTimer *pacer() const { return stepTimer; }

    State state() const { return current; }
    // Between a query and its reply.
    bool awaitingReply() const { return waitingForReply; }
    int portIndex() const { return index; }
    void setPortIndex(int portIndex); // where the next step starts
    // The port of the last step (probed or found).
    QString portName() const { return lastResult.portName; }
    // The last probe's result; in Found and Writing the device's.
    ProbeResult result() const { return lastResult; }
    // The port that probes and, in FirstDevice mode, holds the found device. Owned.
    Modem *modem() const { return line.get(); }
    // Throws away what the found device has sent by itself.
    void drainInput();

    // Found -> Writing: the idle watch stands aside. False in any other state.
    bool beginWrite();
    // Writing -> Found when the device is still ours and fine (written), else the port is
    // closed and the walk starts again from the device's port: Probing.
    void endWrite(bool deviceKept);

    // Takes portName as the found device without asking it (for a caller that probed it
    // itself, and for tests): opens it and enters Found. False if it does not open.
    bool adoptPort(const QString &portName);

    // The user says the device behind deviceFile was restarted (RestartMarks::confirmRestart):
    // a port that another program holds (most likely writing it) is refused and keeps its
    // mark; one that is gone counts as restarted (unplugged). A confirmed port is probed next,
    // and restartUnanswered() follows if a round later it still gives no Korvix reply.
    RestartConfirmation confirmRestart(const QString &deviceFile, QString *reason = nullptr);
    // Ports this search met with a mark that is still there, by device file.
    QStringList restartsPending() const;

    // EveryDevice mode: called from a deviceFound() slot, hands over the device's open port.
    // The search skips that port until releasePort(). Null anywhere else.
    std::unique_ptr<Modem> takeModem();
    void releasePort(const QString &portName);

signals:
    void stateChanged(DeviceSearch::State state);
    // The port at index is about to be probed.
    void probing(int index, const QString &portName, const QString &deviceFile);
    // Every probe's result, before the signal for its kind.
    void portProbed(const ProbeResult &result);
    void deviceFound(const ProbeResult &result);
    void oldFirmware(const ProbeResult &result);
    // Marked after an aborted write: nothing was sent.
    void restartNeeded(const ProbeResult &result);
    // Exists but refused us; result.access says why.
    void accessDenied(const ProbeResult &result);
    // Answered, but not as a Korvix: asked again in PortPace::foreignRetryMs.
    void foreignDevice(const ProbeResult &result);
    // The found device went away while idle; the walk goes on.
    void deviceLost(const ProbeResult &device);
    // A full round of the ports without a device.
    void noDeviceInRound();
    // A confirmed restart, and a round later still no Korvix at that port.
    void restartUnanswered(const QString &portName, const QString &deviceFile);

private:
    void setState(State state);
    void probeNextPort();
    bool skipPacedPorts();
    void evaluateReply();
    void report(const ProbeResult &result);
    void noteVisit(const ProbeResult &result);
    void advance(int delayMs);
    void enterFound();
    void watchIdleDevice();
    void loseDevice();
    void refreshPortList();

    std::unique_ptr<Modem> line;
    QTimer *stepTimer;
    QTimer *idleWatch;
    State current = State::Paused;
    Mode searchMode = Mode::FirstDevice;
    QStringList basePorts;
    bool addSystemPorts = true;
    QStringList ports;
    int index = 0;
    bool waitingForReply = false;
    ProbeResult lastResult;
    PortPace pace;
    QSet<QString> heldPorts; // EveryDevice: ports the owner writes
    bool offeringModem = false;
    QSet<QString> markedSeen; // device files met with a mark
    int visitsThisRound = 0;
    bool foundThisRound = false;
    QString confirmedFile; // the last confirmed restart, until it answers
    int confirmedVisits = 0;

    // The window's tests put the search into states that no real port gives them.
    friend class LoaderProbe;
};

#endif // KORVIX_DEVICESEARCH_H
