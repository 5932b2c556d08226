#include "portaccess.h"

#include <QFile>

#include <cerrno>
#include <vector>

#include <grp.h>
#include <pwd.h>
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

// The groups this process runs with: its effective group and the supplementary ones.
bool processHasGroup(gid_t gid)
{
    if (getegid() == gid)
        return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[size_t(i)] == gid)
            return true;
    }
    return false;
}

// Whether the group database (and the password database's primary group) makes the user we
// run as a member of gid, whatever this session's processes were given at login.
bool userListedInGroup(gid_t gid)
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    passwd entry {};
    passwd *found = nullptr;
    int error;
    while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found || !found->pw_name)
        return false;
    if (found->pw_gid == gid)
        return true;

    int count = 64;
    std::vector<gid_t> groups;
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups.resize(size_t(count));
        int wanted = count;
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &wanted) >= 0) {
            groups.resize(size_t(wanted));
            break;
        }
        count = wanted > count ? wanted : count * 2;
        groups.clear();
    }
    for (gid_t member : groups) {
        if (member == gid)
            return true;
    }
    return false;
}
} // namespace

AccessFacts systemAccessFacts(const QString &deviceFile)
{
    AccessFacts facts;
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(deviceFile).constData(), &info) != 0)
        return facts;
    facts.fileExists = true;
    // Serial devices usually belong to a group (dialout on Debian, uucp on Arch, wheel or
    // dialer elsewhere) whose members may read and write them.
    const mode_t groupReadWrite = S_IRGRP | S_IWGRP;
    facts.group = groupName(info.st_gid);
    facts.groupMayReadWrite = (info.st_mode & groupReadWrite) == groupReadWrite;
    facts.groupIsJoinable = info.st_gid != 0;
    facts.userListedInGroup = userListedInGroup(info.st_gid);
    facts.processInGroup = processHasGroup(info.st_gid);
    return facts;
}
