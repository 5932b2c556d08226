#ifndef KORVIX_PORTACCESS_H
#define KORVIX_PORTACCESS_H

#include <QString>

// The search skips ports it cannot open, and most of them are simply absent. A device file
// that exists but may not be opened is different: the user can cure it, and without a word
// from us would wait for a device that is never found. The notice for it is built here.

// What to tell the user about a device file that exists but may not be opened, naming the
// cure. Empty where the system has no such case (on Windows a refused port is one that
// another program holds, and the search skips it without a word).
QString accessDeniedNotice(const QString &deviceFile);

// The words of that notice: with an owning group, joining it is the cure; without one, the
// user has to look at the file's rights. It shares the status bar of a narrow window with the
// search text, so it names the device file and the cure and nothing more.
QString accessDeniedNoticeText(const QString &deviceFile, const QString &owningGroup);

// Keeps the notice on screen for one round of the search: it is raised at most once per
// round, stays until the port that caused it comes round again, and is raised anew there if
// that port still refuses us.
class PortAccessNotice
{
public:
    // The search is about to try the port at portIndex.
    void portProbed(int portIndex);
    // The port at portIndex exists but refused us for lack of permission. True if this raised
    // the notice (and text() changed).
    bool accessDenied(int portIndex, const QString &deviceFile);
    // Empty while there is nothing to tell.
    QString text() const { return notice; }

private:
    QString notice;
    int noticePortIndex = -1;
};

#endif // KORVIX_PORTACCESS_H
