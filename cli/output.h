#ifndef KORVIX_OUTPUT_H
#define KORVIX_OUTPUT_H

#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstdio>

// Everything korvix-flash tells its user goes through here, in one of four forms:
//  - Terminal: messages as lines, and during a write one live progress line per device,
//    redrawn in place (frames, percent, elapsed time), never wider than the terminal;
//  - Plain (output is a file or a pipe, or TERM=dumb): the same as lines without any control
//    character, progress at every tenth of a run;
//  - Json: one JSON object per line and event on standard output (docs/korvix-flash.schema.json):
//    a "start" object first, a "summary" object last, progress at most every 250 ms per
//    device; every object about a refusal or a failure carries a stable "code";
//  - Quiet: nothing but errors.
// Errors always go to standard error as text (in Json form also as an "error" object).
// Text from outside (file and port names, device replies, settings) never reaches a terminal
// with its control characters: C0, C1 and bidirectional overrides become '?'. No colour is
// used, so NO_COLOR is honoured as it stands.
// Output that nobody reads any more (a closed pipe) is dropped without a word: it must never
// stop a write.
class Output
{
public:
    enum class Form { Terminal, Plain, Json, Quiet };

    // Where stdout is a terminal that can redraw (not TERM=dumb), Terminal unless json or
    // quiet ask otherwise.
    static Form chooseForm(bool json, bool quiet, bool stdoutIsTerminal, bool dumbTerminal = false);

    explicit Output(Form form, std::FILE *out = stdout, std::FILE *err = stderr);

    Form form() const { return outputForm; }

    // A line for the user (Terminal, Plain).
    void message(const QString &text);
    // Json form: the first object of every run, {"event":"start","program":"korvix-flash",
    // "version":...,"schema":1,"command":...}.
    void begin(const QString &command);
    // A count or fact for the closing summary ("written": 2).
    void setSummary(const QString &key, const QJsonValue &value);
    // Json form: the last object, {"event":"summary","command":...,"exitCode":...} with the
    // facts set before.
    void end(int exitCode);

    // An error: standard error, and in Json form an object {"event":"error","code":...,
    // "reason":...}. code is one of the stable codes of docs/korvix-flash.schema.json.
    void error(const QString &code, const QString &text);
    // A problem beside the run that does not change its result (the history could not be
    // written): standard error only, in every form.
    void notice(const QString &text);
    // One JSON object as one line (Json form only).
    void json(const QJsonObject &object);

    // Devices being written. Each has its own progress line; index is the device's place.
    int addDevice(const QString &port, const QString &deviceFile);
    void started(int index, int total);
    void progress(int index, int frames, int total);
    // result: "written", "failed" or "interrupted"; code and reason empty for "written".
    void done(int index, const QString &result, const QString &code, const QString &reason,
              int frames, int total);
    // Once every device is done: the live lines are left as they stand.
    void finishDevices();
    // A station's line for a port between writes ("needs a restart", "waiting for the next
    // device"): redrawn in place on a terminal, a line of its own into a pipe when it changes,
    // nothing in Json form.
    void setDeviceText(int index, const QString &text);
    // A line below the device lines (a station's totals): redrawn on a terminal, a line of its
    // own into a pipe when it changes.
    void setFooter(const QString &text);

    // The port as the user is shown it: "COM7 (/dev/ttyUSB6)", or the name alone where it
    // is the device file itself.
    static QString portLabel(const QString &port, const QString &deviceFile);

    // text with every control character (C0, DEL, C1, bidirectional overrides and isolates)
    // replaced by '?': what may reach a terminal.
    static QString printable(const QString &text);
    // The columns text takes on a terminal: two for wide (East Asian) characters, none for
    // combining marks.
    static int displayColumns(const QString &text);
    // The longest start of text that takes at most columns columns.
    static QString fitColumns(const QString &text, int columns);

private:
    struct Device
    {
        QString port;
        QString deviceFile;
        QElapsedTimer clock;
        int frames = 0;
        int total = 0;
        int lastPlainTenth = -1;
        qint64 lastJsonMs = -1;
        bool finished = false;
        QString finalText;
    };

    QString progressLine(const Device &device) const;
    void redrawTerminal(bool force);
    void writeLine(std::FILE *stream, const QString &text);
    void writeRaw(std::FILE *stream, const QByteArray &bytes);

    Form outputForm;
    std::FILE *out;
    std::FILE *err;
    QList<Device> devices;
    int drawnLines = 0; // live lines on the terminal below the messages
    QElapsedTimer redrawClock;
    QString command;
    QJsonObject summary;
    QString footer;
};

#endif // KORVIX_OUTPUT_H
