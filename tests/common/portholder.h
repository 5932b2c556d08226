#ifndef KORVIX_PORTHOLDER_H
#define KORVIX_PORTHOLDER_H

#include <string>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// Another program that holds a port: a child process opens the device file and takes the
// same advisory lock the loader takes. TIOCEXCL alone would not keep us out when we run as
// root, the lock does.
class PortHolder
{
public:
    ~PortHolder() { release(); }

    bool hold(const std::string &path)
    {
        int ready[2];
        int keep[2];
        if (pipe(ready) != 0)
            return false;
        if (pipe(keep) != 0) {
            close(ready[0]);
            close(ready[1]);
            return false;
        }
        child = fork();
        if (child == 0) {
            // Only async-signal-safe calls from here on: the test process has threads.
            close(ready[0]);
            close(keep[1]);
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char result = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            [[maybe_unused]] ssize_t ignored = write(ready[1], &result, 1);
            // Hold the port until the test lets go (or dies).
            char byte;
            ssize_t count;
            do
                count = read(keep[0], &byte, 1);
            while (count > 0 || (count < 0 && errno == EINTR));
            _exit(0);
        }
        close(ready[1]);
        close(keep[0]);
        keepOpen = keep[1];
        char result = '0';
        if (child < 0 || read(ready[0], &result, 1) != 1)
            result = '0';
        close(ready[0]);
        return result == '1';
    }

    void release()
    {
        if (keepOpen >= 0)
            close(keepOpen);
        keepOpen = -1;
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        child = -1;
    }

private:
    pid_t child = -1;
    int keepOpen = -1;
};

#endif // KORVIX_PORTHOLDER_H
