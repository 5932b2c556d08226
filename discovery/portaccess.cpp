/*
 * Turns the facts about a refused device file into one AccessProblem case and the file's group.
 * diagnoseAccess takes those facts from whatever provider setAccessFactsProvider installed, and
 * falls back to systemAccessFacts while that provider is empty. PortAccessNotice holds at most one
 * notice text, tied to the index of the port that raised it.
 */
#include "portaccess.h"

namespace {
AccessFactsProvider &installedProvider()
{
    // A function-local static is built on first use, so it exists before any caller of
    // diagnoseAccess or setAccessFactsProvider reaches it.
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
    // An empty std::function tests false, so the system answers until a test installs a provider.
    return classifyAccess(provider ? provider(deviceFile) : systemAccessFacts(deviceFile));
}

void setAccessFactsProvider(AccessFactsProvider provider)
{
    installedProvider() = std::move(provider);
}

void PortAccessNotice::portProbed(int portIndex)
{
    if (portIndex == noticePortIndex) {
        notice.clear();
        noticePortIndex = -1;
    }
}

bool PortAccessNotice::raise(int portIndex, const QString &text)
{
    // While a notice stands, any other port's notice is dropped until portProbed clears the first
    // one.
    if (!notice.isEmpty() || text.isEmpty())
        return false;
    notice = text;
    noticePortIndex = portIndex;
    return true;
}
