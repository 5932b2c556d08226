#ifndef KORVIX_EXITCODES_H
#define KORVIX_EXITCODES_H

// korvix-flash's exit codes. Scripts and production lines branch on them, so they never change
// meaning; --help, the manual page and docs/ list them.
namespace ExitCode {
constexpr int success = 0; // every device written and confirmed; list ran; check accepted
constexpr int usage = 1; // bad arguments, or several devices and no choice among them
constexpr int fileRefused = 2; // the HEX file was refused (or could not be read)
constexpr int noDevice = 3; // no suitable device (or a named port without one)
constexpr int writeFailed = 4; // a write failed or was interrupted on at least one device
constexpr int cannotOpen = 5; // a port exists but cannot be opened: no permission, or busy
} // namespace ExitCode

#endif // KORVIX_EXITCODES_H
