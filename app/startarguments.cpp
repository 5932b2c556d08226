/*
 * Splits the arguments after the program name into options and at most one file, then makes that
 * file an absolute path. The first fault found ends parsing with an English error and no file.
 */
#include "startarguments.h"

#include <QFileInfo>
#include <QUrl>

StartArguments StartArguments::parse(const QStringList &arguments)
{
    StartArguments result;
    QStringList files;
    bool optionsEnded = false;
    for (const QString &argument : arguments.mid(1)) {
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument.startsWith('-') && argument != "-") {
            result.error = QString("unknown option %1").arg(argument);
            return result;
        } else {
            files << argument;
        }
    }
    if (files.size() > 1) {
        result.error = QString("only one FILE may be given, not %1").arg(files.size());
        return result;
    }
    if (files.isEmpty())
        return result;

    QString path = files.first();
    if (path.startsWith("file:", Qt::CaseInsensitive))
        path = QUrl(path).toLocalFile();
    if (path.isEmpty()) {
        result.error = "the FILE name is empty";
        return result;
    }
    result.hexFile = QFileInfo(path).absoluteFilePath();
    return result;
}
