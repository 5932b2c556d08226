#ifndef KORVIX_STATIONRULES_H
#define KORVIX_STATIONRULES_H

// When korvix-flash station writes a device: once per appearance. What the search reports
// about each port goes in, the decision and the port's state come out; no I/O, so the rules
// are tested on their own.
//
//  - A Korvix that answers on a port that is Waiting is written at once.
//  - After its run the port is Written (or Failed): the same device answering again is not
//    written again. The port is Waiting again (the next board on the same cable) once its
//    device file has gone, or once it has given no Korvix answer for silentGoneMs and at
//    least two probes in a row, so that one late reply cannot get a board written twice.
//  - A run that could not start (its restart mark could not be stored, say) is not tried
//    again on every probe: the port waits for the next appearance, as after a written run.
//  - A failed device keeps its restart mark and the search sends it nothing; it answers as a
//    Korvix again only after the restart was confirmed (korvix-flash restarted) or after it
//    was unplugged (which clears the mark): then it is written.

#include <QHash>
#include <QString>

class StationRules
{
public:
    enum class State { Waiting, Writing, Written, Failed };

    static constexpr qint64 silentGoneMs = 3000;

    // A Korvix answered on port: true if it is to be written now (the port is Writing then).
    bool answered(const QString &port, qint64 nowMs);
    // A probe of port without a Korvix answer; absent: its device file is gone. True when this
    // made a Written or Failed port Waiting again.
    bool missed(const QString &port, bool absent, qint64 nowMs);
    // The run on port has ended.
    void finished(const QString &port, bool written, qint64 nowMs);
    // The run on port could not start (nothing was sent, the device is as it was): it is not
    // tried again before its next appearance, as after a written run.
    void notStarted(const QString &port, qint64 nowMs) { finished(port, true, nowMs); }

    State state(const QString &port) const;

private:
    struct Port
    {
        State state = State::Waiting;
        qint64 lastAnswerMs = 0; // the last Korvix answer, or the end of the run
        int missesInARow = 0;
    };
    QHash<QString, Port> ports;
};

#endif // KORVIX_STATIONRULES_H
