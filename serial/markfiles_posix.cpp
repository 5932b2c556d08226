/*
 * Stores marks as small files in one folder on POSIX systems, each named by a key derived from a
 * device's identity. write opens the folder without following a link, creates a uniquely named
 * temporary file in it, fills and syncs it, then renames it over the target and syncs the folder,
 * so a reader sees either the old content or the new. remove unlinks through the same kind of
 * folder descriptor and syncs too, while exists, read and names work on plain paths.
 * regularOrAbsent rejects a settings path that is neither absent nor a regular file, naming what
 * stands there.
 */
#include "markfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString failure(const QString &path, int error)
{
    return QString("%1: %2").arg(QDir::toNativeSeparators(path), systemError(error));
}

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

// What stands at a path instead of a regular file, in words.
QString kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return "a file";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// A descriptor of the marks folder itself, never of what a link there points to; -1 with
// errno set otherwise. `create` makes the folder (and its parents) first.
int openFolder(const QString &folder, bool create, QString *reason)
{
    const QByteArray path = QFile::encodeName(folder);
    if (create) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        // EEXIST is accepted so an existing folder is reused; 0700 applies only to a new one, and
        // an existing non-folder is caught by the open below.
        if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
            setReason(reason, failure(folder, errno));
            return -1;
        }
    }
    // O_NOFOLLOW makes a link at the last component fail with ELOOP and O_DIRECTORY makes a
    // non-folder fail with ENOTDIR; both are then described through lstat.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat info
        {
        };
        if ((error == ELOOP || error == ENOTDIR) && ::lstat(path.constData(), &info) == 0)
            setReason(reason,
                      QString("%1 is %2, not a folder")
                          .arg(QDir::toNativeSeparators(folder), kindOf(info.st_mode)));
        else
            setReason(reason, failure(folder, error));
        // errno is restored after lstat and the message building, because remove() decides by
        // errno == ENOENT.
        errno = error;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray &content)
{
    const char *data = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t done = ::write(fd, data, size_t(left));
        // An interrupted write is retried, while a write that makes no progress ends the loop
        // instead of repeating.
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        left -= done;
    }
    return true;
}

// A name for a new file in the folder that nobody else uses at this moment (O_EXCL decides).
QByteArray temporaryName()
{
    static std::atomic<unsigned> counter { 0 };
    // Process id plus a per-process counter, such as ".new-4242-0" then ".new-4242-1"; the leading
    // dot keeps it out of names().
    return QString(".new-%1-%2").arg(::getpid()).arg(counter++).toLocal8Bit();
}
} // namespace

namespace MarkFiles {

QString deviceKey(const QString &deviceFile)
{
    struct stat info
    {
    };
    // stat follows links, so a link and the node it leads to give one key; a character device keys
    // by major and minor (such as char-188-0), so a second node for it matches too.
    if (::stat(QFile::encodeName(deviceFile).constData(), &info) == 0) {
        if (S_ISCHR(info.st_mode))
            return QString("char-%1-%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev));
        return QString("file-%1-%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
    }
    // When stat fails, the key is the SHA-1 hex of the cleaned absolute path: the same text always
    // gives the same key, and it holds no slash.
    const QString absolute = QDir::cleanPath(QFileInfo(deviceFile).absoluteFilePath());
    return "path-"
        + QString::fromLatin1(
               QCryptographicHash::hash(absolute.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString resolvedPath(const QString &deviceFile)
{
    const QString canonical = QFileInfo(deviceFile).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so the path is then returned as
    // given.
    return canonical.isEmpty() ? deviceFile : canonical;
}

bool write(const QString &folder, const QString &name, const QByteArray &content, QString *reason)
{
    const int dir = openFolder(folder, true, reason);
    if (dir < 0)
        return false;
    const QByteArray target = QFile::encodeName(name);
    QByteArray temporary;
    int fd = -1;
    // Up to 100 names are tried; only EEXIST moves on to the next, and any other error stops at
    // once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporaryName();
        fd = ::openat(dir, temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        setReason(reason, failure(folder, errno));
        ::close(dir);
        return false;
    }
    bool written = writeAll(fd, content) && ::fsync(fd) == 0;
    // errno is taken before close can change it; a close failure only replaces it when the write
    // itself had succeeded.
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    // rename() replaces the entry itself: a link standing at the name is replaced, not
    // followed.
    if (written && ::renameat(dir, temporary.constData(), dir, target.constData()) != 0) {
        written = false;
        error = errno;
    }
    // On failure the temporary is unlinked so it does not stay behind, and the reason names the
    // target rather than the temporary.
    if (!written) {
        ::unlinkat(dir, temporary.constData(), 0);
        setReason(reason, failure(folder + '/' + name, error));
    } else {
        ::fsync(dir); // the rename itself survives a power cut
    }
    ::close(dir);
    return written;
}

bool remove(const QString &folder, const QString &name, QString *reason)
{
    const int dir = openFolder(folder, false, reason);
    // A folder that does not exist holds no mark, so that counts as removed; any other open
    // failure returns false.
    if (dir < 0)
        return errno == ENOENT;
    bool removed = true;
    // An entry that is already gone also counts as removed.
    if (::unlinkat(dir, QFile::encodeName(name).constData(), 0) != 0 && errno != ENOENT) {
        setReason(reason, failure(folder + '/' + name, errno));
        removed = false;
    } else {
        ::fsync(dir);
    }
    ::close(dir);
    return removed;
}

bool exists(const QString &folder, const QString &name)
{
    struct stat info
    {
    };
    const QByteArray path = QFile::encodeName(folder + '/' + name);
    // AT_SYMLINK_NOFOLLOW makes a link at the name count as present even when it leads nowhere.
    if (::fstatat(AT_FDCWD, path.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    // A folder we may not look into could hold the mark: only a plain absence says none.
    return errno != ENOENT && errno != ENOTDIR;
}

QByteArray read(const QString &folder, const QString &name)
{
    const QByteArray path = QFile::encodeName(folder + '/' + name);
    // O_NOFOLLOW refuses a link at the name, O_NONBLOCK keeps the open from waiting on a pipe, and
    // fstat below rejects anything not regular.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray content;
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        content.resize(4096);
        ssize_t got;
        do {
            got = ::read(fd, content.data(), size_t(content.size()));
        } while (got < 0 && errno == EINTR);
        // A single read of at most 4096 bytes; a read error or an empty file yields empty content.
        content.resize(got > 0 ? qsizetype(got) : 0);
    }
    ::close(fd);
    return content;
}

QStringList names(const QString &folder)
{
    QStringList found;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return found;
    while (const dirent *entry = ::readdir(dir)) {
        // Skips ".", "..", the write temporaries and every other name starting with a dot.
        if (entry->d_name[0] != '.')
            found << QFile::decodeName(entry->d_name);
    }
    ::closedir(dir);
    return found;
}

bool regularOrAbsent(const QString &file, QString *reason)
{
    struct stat info
    {
    };
    // lstat judges the entry itself, so a link at the settings path is reported as a link; an
    // absent file is accepted.
    if (::lstat(QFile::encodeName(file).constData(), &info) != 0) {
        if (errno == ENOENT)
            return true;
        setReason(reason, failure(file, errno));
        return false;
    }
    if (S_ISREG(info.st_mode))
        return true;
    setReason(reason,
              QString("the settings file %1 is %2")
                  .arg(QDir::toNativeSeparators(file), kindOf(info.st_mode)));
    return false;
}

} // namespace MarkFiles
