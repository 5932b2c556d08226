// The history on POSIX systems: an O_APPEND descriptor, syslog(3), and sysfs for USB ids.
#include "historysystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A short text file of sysfs, such as idVendor, without its line end.
QString readSysfsText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(256)).trimmed();
}
} // namespace

namespace HistorySystem {

QString stateFolder()
{
    // The XDG base directory rules: a relative XDG_STATE_HOME is invalid and ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + "/.local/state";
    return base + "/korvix";
}

bool appendLine(const QString &path, const QByteArray &line, QString &error)
{
    const QByteArray name = QFile::encodeName(path);
    // Never opens what is not a regular file: opening a device or a FIFO may block or do
    // something, and a link may point anywhere. A link to a regular file is followed (a
    // history kept elsewhere on purpose); a missing file is created, but never through a link.
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    struct stat found
    {
    };
    if (lstat(name.constData(), &found) == 0) {
        struct stat target
        {
        };
        if (S_ISLNK(found.st_mode)
            && (stat(name.constData(), &target) != 0 || !S_ISREG(target.st_mode))) {
            error = QString("%1 is a link to something that is no regular file").arg(path);
            return false;
        }
        if (!S_ISLNK(found.st_mode) && !S_ISREG(found.st_mode)) {
            error = QString("%1 is no regular file").arg(path);
            return false;
        }
    } else if (errno == ENOENT) {
        flags |= O_CREAT | O_NOFOLLOW;
    } else {
        error = QString("%1: %2").arg(path, systemError(errno));
        return false;
    }

    int fd;
    do {
        fd = ::open(name.constData(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = QString("%1: %2").arg(path, systemError(errno));
        return false;
    }
    struct stat opened
    {
    };
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        error = QString("%1 is no regular file").arg(path);
        return false;
    }
    // One write of the whole line: with O_APPEND the system puts it at the end as one piece,
    // whatever other processes append at the same time.
    ssize_t written;
    do {
        written = ::write(fd, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (written != ssize_t(line.size())) {
        error = written < 0 ? QString("%1: %2").arg(path, systemError(writeError))
                            : QString("%1: the record was written only in part").arg(path);
        return false;
    }
    if (!closed) {
        error = QString("%1: %2").arg(path, systemError(errno));
        return false;
    }
    return true;
}

void sendToSystemLog(const char *identifier, const QByteArray &line)
{
    openlog(identifier, LOG_PID, LOG_USER);
    syslog(LOG_INFO, "%s", line.constData());
    closelog();
}

UsbIdentity usbIdentity(const QString &deviceFile)
{
    UsbIdentity identity;
    const QString canonical = QFileInfo(deviceFile).canonicalFilePath();
    if (canonical.isEmpty())
        return identity;
    // /sys/class/tty/ttyUSB0/device leads to the interface; the USB device with its ids is one
    // of the folders above it.
    QString folder = QFileInfo("/sys/class/tty/" + QFileInfo(canonical).fileName() + "/device")
                         .canonicalFilePath();
    for (int level = 0; level < 6 && folder.startsWith("/sys/devices/"); ++level) {
        if (QFileInfo::exists(folder + "/idVendor")) {
            bool ok = false;
            const int vendor = readSysfsText(folder + "/idVendor").toInt(&ok, 16);
            identity.vendorId = ok ? vendor : -1;
            const int product = readSysfsText(folder + "/idProduct").toInt(&ok, 16);
            identity.productId = ok ? product : -1;
            identity.serial = readSysfsText(folder + "/serial");
            break;
        }
        folder = QFileInfo(folder).path();
    }
    return identity;
}

} // namespace HistorySystem
