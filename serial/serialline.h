#ifndef KORVIX_SERIALLINE_H
#define KORVIX_SERIALLINE_H

#include <memory>
#include <string>

// The part of the serial layer that talks to the operating system. It knows nothing of Qt,
// so that the Win32 file builds with a plain MinGW compiler and can be tested on its own.
// Exactly one platform file implements it (serialline_posix.cpp or serialline_win32.cpp);
// CMake picks the file, so this header names no system type.
class SerialLine
{
public:
    // Why the last open() failed. Callers only need it to tell the user something useful
    // (a missing device is normal during the search, a permission problem is not).
    enum class OpenError { None, NotFound, AccessDenied, Busy, Configuration, Other };

    enum class WaitResult { Readable, TimedOut, Failed };

    SerialLine();
    ~SerialLine(); // closes a port that is still open
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens the port exclusively for reading and writing and configures it: baudRate,
    // 8 data bits, no parity, one stop bit, DTR and RTS raised, no handshake, reads that
    // return at once. On Windows, names longer than 4 characters get the "\\.\" prefix
    // (COM10 and up); on POSIX the name is a device file. Returns true when the port is open
    // and fully configured. When the OS open succeeded but configuring failed, the port stays
    // held (isOpen() is true) until close(). Call only while closed.
    bool open(const std::string &name, int baudRate);

    // Releases the port if one is open.
    void close();

    bool isOpen() const;
    OpenError lastOpenError() const;

    // Returns the number of bytes placed at the start of buffer: what has already arrived,
    // at most maxLength, possibly 0. Never waits. 0 as well when closed or on failure.
    int read(unsigned char *buffer, int maxLength);

    // Writes with a limit: returns when the OS has taken every byte, or when timeoutMs has
    // passed, whichever comes first. Result: the number of bytes the OS took (length on
    // success), 0 on failure or when closed. A device that stops reading cannot hold the
    // caller longer than the limit.
    int write(const unsigned char *data, int length, int timeoutMs);

    // Sleeps until input is waiting, the line fails (device gone, hang-up) or timeoutMs
    // passes. Never spins. Failed as well when closed.
    WaitResult waitForInput(int timeoutMs);

private:
    struct Platform; // defined by the platform file
    std::unique_ptr<Platform> platform;
};

#endif // KORVIX_SERIALLINE_H
