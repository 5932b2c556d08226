#include "console.h"

#include <QMetaObject>
#include <QPointer>

#include <io.h>
#include <windows.h>

namespace {
// The console's handler runs on a thread of its own; it only queues the delivery.
QPointer<InterruptWatcher> activeWatcher;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (InterruptWatcher *watcher = activeWatcher.data()) {
            QMetaObject::invokeMethod(watcher, "interrupted", Qt::QueuedConnection);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
} // namespace

namespace Console {

bool isTerminal(std::FILE *stream)
{
    if (!stream || !_isatty(_fileno(stream)))
        return false;
    // The live progress lines move the cursor with escape sequences; a console that cannot
    // take them gets plain lines.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode))
        return false;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int terminalColumns(std::FILE *stream)
{
    if (!stream)
        return 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (!GetConsoleScreenBufferInfo(handle, &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void ignoreBrokenPipe() { }

} // namespace Console

struct InterruptWatcher::Platform
{
};

InterruptWatcher::InterruptWatcher(QObject *parent)
    : QObject(parent)
    , platform(new Platform)
{
    activeWatcher = this;
    connect(this, &InterruptWatcher::interrupted, this, [this] { ++interruptions; });
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatcher::~InterruptWatcher()
{
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    activeWatcher = nullptr;
    delete platform;
}

void InterruptWatcher::deliver() { }
