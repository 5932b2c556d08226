/*
 * Turns each Modem trace event into one timestamped line on a chosen stream. start() sets the
 * stream, starts the clock and installs traceEvent as the Modem's tracer, so no line is written
 * before it is called. A single state, built on first use, holds the clock, the stream and each
 * port's time of its last outgoing bytes.
 */
#include "trace.h"

#include "console.h"
#include "modem.h"
#include "output.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

namespace {
// Bytes up to this many are also shown as text: commands and replies, not frames.
constexpr int textLimit = 16;

struct TraceState
{
    QMutex mutex;
    QElapsedTimer clock;
    QHash<QString, qint64> lastOutNs; // port -> when its last bytes went out
    std::FILE *stream = stderr;
};

TraceState &state()
{
    static TraceState traceState;
    return traceState;
}

QByteArray shown(const QByteArray &bytes)
{
    QByteArray text = bytes.toHex(' ');
    if (bytes.size() <= textLimit) {
        QByteArray plain;
        for (const char c : bytes)
            plain += c >= 0x20 && c < 0x7f ? c : '.';
        text += " \"" + plain + '"';
    }
    return text;
}

const char *eventName(Modem::TraceEvent event)
{
    switch (event) {
    case Modem::TraceEvent::Opened:
        return "opened";
    case Modem::TraceEvent::OpenFailed:
        return "not opened";
    case Modem::TraceEvent::Closed:
        return "closed";
    case Modem::TraceEvent::Out:
        return "out";
    case Modem::TraceEvent::In:
        return "in ";
    }
    return "";
}

void traceEvent(const QString &port, Modem::TraceEvent event, const QByteArray &bytes)
{
    TraceState &trace = state();
    // The lock is held from the clock read to the write. This keeps lines in time order and keeps
    // the per-port map consistent.
    QMutexLocker lock(&trace.mutex);
    const qint64 now = trace.clock.nsecsElapsed();
    // The elapsed nanoseconds become seconds with three decimals, padded to 8 characters. For
    // example, 412000000 ns shows as "   0.412".
    QByteArray line = "korvix-flash: trace "
        + QByteArray::number(now / 1e9, 'f', 3).rightJustified(8) + " s "
        + Output::printable(port).toUtf8() + ' ' + eventName(event);
    if (!bytes.isEmpty()) {
        line += ' ' + QByteArray::number(bytes.size()).rightJustified(3)
            + (bytes.size() == 1 ? " byte:  " : " bytes: ") + shown(bytes);
    }
    if (event == Modem::TraceEvent::Out)
        trace.lastOutNs.insert(port, now);
    if (event == Modem::TraceEvent::In && trace.lastOutNs.contains(port)) {
        const double ms = (now - trace.lastOutNs.value(port)) / 1e6;
        line += " (read " + QByteArray::number(ms, 'f', 1) + " ms after the last out)";
    }
    // The entry is dropped on close. After the port is opened again, an In that comes before any
    // new Out gets no delay note measured from the earlier session.
    if (event == Modem::TraceEvent::Closed)
        trace.lastOutNs.remove(port);
    line += '\n';
    Console::write(trace.stream, line);
}
} // namespace

namespace Trace {
void start(std::FILE *stream)
{
    TraceState &trace = state();
    trace.stream = stream;
    trace.clock.start();
    Modem::setTracer(traceEvent);
}
} // namespace Trace
