#ifndef KORVIX_SIMULATEDDEVICE_H
#define KORVIX_SIMULATEDDEVICE_H

// A Korvix device on a pseudo-terminal, so that the loader can be tried and tested without
// the hardware. The device owns the master side and keeps a descriptor of the slave side open
// for its whole life (otherwise every close of the loader's port would make master reads fail
// with EIO); the loader opens portPath() like any serial device file.
//
// On the wire it speaks exactly the two exchanges the loader relies on:
//  - version query: "@v;" -> the version reply (7 bytes, "0Kx1030" unless told otherwise);
//  - flash write: "@h#####;" -> "k", then 66-byte frames (address low, address high, 64 data
//    bytes), each answered with "k", until the end marker FF FF where a frame would start.
// Every other byte is logged and ignored. Faults can be switched on through DeviceOptions.
// Like the real boot loader, the device has no time-out inside a frame: after a lost byte it
// takes whatever comes next (a second "@h#####;", say) as the rest of that frame.
//
// Plain C++17 and POSIX, no Qt: the device runs on a thread of its own, and every inspection
// function below may be called from any thread while it runs.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct DeviceOptions
{
    // What the device sends for "@v;". Byte 0 and byte 6 are not examined by the loader,
    // bytes 1-2 are the id, bytes 3-5 the version as three decimal digits. Any length is sent
    // as it stands, so wrong ids, versions and lengths are just other texts.
    std::string versionReply = "0Kx1030";

    // Time between the end of "@v;" and the first byte of the version reply.
    int replyDelayMs = 0;

    // Line speed. 0 sends and takes bytes as fast as the pseudo-terminal does (the default,
    // for quick tests). Any other value paces every byte in both directions at 10 bits per
    // byte (start bit, 8 data bits, stop bit): a 66-byte frame takes 69 ms at 9600 baud.
    int baudRate = 0;

    // Time the device spends writing one frame into its flash before it answers "k".
    int flashWriteMs = 0;

    // Time a USB serial adapter holds every "k" back before the loader gets it, as an FTDI
    // adapter's latency timer does (16 ms by default). The device is ready meanwhile.
    int adapterLatencyMs = 0;

    // Faults. Replies are numbered: reply 0 answers the write command, reply N answers
    // frame N (frames are counted from 1 within each write command).

    // Answers nothing at all, to anything; still receives and records.
    bool silent = false;

    // After frame N has arrived the device answers nothing more: reply N and everything after
    // it (version replies included) stay unsent. 0 leaves the write command unanswered.
    // -1: off.
    int silentAfterFrame = -1;

    // After frame N has arrived the device disappears instead of sending reply N: it closes
    // the master and its own slave descriptor, so the loader's port hangs up (reads fail,
    // poll reports POLLHUP). 0 vanishes right after the write command. -1: off.
    int vanishAfterFrame = -1;

    // Bytes sent right before every "k" (replies 0, 1, 2, ...), or before its replacement.
    std::string bytesBeforeEachK;

    // Bytes sent right before the first "k" only (reply 0, the answer to the write command),
    // after bytesBeforeEachK if both are set.
    std::string bytesBeforeFirstK;

    // Every "k" goes out twice, as a device or adapter that echoes its replies.
    bool doubleEachK = false;

    // The device takes nothing from the line while it writes a frame into its flash (the
    // flashWriteMs after a frame arrived, until its "k" goes out): what arrives then is lost.
    bool deafWhileFlashing = false;

    // Frame N (from 1) is answered as soon as its first byte arrives, sooner than the frame
    // could have crossed the line, instead of once it is complete. -1: off.
    int replyAtFrameStart = -1;

    // Reply number whose "k" is replaced by replacementReply (and by nothing else: the loader
    // gets no "k" for that frame). -1: off.
    int replaceReply = -1;
    std::string replacementReply = "?";

    // A byte lost on the line: byte loseByteIndex (0-65: address low, address high, data)
    // of frame loseByteFrame (counted from 1) of the first write command never reaches the
    // device. -1: off.
    int loseByteFrame = -1;
    int loseByteIndex = 0;

    // The device stops taking bytes from the line, as a stalled USB device does: after frame
    // N has arrived (0: right after the write command; its reply still goes out), or from
    // the start. -1: off. What the loader writes afterwards piles up in the pseudo-terminal
    // until its writes stall.
    int stopReadingAfterFrame = -1;
    bool stopReadingAtStart = false;
    // Sent when the device stops reading: this many "k" (behind the reply it owes), as a
    // babbling device that makes the loader send frame after frame into the dead line.
    int floodKWhenStopping = 0;
    // When the device stops reading it also fills the line from its own side, so that the
    // loader's very next write stalls (a version query alone is too short to fill it).
    bool fillLineWhenStopping = false;

    // Bytes put on the line as soon as the device starts, before the loader has opened the
    // port. They wait in the line's input until the loader reads them, like stale bytes of an
    // earlier conversation, and must be discarded before a query or a write command.
    // For stale bytes at a later moment use SimulatedDevice::injectBytes.
    std::string earlyReply;

    // Called on the device thread for every entry added to the event log (see events()).
    // Keep it short; it must not call back into the device.
    std::function<void(const std::string &)> eventListener;
};

class SimulatedDevice
{
public:
    static constexpr int frameDataSize = 64;
    static constexpr int memorySize = 65536;
    static constexpr std::uint8_t erasedByte = 0xFF;

    struct Frame
    {
        std::uint16_t address = 0;
        std::array<std::uint8_t, frameDataSize> data {};
    };

    explicit SimulatedDevice(DeviceOptions options = DeviceOptions());
    ~SimulatedDevice(); // stops the device
    SimulatedDevice(const SimulatedDevice &) = delete;
    SimulatedDevice &operator=(const SimulatedDevice &) = delete;

    // Opens the pseudo-terminal pair, sets the slave side raw and starts the device thread.
    // False with errorString() set when the system refuses; call once.
    bool start();
    // Stops the thread (within a few milliseconds) and closes both sides. Safe to repeat.
    void stop();
    std::string errorString() const;

    // The device file the loader should open, such as /dev/pts/5. Empty before start().
    std::string portPath() const;

    // Sends bytes to the loader at once, behind anything the device is already sending and
    // paced like its own bytes. Logged as "inject <n>".
    void injectBytes(const std::string &bytes);

    // Clears the terminal's exclusive mode, as the last close of a real port does. The device
    // keeps a descriptor of its own to the terminal, so the mode of a loader that was killed
    // (and never cleared it) would otherwise outlive it and keep the port busy.
    void releaseExclusiveMode();

    // What the device has seen so far. All copies, safe from any thread.
    std::string received() const; // every byte taken from the line, in order
    std::string sent() const; // every byte put on the line, in order
    int versionQueries() const;
    int writeCommands() const;
    std::vector<Frame> frames() const; // in arrival order, over all write commands
    // The frames that wrote into the boot loader's area (0xFC00 and up): a damaged device.
    std::vector<Frame> bootLoaderFrames() const;
    bool readingStopped() const;
    // The bytes lost on the line (never seen by the device), in order.
    std::string lost() const;
    std::vector<std::uint8_t> memory() const; // memorySize bytes, erasedByte where unwritten
    bool endMarkerSeen() const;
    bool vanished() const;

    // The order of what happened, one entry each:
    //   "query"                 "@v;" arrived
    //   "reply"                 the version reply went out
    //   "write-command"         "@h#####;" arrived
    //   "frame 0x0040"          a complete frame arrived, with its address
    //   "boot-loader 0xFC00"    that frame wrote into the boot loader's area
    //   "lost 0x41"             a byte lost on the line (loseByteFrame)
    //   "deaf 0x41"             a byte that arrived while the device wrote a frame
    //                           (deafWhileFlashing)
    //   "stopped-reading"       the device takes nothing from the line any more
    //   "flood 500"             500 "k" went on the line as it stopped reading
    //   "line-filled 4096"      the device filled the line with 4096 bytes of its own
    //   "k 3"                   reply 3 ("k", or its replacement) went out
    //   "end-marker"            FF FF arrived in place of a frame
    //   "ignored 0x41"          a byte outside any known command
    //   "unknown-command @x;"   something between "@" and ";" that is no command
    //   "silent"                the device stopped answering
    //   "vanished"              the device closed its side
    //   "early-reply 4"         earlyReply put 4 bytes on the line at start
    //   "inject 4"              injectBytes put 4 bytes on the line
    std::vector<std::string> events() const;

    // Waits until condition() is true or timeoutMs passes; true if the condition held.
    // condition() is called without any lock held, so it may use the functions above.
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs) const;
    bool waitForEndMarker(int timeoutMs) const;
    bool waitForFrames(int count, int timeoutMs) const;
    bool waitForVersionQueries(int count, int timeoutMs) const;

    // The memory as Intel HEX: an extended linear address record for 0000, then 16-byte data
    // records for every 64-byte row that holds anything but erasedByte, then the end-of-file
    // record. A device that received nothing gives just the two records.
    bool writeHexFile(const std::string &path) const;
    // The memory from address 0 up to the last byte that is not erasedByte (empty if none).
    bool writeBinaryFile(const std::string &path) const;

private:
    struct State;
    void run();

    DeviceOptions options;
    std::unique_ptr<State> state;
    std::thread thread;
};

#endif // KORVIX_SIMULATEDDEVICE_H
