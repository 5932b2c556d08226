#ifndef KORVIX_STARTTEXT_H
#define KORVIX_STARTTEXT_H

#include <QString>

// Where the window's --help and --version text and a command-line error go, before or instead
// of the window. On Linux: standard output and standard error. On Windows the window is a GUI
// program, which has no console of its own and whose text a console would show after the next
// prompt, if at all: a file or pipe it was redirected to gets the text (UTF-8), else the console
// of the prompt it was started from (attached for the moment), else a message box. One platform
// file (starttext_posix.cpp, starttext_win32.cpp), picked by CMake.
namespace StartText {

void show(const QString &text); // what was asked for: help, version
void showError(const QString &text); // why the command line is refused

} // namespace StartText

#endif // KORVIX_STARTTEXT_H
