#ifndef KORVIX_SERIALLINE_H
#define KORVIX_SERIALLINE_H

#include <memory>
#include <string>

// The part of the serial layer that talks to the operating system. It knows nothing of Qt,
// so that the Win32 file builds with a plain MinGW compiler and can be tested on its own.
// serialline.cpp holds what both systems share (argument checks, deadlines, the order of a
// close); exactly one platform file (serialline_posix.cpp or serialline_win32.cpp) supplies
// the few system calls below. CMake picks the file, so this header names no system type.
class SerialLine
{
public:
    // Why the last open() failed. Callers only need it to tell the user something useful
    // (a missing device is normal during the search, a permission problem is not).
    enum class OpenError { None, NotFound, AccessDenied, Busy, Configuration, Other };

    enum class WaitResult { Readable, TimedOut, Failed };

    // How long close() waits for output still queued to go out before it throws the rest
    // away. A device that stopped reading must not hold the program for the driver's own
    // closing time (up to 30 s on some adapters).
    static constexpr int closeDrainLimitMs = 200;

    SerialLine();
    ~SerialLine(); // closes a port that is still open
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens the port exclusively for reading and writing and configures it: baudRate,
    // 8 data bits, no parity, one stop bit, DTR and RTS raised, no handshake, reads that
    // return at once, writes that never block beyond their limit; on Linux the driver is asked
    // for low latency where it knows the request. The line settings found are remembered and
    // put back by close(). On Windows, names longer than 4 characters get
    // the "\\.\" prefix (COM10 and up); on POSIX the name is a device file. Returns true when
    // the port is open and fully configured. When the OS open succeeded but configuring
    // failed, the port stays held (isOpen() is true) until close(). Call only while closed.
    bool open(const std::string &name, int baudRate);

    // Releases the port if one is open, in a bounded time: waits at most closeDrainLimitMs
    // for queued output to go out, discards unread input (and output that could not go
    // out), restores the line settings found at open with immediate effect, then closes.
    void close();

    bool isOpen() const;
    OpenError lastOpenError() const;

    // Returns the number of bytes placed at the start of buffer: what has already arrived,
    // at most maxLength, possibly 0. Never waits. 0 as well when closed or on failure.
    int read(unsigned char *buffer, int maxLength);

    // Writes with a limit: returns when the OS has taken every byte, or when timeoutMs has
    // passed, whichever comes first. Result: the number of bytes the OS took (length on
    // success; fewer when the limit ran out or the line failed), 0 when closed. A device
    // that stops reading cannot hold the caller longer than the limit.
    int write(const unsigned char *data, int length, int timeoutMs);

    // Throws away what has arrived and not been read yet, in the system's buffers as well.
    void discardInput();

    // Sleeps until input is waiting, the line fails (device gone, hang-up) or timeoutMs
    // passes. Never spins. Failed as well when closed. Input that arrived by the deadline
    // counts as Readable.
    WaitResult waitForInput(int timeoutMs);

private:
    struct Platform; // the open port's system state, defined by the platform file
    struct Release // releases the system handle and frees the state (platform file)
    {
        void operator()(Platform *state) const;
    };

    // The system calls, supplied by the platform file. Arguments are checked before.
    // Opens and configures; nullptr when the OS open failed, else the held port (error set
    // to Configuration when configuring failed).
    static Platform *openSystem(const std::string &name, int baudRate, OpenError &error);
    static int readSome(Platform &state, unsigned char *buffer, int maxLength);
    // Bytes the system took, waiting at most timeoutMs for room; 0 when none in time or a
    // signal came first, -1 when the line failed.
    static int writeSome(Platform &state, const unsigned char *data, int length, int timeoutMs);
    // Readable or Failed, else TimedOut after at most timeoutMs (sooner after a signal).
    static WaitResult waitSlice(Platform &state, int timeoutMs);
    static void flushInput(Platform &state);
    // True when the output queue is empty within timeoutMs (or the system cannot tell).
    static bool waitUntilSent(Platform &state, int timeoutMs);
    // Discards unread input (and queued output when discardOutput), restores the settings
    // found at open with immediate effect.
    static void restoreSettings(Platform &state, bool discardOutput);

    std::unique_ptr<Platform, Release> platform; // null while closed
    OpenError lastError = OpenError::None;
};

#endif // KORVIX_SERIALLINE_H
