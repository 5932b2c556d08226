#ifndef KORVIX_UUCPLOCK_H
#define KORVIX_UUCPLOCK_H

// Terminal programs on Linux (minicom, picocom, cu and the like) announce a serial port they
// use with a UUCP lock file, /var/lock/LCK..ttyUSB0, that holds their process id. Such a port
// is busy even where the kernel would let us in (as root, or beside a program that takes no
// exclusive mode). A lock whose process is gone was left by a program that died and does not
// count. This program reads the locks; it writes none of its own.

#include <string>

namespace UucpLock {

// For tests only: when set (and not empty), the lock files are looked for in this folder
// instead of /var/lock and /run/lock, so that a test needs neither root nor the machine's own
// locks.
constexpr char testFolderVariable[] = "KORVIX_TEST_UUCP_LOCK_DIR";

// True when a lock file for the device file `path` names a live process other than this one.
// The lock may name the device file as given or, for a link (/dev/serial/by-id/...), the
// device it leads to. A lock that cannot be read, or names no process, counts as held.
bool heldByAnotherProcess(const std::string &path);

// The process id a lock file holds: ASCII digits, as "%10d\n" (the usual form), or a 4-byte
// binary number (the old form). 0 when it holds neither.
long processIdIn(const std::string &contents);

} // namespace UucpLock

#endif // KORVIX_UUCPLOCK_H
