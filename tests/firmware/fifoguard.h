#ifndef KORVIX_FIFOGUARD_H
#define KORVIX_FIFOGUARD_H

// A FIFO for the tests that choose one as a firmware file (POSIX only). Opening a FIFO that
// has no writer the usual way blocks for good; should the code under test do that, the guard
// opens the writing end after `rescueAfterMs`, so the test fails on its clock instead of
// hanging until the test runner kills it.

#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class FifoGuard
{
public:
    FifoGuard(const QString &path, int rescueAfterMs)
        : fifoPath(path.toLocal8Bit().toStdString())
    {
        created = ::mkfifo(fifoPath.c_str(), 0600) == 0;
        if (created)
            rescuer = std::thread([this, rescueAfterMs]() { rescue(rescueAfterMs); });
    }
    ~FifoGuard()
    {
        stop = true;
        if (rescuer.joinable())
            rescuer.join();
    }
    FifoGuard(const FifoGuard &) = delete;
    FifoGuard &operator=(const FifoGuard &) = delete;

    bool isValid() const { return created; }
    // True when a reader blocked in open() had to be set free.
    bool rescued() const { return didRescue; }

private:
    void rescue(int afterMs)
    {
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() < due)
                continue;
            // Succeeds only while somebody has the FIFO open for reading (or waits to).
            const int fd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                didRescue = true;
                ::close(fd);
            }
        }
    }

    std::string fifoPath;
    bool created = false;
    std::atomic<bool> stop { false };
    std::atomic<bool> didRescue { false };
    std::thread rescuer;
};

#endif // KORVIX_FIFOGUARD_H
