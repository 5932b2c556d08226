/*
 * Implements Modem on top of a SerialLine it owns: each call forwards to the line and, where a
 * port opened, closed or moved bytes, reports it to one tracer shared by every Modem in the
 * process. openPort maps the COM name to a device file, records the name for the trace and emits
 * setTtyText; closePort and the destructor trace a close only when a port was open. waitForInput
 * and lastOpenError cast SerialLine's enum values straight across.
 */
#include "modem.h"

#include "serialline.h"

namespace {
Modem::Tracer &installedTracer()
{
    // A function-local static, created on first use and shared by all instances.
    static Modem::Tracer tracer;
    return tracer;
}
} // namespace

Modem::Modem(QObject *parent)
    : QObject(parent)
    , line(std::make_unique<SerialLine>())
{ }

Modem::~Modem()
{
    if (line->isOpen())
        trace(TraceEvent::Closed);
}

void Modem::setBaudRate(int newRate)
{
    if (newRate == 9600 || newRate == 57600 || newRate == 115200)
        rate = newRate;
}

void Modem::setTracer(Tracer tracer)
{
    installedTracer() = std::move(tracer);
}

void Modem::trace(TraceEvent event, const QByteArray &bytes) const
{
    if (installedTracer())
        installedTracer()(openName, event, bytes);
}

bool Modem::openPort(const QString &name)
{
    const QByteArray systemName = deviceFileFor(name).toLocal8Bit();
    // Set before opening, so both the OpenFailed and the Opened trace carry the requested name.
    openName = name;
    if (!line->open(systemName.toStdString(), rate)) {
        // A search asks every COM name; one without a device says nothing worth a trace.
        if (lastOpenError() != OpenError::NotFound)
            trace(TraceEvent::OpenFailed);
        emit setTtyText("?");
        return false;
    }
    trace(TraceEvent::Opened);
    emit setTtyText(name);
    return true;
}

bool Modem::closePort()
{
    if (line->isOpen())
        trace(TraceEvent::Closed);
    line->close();
    emit setTtyText("?");
    return true;
}

bool Modem::isOpen() const
{
    return line->isOpen();
}

Modem::OpenError Modem::lastOpenError() const
{
    return static_cast<OpenError>(line->lastOpenError());
}

int Modem::readData(unsigned char *buffer, int maxLength)
{
    if (!buffer || maxLength <= 0)
        return 0;
    const int count = line->read(buffer, maxLength);
    // Only the bytes actually read are traced; a zero or negative count traces nothing.
    if (count > 0)
        trace(TraceEvent::In, QByteArray(reinterpret_cast<const char *>(buffer), count));
    return count;
}

void Modem::discardInput()
{
    line->discardInput();
}

bool Modem::writeText(const char *text, int timeoutMs)
{
    // A null text becomes length 0, which writeData treats as nothing to send and answers true.
    const int length = text ? int(qstrlen(text)) : 0;
    return writeData(reinterpret_cast<const unsigned char *>(text), length, timeoutMs);
}

bool Modem::writeByte(int value, int timeoutMs)
{
    const unsigned char byte = static_cast<unsigned char>(value & 0xff);
    return writeData(&byte, 1, timeoutMs);
}

bool Modem::writeData(const unsigned char *data, int length, int timeoutMs)
{
    if (length <= 0)
        return true;
    if (!data)
        return false;
    const int written = line->write(data, length, timeoutMs);
    // A partial write traces the bytes that did go out but still returns false.
    if (written > 0)
        trace(TraceEvent::Out, QByteArray(reinterpret_cast<const char *>(data), written));
    return written == length;
}

Modem::WaitResult Modem::waitForInput(int msecs)
{
    return static_cast<WaitResult>(line->waitForInput(msecs));
}

// The casts rely on both enums sharing their order; these checks cover Failed, TimedOut, Other and
// AccessDenied.
static_assert(int(Modem::WaitResult::Failed) == int(SerialLine::WaitResult::Failed)
                  && int(Modem::WaitResult::TimedOut) == int(SerialLine::WaitResult::TimedOut),
              "Modem and SerialLine wait results must match");
static_assert(int(Modem::OpenError::Other) == int(SerialLine::OpenError::Other)
                  && int(Modem::OpenError::AccessDenied)
                      == int(SerialLine::OpenError::AccessDenied),
              "Modem and SerialLine open errors must match");
