#ifndef KORVIX_TRACE_H
#define KORVIX_TRACE_H

#include <cstdio>

// korvix-flash --verbose: every exchange on every port, one line per open, close, write and
// read, on standard error, for a user chasing a bad adapter:
//
//   korvix-flash: trace    0.412 s COM7 out   3 bytes: 40 76 3b "@v;"
//   korvix-flash: trace    0.705 s COM7 in    1 byte:  6b "k" (read 112.3 ms after the last out)
//
// The time counts from start(). A write waits for each reply, so for a frame the time from its
// last out to the "k" read is its reply time; a probe reads only at the end of its reply
// window. Ports that do not exist are left out. Bytes are in hex, short ones also as text with
// every byte outside printable ASCII shown as '.', so that nothing from the line reaches the
// terminal as a control character. Nothing else about the run changes.
namespace Trace {
void start(std::FILE *stream = stderr);
} // namespace Trace

#endif // KORVIX_TRACE_H
