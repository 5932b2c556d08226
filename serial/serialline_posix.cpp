#include "serialline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct SerialLine::Platform
{
    int fd = -1;
    OpenError lastError = OpenError::None;
};

namespace {
speed_t speedFor(int baudRate)
{
    switch (baudRate) {
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

SerialLine::OpenError openErrorFor(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return SerialLine::OpenError::NotFound;
    case EACCES:
    case EPERM:
        return SerialLine::OpenError::AccessDenied;
    case EBUSY:
    case EWOULDBLOCK:
        return SerialLine::OpenError::Busy;
    default:
        return SerialLine::OpenError::Other;
    }
}

bool configure(int fd, int baudRate)
{
    termios settings {};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    // Reads return at once with whatever has arrived.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    const speed_t speed = speedFor(baudRate);
    if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0)
        return false;
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
        return false;

    // Raise DTR and RTS. A pseudo-terminal has no modem lines and refuses the request; that
    // is no reason to refuse the port.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        return false;
    return true;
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
    if (name.empty()) {
        platform->lastError = OpenError::NotFound;
        return false;
    }
    // No controlling terminal, and no wait for carrier detect.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        platform->lastError = openErrorFor(errno);
        return false;
    }
    // Exclusive use: the advisory lock keeps out a second program of our own kind even when
    // it runs as root, which TIOCEXCL does not. A port that is taken was never ours.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        platform->lastError = OpenError::Busy;
        return false;
    }
    platform->fd = fd;

    // From here on a failure leaves the port held until close(), as callers expect.
    // Writes block until the kernel has taken the bytes; reads never wait (VMIN/VTIME 0).
    const int flags = fcntl(fd, F_GETFL);
    if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0 || flags < 0
        || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !configure(fd, baudRate)) {
        platform->lastError = OpenError::Configuration;
        return false;
    }
    return true;
}

void SerialLine::close()
{
    if (platform->fd >= 0) {
        // The exclusive mode belongs to the terminal, not to our descriptor: it would outlive
        // the close while anybody else (a simulated device, say) keeps the terminal open, and
        // keep every user but root out of the port.
        ioctl(platform->fd, TIOCNXCL);
        ::close(platform->fd); // also drops the lock
        platform->fd = -1;
    }
}

bool SerialLine::isOpen() const
{
    return platform->fd >= 0;
}

SerialLine::OpenError SerialLine::lastOpenError() const
{
    return platform->lastError;
}

int SerialLine::read(unsigned char *buffer, int maxLength)
{
    if (platform->fd < 0 || !buffer || maxLength <= 0)
        return 0;
    ssize_t count;
    do {
        count = ::read(platform->fd, buffer, size_t(maxLength));
    } while (count < 0 && errno == EINTR);
    return count > 0 ? int(count) : 0;
}

int SerialLine::write(const unsigned char *data, int length, int timeoutMs)
{
    (void)timeoutMs; // not bounded yet
    if (platform->fd < 0 || !data || length <= 0)
        return 0;
    int written = 0;
    while (written < length) {
        const ssize_t count = ::write(platform->fd, data + written, size_t(length - written));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        written += int(count);
    }
    return written;
}

SerialLine::WaitResult SerialLine::waitForInput(int timeoutMs)
{
    if (platform->fd < 0)
        return WaitResult::Failed;
    pollfd request { platform->fd, POLLIN, 0 };
    // A signal must not stretch the wait: go on with what is left of it.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline
        = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    int ready;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        ready = ::poll(&request, 1, int(std::max<long long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    if (ready < 0)
        return WaitResult::Failed;
    if (ready == 0)
        return WaitResult::TimedOut;
    // A line that hangs up may still report POLLIN; only bytes really waiting count.
    int waiting = 0;
    if ((request.revents & POLLIN) && ioctl(platform->fd, FIONREAD, &waiting) == 0 && waiting > 0)
        return WaitResult::Readable;
    if (request.revents & (POLLERR | POLLHUP | POLLNVAL))
        return WaitResult::Failed; // the device is gone
    return request.revents & POLLIN ? WaitResult::Failed : WaitResult::TimedOut;
}
