#ifndef KORVIX_PORTSURVEY_H
#define KORVIX_PORTSURVEY_H

// All candidate ports probed at once, for the command line (korvix-flash list / write).
//
// Every port is asked with the window's rules (portprobe.h): restart marks, drain, "@v;" with
// its write limit, exactly 7 bytes, id "Kx", version above 102. The ports are opened and
// queried one after the other at start() and read together one reply window later, so 50
// ports take about one reply window (300 ms, plus the write limit of any port that stopped
// reading), not 50 of them.
//
// Typical use:
//
//     PortSurvey survey;
//     survey.start(PortSurvey::defaultPortNames());     // or the names given with --port
//     survey.waitForFinished();                          // or connect to finished()
//     for (const ProbeResult &result : survey.results()) {
//         if (result.outcome == ProbeOutcome::Suitable) {
//             std::unique_ptr<Modem> port = survey.takeModem(result.portName);
//             // ... write through *port, which is open at 9600 8N1 with input drained
//         }
//     }
//
// A port whose outcome is NeedsRestart was sent nothing; the user has to restart that device
// and confirm it (RestartMarks::clear) before it is probed again. For NoPermission, result.access
// carries the case and the group (portaccess.h) for the caller to word.

#include "portprobe.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

class Modem;

class PortSurvey : public QObject
{
    Q_OBJECT

public:
    explicit PortSurvey(QObject *parent = nullptr);
    ~PortSurvey() override; // closes every port still held

    // The window's candidates: COM1 to COM50, each mapped to its device file as the window
    // maps it (Modem::deviceFileFor), then the ports the system names beyond them
    // (systemports.h: COM60, /dev/ttyUSB23).
    static QStringList defaultPortNames();

    // Probes every port in portNames (COM names, or device paths on POSIX). A name that leads
    // to the same device file as an earlier one is probed once only and reported once, under
    // the first name. Call once per survey object.
    void start(const QStringList &portNames);

    bool isFinished() const { return done; }
    // Runs the event loop until the survey has finished or timeoutMs passes; true if it
    // finished. For callers without an event loop of their own.
    bool waitForFinished(int timeoutMs = 5000);

    // One result per probed port, in the order of the names given to start(). Complete once
    // finished() was emitted; before that, ports still waiting for a reply are missing.
    QList<ProbeResult> results() const;

    // The open port of a suitable device, to write to without reopening it. The survey gives
    // it up: the caller owns and closes it. Null for any other port, or if taken already.
    std::unique_ptr<Modem> takeModem(const QString &portName);

signals:
    // One port's result, as soon as it is known.
    void portProbed(const ProbeResult &result);
    // Every port has its result.
    void finished();

private:
    struct Port
    {
        std::unique_ptr<Modem> modem;
        PortProbe *probe = nullptr;
        ProbeResult result;
        bool known = false;
    };

    void portFinished(size_t index, const ProbeResult &result);

    std::vector<std::unique_ptr<Port>> ports;
    size_t pending = 0;
    bool started = false;
    bool done = false;
};

#endif // KORVIX_PORTSURVEY_H
