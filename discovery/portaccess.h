#ifndef KORVIX_PORTACCESS_H
#define KORVIX_PORTACCESS_H

#include <QString>

#include <functional>

// The search skips ports it cannot open, and most of them are simply absent. A device file
// that exists but may not be opened is different: the user can cure it, and without a word
// from us would wait for a device that is never found. Why we were refused, and what the cure
// is, is worked out here; messages/ words it (Messages::accessNotice, Messages::accessCure)
// for the window and the command line alike.

// Why a device file that exists refused us.
enum class AccessProblem {
    None, // nothing we can tell (or the system has no such case, as on Windows)
    // The file's group may read and write it and the user is not a member: join `group`.
    NotInGroup,
    // The group database lists the user in `group`, but this session's processes do not
    // have it yet: the user joined after logging in and has to log out and in again.
    SessionPredatesGroup,
    // This process is in `group` and the file still refuses us: an access list or a rule of
    // the system (a security module, a udev rule) decides; joining anything will not help.
    RefusedDespiteGroup,
    // No group the user could join gives access: the file's group lacks read and write
    // rights, has no name, or is the superuser's. Only the file's rights can change that.
    NoGroupToJoin,
};

struct PortAccess
{
    AccessProblem problem = AccessProblem::None;
    QString group; // the file's group where one is named; empty for NoGroupToJoin without one
};

// What the system says about a device file and the user, gathered in one place so that tests
// can put any combination in through setAccessFactsProvider.
struct AccessFacts
{
    bool fileExists = false;
    QString group; // the name of the file's group; empty if it has none
    bool groupMayReadWrite = false; // the group bits give read and write
    bool groupIsJoinable = false; // not the superuser's group
    bool userListedInGroup = false; // the group database names the user as a member
    bool processInGroup = false; // this process runs with the group (now)
};

// The facts the system gives for deviceFile (POSIX: stat, the group database, getgroups).
AccessFacts systemAccessFacts(const QString &deviceFile);

// The case that the facts make.
PortAccess classifyAccess(const AccessFacts &facts);

// Why deviceFile, which refused us for lack of permission, did so. Uses the installed facts
// provider, the system by default.
PortAccess diagnoseAccess(const QString &deviceFile);

// The seam for tests: every later diagnoseAccess asks `provider` instead of the system. An
// empty function puts the system back.
using AccessFactsProvider = std::function<AccessFacts(const QString &deviceFile)>;
void setAccessFactsProvider(AccessFactsProvider provider);

// Keeps a notice on screen for one round of the search: it is raised at most once per
// round, stays until the port that caused it comes round again, and is raised anew there if
// that port still refuses us.
class PortAccessNotice
{
public:
    // The search is about to try the port at portIndex.
    void portProbed(int portIndex);
    // A notice about the port at portIndex (one that refused us for lack of permission, in
    // Messages::accessNotice's words, or a device that needs a restart). True if this raised
    // it (and text() changed); an empty text raises nothing.
    bool raise(int portIndex, const QString &text);
    // Empty while there is nothing to tell.
    QString text() const { return notice; }

private:
    QString notice;
    int noticePortIndex = -1;
};

#endif // KORVIX_PORTACCESS_H
