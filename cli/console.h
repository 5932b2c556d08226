#ifndef KORVIX_CONSOLE_H
#define KORVIX_CONSOLE_H

#include <QByteArray>
#include <QObject>

#include <cstdio>

// What korvix-flash needs from the operating system's console: whether an output stream is a
// terminal (live progress lines) or a file or pipe (plain lines), and the signals that ask it
// to stop. One platform file implements it (console_posix.cpp or console_win32.cpp).
namespace Console {

// True when stream goes to a terminal that understands the cursor controls of a live
// progress display.
bool isTerminal(std::FILE *stream);

// The width of the terminal behind stream in columns, 0 where it is not known.
int terminalColumns(std::FILE *stream);

// Writes text (UTF-8) to stream and flushes it; false where it could not be written (a reader
// that went away). A Windows console is given the text as wide characters, so that any file or
// port name shows right whatever the console's code page; a file or pipe gets the UTF-8 bytes.
bool write(std::FILE *stream, const QByteArray &text);

// A reader that went away (`| head`) must not end a write half way: writes to a closed pipe
// fail quietly instead of killing the program.
void ignoreBrokenPipe();

} // namespace Console

// Turns SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl+C, Ctrl+Break and closing the console) into
// the signal interrupted() on the thread that created the watcher, so that the program winds down
// in its event loop instead of dying mid-frame. One watcher at a time; while it lives, the
// signals no longer end the program.
class InterruptWatcher : public QObject
{
    Q_OBJECT

public:
    explicit InterruptWatcher(QObject *parent = nullptr);
    ~InterruptWatcher() override; // the default handling is back

    // How many interruptions have arrived so far.
    int count() const { return interruptions; }

signals:
    void interrupted();

private:
    void deliver();

    int interruptions = 0;
    struct Platform;
    Platform *platform = nullptr;
};

#endif // KORVIX_CONSOLE_H
