#ifndef KORVIX_HARDWARESEARCH_H
#define KORVIX_HARDWARESEARCH_H

#include <QString>

// What the hardware search needs to know about the device and its own pacing, and the pieces
// of the search that need no window: reading the version reply, the texts it shows and the
// walk over the port list. fopentty puts them together.
namespace HardwareSearch {

// The version query. The device answers with 7 bytes: byte 0 and byte 6 carry nothing we
// use, bytes 1-2 are the device id, bytes 3-5 the firmware version in three decimal digits
// (103 is version 1.03).
constexpr char versionRequest[] = "@v;";
constexpr int versionReplyLength = 7;
// One read takes at most this many bytes; more than a reply means something else talks on
// that port.
constexpr int versionReadLimit = 20;
constexpr char deviceId[] = "Kx";
// Firmware up to this version cannot take our flash write.
constexpr int newestUnsuitableVersion = 102;

// The search never blocks: it waits by restarting its timer with one of these intervals.
// The reply is read once, without waiting, this long after the query, so it must be
// complete by then.
constexpr int replyWaitMs = 300;
// A port that would not open.
constexpr int unopenedPortMs = 100;
// A port that opened but gave no fitting answer.
constexpr int rejectedPortMs = 200;

enum class ReplyVerdict {
    NoAnswer, // not exactly versionReplyLength bytes
    Rejected, // another id, or a version that is no number
    VersionTooOld, // our device, but its firmware cannot be loaded
    Suitable,
};

struct VersionReply
{
    bool complete = false; // exactly versionReplyLength bytes arrived
    QString hardwareId; // empty unless complete
    int firmwareVersion = 0; // 0 unless complete, or when the digits are no number
    bool versionIsDecimal = false; // bytes 3-5 are three decimal digits

    ReplyVerdict verdict() const;
};

// Reads what one read of the port brought.
VersionReply readVersionReply(const unsigned char *bytes, int count);

// "FW: V1.03" for version 103.
QString firmwareVersionText(int version);

// The port after index; the search starts over with the first one after the last.
int nextPortIndex(int index, int portCount);

// The port as the user is shown it: the COM name, and where the system calls the port
// differently (a device file on Linux and macOS) that name in parentheses.
QString portDescription(const QString &portName, const QString &deviceFile);

// "Suche HW :COM7", with the device file where there is one; a pending notice goes in front
// of it.
QString searchStatusText(const QString &portName, const QString &deviceFile, const QString &notice);

// "COM7 aus- und wieder einschalten": the device there is one that an aborted flash write left
// inside a frame, which the search sends nothing until the user has restarted it. Short, to
// share the status bar with the "Neu gestartet" button.
QString restartNoticeText(const QString &portName);

} // namespace HardwareSearch

#endif // KORVIX_HARDWARESEARCH_H
