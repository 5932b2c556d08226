#ifndef KORVIX_STATION_H
#define KORVIX_STATION_H

#include "arguments.h"

class Output;

// korvix-flash station FILE [--port NAME]... [--log PATH] [--json] [--syslog]: checks FILE once
// (refused: exit code 2, nothing starts), then writes every Korvix that appears on the ports,
// once per appearance, until SIGINT or SIGTERM; then the runs still going stop after the frame
// on the line, a summary follows, and the exit code is 0 only if every run was written, else 4.
int runStation(const Arguments &arguments, Output &output);

#endif // KORVIX_STATION_H
