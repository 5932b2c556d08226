#include "portaccess.h"

#include <QCoreApplication>

namespace {
AccessFactsProvider &installedProvider()
{
    static AccessFactsProvider provider;
    return provider;
}
} // namespace

PortAccess classifyAccess(const AccessFacts &facts)
{
    PortAccess access;
    if (!facts.fileExists)
        return access;
    access.group = facts.group;
    // Joining a group only helps if that group itself may read and write the file.
    if (facts.group.isEmpty() || !facts.groupMayReadWrite || !facts.groupIsJoinable) {
        access.problem = AccessProblem::NoGroupToJoin;
        return access;
    }
    if (facts.processInGroup)
        access.problem = AccessProblem::RefusedDespiteGroup;
    else if (facts.userListedInGroup)
        access.problem = AccessProblem::SessionPredatesGroup;
    else
        access.problem = AccessProblem::NotInGroup;
    return access;
}

PortAccess diagnoseAccess(const QString &deviceFile)
{
    const AccessFactsProvider &provider = installedProvider();
    return classifyAccess(provider ? provider(deviceFile) : systemAccessFacts(deviceFile));
}

void setAccessFactsProvider(AccessFactsProvider provider)
{
    installedProvider() = std::move(provider);
}

QString accessNoticeText(const QString &deviceFile, const PortAccess &access)
{
    const QString prefix
        = QCoreApplication::translate("PortAccess", "Kein Zugriff auf %1: ").arg(deviceFile);
    switch (access.problem) {
    case AccessProblem::None:
        return QString();
    case AccessProblem::NotInGroup:
        return prefix
            + QCoreApplication::translate("PortAccess", "in Gruppe %1 eintragen").arg(access.group);
    case AccessProblem::SessionPredatesGroup:
        // Group membership is read at login: the new group reaches only new sessions.
        return prefix
            + QCoreApplication::translate("PortAccess", "neu anmelden (%1)").arg(access.group);
    case AccessProblem::RefusedDespiteGroup:
        // An access list or a rule of the system: no group of ours decides.
        return prefix + QCoreApplication::translate("PortAccess", "vom System gesperrt");
    case AccessProblem::NoGroupToJoin:
        return prefix + QCoreApplication::translate("PortAccess", "Dateirechte pruefen");
    }
    return QString();
}

QString accessDeniedNoticeText(const QString &deviceFile, const QString &owningGroup)
{
    PortAccess access;
    access.group = owningGroup;
    access.problem
        = owningGroup.isEmpty() ? AccessProblem::NoGroupToJoin : AccessProblem::NotInGroup;
    return accessNoticeText(deviceFile, access);
}

void PortAccessNotice::portProbed(int portIndex)
{
    if (portIndex == noticePortIndex) {
        notice.clear();
        noticePortIndex = -1;
    }
}

bool PortAccessNotice::accessDenied(int portIndex, const QString &deviceFile)
{
    return accessDenied(portIndex, deviceFile, diagnoseAccess(deviceFile));
}

bool PortAccessNotice::accessDenied(int portIndex, const QString &deviceFile,
                                    const PortAccess &access)
{
    return raise(portIndex, accessNoticeText(deviceFile, access));
}

bool PortAccessNotice::raise(int portIndex, const QString &text)
{
    if (!notice.isEmpty() || text.isEmpty())
        return false;
    notice = text;
    noticePortIndex = portIndex;
    return true;
}
