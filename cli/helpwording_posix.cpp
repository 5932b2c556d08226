/*
 * Defines the POSIX wording of the six HelpWording strings, which name device paths, syslog, the
 * XDG state directory and SIGTERM. The Windows file defines the same six names.
 */
#include "helpwording.h"

namespace HelpWording {

const char portOption[]
    = "a COM name (COM7, com7), a device path (/dev/ttyUSB0) or a bare device name (ttyUSB0); "
      "may be repeated. Default: KORVIX_PORT, else every port";

const char syslogOption[] = "every write's record to the system log as well (syslog, identifier "
                            "korvix-flash, one line of JSON)";

const char historyFile[] = "The history is $XDG_STATE_HOME/korvix/history.jsonl (default "
                           "~/.local/state/korvix/), one JSON object per line.";

const char stationEnd[] = "Runs until Ctrl+C or SIGTERM, which stop the writes after the frame "
                          "on the line;";

// portNames and stopping end in '\n' and carry their own line breaks, while the option strings
// have none, so these two print as finished paragraphs.
const char portNames[]
    = "COM names map to device files as in the window (settings group \"ports\", else\n"
      "COM1-20 /dev/ttyUSB0-19, COM21-40 /dev/ttyACM0-19, COM41-50 /dev/ttyS0-9).\n";

const char stopping[] = "SIGINT and SIGTERM stop a write after the frame on the line, never "
                        "inside one.\n";

} // namespace HelpWording
