#include "regularfile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HexFile {

namespace {

// Closes the descriptor on every way out.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : fd(fd)
    { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd; }

private:
    int fd;
};

RegularFileStatus openFailure(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return RegularFileStatus::NotFound;
    case EACCES:
    case EPERM:
        return RegularFileStatus::NoPermission;
    case ENXIO: // a device without a driver behind it, a socket
    case ENODEV:
    case EISDIR:
        return RegularFileStatus::NotRegular;
    default:
        return RegularFileStatus::Failed;
    }
}

} // namespace

RegularFileStatus readRegularFile(const std::string &path, std::size_t limit, std::string &contents)
{
    contents.clear();
    // O_NONBLOCK: open() of a FIFO returns at once instead of waiting for a writer, and a
    // terminal or modem device does not wait for its carrier. O_NOCTTY: a terminal chosen by
    // mistake does not become ours.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return openFailure(errno);
    const Descriptor file(fd);

    // Checked on the descriptor, not the name, so nothing can be swapped in between.
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        return RegularFileStatus::Failed;
    if (!S_ISREG(status.st_mode))
        return RegularFileStatus::NotRegular;
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > limit)
        return RegularFileStatus::TooLarge;

    // A regular file never blocks; read to its end, but no further than the limit should it
    // grow meanwhile.
    contents.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            contents.clear();
            return RegularFileStatus::Failed;
        }
        if (got == 0)
            break;
        if (contents.size() + static_cast<std::size_t>(got) > limit) {
            contents.clear();
            return RegularFileStatus::TooLarge;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return RegularFileStatus::Read;
}

} // namespace HexFile
