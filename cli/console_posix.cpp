#include "console.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// The self-pipe: the handler only writes one byte, the event loop reads it.
int signalPipe[2] = { -1, -1 };

void onSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

// SIGHUP too: a terminal closed during a write must not end the program in the middle of a
// frame either.
constexpr int watchedSignals[] = { SIGINT, SIGTERM, SIGHUP };
constexpr int watchedCount = int(sizeof watchedSignals / sizeof watchedSignals[0]);
} // namespace

namespace Console {

bool isTerminal(std::FILE *stream)
{
    return stream && ::isatty(::fileno(stream)) == 1;
}

int terminalColumns(std::FILE *stream)
{
    winsize size {};
    if (!stream || ::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

bool write(std::FILE *stream, const QByteArray &text)
{
    const auto size = std::size_t(text.size());
    const bool written = std::fwrite(text.constData(), 1, size, stream) == size;
    return std::fflush(stream) == 0 && written;
}

void ignoreBrokenPipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

} // namespace Console

struct InterruptWatcher::Platform
{
    QSocketNotifier *notifier = nullptr;
    struct sigaction previous[watchedCount]
    {
    };
};

InterruptWatcher::InterruptWatcher(QObject *parent)
    : QObject(parent)
    , platform(new Platform)
{
    if (::pipe(signalPipe) != 0)
        return;
    for (int fd : signalPipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    platform->notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(platform->notifier, &QSocketNotifier::activated, this, &InterruptWatcher::deliver);

    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls: a signal must not make a write to the port fail.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < watchedCount; ++i)
        ::sigaction(watchedSignals[i], &action, &platform->previous[i]);
}

InterruptWatcher::~InterruptWatcher()
{
    if (platform->notifier) {
        for (int i = 0; i < watchedCount; ++i)
            ::sigaction(watchedSignals[i], &platform->previous[i], nullptr);
        delete platform->notifier;
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
    delete platform;
}

void InterruptWatcher::deliver()
{
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        ++interruptions;
        emit interrupted();
    }
}
