// The serial line on POSIX systems: a non-blocking terminal descriptor.
#include "serialline.h"

#include "uucplock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

struct SerialLine::Platform
{
    int fd = -1;
    termios found {}; // the line settings at open, put back at close
    bool foundValid = false;
    bool exclusiveSet = false; // we put the terminal into exclusive mode
    bool lowLatencySet = false; // we asked the driver for low latency; undone at close
};

namespace {
// How often close() looks at the output queue while it waits for it to empty.
constexpr long drainSliceNs = 2'000'000;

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

// True when another program put the terminal into exclusive mode (root is let in all the same).
bool exclusiveElsewhere(int fd)
{
#ifdef TIOCGEXCL
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

// A USB serial adapter may hold a reply back until its latency timer runs out (16 ms by
// default on FTDI's), which costs a write of 1008 frames about 16 s. Linux drivers that know
// the flag answer at once in low-latency mode. Best effort: a pseudo-terminal or a driver
// without it is no error. True when the flag was off and is on now.
bool setLowLatency(int fd, bool on)
{
#if defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial {};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || bool(serial.flags & ASYNC_LOW_LATENCY) == on)
        return false;
    serial.flags = on ? serial.flags | ASYNC_LOW_LATENCY : serial.flags & ~ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
#else
    (void)fd;
    (void)on;
    return false;
#endif
}

// True when nothing we wrote waits in the driver any more. Where the driver can tell, the
// transmitter must be empty too, so that restoring another rate cannot garble the last byte.
bool outputSent(int fd)
{
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0)
        return true; // nothing known to wait for
    if (queued > 0)
        return false;
#ifdef TIOCSERGETLSR
    unsigned int status = 0;
    if (ioctl(fd, TIOCSERGETLSR, &status) == 0)
        return (status & TIOCSER_TEMT) != 0;
#endif
    return true;
}
} // namespace

void SerialLine::Release::operator()(Platform *state) const
{
    if (!state)
        return;
    // The exclusive mode belongs to the terminal, not to our descriptor: it would outlive the
    // close while anybody else (a simulated device, say) keeps the terminal open, and keep
    // every user but root out of the port. Only the mode we set is ours to clear.
    if (state->exclusiveSet)
        ioctl(state->fd, TIOCNXCL);
    ::close(state->fd); // also drops the lock
    delete state;
}

SerialLine::Platform *SerialLine::openSystem(const std::string &name, int baudRate,
                                             OpenError &error)
{
    // A terminal program that announced the port with a lock file is using it: not even
    // opened, which may move its modem lines.
    if (UucpLock::heldByAnotherProcess(name)) {
        error = OpenError::Busy;
        return nullptr;
    }
    // No controlling terminal, no wait for carrier detect, and never a blocking write.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = openErrorFor(errno);
        return nullptr;
    }
    // Exclusive use: the advisory lock keeps out a second program of our own kind even when
    // it runs as root, which TIOCEXCL does not; and a terminal another program holds in
    // exclusive mode is its own, though root gets through (nothing sent, its mode left alone).
    // A port that is taken was never ours.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || exclusiveElsewhere(fd)) {
        ::close(fd);
        error = OpenError::Busy;
        return nullptr;
    }
    auto *state = new Platform;
    state->fd = fd;

    // From here on a failure leaves the port held until close(), as callers expect. The
    // descriptor stays non-blocking: reads never wait (VMIN/VTIME 0 as well), and writes wait
    // for room in poll() with the caller's limit rather than in write() without one.
    state->foundValid = isatty(fd) && tcgetattr(fd, &state->found) == 0;
    state->exclusiveSet = state->foundValid && ioctl(fd, TIOCEXCL) == 0;
    if (!state->exclusiveSet || !configure(fd, baudRate))
        error = OpenError::Configuration;
    else
        state->lowLatencySet = setLowLatency(fd, true);
    return state;
}

int SerialLine::readSome(Platform &state, unsigned char *buffer, int maxLength)
{
    ssize_t count;
    do {
        count = ::read(state.fd, buffer, size_t(maxLength));
    } while (count < 0 && errno == EINTR);
    return count > 0 ? int(count) : 0;
}

int SerialLine::writeSome(Platform &state, const unsigned char *data, int length, int timeoutMs)
{
    const ssize_t count = ::write(state.fd, data, size_t(length));
    if (count > 0)
        return int(count);
    if (count < 0 && errno == EINTR)
        return 0;
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return -1; // the device is gone (EIO after a hang-up) or the port failed
    // The output queue is full: wait for room, at most the time left.
    pollfd request { state.fd, POLLOUT, 0 };
    const int ready = ::poll(&request, 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready > 0 && !(request.revents & POLLOUT)
        && (request.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return -1;
    return 0;
}

SerialLine::WaitResult SerialLine::waitSlice(Platform &state, int timeoutMs)
{
    pollfd request { state.fd, POLLIN, 0 };
    const int ready = ::poll(&request, 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? WaitResult::TimedOut : WaitResult::Failed;
    if (ready == 0)
        return WaitResult::TimedOut;
    // A line that hangs up may still report POLLIN; only bytes really waiting count.
    int waiting = 0;
    if ((request.revents & POLLIN) && ioctl(state.fd, FIONREAD, &waiting) == 0 && waiting > 0)
        return WaitResult::Readable;
    if (request.revents & (POLLERR | POLLHUP | POLLNVAL))
        return WaitResult::Failed; // the device is gone
    return request.revents & POLLIN ? WaitResult::Failed : WaitResult::TimedOut;
}

void SerialLine::flushInput(Platform &state)
{
    tcflush(state.fd, TCIFLUSH);
}

bool SerialLine::waitUntilSent(Platform &state, int timeoutMs)
{
    // tcdrain() has no limit; looking at the queue in short sleeps has one.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline
        = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (outputSent(state.fd))
            return true;
        if (Clock::now() >= deadline)
            return false;
        const timespec slice { 0, drainSliceNs };
        nanosleep(&slice, nullptr);
    }
}

void SerialLine::restoreSettings(Platform &state, bool discardOutput)
{
    // On a pseudo-terminal, discarding our output would also discard what the other side has
    // not read yet; that only happens when the output is stuck anyway.
    tcflush(state.fd, discardOutput ? TCIOFLUSH : TCIFLUSH);
    if (state.foundValid)
        tcsetattr(state.fd, TCSANOW, &state.found);
    if (state.lowLatencySet)
        setLowLatency(state.fd, false);
}
