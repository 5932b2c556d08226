#include "uucplock.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A lock file holds a process id and a newline; anything longer is no lock of this kind.
constexpr std::size_t longestLock = 128;

std::string baseName(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> lockFolders()
{
    const char *testFolder = std::getenv(UucpLock::testFolderVariable);
    if (testFolder && *testFolder)
        return { testFolder };
    // Where /var/lock is a link to /run/lock both name one folder; elsewhere either may hold
    // the locks.
    std::vector<std::string> folders { "/var/lock" };
    char *varLock = realpath("/var/lock", nullptr);
    char *runLock = realpath("/run/lock", nullptr);
    if (runLock && (!varLock || std::strcmp(varLock, runLock) != 0))
        folders.push_back("/run/lock");
    std::free(varLock);
    std::free(runLock);
    return folders;
}

// The names a lock for path may have: the device file's own, and the device it leads to.
std::vector<std::string> deviceNames(const std::string &path)
{
    std::vector<std::string> names { baseName(path) };
    if (char *resolved = realpath(path.c_str(), nullptr)) {
        const std::string target = baseName(resolved);
        std::free(resolved);
        if (target != names.front())
            names.push_back(target);
    }
    return names;
}

enum class Lock { None, Stale, Held };

Lock readLock(const std::string &file)
{
    // Never wait on a FIFO someone put there, nor follow a link out of the folder.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? Lock::None : Lock::Held;
    struct stat status
    {
    };
    char buffer[longestLock];
    ssize_t count = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        do
            count = ::read(fd, buffer, sizeof buffer);
        while (count < 0 && errno == EINTR);
    }
    ::close(fd);
    if (count < 0)
        return Lock::Held;
    const long pid = UucpLock::processIdIn(std::string(buffer, std::size_t(count)));
    if (pid == long(getpid()))
        return Lock::None;
    // Only a process that is certainly gone makes a lock stale; one we may not signal lives.
    return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH ? Lock::Stale : Lock::Held;
}
} // namespace

long UucpLock::processIdIn(const std::string &contents)
{
    const bool text
        = !contents.empty() && std::all_of(contents.begin(), contents.end(), [](char c) {
              return std::isdigit(static_cast<unsigned char>(c))
                  || std::isspace(static_cast<unsigned char>(c));
          });
    if (!text) {
        if (contents.size() != sizeof(std::int32_t))
            return 0;
        std::int32_t binary = 0;
        std::memcpy(&binary, contents.data(), sizeof binary);
        return binary > 0 ? long(binary) : 0;
    }
    errno = 0;
    const long pid = std::strtol(contents.c_str(), nullptr, 10);
    return errno == 0 && pid > 0 && pid <= INT_MAX ? pid : 0;
}

bool UucpLock::heldByAnotherProcess(const std::string &path)
{
    for (const std::string &folder : lockFolders()) {
        for (const std::string &name : deviceNames(path)) {
            if (readLock(folder + "/LCK.." + name) == Lock::Held)
                return true;
        }
    }
    return false;
}
