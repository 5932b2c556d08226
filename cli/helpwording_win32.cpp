/*
 * Defines the Windows wording of the same six HelpWording strings. It names only COM ports, the
 * Application event log, %LOCALAPPDATA% and Ctrl+Break instead of device paths, syslog, the XDG
 * directory and SIGTERM.
 */
#include "helpwording.h"

namespace HelpWording {

const char portOption[] = "a COM name (COM7, com7); may be repeated. Default: KORVIX_PORT, else "
                          "every port";

const char syslogOption[] = "every write's record to the Application event log as well (source "
                            "korvix-flash, one line of JSON)";

// The doubled backslashes are C++ escapes, so the printed path shows single ones.
const char historyFile[]
    = "The history is %LOCALAPPDATA%\\korvix\\history.jsonl, one JSON object per line.";

const char stationEnd[] = "Runs until Ctrl+C or Ctrl+Break, which stop the writes after the "
                          "frame on the line;";

// The '\n' inside the text breaks the paragraph at a fixed place, as the POSIX wording does.
const char portNames[] = "Ports are named as Windows names them (COM1, COM12); a name may be "
                         "typed in\nany case (com7 is COM7).\n";

const char stopping[] = "Ctrl+C and Ctrl+Break stop a write after the frame on the line, never "
                        "inside one.\n";

} // namespace HelpWording
