#ifndef KORVIX_MODEM_H
#define KORVIX_MODEM_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class SerialLine;

// The program's one serial port. It opens a port by its COM name, configures it for 8N1 at
// the chosen rate with DTR and RTS raised and no handshake, reads what has arrived without
// waiting, writes with a time limit and reports its state through setTtyText: the port name
// after a good open, "?" after a failed open and after every close. Closing takes a bounded
// time even when the device stopped reading, and hands the port back with the line settings
// it had before the open.
//
// On Windows a COM name is the system's own port name. On Linux and macOS it is mapped to a
// device file (see deviceFileFor); a name starting with "/" is a device file already.
class Modem : public QObject
{
    Q_OBJECT

public:
    enum class WaitResult { Readable, TimedOut, Failed };
    enum class OpenError { None, NotFound, AccessDenied, Busy, Configuration, Other };

    explicit Modem(QObject *parent = nullptr);
    ~Modem() override; // releases a port that is still open

    // 9600, 57600 or 115200; any other value is ignored. Takes effect at the next openPort.
    void setBaudRate(int rate);
    int baudRate() const { return rate; }

    // Call only while closed. True when the port is open and fully configured; a port that
    // opened but could not be configured stays held until closePort.
    bool openPort(const QString &name);
    // Always true; always signals "?". Waits at most SerialLine::closeDrainLimitMs for output
    // still queued.
    bool closePort();
    bool isOpen() const;
    // Why the last openPort failed.
    OpenError lastOpenError() const;

    // What has arrived, at most maxLength bytes; never waits. 0 when closed or on failure.
    int readData(unsigned char *buffer, int maxLength);
    // Throws away what has arrived and was not read yet, the system's buffers included.
    void discardInput();
    // Every write has a time limit: a device or adapter that stops reading must not hold the
    // program. The default suits a frame or a command at 9600 baud.
    static constexpr int defaultWriteLimitMs = 1000;

    // True if every byte of the zero-terminated text went out within timeoutMs (the
    // terminator is not sent).
    bool writeText(const char *text, int timeoutMs = defaultWriteLimitMs);
    // True if the low 8 bits of value went out as one byte within timeoutMs.
    bool writeByte(int value, int timeoutMs = defaultWriteLimitMs);
    // True if all length bytes went out within timeoutMs.
    bool writeData(const unsigned char *data, int length, int timeoutMs = defaultWriteLimitMs);

    // Sleeps until input waits, the line fails or msecs pass. Lets callers wait for the
    // device without spinning on readData.
    WaitResult waitForInput(int msecs);

    // The name the operating system is asked to open for a COM name: on POSIX the device file
    // (from the settings group "ports", else COM1-20 -> /dev/ttyUSB0-19,
    // COM21-40 -> /dev/ttyACM0-19, COM41-50 -> /dev/ttyS0-9); on Windows the name itself.
    static QString deviceFileFor(const QString &portName);

    // A trace of every exchange on every port of the process: opens, closes, and the bytes
    // that went out and came in, for a user chasing a bad adapter (korvix-flash --verbose).
    // Set it before any port is used; it is called on the thread that uses the port. None by
    // default, and an empty function ends it.
    enum class TraceEvent { Opened, OpenFailed, Closed, Out, In };
    using Tracer
        = std::function<void(const QString &portName, TraceEvent event, const QByteArray &bytes)>;
    static void setTracer(Tracer tracer);

signals:
    void setTtyText(const QString &text);

private:
    void trace(TraceEvent event, const QByteArray &bytes = QByteArray()) const;

    std::unique_ptr<SerialLine> line;
    int rate = 9600;
    QString openName; // the name of the port open now, for the trace
};

#endif // KORVIX_MODEM_H
