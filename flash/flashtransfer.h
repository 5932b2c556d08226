#ifndef KORVIX_FLASHTRANSFER_H
#define KORVIX_FLASHTRANSFER_H

// The flash write exchange, without any I/O: what goes on the line and when. FlashWriter owns
// the port and the waiting; it asks this class what to send and hands it every reply byte the
// device sends.
//
//   host   "@h#####;"                  the write command
//   device one reply byte               "k" releases the next frame, anything else is counted
//   host   addr low, addr high, 64 B    one frame per "k", image bytes from the send position
//   device "k"                          the last frame confirmed
//   host   FF FF                        the end marker
//
// Every frame is confirmed by its own "k", the last one included: the end marker goes out only
// once the device has taken the whole image. The first "k" answers the write command.
//
// A "k" is evidence only for something the device could already have received: one that came
// before the command or frame on the line could have crossed it (see earliestReply), and one
// that came while nothing was on the line at all (a second "k" for the same frame, a flood),
// is a protocol fault. The device then has taken something other than what we counted, and
// the run stops as for a silent device.

#include "korvixdevice.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace FlashProtocol {

constexpr char writeCommand[] = "@h#####;"; // the five '#' are literal
constexpr unsigned char releaseByte = 'k';
constexpr int frameDataSize = 64;
constexpr int frameSize = 2 + frameDataSize; // 16-bit address, least significant byte first
constexpr std::array<unsigned char, 2> endMarker = { 0xFF, 0xFF };

// The boot loader lives from 0xFC00 up, and FFFF marks the end, so no frame may start above
// 0xFBC0: the highest image byte a run sends is 0xFBFF.
constexpr int highestImageLength = Korvix::highestImageAddress;

// How long the device may take for a reply byte. The first one follows the write command,
// and the device erases its flash before it answers; later ones follow a 64-byte write.
constexpr std::chrono::milliseconds firstReplyLimit { 10000 };
constexpr std::chrono::milliseconds replyLimit { 3000 };

// How long the operating system may take to accept one write: the command, a frame (69 ms on
// the line at 9600 baud) or the end marker. A device that stops reading fails the run instead
// of holding it.
constexpr std::chrono::milliseconds writeLimit { 1000 };

// The writer never sleeps longer than this on the port without looking whether it was asked
// to stop.
constexpr std::chrono::milliseconds waitSlice { 20 };

// A byte on the line: start bit, 8 data bits, stop bit.
constexpr int bitsPerByte = 10;
// How much faster than nominal an adapter's clock may send, in parts per thousand: a genuine
// reply may come that much sooner than the line time says. Host buffers only ever delay it.
constexpr int clockTolerancePerMille = 30;

} // namespace FlashProtocol

// The time limits a run uses. The program always runs with the defaults; only the tests
// shorten them, so that a silent device does not cost them seconds.
struct FlashTimeLimits
{
    std::chrono::milliseconds firstReply = FlashProtocol::firstReplyLimit;
    std::chrono::milliseconds reply = FlashProtocol::replyLimit;
    std::chrono::milliseconds write = FlashProtocol::writeLimit;
    // The line's rate, for the earliest moment a reply can come; 0 (the program's setting)
    // takes the rate the port runs at. Tests set the rate their simulated device keeps: a
    // device without line timing gets a very high one, so that its instant replies count.
    int lineRate = 0;
};

class FlashTransfer
{
public:
    using Frame = std::array<unsigned char, FlashProtocol::frameSize>;

    enum class State {
        Refused, // imageLength is beyond what the device takes; send nothing at all
        AwaitingReply, // a reply byte is due before anything else goes out
        FrameDue, // a "k" arrived: send takeFrame()
        Finished, // the last frame is confirmed (or there was none): send the end marker
        UnexpectedReply, // a "k" that nothing on the line could have caused: stop, send nothing
    };

    // True when a run with this imageLength stays inside the image and below the boot loader.
    static bool acceptsImageLength(int imageLength);
    // imageLength / 64 + 1: the frames a run sends, and the total in the progress text.
    static int blockTotal(int imageLength);
    // The frame for a send position: its address and the low 8 bits of 64 image entries.
    // The caller makes sure position + 63 lies inside the image.
    static Frame buildFrame(const int *image, int position);
    // How long `bytes` take on the line at lineRate (10 bits a byte; a rate of 0 or less
    // counts as the device's), and the earliest a reply to them can arrive after they were
    // handed to the system: the same, less the adapter's clock tolerance. The reply byte's own
    // time on the line is left out, which covers the device answering in the last stop bit.
    static std::chrono::nanoseconds lineTime(int bytes, int lineRate);
    static std::chrono::nanoseconds earliestReply(int bytes, int lineRate);

    // image must stay valid and hold at least imageSize entries for the whole run. A run that
    // would read beyond imageSize or beyond highestImageLength starts Refused.
    FlashTransfer(const int *image, int imageSize, int imageLength);

    State state() const { return currentState; }
    int blockTotal() const { return total; }
    int replyCount() const { return replies; }
    int framesSent() const { return frames; }
    // Frames the device answered with "k"; blockTotal() of them once the run is Finished.
    int framesConfirmed() const { return confirmed; }
    int sendPosition() const { return position; }
    // The first reply follows the erase of the device's flash and may take longer.
    bool awaitingFirstReply() const { return currentState == State::AwaitingReply && frames == 0; }

    // Counts the byte; bytes other than "k" change nothing. In AwaitingReply a "k" confirms the
    // frame on the line (if any) and makes the next frame due, or ends the run after the last
    // one; but a "k" that came sooner than what is on the line could have crossed it
    // (inTime false), and any "k" while a frame or the end marker is due (nothing is on the
    // line to answer), end the run in UnexpectedReply. Refused and UnexpectedReply take nothing.
    void takeReply(unsigned char byte, bool inTime = true);
    // Only in FrameDue: the frame at the send position, which then moves on by 64.
    Frame takeFrame();

private:
    const int *image;
    int imageLength;
    int total;
    int replies = 0;
    int frames = 0;
    int confirmed = 0;
    int position = 0;
    State currentState = State::AwaitingReply;
};

#endif // KORVIX_FLASHTRANSFER_H
