#ifndef KORVIX_CONSOLE_H
#define KORVIX_CONSOLE_H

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
