#ifndef KORVIX_STARTARGUMENTS_H
#define KORVIX_STARTARGUMENTS_H

#include <QString>
#include <QStringList>

// The window's command line once Qt has taken its own options out: at most one FILE, loaded
// as if chosen in the dialog. "--" ends the options, so a file name may start with '-'. A
// file: URL (as some desktops hand over) names the local file.
struct StartArguments
{
    QString hexFile; // absolute; empty when none was given
    QString error; // in English, for the terminal; empty when the line was understood

    static StartArguments parse(const QStringList &arguments);
};

#endif // KORVIX_STARTARGUMENTS_H
