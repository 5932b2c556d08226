#include "output.h"

#include "console.h"

#include <QJsonDocument>

namespace {
// A progress object per device at most this often.
constexpr qint64 jsonProgressIntervalMs = 250;
// The live lines are redrawn at most this often, unless something else than the frame count
// changed.
constexpr qint64 terminalRedrawIntervalMs = 100;
constexpr int barWidth = 20;

QString seconds(qint64 ms)
{
    return QString::number(ms / 1000.0, 'f', 1) + " s";
}

// Nothing but printable text: names from the settings, the system or the command line may
// carry anything, escape sequences that would move a terminal's cursor included.
QByteArray printable(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    for (char &c : bytes) {
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    }
    return bytes;
}

int percentOf(int frames, int total)
{
    return total > 0 ? int(qint64(frames) * 100 / total) : 0;
}
} // namespace

Output::Form Output::chooseForm(bool json, bool quiet, bool stdoutIsTerminal)
{
    if (json)
        return Form::Json;
    if (quiet)
        return Form::Quiet;
    return stdoutIsTerminal ? Form::Terminal : Form::Plain;
}

Output::Output(Form form, std::FILE *out, std::FILE *err)
    : outputForm(form)
    , out(out)
    , err(err)
{
    redrawClock.start();
}

QString Output::portLabel(const QString &port, const QString &deviceFile)
{
    if (deviceFile.isEmpty() || deviceFile == port)
        return port;
    return QString("%1 (%2)").arg(port, deviceFile);
}

void Output::writeRaw(std::FILE *stream, const QByteArray &bytes)
{
    // A failed write (EPIPE and the like) is not worth a word: the reader left.
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) != size_t(bytes.size()))
        std::clearerr(stream);
    std::fflush(stream);
}

void Output::writeLine(std::FILE *stream, const QString &text)
{
    writeRaw(stream, printable(text) + '\n');
}

void Output::message(const QString &text)
{
    if (outputForm != Form::Terminal && outputForm != Form::Plain)
        return;
    if (outputForm == Form::Terminal && drawnLines > 0) {
        // A message while live lines are shown goes above them.
        QByteArray bytes = "\033[" + QByteArray::number(drawnLines) + "A\r\033[J";
        writeRaw(out, bytes);
        drawnLines = 0;
        writeLine(out, text);
        redrawTerminal(true);
        return;
    }
    writeLine(out, text);
}

void Output::error(const QString &text)
{
    if (outputForm == Form::Json)
        json(QJsonObject { { "event", "error" }, { "reason", text } });
    if (outputForm == Form::Terminal && drawnLines > 0) {
        writeRaw(out, "\033[" + QByteArray::number(drawnLines) + "A\r\033[J");
        drawnLines = 0;
        writeLine(err, "korvix-flash: " + text);
        redrawTerminal(true);
        return;
    }
    writeLine(err, "korvix-flash: " + text);
}

void Output::json(const QJsonObject &object)
{
    if (outputForm == Form::Json)
        writeRaw(out, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

int Output::addDevice(const QString &port, const QString &deviceFile)
{
    Device device;
    device.port = port;
    device.deviceFile = deviceFile;
    device.clock.start();
    devices.append(device);
    return int(devices.size()) - 1;
}

QString Output::progressLine(const Device &device) const
{
    const QString label = portLabel(device.port, device.deviceFile);
    if (device.finished)
        return label + ": " + device.finalText;
    const int percent = percentOf(device.frames, device.total);
    const int filled = device.total > 0 ? int(qint64(device.frames) * barWidth / device.total) : 0;
    const QString bar = QString(filled, '#') + QString(barWidth - filled, '-');
    return QString("%1: [%2] %3/%4 frames %5% %6")
        .arg(label, bar)
        .arg(device.frames)
        .arg(device.total)
        .arg(percent)
        .arg(seconds(device.clock.elapsed()));
}

void Output::redrawTerminal(bool force)
{
    if (!force && redrawClock.elapsed() < terminalRedrawIntervalMs)
        return;
    redrawClock.restart();
    // A live line must never wrap, or moving up by one line per device would land elsewhere.
    const int columns = Console::terminalColumns(out);
    QByteArray bytes;
    if (drawnLines > 0)
        bytes += "\033[" + QByteArray::number(drawnLines) + "A";
    for (const Device &device : devices) {
        QString line = progressLine(device);
        if (columns > 1 && line.size() >= columns)
            line = line.left(columns - 2) + "~";
        bytes += "\r\033[K" + printable(line) + '\n';
    }
    drawnLines = int(devices.size());
    writeRaw(out, bytes);
}

void Output::started(int index, int total)
{
    Device &device = devices[index];
    device.clock.restart();
    device.total = total;
    device.frames = 0;
    switch (outputForm) {
    case Form::Terminal:
        redrawTerminal(true);
        break;
    case Form::Plain:
        writeLine(out,
                  QString("%1: writing %2 frames")
                      .arg(portLabel(device.port, device.deviceFile))
                      .arg(total));
        device.lastPlainTenth = 0;
        break;
    case Form::Json:
    case Form::Quiet:
        break;
    }
}

void Output::progress(int index, int frames, int total)
{
    Device &device = devices[index];
    device.frames = frames;
    device.total = total;
    switch (outputForm) {
    case Form::Terminal:
        redrawTerminal(frames == total);
        break;
    case Form::Plain: {
        const int tenth = total > 0 ? int(qint64(frames) * 10 / total) : 0;
        if (tenth > device.lastPlainTenth && tenth < 10) {
            device.lastPlainTenth = tenth;
            writeLine(out,
                      QString("%1: %2/%3 frames %4% %5")
                          .arg(portLabel(device.port, device.deviceFile))
                          .arg(frames)
                          .arg(total)
                          .arg(percentOf(frames, total))
                          .arg(seconds(device.clock.elapsed())));
        }
        break;
    }
    case Form::Json: {
        const qint64 now = device.clock.elapsed();
        if (device.lastJsonMs >= 0 && now - device.lastJsonMs < jsonProgressIntervalMs)
            break;
        device.lastJsonMs = now;
        json(QJsonObject { { "event", "progress" },
                           { "port", device.port },
                           { "device", device.deviceFile },
                           { "frames", frames },
                           { "total", total } });
        break;
    }
    case Form::Quiet:
        break;
    }
}

void Output::done(int index, const QString &result, const QString &reason, int frames, int total)
{
    Device &device = devices[index];
    device.frames = frames;
    device.total = total;
    device.finished = true;
    const qint64 elapsed = device.clock.elapsed();
    if (result == QLatin1String("written")) {
        device.finalText = QString("written and confirmed, %1/%2 frames, %3")
                               .arg(frames)
                               .arg(total)
                               .arg(seconds(elapsed));
    } else {
        device.finalText
            = QString("%1 after %2/%3 frames, %4: %5")
                  .arg(result == QLatin1String("interrupted") ? "INTERRUPTED" : "FAILED")
                  .arg(frames)
                  .arg(total)
                  .arg(seconds(elapsed))
                  .arg(reason);
    }
    switch (outputForm) {
    case Form::Terminal:
        redrawTerminal(true);
        break;
    case Form::Plain:
        writeLine(out, portLabel(device.port, device.deviceFile) + ": " + device.finalText);
        break;
    case Form::Json:
        json(QJsonObject { { "event", "done" },
                           { "port", device.port },
                           { "device", device.deviceFile },
                           { "result", result },
                           { "reason", reason },
                           { "frames", frames },
                           { "total", total },
                           { "seconds", elapsed / 1000.0 } });
        break;
    case Form::Quiet:
        // A device that was not written is an error, and errors are never quiet.
        if (result != QLatin1String("written"))
            writeLine(err,
                      "korvix-flash: " + portLabel(device.port, device.deviceFile) + ": "
                          + device.finalText);
        break;
    }
}

void Output::finishDevices()
{
    if (outputForm == Form::Terminal && !devices.isEmpty()) {
        // The final lines in full: nothing is redrawn after them, so they may wrap.
        QByteArray bytes;
        if (drawnLines > 0)
            bytes += "\033[" + QByteArray::number(drawnLines) + "A\r\033[J";
        for (const Device &device : devices)
            bytes += printable(progressLine(device)) + '\n';
        writeRaw(out, bytes);
    }
    drawnLines = 0;
}
