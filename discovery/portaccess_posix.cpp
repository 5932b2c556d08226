#include "portaccess.h"

#include <QFile>

#include <cerrno>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The group that the system calls gid, or empty if it has no name for it.
QString groupName(gid_t gid)
{
    long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    group entry {};
    group *found = nullptr;
    int error;
    while ((error = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found || !found->gr_name)
        return QString();
    return QString::fromLocal8Bit(found->gr_name);
}
} // namespace

QString accessDeniedNotice(const QString &deviceFile)
{
    // Serial devices usually belong to a group (dialout on Debian, uucp on Arch, wheel or
    // dialer elsewhere) whose members may read and write them. Joining it only helps if the
    // group itself has both rights, so only then is it named.
    const mode_t groupReadWrite = S_IRGRP | S_IWGRP;
    struct stat info
    {
    };
    QString owningGroup;
    if (::stat(QFile::encodeName(deviceFile).constData(), &info) == 0
        && (info.st_mode & groupReadWrite) == groupReadWrite)
        owningGroup = groupName(info.st_gid);

    return accessDeniedNoticeText(deviceFile, owningGroup);
}
