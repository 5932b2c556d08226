#ifndef KORVIX_HELPWORDING_H
#define KORVIX_HELPWORDING_H

// The parts of korvix-flash's --help that name things of the operating system: how ports are
// named, where the history lies, what goes into the system log and what stops a run. A user
// reads about the system in front of him; one platform file (helpwording_posix.cpp,
// helpwording_win32.cpp) words them, CMake picks it.
namespace HelpWording {

extern const char portOption[]; // --port's description
extern const char syslogOption[]; // --syslog's description
extern const char historyFile[]; // the last sentence of the history command's description
extern const char stationEnd[]; // the sentence of the station command's description on stopping
extern const char portNames[]; // the paragraph on port names, after the options
extern const char stopping[]; // the sentence on what stops a write, at the end

} // namespace HelpWording

#endif // KORVIX_HELPWORDING_H
