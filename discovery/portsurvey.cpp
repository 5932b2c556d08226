/*
 * Probes every candidate port at once, with one Modem and one PortProbe for each distinct device
 * file. start() sends all the queries in sequence. Each probe's finished() lands in portFinished,
 * which stores the result under that port's index and counts down pending. finished() follows when
 * pending reaches zero. A caller may then take over the open Modem of a suitable port. Probes are
 * deleted before their modems, because each probe uses its port's modem.
 */
#include "portsurvey.h"

#include "korvixdevice.h"
#include "modem.h"
#include "systemports.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSet>
#include <QTimer>

namespace {
const int candidatePorts = 50;
}

PortSurvey::PortSurvey(QObject *parent)
    : QObject(parent)
{ }

PortSurvey::~PortSurvey()
{
    // The probes go first: they use the modems.
    for (auto &port : ports) {
        delete port->probe;
        port->probe = nullptr;
    }
}

QStringList PortSurvey::defaultPortNames()
{
    QStringList names;
    // Gives COM1 to COM50 in order; SystemPorts adds further names after them.
    for (int i = 1; i <= candidatePorts; ++i)
        names.append(QString::asprintf("COM%i", i));
    return SystemPorts::withSystemPorts(names);
}

void PortSurvey::start(const QStringList &portNames)
{
    if (started)
        return;
    started = true;

    QSet<QString> seen;
    for (const QString &name : portNames) {
        const QString deviceFile = Modem::deviceFileFor(name);
        // Two names that map to the same device file share one key, so only the first is kept. A
        // name with no device file is keyed by its own text.
        const QString key = deviceFile.isEmpty() ? name : deviceFile;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        auto port = std::make_unique<Port>();
        port->modem = std::make_unique<Modem>();
        port->modem->setBaudRate(Korvix::lineRate);
        port->result.portName = name;
        port->result.deviceFile = deviceFile;
        ports.push_back(std::move(port));
    }
    // Set before any probe starts. PortProbe reports only from the event loop, so the count cannot
    // reach zero while this loop is still running.
    pending = ports.size();
    if (ports.empty()) {
        // An empty list still ends with finished(), emitted on the next pass of the event loop, so
        // a caller that connects after start() receives it.
        QTimer::singleShot(0, this, [this] {
            done = true;
            emit finished();
        });
        return;
    }
    // The queries go out one after the other here; their replies come in together.
    for (size_t index = 0; index < ports.size(); ++index) {
        Port &port = *ports[index];
        port.probe = new PortProbe(port.modem.get(), this);
        connect(port.probe, &PortProbe::finished, this,
                [this, index](const ProbeResult &result) { portFinished(index, result); });
        port.probe->start(port.result.portName);
    }
}

void PortSurvey::portFinished(size_t index, const ProbeResult &result)
{
    Port &port = *ports[index];
    port.result = result;
    port.known = true;
    emit portProbed(result);
    if (--pending == 0) {
        // Set before the signal, so waitForFinished's loop returns true once it quits.
        done = true;
        emit finished();
    }
}

bool PortSurvey::waitForFinished(int timeoutMs)
{
    if (done)
        return true;
    if (!started)
        return false;
    QEventLoop loop;
    connect(this, &PortSurvey::finished, &loop, &QEventLoop::quit);
    // Whichever comes first, finished() or the timeout, quits the loop. The return value then
    // tells them apart.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done;
}

QList<ProbeResult> PortSurvey::results() const
{
    QList<ProbeResult> list;
    for (const auto &port : ports) {
        if (port->known)
            list.append(port->result);
    }
    return list;
}

std::unique_ptr<Modem> PortSurvey::takeModem(const QString &portName)
{
    for (auto &port : ports) {
        // Once a modem has been moved out, port->modem is null, so a second call for the same port
        // returns nullptr.
        if (port->result.portName != portName || !port->known
            || port->result.outcome != ProbeOutcome::Suitable || !port->modem)
            continue;
        delete port->probe; // it would use the modem
        port->probe = nullptr;
        return std::move(port->modem);
    }
    return nullptr;
}
