#include "serialline.h"

#include <algorithm>
#include <chrono>

namespace {
using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(int timeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

// What is left of a deadline, rounded up so that a wait never ends just short of it and
// has to spin through the last fraction of a millisecond.
int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<long long>(left.count(), 0));
}
} // namespace

SerialLine::SerialLine() = default;

SerialLine::~SerialLine()
{
    close();
}

bool SerialLine::open(const std::string &name, int baudRate)
{
    close();
    lastError = OpenError::None;
    if (name.empty()) {
        lastError = OpenError::NotFound;
        return false;
    }
    OpenError error = OpenError::None;
    platform.reset(openSystem(name, baudRate, error));
    lastError = platform || error != OpenError::None ? error : OpenError::Other;
    return platform && lastError == OpenError::None;
}

void SerialLine::close()
{
    if (!platform)
        return;
    // Output that cannot go out within the limit belongs to a device that stopped reading:
    // it is thrown away, or the system's close would wait for it. Output that did go out is
    // never discarded, so the last bytes of a good exchange reach the device.
    const bool sent = waitUntilSent(*platform, closeDrainLimitMs);
    restoreSettings(*platform, !sent);
    platform.reset();
}

bool SerialLine::isOpen() const
{
    return platform != nullptr;
}

SerialLine::OpenError SerialLine::lastOpenError() const
{
    return lastError;
}

int SerialLine::read(unsigned char *buffer, int maxLength)
{
    if (!platform || !buffer || maxLength <= 0)
        return 0;
    return std::clamp(readSome(*platform, buffer, maxLength), 0, maxLength);
}

int SerialLine::write(const unsigned char *data, int length, int timeoutMs)
{
    if (!platform || !data || length <= 0)
        return 0;
    // The system may take a write in parts (a full output queue, a signal); the rest goes on
    // within the same deadline, so that the limit holds for the whole call.
    const Clock::time_point deadline = deadlineAfter(timeoutMs);
    int written = 0;
    for (;;) {
        const int count
            = writeSome(*platform, data + written, length - written, millisecondsLeft(deadline));
        if (count < 0)
            break;
        written += std::min(count, length - written);
        if (written == length || Clock::now() >= deadline)
            break;
    }
    return written;
}

void SerialLine::discardInput()
{
    if (platform)
        flushInput(*platform);
}

SerialLine::WaitResult SerialLine::waitForInput(int timeoutMs)
{
    if (!platform)
        return WaitResult::Failed;
    // A signal must not stretch the wait; and the last look comes after the deadline, so a
    // byte that arrived while this program was held up still counts.
    const Clock::time_point deadline = deadlineAfter(timeoutMs);
    for (;;) {
        const int left = millisecondsLeft(deadline);
        const WaitResult result = waitSlice(*platform, left);
        if (result != WaitResult::TimedOut || left == 0)
            return result;
    }
}
