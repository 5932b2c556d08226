#ifndef KORVIX_COMMANDS_H
#define KORVIX_COMMANDS_H

#include "arguments.h"

class Output;

// The commands of korvix-flash. Each runs to its end in the caller's event loop and returns
// the exit code (exitcodes.h). A QCoreApplication must exist.
int runList(const Arguments &arguments, Output &output);
int runCheck(const Arguments &arguments, Output &output);
int runWrite(const Arguments &arguments, Output &output);
int runRestarted(const Arguments &arguments, Output &output);

#endif // KORVIX_COMMANDS_H
