/*
 * Renders every user-facing line of korvix-flash in the form chosen at construction. In Terminal
 * form, a block of live lines (one per added device plus an optional footer) stays at the bottom
 * of the screen. drawnLines counts these lines, so messages, notices and redraws can move the
 * cursor up over them and clear them first. Plain form prints each event as a line when it
 * happens, Json form writes one object per line with "event" first, and Quiet writes only failures
 * and notices. Callers address devices by the index addDevice returns and call started, progress
 * and done for each, then finishDevices once at the end.
 */
#include "output.h"

#include "console.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
// A progress object per device at most this often.
constexpr qint64 jsonProgressIntervalMs = 250;
// The live lines are redrawn at most this often, unless something else than the frame count
// changed.
constexpr qint64 terminalRedrawIntervalMs = 100;
// Width of the bar in characters. With 30 of 120 frames, 30*20/120 = 5 cells are '#' and 15 are
// '-'.
constexpr int barWidth = 20;

// 1234 ms is shown as "1.2 s", rounded to one decimal by QString::number.
QString seconds(qint64 ms)
{
    return QString::number(ms / 1000.0, 'f', 1) + " s";
}

// Nothing but printable text: names from the settings, the system or the command line may
// carry anything, escape sequences that would move a terminal's cursor included (the 8-bit
// CSI U+009B among them), or overrides that show a name backwards.
bool isControl(char32_t c)
{
    // DEL and C1 lie in 0x7F–0x9F. 0x200E, 0x200F and 0x061C are the left-to-right, right-to-left
    // and Arabic letter marks, which can also change the direction of a line.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e)
        || (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c;
}

// Any text written through writeLine passes here, so it is made printable before being encoded as
// UTF-8.
QByteArray printableBytes(const QString &text)
{
    return Output::printable(text).toUtf8();
}

bool isWide(char32_t c)
{
    // East Asian Wide and Fullwidth ranges: Hangul Jamo, CJK and Yi, Hangul syllables, CJK
    // compatibility, vertical and small forms, fullwidth forms, emoji, CJK extensions.
    return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e)
        || (c >= 0x3041 && c <= 0x33ff) || (c >= 0x3400 && c <= 0x4dbf)
        || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf)
        || (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff)
        || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60)
        || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f)
        || (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
}

// Combining marks and format characters take no column, ideographs in isWide's ranges take two,
// and everything else takes one. For example, 'e' plus a combining accent counts as 1, and a CJK
// ideograph counts as 2.
int columnsOf(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
        return 0;
    default:
        return isWide(c) ? 2 : 1;
    }
}

// The product is widened to 64 bits so frames*100 cannot overflow an int, and a total of 0 gives 0
// instead of dividing by zero. For example, 37 of 120 frames gives 3700/120 = 30.
int percentOf(int frames, int total)
{
    return total > 0 ? int(qint64(frames) * 100 / total) : 0;
}
} // namespace

// json takes precedence over quiet, and quiet over the terminal check; a terminal marked dumb gets
// Plain, not Terminal.
Output::Form Output::chooseForm(bool json, bool quiet, bool stdoutIsTerminal, bool dumbTerminal)
{
    if (json)
        return Form::Json;
    if (quiet)
        return Form::Quiet;
    return stdoutIsTerminal && !dumbTerminal ? Form::Terminal : Form::Plain;
}

QString Output::printable(const QString &text)
{
    QString result;
    result.reserve(text.size());
    // Walks code points rather than UTF-16 units, so a character outside the BMP is either kept
    // whole or replaced by a single '?'.
    for (char32_t c : text.toUcs4())
        result += isControl(c) ? QString("?") : QString::fromUcs4(&c, 1);
    return result;
}

int Output::displayColumns(const QString &text)
{
    int columns = 0;
    for (char32_t c : text.toUcs4())
        columns += columnsOf(c);
    return columns;
}

// Stops at the first character that would go past the limit, so a wide character that does not fit
// is left out completely. For example, "ab" plus an ideograph fitted into 3 columns gives "ab",
// because the ideograph would bring the count to 4.
QString Output::fitColumns(const QString &text, int columns)
{
    QString result;
    int used = 0;
    for (char32_t c : text.toUcs4()) {
        used += columnsOf(c);
        if (used > columns)
            break;
        result += QString::fromUcs4(&c, 1);
    }
    return result;
}

Output::Output(Form form, std::FILE *out, std::FILE *err)
    : outputForm(form)
    , out(out)
    , err(err)
{
    // Started here so that the first unforced redraw already has a time to compare against.
    redrawClock.start();
}

QString Output::portLabel(const QString &port, const QString &deviceFile)
{
    // Port "COM7" with device file "/dev/ttyUSB6" gives "COM7 (/dev/ttyUSB6)". An empty device
    // file, or one equal to the port name, gives the port alone.
    if (deviceFile.isEmpty() || deviceFile == port)
        return port;
    return QString("%1 (%2)").arg(port, deviceFile);
}

// When Console::write reports failure, only clearerr follows. It resets the stream's error flag,
// so later writes are still attempted and the run goes on.
void Output::writeRaw(std::FILE *stream, const QByteArray &bytes)
{
    // A failed write (EPIPE and the like) is not worth a word: the reader left.
    if (!Console::write(stream, bytes))
        std::clearerr(stream);
}

void Output::writeLine(std::FILE *stream, const QString &text)
{
    writeRaw(stream, printableBytes(text) + '\n');
}

void Output::message(const QString &text)
{
    // Json and Quiet forms drop messages entirely.
    if (outputForm != Form::Terminal && outputForm != Form::Plain)
        return;
    if (outputForm == Form::Terminal && drawnLines > 0) {
        // A message while live lines are shown goes above them.
        QByteArray bytes = "\033[" + QByteArray::number(drawnLines) + "A\r\033[J";
        // ESC[nA moves up over the live lines, \r returns to column 0 and ESC[J clears to the end
        // of the screen. The message is then printed and the live lines are redrawn below it,
        // forced past the redraw interval.
        writeRaw(out, bytes);
        // Reset before the redraw, which would otherwise move up over lines that have just been
        // cleared.
        drawnLines = 0;
        writeLine(out, text);
        redrawTerminal(true);
        return;
    }
    writeLine(out, text);
}

void Output::begin(const QString &commandName)
{
    // Kept so that end can repeat it in the summary object.
    command = commandName;
    // json does nothing outside Json form, so in the other forms begin only records the command
    // name.
    json(QJsonObject { { "event", "start" },
                       { "program", "korvix-flash" },
                       { "version", KORVIX_VERSION },
                       { "schema", 1 },
                       { "command", commandName } });
}

void Output::setSummary(const QString &key, const QJsonValue &value)
{
    // A later call with the same key replaces the earlier value.
    summary[key] = value;
}

void Output::end(int exitCode)
{
    // The summary's keys go in first; event, command and exitCode then overwrite any summary key
    // of the same name.
    QJsonObject object = summary;
    object["event"] = "summary";
    object["command"] = command;
    object["exitCode"] = exitCode;
    json(object);
}

void Output::error(const QString &code, const QString &text)
{
    // In Json form an error goes out twice: as an object on standard output and as text on
    // standard error through notice.
    if (outputForm == Form::Json)
        json(QJsonObject { { "event", "error" }, { "code", code }, { "reason", text } });
    notice(text);
}

void Output::notice(const QString &text)
{
    // Handles live lines like message does, but the cursor movement goes to out and the text to
    // err, which only line up when both streams reach the same terminal.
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
    if (outputForm != Form::Json)
        return;
    // JSON escapes C0 itself; the other controls become \u escapes as well, so that the
    // lines are safe on a terminal and still carry every name exactly.
    // "event" leads every line, as a reader scanning the lines by eye or with grep expects.
    QJsonObject rest = object;
    rest.remove("event");
    // event is serialized inside a one-element array, and the brackets are stripped, so any JSON
    // value gets QJsonDocument's own escaping.
    const QByteArray event
        = QJsonDocument(QJsonArray { object.value("event") }).toJson(QJsonDocument::Compact);
    const QByteArray others = QJsonDocument(rest).toJson(QJsonDocument::Compact);
    // The opening brace of the other keys is dropped and they follow after a comma. {event:"done",
    // port:"COM7"} becomes {"event":"done","port":"COM7"}, and an object with only event becomes
    // {"event":"done"}.
    const QByteArray line = "{\"event\":" + event.mid(1, event.size() - 2)
        + (rest.isEmpty() ? QByteArray("}") : "," + others.mid(1));
    const QString text = QString::fromUtf8(line);
    QString safe;
    safe.reserve(text.size());
    for (const QChar c : text) {
        if (isControl(c.unicode()))
            safe += QString("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
        else
            safe += c;
    }
    writeRaw(out, safe.toUtf8() + '\n');
}

// Indices start at 0 in the order of calls. Nothing in Output removes a device, so an index stays
// valid for the Output's whole life.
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
    // Uses the same 64-bit widening as percentOf. A total of 0 leaves the bar empty: 20 '-'
    // characters.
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
    // Unforced calls within 100 ms of the last redraw are skipped, so a fast stream of frame
    // counts costs at most about ten redraws a second. A forced call always draws and restarts the
    // clock.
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
        line = printable(line);
        // A line as wide as the terminal is cut to columns-2 plus '~', so it ends before the last
        // column: at 80 columns, an 85-column line becomes 78 columns and a '~'. A reported width
        // of 1 or less disables the cut.
        if (columns > 1 && displayColumns(line) >= columns)
            line = fitColumns(line, columns - 2) + "~";
        // \r and ESC[K return to column 0 and clear what the line showed before, so a shorter line
        // leaves nothing of the older text behind.
        bytes += "\r\033[K" + line.toUtf8() + '\n';
    }
    if (!footer.isEmpty()) {
        QString line = printable(footer);
        if (columns > 1 && displayColumns(line) >= columns)
            line = fitColumns(line, columns - 2) + "~";
        bytes += "\r\033[K" + line.toUtf8() + '\n';
    }
    // The next redraw, message or notice moves up by exactly this many lines.
    drawnLines = int(devices.size()) + (footer.isEmpty() ? 0 : 1);
    writeRaw(out, bytes);
}

void Output::setDeviceText(int index, const QString &text)
{
    Device &device = devices[index];
    // Setting the same text again on an already finished device does nothing, so a station
    // repeating its state prints one Plain line rather than one per call.
    if (device.finished && device.finalText == text)
        return;
    device.finished = true;
    device.finalText = text;
    if (outputForm == Form::Terminal)
        redrawTerminal(true);
    else if (outputForm == Form::Plain)
        writeLine(out, portLabel(device.port, device.deviceFile) + ": " + text);
}

void Output::setFooter(const QString &text)
{
    // Same guard for the footer: only a changed text is redrawn or printed.
    if (footer == text)
        return;
    footer = text;
    if (outputForm == Form::Terminal)
        redrawTerminal(true);
    else if (outputForm == Form::Plain)
        writeLine(out, text);
}

void Output::started(int index, int total)
{
    Device &device = devices[index];
    // Restarted so elapsed time counts from this write, not from addDevice or an earlier device on
    // the same port.
    device.clock.restart();
    device.total = total;
    device.frames = 0;
    device.finished = false; // a station writes the next device on the same line
    switch (outputForm) {
    case Form::Terminal:
        redrawTerminal(true);
        break;
    case Form::Plain:
        writeLine(out,
                  QString("%1: writing %2 frames")
                      .arg(portLabel(device.port, device.deviceFile))
                      .arg(total));
        // Reset to 0, so the first Plain progress line comes at 10%, not at 0%.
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
        // Forced on the last frame so the rate limit cannot leave the bar short of 100%.
        redrawTerminal(frames == total);
        break;
    case Form::Plain: {
        const int tenth = total > 0 ? int(qint64(frames) * 10 / total) : 0;
        // Lines come at 10% steps up to 90%, and 100% is left to done. With 120 frames, frame 12
        // gives tenth 1 and prints, while frames 13–23 stay at 1 and print nothing. A jump from
        // tenth 0 to tenth 3 prints once.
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
        // lastJsonMs starts at -1, so the first progress object always goes out; after that, at
        // most one per 250 ms per device. The last frame count is not forced here but appears in
        // done.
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

void Output::done(int index, const QString &result, const QString &code, const QString &reason,
                  int frames, int total)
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
        // Every result other than "written" or "interrupted" is shown as FAILED, e.g. "FAILED
        // after 40/120 frames, 3.2 s: <reason>".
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
    case Form::Json: {
        QJsonObject object { { "event", "done" },
                             { "port", device.port },
                             { "device", device.deviceFile },
                             { "result", result },
                             { "frames", frames },
                             { "total", total },
                             { "seconds", elapsed / 1000.0 } };
        // code and reason are added only when code is set, so the object for a written device has
        // neither.
        if (!code.isEmpty()) {
            object["code"] = code;
            object["reason"] = reason;
        }
        json(object);
        break;
    }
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
        // Moves up over the live lines and clears them, so the lines printed below replace them
        // rather than repeat them.
        if (drawnLines > 0)
            bytes += "\033[" + QByteArray::number(drawnLines) + "A\r\033[J";
        for (const Device &device : devices)
            bytes += printableBytes(progressLine(device)) + '\n';
        if (!footer.isEmpty())
            bytes += printableBytes(footer) + '\n';
        writeRaw(out, bytes);
    }
    // Reset in every form so that later messages do not move up over lines that are now final.
    drawnLines = 0;
}
