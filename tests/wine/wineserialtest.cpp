// Drives the Win32 serial line through the operations the Modem uses, under Wine, against a
// pseudo-terminal that the test script has linked into the Wine prefix as COM7 and COM12 (so
// that both the plain name and the "\\.\" form are used), COM13 linked to /dev/null (a device
// that is no serial port), COM14 linked to a plain file and COM8 and COM33 not linked at all.
//
//   wineserialtest line             against linepeer.py in its command mode
//   wineserialtest device <reply>   against the simulated Korvix device; prints the frames
//                                   it sent as "FRAME <address> <hex>" for the script to
//                                   compare with what the device received
//
// One line per check; the exit code is the number of failed checks (capped), 0 for success.

#include "serialline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

namespace {
int failures = 0;

void check(bool ok, const std::string &what, const std::string &detail = std::string())
{
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : " -- ",
                detail.c_str());
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

void note(const std::string &text)
{
    std::printf("INFO %s\n", text.c_str());
    std::fflush(stdout);
}

std::string str(long long value)
{
    return std::to_string(value);
}

const char *errorName(SerialLine::OpenError error)
{
    switch (error) {
    case SerialLine::OpenError::None:
        return "None";
    case SerialLine::OpenError::NotFound:
        return "NotFound";
    case SerialLine::OpenError::AccessDenied:
        return "AccessDenied";
    case SerialLine::OpenError::Busy:
        return "Busy";
    case SerialLine::OpenError::Configuration:
        return "Configuration";
    case SerialLine::OpenError::Other:
        return "Other";
    }
    return "?";
}

const char *waitName(SerialLine::WaitResult result)
{
    switch (result) {
    case SerialLine::WaitResult::Readable:
        return "Readable";
    case SerialLine::WaitResult::TimedOut:
        return "TimedOut";
    case SerialLine::WaitResult::Failed:
        return "Failed";
    }
    return "?";
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// The bytes the line peer sends for "send N" and expects for "take N".
std::string pattern(int count)
{
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += char(i % 256);
    return bytes;
}

class Stopwatch
{
public:
    Stopwatch() { QueryPerformanceCounter(&start); }
    long long elapsedMs() const
    {
        LARGE_INTEGER now, frequency;
        QueryPerformanceCounter(&now);
        QueryPerformanceFrequency(&frequency);
        return (now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
    }

private:
    LARGE_INTEGER start;
};

// User plus kernel time of this process so far.
long long cpuTimeMs()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1;
    auto ticks = [](const FILETIME &time) {
        return (ULONGLONG(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return (long long)((ticks(kernel) + ticks(user)) / 10000); // 100 ns units
}

// Collects bytes until count have arrived or timeoutMs passes, the way the callers of the
// line do it: sleep in waitForInput, then take what is there with read.
std::string readBytes(SerialLine &line, size_t count, int timeoutMs)
{
    std::string bytes;
    const Stopwatch watch;
    while (bytes.size() < count) {
        const long long left = timeoutMs - watch.elapsedMs();
        if (left <= 0 || line.waitForInput(int(left)) != SerialLine::WaitResult::Readable)
            break;
        unsigned char buffer[512];
        const int got = line.read(buffer, int(std::min(sizeof buffer, count - bytes.size())));
        bytes.append(reinterpret_cast<const char *>(buffer), size_t(got));
    }
    return bytes;
}

std::string readLine(SerialLine &line, int timeoutMs)
{
    std::string text;
    const Stopwatch watch;
    while (text.empty() || text.back() != '\n') {
        const long long left = timeoutMs - watch.elapsedMs();
        if (left <= 0)
            break;
        const std::string byte = readBytes(line, 1, int(left));
        if (byte.empty())
            break;
        text += byte;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

bool writeText(SerialLine &line, const std::string &text)
{
    return line.write(reinterpret_cast<const unsigned char *>(text.data()), int(text.size()), 1000)
        == int(text.size());
}

std::string ask(SerialLine &line, const std::string &command)
{
    if (!writeText(line, command + "\n"))
        return "(command not written)";
    return readLine(line, 5000);
}

void drain(SerialLine &line)
{
    unsigned char scratch[8004];
    while (line.read(scratch, int(sizeof scratch)) > 0) { }
}

// The Win32 name the line layer opens for a COM name.
std::string systemName(const std::string &name)
{
    return name.size() > 4 ? "\\\\.\\" + name : name;
}

// --- checks against the line peer ---------------------------------------------------------

// The port's settings as another program sees them, read through a handle of our own.
bool readCommState(const char *name, DCB &dcb)
{
    const HANDLE handle = CreateFileA(systemName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    const bool got = GetCommState(handle, &dcb) != 0;
    CloseHandle(handle);
    return got;
}

std::string dcbText(const DCB &dcb)
{
    return "BaudRate " + str(dcb.BaudRate) + " ByteSize " + str(dcb.ByteSize) + " Parity "
        + str(dcb.Parity) + " StopBits " + str(dcb.StopBits) + " CTS " + str(dcb.fOutxCtsFlow)
        + " DSR " + str(dcb.fOutxDsrFlow) + " XON " + str(dcb.fOutX) + "/" + str(dcb.fInX);
}

void checkLineSettings()
{
    struct Case
    {
        const char *name;
        int baudRate;
    };
    const Case cases[] = { { "COM7", 9600 }, { "COM12", 57600 }, { "COM7", 115200 } };
    for (const Case &c : cases) {
        const std::string what = std::string(c.name) + " at " + str(c.baudRate) + ": ";
        DCB found;
        check(readCommState(c.name, found), what + "GetCommState before the open",
              "error " + str(GetLastError()));

        SerialLine line;
        const bool opened = line.open(c.name, c.baudRate);
        check(opened && line.isOpen() && line.lastOpenError() == SerialLine::OpenError::None,
              what + "opens and is configured", errorName(line.lastOpenError()));
        if (!opened)
            continue;
        drain(line);
        // What the pseudo-terminal itself was told: raw 8N1 at the rate, no flow control.
        const std::string expected = "settings speed=" + str(c.baudRate)
            + " cs8=1 parenb=0 cstopb=0 crtscts=0 ixon=0 ixoff=0 icanon=0 echo=0 opost=0";
        const std::string answer = ask(line, "settings");
        check(answer == expected, what + "line settings on the device side", answer);
        line.close();

        // The port is handed back as it was found (a probed console keeps its settings).
        DCB after;
        const bool got = readCommState(c.name, after);
        check(got && dcbText(after) == dcbText(found) && after.fBinary == found.fBinary
                  && after.fParity == found.fParity,
              what + "after close GetCommState shows the settings found at open",
              dcbText(after) + " (found " + dcbText(found) + ")");
        // Shown, not checked: a pseudo-terminal has no modem lines, and Wine reports DTR and
        // RTS control as enabled even when they were set to disabled.
        note(what + "Wine reports fDtrControl " + str(after.fDtrControl) + ", fRtsControl "
             + str(after.fRtsControl));
    }
}

// Some virtual COM drivers answer GetCommState or GetCommTimeouts badly; Wine does so for a
// line left at a rate outside the standard ones, which the peer can leave behind. Such a port
// must open and be configured all the same, and at close nothing unread is handed back.
void checkUnreadableSettings()
{
    {
        SerialLine line;
        if (!line.open("COM7", 9600)) {
            check(false, "COM7 opens to set up an odd rate", errorName(line.lastOpenError()));
            return;
        }
        drain(line);
        const std::string answer = ask(line, "oddspeed 500");
        check(answer == "ok", "the peer will leave COM7 at 12345 baud", answer);
        line.close(); // before the peer changes the rate: nothing hands it back
    }
    Sleep(1500);
    DCB found;
    if (readCommState("COM7", found)) {
        note("GAP: this Wine reads the settings of a line at 12345 baud; a port whose settings "
             "cannot be read is not covered");
        return;
    }
    note("COM7 at 12345 baud: GetCommState fails, error " + str(GetLastError()));

    SerialLine line;
    const bool opened = line.open("COM7", 9600);
    check(opened && line.lastOpenError() == SerialLine::OpenError::None,
          "a port whose settings cannot be read opens", errorName(line.lastOpenError()));
    if (!opened)
        return;
    drain(line);
    const std::string answer = ask(line, "settings");
    check(answer
              == "settings speed=9600 cs8=1 parenb=0 cstopb=0 crtscts=0 ixon=0 ixoff=0 "
                 "icanon=0 echo=0 opost=0",
          "and is configured: raw 8N1 at 9600 on the device side", answer);
    line.close();
    DCB after;
    const bool got = readCommState("COM7", after);
    check(got && after.BaudRate == 9600,
          "after close it keeps the settings it was given (none were read to hand back)",
          dcbText(after));
}

void checkReads(SerialLine &line)
{
    unsigned char buffer[64];
    drain(line);
    Stopwatch watch;
    int got = line.read(buffer, 20);
    check(got == 0 && watch.elapsedMs() < 500, "read with nothing waiting returns 0 at once",
          str(got) + " bytes after " + str(watch.elapsedMs()) + " ms");

    // 30 waiting, 20 asked: 20 now, the other 10 on the next call, in order.
    check(writeText(line, "send 30\n"), "peer asked for 30 bytes");
    check(line.waitForInput(5000) == SerialLine::WaitResult::Readable, "30 bytes announced");
    Sleep(300); // the peer sends all 30 in one write; let them all arrive
    const std::string all = pattern(30);
    watch = Stopwatch();
    got = line.read(buffer, 20);
    check(got == 20 && std::string(reinterpret_cast<char *>(buffer), 20) == all.substr(0, 20),
          "30 waiting, 20 asked: the first 20", str(got) + " bytes");
    got = line.read(buffer, 20);
    check(got == 10 && std::string(reinterpret_cast<char *>(buffer), 10) == all.substr(20),
          "30 waiting, 20 asked: then the other 10", str(got) + " bytes");
    got = line.read(buffer, 20);
    check(got == 0 && watch.elapsedMs() < 500, "then nothing, at once",
          str(got) + " bytes, " + str(watch.elapsedMs()) + " ms for the three reads");

    // Every byte value comes in unchanged: no CR/LF translation, no XON/XOFF, no echo.
    check(writeText(line, "send 256\n"), "peer asked for all 256 byte values");
    const std::string values = readBytes(line, 256, 5000);
    check(values == pattern(256), "all 256 byte values read unchanged",
          str(values.size()) + " bytes: " + hex(values.substr(0, 32)) + "...");
    Sleep(200);
    got = line.read(buffer, 64);
    check(got == 0, "nothing echoed or added after them", str(got) + " extra bytes");
}

void checkWrites(SerialLine &line)
{
    drain(line);
    check(writeText(line, "take 256\n"), "peer told to expect all 256 byte values");
    int written = 0;
    for (int value = 0; value < 256; ++value) {
        const unsigned char byte = static_cast<unsigned char>(value);
        written += line.write(&byte, 1, 1000);
    }
    check(written == 256, "256 single-byte writes each took their byte", str(written));
    const std::string answer = readLine(line, 8000);
    check(answer == "ok", "the peer received all 256 values unchanged, in order", answer);
}

void checkWaiting(SerialLine &line)
{
    drain(line);
    // Nothing will come: the wait must last its time and sleep through it, not spin.
    const long long cpuBefore = cpuTimeMs();
    Stopwatch watch;
    SerialLine::WaitResult result = line.waitForInput(1000);
    long long waited = watch.elapsedMs();
    const long long cpu = cpuTimeMs() - cpuBefore;
    check(result == SerialLine::WaitResult::TimedOut && waited >= 900 && waited < 5000,
          "waitForInput(1000) with no input times out after about a second",
          std::string(waitName(result)) + " after " + str(waited) + " ms");
    check(cpuBefore >= 0 && cpu < 300, "waitForInput sleeps while it waits",
          str(cpu) + " ms of CPU in " + str(waited) + " ms");

    watch = Stopwatch();
    result = line.waitForInput(0);
    check(result == SerialLine::WaitResult::TimedOut && watch.elapsedMs() < 500,
          "waitForInput(0) with no input returns at once", waitName(result));

    // Input that arrives in the middle of a wait ends it.
    check(writeText(line, "later 300 5\n"), "peer asked for 5 bytes in 300 ms");
    watch = Stopwatch();
    result = line.waitForInput(5000);
    waited = watch.elapsedMs();
    check(result == SerialLine::WaitResult::Readable && waited >= 150 && waited < 3000,
          "waitForInput(5000) wakes when the bytes arrive",
          std::string(waitName(result)) + " after " + str(waited) + " ms");
    const std::string bytes = readBytes(line, 5, 3000);
    check(bytes == pattern(5), "and they read back", hex(bytes));
}

// A block of bytes where no two neighbours are alike, and their sum for the peer's answer.
std::string stallData(int count)
{
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += char(i * 13 + i / 256 + 5);
    return bytes;
}

long long byteSum(const std::string &bytes, int count)
{
    long long sum = 0;
    for (int i = 0; i < count && i < int(bytes.size()); ++i)
        sum += static_cast<unsigned char>(bytes[size_t(i)]);
    return sum;
}

// The peer stops reading, as a stalled USB device would: a write that cannot finish must end
// at its limit (the write time-outs of COMMTIMEOUTS) and report what the system took.
void checkStalledWrite(SerialLine &line)
{
    drain(line);
    const int stallMs = 4000;
    const int limitMs = 500;
    check(writeText(line, "stall " + str(stallMs) + "\n"), "peer told to stop reading");
    Sleep(200);
    const std::string data = stallData(1 << 18);
    const Stopwatch watch;
    const int taken = line.write(reinterpret_cast<const unsigned char *>(data.data()),
                                 int(data.size()), limitMs);
    const long long elapsed = watch.elapsedMs();
    const std::string detail
        = str(taken) + " of " + str(data.size()) + " bytes after " + str(elapsed) + " ms";
    if (elapsed < stallMs - 1000) {
        check(taken < int(data.size()) && elapsed >= limitMs - 50 && elapsed < limitMs + 1500,
              "a write to a peer that stopped reading ends at its limit with fewer bytes", detail);
    } else {
        // Not ours to mend: the program cannot be held longer than the device stalls here,
        // but on Windows it would be held not at all beyond the limit.
        note("GAP: this Wine does not honour the write time-outs of COMMTIMEOUTS on a "
             "pseudo-terminal; the write waited for the peer -- "
             + detail);
    }
    const std::string answer = readLine(line, stallMs + 10000);
    check(answer == "drained " + str(taken) + " " + str(byteSum(data, taken)),
          "the peer received exactly the bytes the write reported", answer);
}

// Closing while the output is stuck must not wait for the device.
void checkCloseWithStuckOutput()
{
    SerialLine line;
    check(line.open("COM7", 9600), "COM7 opens for the stuck close",
          errorName(line.lastOpenError()));
    drain(line);
    const int stallMs = 3000;
    check(writeText(line, "stall " + str(stallMs) + "\n"), "peer told to stop reading");
    Sleep(200);
    const std::string data = stallData(1 << 18);
    const int taken
        = line.write(reinterpret_cast<const unsigned char *>(data.data()), int(data.size()), 300);
    const Stopwatch watch;
    line.close();
    const long long elapsed = watch.elapsedMs();
    check(!line.isOpen() && elapsed < SerialLine::closeDrainLimitMs + 1000,
          "close with output stuck returns within its limit",
          str(elapsed) + " ms, " + str(taken) + " bytes were taken before");
    check(line.open("COM7", 9600), "COM7 opens again after the stuck close",
          errorName(line.lastOpenError()));
    const std::string answer = readLine(line, stallMs + 10000);
    check(answer.rfind("drained ", 0) == 0, "the peer reads again", answer);
}

// True when a second open of a held port is refused at all. Wine 8 keeps share modes for
// files but not for terminals, so a held pseudo-terminal opens again; Windows refuses it.
bool systemRefusesSecondOpen(const char *name)
{
    const HANDLE first = CreateFileA(systemName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (first == INVALID_HANDLE_VALUE)
        return false;
    const HANDLE second = CreateFileA(systemName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    const bool refused = second == INVALID_HANDLE_VALUE;
    if (!refused)
        CloseHandle(second);
    CloseHandle(first);
    return refused;
}

void checkHeldPort()
{
    // The serial line itself, where the system keeps share modes for terminals.
    if (systemRefusesSecondOpen("COM7")) {
        SerialLine holder;
        check(holder.open("COM7", 9600), "COM7 opens to be held",
              errorName(holder.lastOpenError()));
        for (const char *name : { "COM7", "COM12" }) {
            SerialLine second;
            const bool opened = second.open(name, 9600);
            check(!opened && !second.isOpen()
                      && second.lastOpenError() == SerialLine::OpenError::Busy,
                  std::string("open of ") + name + " while COM7 holds the line fails as Busy",
                  std::string(opened ? "opened" : "refused") + ", "
                      + errorName(second.lastOpenError()));
        }
    } else {
        note("this Wine lets a held pseudo-terminal open twice; exclusive use is checked on "
             "COM14, a file, instead");
    }

    // COM14 is a plain file: it opens, fails configuration and so stays held, and Wine keeps
    // share modes for files. That shows what share mode the line layer asked for and how it
    // reports a port that is taken.
    SerialLine holder;
    const bool opened = holder.open("COM14", 9600);
    check(!opened && holder.isOpen()
              && holder.lastOpenError() == SerialLine::OpenError::Configuration,
          "COM14 (a file) opens, fails configuration and stays held",
          errorName(holder.lastOpenError()));

    // Share mode 0 keeps out even a program that would share with us.
    const HANDLE sharing
        = CreateFileA(systemName("COM14").c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = GetLastError();
    check(sharing == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION,
          "a sharing open of the held COM14 is refused", "error " + str(error));
    if (sharing != INVALID_HANDLE_VALUE)
        CloseHandle(sharing);

    SerialLine second;
    const bool secondOpened = second.open("COM14", 9600);
    check(!secondOpened && !second.isOpen()
              && second.lastOpenError() == SerialLine::OpenError::Busy,
          "a second line layer open of the held COM14 fails as Busy",
          std::string(secondOpened ? "opened" : "refused") + ", "
              + errorName(second.lastOpenError()));

    holder.close();
    const bool again = second.open("COM14", 9600);
    check(!again && second.isOpen()
              && second.lastOpenError() == SerialLine::OpenError::Configuration,
          "after close COM14 is free again", errorName(second.lastOpenError()));
}

void checkCloseAndReopen()
{
    SerialLine line;
    check(line.open("COM7", 9600), "COM7 opens", errorName(line.lastOpenError()));
    line.close();
    unsigned char byte = 0x55;
    check(!line.isOpen() && line.read(&byte, 1) == 0 && line.write(&byte, 1, 1000) == 0
              && line.waitForInput(10) == SerialLine::WaitResult::Failed,
          "after close: not open, read 0, write 0, waitForInput Failed");
    line.close(); // a second close is harmless

    // The handle really went: share mode 0 would refuse the line otherwise.
    check(line.open("COM12", 9600), "the same line re-opens as COM12 after close",
          errorName(line.lastOpenError()));
    drain(line);
    check(writeText(line, "send 3\n"), "peer asked for 3 bytes after re-open");
    const std::string bytes = readBytes(line, 3, 5000);
    check(bytes == pattern(3), "the re-opened line works", hex(bytes));
}

void checkFailedOpens()
{
    struct Case
    {
        const char *name;
        SerialLine::OpenError error;
        bool heldAfterFailure;
        const char *what;
    };
    const Case cases[] = {
        { "COM33", SerialLine::OpenError::NotFound, false, "absent COM33 (with the prefix)" },
        { "COM8", SerialLine::OpenError::NotFound, false, "absent COM8 (as it stands)" },
        { "", SerialLine::OpenError::NotFound, false, "empty name" },
        // /dev/null opens, but no serial setting can be applied to it.
        { "COM13", SerialLine::OpenError::Configuration, true, "COM13, no serial port" },
    };
    for (const Case &c : cases) {
        SerialLine line;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const bool opened = line.open(c.name, 9600);
            check(!opened && line.lastOpenError() == c.error && line.isOpen() == c.heldAfterFailure,
                  std::string(c.what) + ": attempt " + str(attempt) + " fails as "
                      + errorName(c.error) + (c.heldAfterFailure ? ", handle kept" : ""),
                  std::string(opened ? "opened" : "refused") + ", "
                      + errorName(line.lastOpenError()) + ", isOpen " + str(line.isOpen()));
            line.close(); // releases a kept handle, so the second attempt must fail alike
            check(!line.isOpen(), std::string(c.what) + ": closed after close");
        }
    }
}

// Last of the line checks: the peer closes its side for good.
void checkHangUp()
{
    SerialLine line;
    check(line.open("COM7", 9600), "COM7 opens before the hang-up",
          errorName(line.lastOpenError()));
    check(writeText(line, "hangup\n"), "peer asked to hang up");
    Sleep(300);
    const Stopwatch watch;
    const SerialLine::WaitResult result = line.waitForInput(3000);
    check(result == SerialLine::WaitResult::Failed && watch.elapsedMs() < 2000,
          "waitForInput reports a hung-up line as Failed, without waiting out its time",
          std::string(waitName(result)) + " after " + str(watch.elapsedMs()) + " ms");
    unsigned char buffer[16];
    const int got = line.read(buffer, int(sizeof buffer));
    check(got == 0, "read on the hung-up line gives 0", str(got));
    line.close();
}

void runLineChecks()
{
    checkLineSettings();
    checkUnreadableSettings();
    SerialLine line;
    const bool opened = line.open("COM7", 9600);
    check(opened, "COM7 opens for the data checks", errorName(line.lastOpenError()));
    if (opened) {
        checkReads(line);
        checkWrites(line);
        checkWaiting(line);
        checkStalledWrite(line);
    }
    line.close();
    checkCloseWithStuckOutput();
    checkHeldPort();
    checkCloseAndReopen();
    checkFailedOpens();
    checkHangUp();
}

// --- exchanges with the simulated device --------------------------------------------------

void runDeviceChecks(const std::string &versionReply)
{
    SerialLine line;
    check(line.open("COM7", 9600), "COM7 opens for the version query",
          errorName(line.lastOpenError()));
    drain(line);
    check(writeText(line, "@v;"), "\"@v;\" written");
    const std::string reply = readBytes(line, versionReply.size(), 3000);
    check(reply == versionReply, "the device answers the version query", reply);
    check(line.waitForInput(300) == SerialLine::WaitResult::TimedOut,
          "and sends nothing after its reply");
    line.close();

    check(line.open("COM12", 9600), "COM12 opens for the flash write",
          errorName(line.lastOpenError()));
    drain(line);
    check(writeText(line, "@h#####;"), "\"@h#####;\" written");
    std::string answer = readBytes(line, 1, 3000);
    check(answer == "k", "the device releases the first frame", hex(answer));
    const int frameCount = 2;
    for (int frame = 0; frame < frameCount; ++frame) {
        const int address = frame * 64;
        std::string bytes;
        bytes += char(address & 0xff);
        bytes += char((address >> 8) & 0xff);
        for (int i = 0; i < 64; ++i)
            bytes += char((address + i) * 7 + 1); // no two neighbours alike
        int written = 0;
        for (unsigned char byte : bytes)
            written += line.write(&byte, 1, 1000); // one write per byte, as the flash write does
        check(written == 66, "frame " + str(frame + 1) + ": 66 single-byte writes", str(written));
        std::printf("FRAME 0x%04x %s\n", address, hex(bytes.substr(2)).c_str());
        std::fflush(stdout);
        answer = readBytes(line, 1, 3000);
        check(answer == "k", "frame " + str(frame + 1) + ": the device answers \"k\"", hex(answer));
    }
    int written = 0;
    for (unsigned char byte : { 0xFF, 0xFF })
        written += line.write(&byte, 1, 1000);
    check(written == 2, "end marker FF FF written", str(written));
    Sleep(300); // let the device take the marker before the line closes
    line.close();
}
} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "line") {
        runLineChecks();
    } else if (mode == "device" && argc > 2) {
        runDeviceChecks(argv[2]);
    } else {
        std::fprintf(stderr, "usage: wineserialtest line | device <version reply>\n");
        return 2;
    }
    std::printf("%s: %d failed\n", failures ? "FAILED" : "PASSED", failures);
    return std::min(failures, 100);
}
