#include "console.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>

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

bool write(std::FILE *stream, const QByteArray &text)
{
    // What the C library still holds goes first, so that the order stays.
    std::fflush(stream);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        // A file or a pipe: UTF-8, as a script reading it expects.
        const auto size = std::size_t(text.size());
        const bool written = std::fwrite(text.constData(), 1, size, stream) == size;
        return std::fflush(stream) == 0 && written;
    }
    // Bytes would be read in the console's code page (437 or 850, where "Jürgen" turns into
    // "JÃ¼rgen" and a Japanese name into nothing readable); wide characters show as they are.
    const QString wide = QString::fromUtf8(text);
    const auto *data = reinterpret_cast<const wchar_t *>(wide.utf16());
    DWORD left = DWORD(wide.size());
    while (left > 0) {
        DWORD done = 0;
        if (!WriteConsoleW(handle, data, left, &done, nullptr) || done == 0)
            return false;
        data += done;
        left -= done;
    }
    return true;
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
