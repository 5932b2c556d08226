#ifndef KORVIX_PTYPAIR_H
#define KORVIX_PTYPAIR_H

// A bare pseudo-terminal pair for cases the simulated device does not model: a port with a
// serial console's settings on it, or a peer that has stopped reading. The test keeps the
// master and one slave descriptor; the loader opens path() as a device file.

#include <string>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

class PtyPair
{
public:
    ~PtyPair()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }

    bool open()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char *name = ptsname(master);
        if (!name)
            return false;
        slavePath = name;
        slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        return slave >= 0;
    }

    const std::string &path() const { return slavePath; }
    // The test's own end: what a program writes to path() is read here.
    int masterDescriptor() const { return master; }

    bool settings(termios &into) const { return tcgetattr(slave, &into) == 0; }
    bool setSettings(const termios &from) { return tcsetattr(slave, TCSANOW, &from) == 0; }

    // Nobody reads the master side: fill the line towards it until it takes no more, so that
    // the next write through the slave side waits for ever, as to a device that stopped
    // reading. The slave is made raw first, so that nothing is echoed or translated.
    bool stopReading()
    {
        termios raw {};
        if (!settings(raw))
            return false;
        cfmakeraw(&raw);
        if (!setSettings(raw))
            return false;
        // The kernel moves what was written on to the master's line discipline a moment
        // later, which frees room again: the line is full only once a pause changes nothing.
        const char block[256] = {};
        for (int pauses = 0; pauses < 200; ++pauses) {
            ssize_t written;
            do
                written = ::write(slave, block, sizeof block);
            while (written > 0);
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            usleep(20 * 1000);
            if (::write(slave, block, 1) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
        }
        return false;
    }

private:
    int master = -1;
    int slave = -1;
    std::string slavePath;
};

#endif // KORVIX_PTYPAIR_H
