#ifndef KORVIX_LANGUAGE_H
#define KORVIX_LANGUAGE_H

#include <QLocale>
#include <QStringList>

class QCoreApplication;

// The window speaks German: its texts are written in German and stay the default. English is
// chosen only for a desktop that names a language of its own and no German among the user's
// languages; a C or POSIX locale (scripts, ssh, CI) keeps German. Qt's own texts (the file
// dialog) follow the same choice, from catalogues compiled into the program.
namespace Language {

enum class Choice { German, English };

// systemLanguage: the language the locale names (QLocale::C for C and POSIX); uiLanguages:
// the user's languages, most wanted first, as QLocale::uiLanguages() gives them.
Choice choose(QLocale::Language systemLanguage, const QStringList &uiLanguages);
// The choice for this desktop.
Choice forSystem();

// Installs the catalogues for the choice into the application, in place of any installed
// before. False if one of them is missing from the program (it then shows German texts where
// its English ones are missing).
bool install(Choice choice);

} // namespace Language

#endif // KORVIX_LANGUAGE_H
