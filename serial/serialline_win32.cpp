#include "serialline.h"

#include <algorithm>

// Keep the SDK's min/max macros away from std::min/std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

struct SerialLine::Platform
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    OpenError lastError = OpenError::None;
};

namespace {
// Both queues hold far more than the largest exchange: a 66-byte frame out, one reply byte in.
constexpr DWORD queueSize = 4096;

// waitForInput looks at the input queue this often. A byte takes about 1 ms at 9600 baud, so
// a few milliseconds of extra latency cost nothing, and the thread sleeps in between.
constexpr DWORD waitSliceMs = 5;

// Names longer than this (COM10 and up) only open through the device namespace.
constexpr std::string::size_type longestPlainName = 4;
const char devicePrefix[] = "\\\\.\\";

SerialLine::OpenError openErrorFor(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return SerialLine::OpenError::NotFound;
    // Windows answers ERROR_ACCESS_DENIED, not a sharing violation, when another program
    // holds the COM port open. For a port that exists this is the usual meaning, so it counts
    // as busy rather than as a permission problem.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return SerialLine::OpenError::Busy;
    default:
        return SerialLine::OpenError::Other;
    }
}

bool configure(HANDLE handle, int baudRate)
{
    // Built from nothing rather than from GetCommState: whatever another program left on the
    // port (flow control, parity, special characters) must not survive into our session.
    DCB settings;
    ZeroMemory(&settings, sizeof settings);
    settings.DCBlength = sizeof settings;
    settings.BaudRate = DWORD(baudRate);
    settings.fBinary = 1;
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    if (!SetCommState(handle, &settings))
        return false;

    // An interval time-out of MAXDWORD with both total time-outs 0 makes ReadFile return at
    // once with what is already queued. Writes have no time-out.
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(handle, &timeouts))
        return false;

    return SetupComm(handle, queueSize, queueSize) != 0;
}
} // namespace

SerialLine::SerialLine()
    : platform(std::make_unique<Platform>())
{ }

SerialLine::~SerialLine()
{
    close();
}

bool SerialLine::open(const std::string &name, int baudRate)
{
    close();
    platform->lastError = OpenError::None;

    // The decision rests on the length alone: COM1 to COM9 open as they are.
    const std::string systemName = name.size() > longestPlainName ? devicePrefix + name : name;
    const HANDLE handle = CreateFileA(systemName.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      0, // exclusive: no other program may share the port
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        platform->lastError = openErrorFor(GetLastError());
        return false;
    }
    platform->handle = handle;

    if (!configure(handle, baudRate)) {
        platform->lastError = OpenError::Configuration;
        return false; // the port stays held until close()
    }
    return true;
}

void SerialLine::close()
{
    if (platform->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(platform->handle);
        platform->handle = INVALID_HANDLE_VALUE;
    }
}

bool SerialLine::isOpen() const
{
    return platform->handle != INVALID_HANDLE_VALUE;
}

SerialLine::OpenError SerialLine::lastOpenError() const
{
    return platform->lastError;
}

int SerialLine::read(unsigned char *buffer, int maxLength)
{
    if (platform->handle == INVALID_HANDLE_VALUE || !buffer || maxLength <= 0)
        return 0;
    // The time-outs set at open make this return at once. Whatever the call reports, the
    // count tells how many bytes it placed in the buffer, and those must not be lost.
    DWORD received = 0;
    ReadFile(platform->handle, buffer, DWORD(maxLength), &received, nullptr);
    return int(std::min<DWORD>(received, DWORD(maxLength)));
}

int SerialLine::write(const unsigned char *data, int length, int timeoutMs)
{
    (void)timeoutMs; // not bounded yet
    if (platform->handle == INVALID_HANDLE_VALUE || !data || length <= 0)
        return 0;
    // Without write time-outs one call takes everything; the loop only guards against a
    // driver that takes part of it and would otherwise lose the rest.
    int written = 0;
    while (written < length) {
        DWORD count = 0;
        if (!WriteFile(platform->handle, data + written, DWORD(length - written), &count, nullptr)
            || count == 0)
            break;
        written += int(count);
    }
    return written;
}

SerialLine::WaitResult SerialLine::waitForInput(int timeoutMs)
{
    if (platform->handle == INVALID_HANDLE_VALUE)
        return WaitResult::Failed;

    // The input queue is looked at in short sleeps rather than through a blocking ReadFile
    // with temporary time-outs: the port's settings never change behind read(), no byte has
    // to be held back between calls, and Wine and Windows behave alike. ClearCommError also
    // resets line error flags; with fAbortOnError 0 they block nothing, so nothing is lost.
    // A port whose device is gone (an unplugged USB adapter) makes the call fail.
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(std::max(timeoutMs, 0));
    for (;;) {
        DWORD errors = 0;
        COMSTAT status;
        ZeroMemory(&status, sizeof status);
        if (!ClearCommError(platform->handle, &errors, &status))
            return WaitResult::Failed;
        if (status.cbInQue > 0)
            return WaitResult::Readable;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return WaitResult::TimedOut;
        Sleep(DWORD(std::min<ULONGLONG>(deadline - now, waitSliceMs)));
    }
}
