// The serial line on Windows: a COM port handle with read and write time-outs.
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
    // The port's settings at open, put back at close: each part only where it could be read.
    DCB foundSettings {};
    COMMTIMEOUTS foundTimeouts {};
    bool settingsFound = false;
    bool timeoutsFound = false;
    // The write time-out the port has now; set again only when a call needs another one.
    DWORD writeLimitMs = 0;
};

namespace {
// Both queues hold far more than the largest exchange: a 66-byte frame out, one reply byte in.
constexpr DWORD queueSize = 4096;

// waitForInput and close look at the queues this often. A byte takes about 1 ms at 9600
// baud, so a few milliseconds of extra latency cost nothing, and the thread sleeps between.
constexpr DWORD waitSliceMs = 5;
constexpr DWORD drainSliceMs = 2;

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

// An interval time-out of MAXDWORD with both read totals 0 makes ReadFile return at once with
// what is already queued. Writes end after writeLimitMs (0 would mean no limit at all).
COMMTIMEOUTS timeoutsFor(DWORD writeLimitMs)
{
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = std::max<DWORD>(writeLimitMs, 1);
    return timeouts;
}

bool configure(HANDLE handle, DWORD writeLimitMs, int baudRate)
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
    COMMTIMEOUTS timeouts = timeoutsFor(writeLimitMs);
    if (!SetCommTimeouts(handle, &timeouts))
        return false;
    return SetupComm(handle, queueSize, queueSize) != 0;
}
} // namespace

void SerialLine::Release::operator()(Platform *state) const
{
    if (!state)
        return;
    CloseHandle(state->handle);
    delete state;
}

SerialLine::Platform *SerialLine::openSystem(const std::string &name, int baudRate,
                                             OpenError &error)
{
    // The decision rests on the length alone: COM1 to COM9 open as they are.
    const std::string systemName = name.size() > longestPlainName ? devicePrefix + name : name;
    const HANDLE handle = CreateFileA(systemName.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      0, // exclusive: no other program may share the port
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = openErrorFor(GetLastError());
        return nullptr;
    }
    auto *state = new Platform;
    state->handle = handle;
    // Some virtual COM drivers answer these queries badly (Wine does for a line left at a rate
    // outside the standard ones). Such a port is still ours to configure; it just gets nothing
    // handed back at close.
    state->foundSettings.DCBlength = sizeof state->foundSettings;
    state->settingsFound = GetCommState(handle, &state->foundSettings) != 0;
    state->timeoutsFound = GetCommTimeouts(handle, &state->foundTimeouts) != 0;
    state->writeLimitMs = 1000;
    if (!configure(handle, state->writeLimitMs, baudRate))
        error = OpenError::Configuration; // the port stays held until close()
    return state;
}

int SerialLine::readSome(Platform &state, unsigned char *buffer, int maxLength)
{
    // The time-outs set at open make this return at once. Whatever the call reports, the
    // count tells how many bytes it placed in the buffer, and those must not be lost.
    DWORD received = 0;
    ReadFile(state.handle, buffer, DWORD(maxLength), &received, nullptr);
    return int(std::min<DWORD>(received, DWORD(maxLength)));
}

int SerialLine::writeSome(Platform &state, const unsigned char *data, int length, int timeoutMs)
{
    const DWORD limit = std::max<DWORD>(DWORD(std::max(timeoutMs, 0)), 1);
    if (limit != state.writeLimitMs) {
        COMMTIMEOUTS timeouts = timeoutsFor(limit);
        if (!SetCommTimeouts(state.handle, &timeouts))
            return -1;
        state.writeLimitMs = limit;
    }
    // When the time-out runs out, WriteFile ends with what the driver took so far.
    DWORD count = 0;
    if (!WriteFile(state.handle, data, DWORD(length), &count, nullptr)
        && GetLastError() != ERROR_TIMEOUT)
        return count > 0 ? int(count) : -1;
    return int(std::min<DWORD>(count, DWORD(length)));
}

SerialLine::WaitResult SerialLine::waitSlice(Platform &state, int timeoutMs)
{
    // The input queue is looked at in short sleeps rather than through a blocking ReadFile
    // with temporary time-outs: the port's settings never change behind read(), no byte has
    // to be held back between calls, and Wine and Windows behave alike. ClearCommError also
    // resets line error flags; with fAbortOnError 0 they block nothing, so nothing is lost.
    // A port whose device is gone (an unplugged USB adapter) makes the call fail.
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    if (!ClearCommError(state.handle, &errors, &status))
        return WaitResult::Failed;
    if (status.cbInQue > 0)
        return WaitResult::Readable;
    if (timeoutMs > 0)
        Sleep(std::min<DWORD>(DWORD(timeoutMs), waitSliceMs));
    return WaitResult::TimedOut;
}

bool SerialLine::waitUntilSent(Platform &state, int timeoutMs)
{
    // FlushFileBuffers would wait without a limit; looking at the queue in short sleeps has one.
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(std::max(timeoutMs, 0));
    for (;;) {
        DWORD errors = 0;
        COMSTAT status;
        ZeroMemory(&status, sizeof status);
        if (!ClearCommError(state.handle, &errors, &status) || status.cbOutQue == 0)
            return true; // sent, or nothing known to wait for
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(drainSliceMs);
    }
}

void SerialLine::flushInput(Platform &state)
{
    PurgeComm(state.handle, PURGE_RXCLEAR);
}

void SerialLine::restoreSettings(Platform &state, bool discardOutput)
{
    const DWORD purge
        = PURGE_RXABORT | PURGE_RXCLEAR | (discardOutput ? PURGE_TXABORT | PURGE_TXCLEAR : 0);
    PurgeComm(state.handle, purge);
    if (state.settingsFound)
        SetCommState(state.handle, &state.foundSettings);
    if (state.timeoutsFound)
        SetCommTimeouts(state.handle, &state.foundTimeouts);
}
