#ifndef KORVIX_LINEFILLER_H
#define KORVIX_LINEFILLER_H

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

// Fills the line towards a simulated device that stopped reading until the pseudo-terminal
// takes no more, so that the loader's next write stalls. The kernel moves queued bytes on in
// the background, which frees room again a moment later: the line is full only once a pause
// changes nothing. open() before the loader opens the port (it takes the port exclusively).
class LineFiller
{
public:
    LineFiller() = default;
    LineFiller(const LineFiller &) = delete;
    LineFiller &operator=(const LineFiller &) = delete;
    ~LineFiller()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool open(const std::string &path)
    {
        fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    }
    // Whether the line was full at the end; gives up after about two seconds.
    bool fill()
    {
        const std::string filler(4096, '\0');
        for (int round = 0; round < 200; ++round) {
            while (::write(fd, filler.data(), filler.size()) > 0) { }
            while (::write(fd, filler.data(), 1) > 0) { }
            const timespec pause { 0, 10 * 1000 * 1000 };
            nanosleep(&pause, nullptr);
            if (::write(fd, filler.data(), 1) < 0 && errno == EAGAIN)
                return true;
        }
        return false;
    }

private:
    int fd = -1;
};

#endif // KORVIX_LINEFILLER_H
