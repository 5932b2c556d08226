#ifndef KORVIX_LINEFILLER_H
#define KORVIX_LINEFILLER_H

#include <string>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

// Fills the line towards a simulated device that stopped reading until the pseudo-terminal
// takes no more, so that the loader's next write stalls. The kernel moves queued bytes on in
// the background, so one pass is not enough; open() before the loader opens the port.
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
    void fill()
    {
        const std::string filler(4096, '\0');
        for (int round = 0; round < 20; ++round) {
            while (::write(fd, filler.data(), filler.size()) > 0) { }
            while (::write(fd, filler.data(), 1) > 0) { }
            const timespec pause { 0, 2 * 1000 * 1000 };
            nanosleep(&pause, nullptr);
        }
    }

private:
    int fd = -1;
};

#endif // KORVIX_LINEFILLER_H
