/*
 * Emulates the device end of a serial link on a pseudo-terminal. start opens the pty and a wake-up
 * pipe and launches a thread running run(). That thread reads bytes from the master, delays them
 * by the baud rate, and parses version queries and write commands, then frames, into memory. It
 * queues replies that are paced the same way on the way out. DeviceOptions inject faults along
 * this path. State keeps fields shared with inspecting threads, guarded by its mutex and announced
 * through a condition variable, apart from fields only the device thread touches.
 */
#include "simulateddevice.h"

#include "korvixdevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {
// The device's side of the two exchanges.
constexpr char versionQuery[] = "@v;";
// Compared whole in finishCommand: a write command is accepted only when it equals this string
// byte for byte.
constexpr char writeCommand[] = "@h#####;";
constexpr char commandStart = '@';
constexpr char commandEnd = ';';
// 8, the length of the write command; a command that reaches this length without ';' is discarded.
constexpr std::size_t longestCommand = sizeof(writeCommand) - 1;
constexpr char frameReply[] = "k";
constexpr int frameAddressSize = 2;
constexpr int frameSize = frameAddressSize + SimulatedDevice::frameDataSize; // 66
constexpr std::uint8_t endMarkerByte = 0xFF; // twice, where a frame's address would start

// A serial byte is a start bit, 8 data bits and a stop bit.
constexpr long long bitsPerByte = 10;

// How long the device thread sleeps at most before it looks at the stop flag again, should
// the wake-up pipe ever fail.
constexpr int longestPollMs = 20;

using Clock = std::chrono::steady_clock;

// Masks to one byte, so 0x1FF prints as 0xFF.
std::string hexByte(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

// Masks to 16 bits, so a wrapped address prints as the device would see it.
std::string hexAddress(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

// Renders bytes for the event log: printable ASCII stays as is, anything else becomes \x and two
// hex digits, so a 0x0D byte reads \x0D.
std::string printable(const std::string &bytes)
{
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F)
            text += c;
        else
            text += "\\x" + hexByte(byte).substr(2);
    }
    return text;
}

// Close-on-exec keeps these descriptors out of child processes, so a child cannot hold the pty or
// pipe open.
void setCloseOnExec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Adds O_NONBLOCK and keeps the other flags; false if either fcntl call fails.
bool setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Resets to -1, so a second call closes nothing; stop() after vanish() relies on this.
void closeDescriptor(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Paced bytes fall due every 1.04 ms at 9600 baud; a poll() rounded up to whole milliseconds
// would stretch every byte to 2 ms, so wait with microseconds where the system offers it.
int sleepOnLine(pollfd *watched, nfds_t count, std::chrono::microseconds wait)
{
#ifdef __linux__
    // ppoll takes seconds and nanoseconds: 1500 microseconds become 0 s and 1500000 ns.
    const timespec timeout { time_t(wait.count() / 1000000), long(wait.count() % 1000000) * 1000 };
    return ::ppoll(watched, count, &timeout, nullptr);
#else
    // Rounds up, so a wait of a few microseconds becomes 1 ms instead of 0 and does not spin.
    return ::poll(watched, count, int((wait.count() + 999) / 1000));
#endif
}
} // namespace

struct SimulatedDevice::State
{
    // Shared with the inspecting threads, guarded by mutex.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // A counter rather than a flag: waitUntil notes the value before it checks its condition, so a
    // change between the check and the wait is not missed.
    std::uint64_t generation = 0; // grows with every change, for waitUntil
    std::string received;
    std::string sent;
    int versionQueries = 0;
    int writeCommands = 0;
    std::vector<Frame> frames;
    // Starts fully erased; each frame overwrites only its frameDataSize bytes.
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(memorySize, erasedByte);
    std::vector<Frame> bootLoaderFrames;
    std::string lost;
    bool endMarkerSeen = false;
    bool vanished = false;
    bool readingStopped = false;
    std::vector<std::string> events;
    // Bytes from injectBytes, appended by any thread and swapped out by the device thread under
    // the lock.
    std::string toInject;
    std::string errorString;
    std::string portPath;

    // Atomic because stop() sets it without the mutex while run() reads it on each pass.
    std::atomic<bool> stopRequested { false };
    bool started = false;
    int masterFd = -1;
    int slaveFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;

    // Owned by the device thread alone.
    enum class Mode { Commands, Frames };
    Mode mode = Mode::Commands;
    std::string command;
    std::string frame;
    int frameNumber = 0;
    bool muted = false;
    Clock::time_point flashingUntil {}; // deafWhileFlashing: nothing is taken before then
    // Zero when unpaced; then send and readFromLine make every byte due at once.
    Clock::duration byteTime {};
    // The time the simulated line finishes the last queued byte in its direction; the next byte
    // falls due one byteTime later.
    Clock::time_point receiveLineFree {};
    Clock::time_point sendLineFree {};
    std::deque<std::pair<Clock::time_point, char>> incoming; // taken from the pty, not yet due
    std::deque<std::pair<Clock::time_point, char>> outgoing; // due for the pty
    // Pending replies keyed by due time, each with its bytes and the event logged when it goes
    // out; a multimap keeps replies with equal due times.
    std::multimap<Clock::time_point, std::pair<std::string, std::string>> scheduled;
    // Points to the owning SimulatedDevice's options, set in its constructor, so it lives as long
    // as the device.
    const DeviceOptions *options = nullptr;

    // Every shared change goes through here, so generation grows and waiters are notified after
    // the lock is released.
    template<typename Change> void record(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
            ++generation;
        }
        changed.notify_all();
    }

    // Adds an event to the log, together with the change it reports, so that an inspector
    // who sees the one also sees the other.
    void log(const std::string &event)
    {
        log(event, [] {});
    }

    // The listener runs outside the lock, on the device thread, so it may call the device's
    // accessors.
    template<typename Change> void log(const std::string &event, Change change)
    {
        record([&] {
            change();
            events.push_back(event);
        });
        if (options->eventListener)
            options->eventListener(event);
    }

    // The write end is nonblocking: when the pipe is full a wake-up is already pending, so a
    // failed write loses nothing.
    void wake()
    {
        if (wakeWrite >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto ignored = ::write(wakeWrite, &byte, 1);
        }
    }

    // Puts bytes on the outgoing line: each arrives one byte time after the line is free.
    void send(const std::string &bytes, Clock::time_point now)
    {
        for (const char byte : bytes) {
            // Bytes queue behind one another: three bytes sent to an idle line fall due at now
            // plus 1, 2 and 3 byte times.
            sendLineFree = std::max(sendLineFree, now) + byteTime;
            outgoing.emplace_back(sendLineFree, byte);
        }
    }

    void schedule(Clock::time_point due, const std::string &bytes, const std::string &event)
    {
        scheduled.emplace(due, std::make_pair(bytes, event));
    }

    void vanish()
    {
        // Recorded first: whoever sees the hang-up must find it in the log already.
        log("vanished", [&] { vanished = true; });
        // Both ends are closed, our own slave included, and queued traffic is discarded because it
        // can no longer be delivered.
        closeDescriptor(masterFd);
        closeDescriptor(slaveFd);
        incoming.clear();
        outgoing.clear();
        scheduled.clear();
    }

    // The device takes nothing more from the line; see DeviceOptions::stopReadingAfterFrame.
    void stopReading(Clock::time_point due)
    {
        // Runs once; later calls, such as one from replyToFlash after stopReadingAtStart, change
        // nothing.
        if (readingStopped)
            return;
        // The flood is a scheduled reply, so it still goes out though nothing more is read; a
        // muted device sends none.
        if (options->floodKWhenStopping > 0 && !muted)
            schedule(due, std::string(std::size_t(options->floodKWhenStopping), frameReply[0]),
                     "flood " + std::to_string(options->floodKWhenStopping));
        log("stopped-reading", [&] { readingStopped = true; });
        if (options->fillLineWhenStopping && slaveFd >= 0 && setNonBlocking(slaveFd)) {
            // Our own slave descriptor writes into the queue the master no longer reads.
            const std::string filler(4096, '\0');
            long long filled = 0;
            for (;;) {
                const ssize_t count = ::write(slaveFd, filler.data(), filler.size());
                // Ends on EAGAIN once the pty's buffer is full, or on any error; filled counts
                // what fit.
                if (count <= 0)
                    break;
                filled += count;
            }
            log("line-filled " + std::to_string(filled));
        }
    }

    void goSilent()
    {
        if (!muted) {
            muted = true;
            log("silent");
        }
    }

    // Reply number `number` of a write command: 0 answers the command, N answers frame N.
    void replyToFlash(int number, Clock::time_point now)
    {
        // Order matters: vanishing wins over everything, and silence is set before the muted
        // check, so frame N itself gets no reply.
        if (options->vanishAfterFrame == number) {
            vanish();
            return;
        }
        if (options->silentAfterFrame == number)
            goSilent();
        if (muted) {
            // A muted device still stops reading at its frame, only without a flood.
            if (options->stopReadingAfterFrame == number)
                stopReading(now);
            return;
        }
        // The reply is built as the before-each prefix, then the before-first prefix for number 0,
        // then k or its replacement, then a second k unless replaced. For number 0 with prefixes x
        // and y it is xyk.
        std::string bytes = options->bytesBeforeEachK;
        if (number == 0)
            bytes += options->bytesBeforeFirstK;
        bytes += options->replaceReply == number ? options->replacementReply
                                                 : std::string(frameReply);
        if (options->doubleEachK && options->replaceReply != number)
            bytes += frameReply;
        // Only frames wait flashWriteMs; the write command's own reply is due at once.
        // flashingUntil leaves out adapter latency, since the device is ready before the adapter
        // passes the k on.
        const auto due = number == 0 ? now : now + std::chrono::milliseconds(options->flashWriteMs);
        if (number > 0)
            flashingUntil = due;
        // The adapter holds the reply back; the device itself is ready when it is due.
        schedule(due + std::chrono::milliseconds(options->adapterLatencyMs), bytes,
                 "k " + std::to_string(number));
        if (options->stopReadingAfterFrame == number)
            stopReading(due);
    }

    void finishCommand(Clock::time_point now)
    {
        // Exact comparisons: only the version query and the write command are understood; anything
        // else is logged and dropped.
        if (command == versionQuery) {
            log("query", [&] { ++versionQueries; });
            if (!muted)
                schedule(now + std::chrono::milliseconds(options->replyDelayMs),
                         options->versionReply, "reply");
        } else if (command == writeCommand) {
            log("write-command", [&] { ++writeCommands; });
            // From here every byte is frame data until the end marker. frameNumber restarts, so
            // reply numbers count from 1 within each write command.
            mode = Mode::Frames;
            frame.clear();
            frameNumber = 0;
            replyToFlash(0, now);
        } else {
            log("unknown-command " + printable(command));
        }
        command.clear();
    }

    void takeCommandByte(char byte, Clock::time_point now)
    {
        // A new '@' restarts parsing and drops a half-received command after logging it.
        if (byte == commandStart) {
            if (!command.empty())
                log("unknown-command " + printable(command));
            command = byte;
            return;
        }
        // Bytes outside a command, such as noise between commands, are logged and dropped.
        if (command.empty()) {
            log("ignored " + hexByte(static_cast<unsigned char>(byte)));
            return;
        }
        command += byte;
        if (byte == commandEnd)
            finishCommand(now);
        else if (command.size() >= longestCommand) {
            log("unknown-command " + printable(command));
            command.clear();
        }
    }

    void takeFrameByte(char byte, Clock::time_point now)
    {
        frame += byte;
        // With replyAtFrameStart the reply goes out at the frame's first byte, and the check after
        // the frame completes skips that number, so each frame gets one reply.
        if (frame.size() == 1 && frameNumber + 1 == options->replyAtFrameStart)
            replyToFlash(frameNumber + 1, now);
        const auto at = [this](int i) {
            return static_cast<std::uint8_t>(frame[i]);
        };
        // Tested at two bytes: FF FF where an address would start ends the frames, and a frame
        // whose address bytes are both 0xFF is taken as the marker.
        if (frame.size() == frameAddressSize && at(0) == endMarkerByte && at(1) == endMarkerByte) {
            frame.clear();
            mode = Mode::Commands;
            log("end-marker", [&] { endMarkerSeen = true; });
            return;
        }
        if (frame.size() < std::size_t(frameSize))
            return;
        Frame stored;
        // The address is little-endian: bytes 34 12 give 0x1234.
        stored.address = std::uint16_t(at(0) | (at(1) << 8));
        for (int i = 0; i < frameDataSize; ++i)
            stored.data[i] = at(frameAddressSize + i);
        frame.clear();
        log("frame " + hexAddress(stored.address), [&] {
            frames.push_back(stored);
            // The device's address counter is 16 bits wide; a frame near the top wraps.
            for (int i = 0; i < frameDataSize; ++i)
                memory[(stored.address + i) & 0xFFFF] = stored.data[i];
        });
        // Nothing guards the boot loader: a frame that reaches its area overwrites it.
        if (stored.address + frameDataSize - 1 >= Korvix::bootLoaderStart)
            log("boot-loader " + hexAddress(stored.address),
                [&] { bootLoaderFrames.push_back(stored); });
        // frameNumber counts completed frames, so the reply for the frame just finished carries
        // that number.
        ++frameNumber;
        if (frameNumber != options->replyAtFrameStart)
            replyToFlash(frameNumber, now);
    }

    // True for the one byte that DeviceOptions::loseByteFrame/loseByteIndex names.
    bool losesOnTheLine() const
    {
        // Holds only in the first write command and only once, since lost stays nonempty
        // afterwards, at the byte whose index in the current frame equals loseByteIndex. The
        // dropped byte is never added, so that frame waits for one more byte.
        return mode == Mode::Frames && writeCommands == 1 && lost.empty()
            && frameNumber + 1 == options->loseByteFrame
            && int(frame.size()) == options->loseByteIndex;
    }

    void take(char byte, Clock::time_point now)
    {
        if (losesOnTheLine()) {
            log("lost " + hexByte(static_cast<unsigned char>(byte)), [&] { lost += byte; });
            return;
        }
        // Bytes arriving before flashingUntil are dropped and are not added to received.
        if (options->deafWhileFlashing && mode == Mode::Frames && now < flashingUntil) {
            log("deaf " + hexByte(static_cast<unsigned char>(byte)));
            return;
        }
        // received records every byte the device accepted, before it is parsed.
        record([&] { received += byte; });
        if (mode == Mode::Frames)
            takeFrameByte(byte, now);
        else
            takeCommandByte(byte, now);
    }

    void readFromLine(Clock::time_point now)
    {
        char buffer[4096];
        for (;;) {
            // The master is nonblocking, so the loop reads until EAGAIN, or until EIO when no
            // slave is open.
            const ssize_t count = ::read(masterFd, buffer, sizeof buffer);
            if (count <= 0)
                return; // EAGAIN: all taken; anything else: nobody on the other side yet
            for (ssize_t i = 0; i < count; ++i) {
                // Each byte is given the time it would have finished on the paced line: 66 bytes
                // read at once at 9600 baud fall due over about 69 ms.
                receiveLineFree = std::max(receiveLineFree, now) + byteTime;
                incoming.emplace_back(receiveLineFree, buffer[i]);
            }
        }
    }

    void writeToLine(Clock::time_point now)
    {
        std::string due;
        // outgoing is in due order, since send appends growing times, so the due bytes are a
        // leading run.
        for (const auto &entry : outgoing) {
            if (entry.first > now)
                break;
            due += entry.second;
        }
        if (due.empty())
            return;
        // Written and recorded under one lock: whoever has read the bytes finds them in sent().
        ssize_t count = 0;
        record([&] {
            count = ::write(masterFd, due.data(), due.size());
            if (count > 0)
                sent.append(due, 0, std::size_t(count));
        });
        if (count <= 0)
            return; // the pty is full; poll tells when it takes more
        // Only the bytes actually written leave the queue; after a partial write the rest waits
        // for the next pass.
        outgoing.erase(outgoing.begin(), outgoing.begin() + count);
    }
};

SimulatedDevice::SimulatedDevice(DeviceOptions options)
    : options(std::move(options))
    , state(std::make_unique<State>())
{
    // State keeps a pointer to this device's own copy of the options rather than a copy of its
    // own.
    state->options = &this->options;
}

SimulatedDevice::~SimulatedDevice()
{
    stop();
}

bool SimulatedDevice::start()
{
    State &s = *state;
    // started is never reset, so a device runs one thread only, even after stop().
    if (s.started) {
        s.errorString = "the device was started before";
        return false;
    }
    // On any failure every descriptor opened so far is closed; errno still holds the failed step's
    // reason when the message is built.
    const auto fail = [&s](const std::string &what) {
        s.errorString = what + ": " + std::strerror(errno);
        closeDescriptor(s.slaveFd);
        closeDescriptor(s.masterFd);
        closeDescriptor(s.wakeRead);
        closeDescriptor(s.wakeWrite);
        return false;
    };

    s.masterFd = posix_openpt(O_RDWR | O_NOCTTY);
    if (s.masterFd < 0)
        return fail("posix_openpt");
    setCloseOnExec(s.masterFd);
    if (grantpt(s.masterFd) != 0)
        return fail("grantpt");
    if (unlockpt(s.masterFd) != 0)
        return fail("unlockpt");
    // ptsname returns a static buffer, so the name is copied at once.
    const char *name = ptsname(s.masterFd);
    if (!name)
        return fail("ptsname");
    const std::string path = name;

    // Our own slave descriptor stays open until stop(): without it, every close of the
    // loader's port would leave the master without a slave, and its reads would fail with EIO.
    s.slaveFd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (s.slaveFd < 0)
        return fail("open " + path);
    setCloseOnExec(s.slaveFd);

    // A new pty echoes, translates CR/LF and treats XON/XOFF as flow control; a serial
    // device does none of that to the bytes of a frame.
    termios settings {};
    if (tcgetattr(s.slaveFd, &settings) != 0)
        return fail("tcgetattr");
    // cfmakeraw also sets 8 data bits and turns off signal characters, so every byte value passes
    // unchanged.
    cfmakeraw(&settings);
    if (tcsetattr(s.slaveFd, TCSANOW, &settings) != 0)
        return fail("tcsetattr");

    // A nonblocking master lets readFromLine and writeToLine drain and fill without stalling the
    // thread.
    if (!setNonBlocking(s.masterFd))
        return fail("fcntl");
    int wake[2];
    if (pipe(wake) != 0)
        return fail("pipe");
    s.wakeRead = wake[0];
    s.wakeWrite = wake[1];
    setCloseOnExec(s.wakeRead);
    setCloseOnExec(s.wakeWrite);
    setNonBlocking(s.wakeRead);
    setNonBlocking(s.wakeWrite);

    // 9600 baud gives 10 * 1000000000 / 9600 = 1041666 ns per byte; with baud 0, byteTime stays
    // zero and nothing is paced.
    if (options.baudRate > 0)
        s.byteTime = std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(bitsPerByte * 1000000000LL / options.baudRate));
    s.muted = options.silent;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.portPath = path;
        s.errorString.clear();
    }
    s.started = true;
    // The thread starts last, after every field it reads has been set.
    thread = std::thread([this] { run(); });
    return true;
}

void SimulatedDevice::stop()
{
    State &s = *state;
    // The flag is set before the wake-up, so run() sees it when poll returns.
    s.stopRequested = true;
    s.wake();
    if (thread.joinable())
        thread.join();
    // The descriptors are closed only after the join, since the thread uses them until then.
    closeDescriptor(s.masterFd);
    closeDescriptor(s.slaveFd);
    closeDescriptor(s.wakeRead);
    closeDescriptor(s.wakeWrite);
}

void SimulatedDevice::run()
{
    State &s = *state;
    // The early reply is queued before the loop, so it reaches the line before any query can be
    // read.
    if (!options.earlyReply.empty()) {
        s.send(options.earlyReply, Clock::now());
        s.log("early-reply " + std::to_string(options.earlyReply.size()));
    }
    if (options.stopReadingAtStart)
        s.stopReading(Clock::now());

    while (!s.stopRequested) {
        auto now = Clock::now();

        std::string injected;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // The swap empties toInject under the lock, so bytes added later wait for the next
            // pass.
            injected.swap(s.toInject);
        }
        // After a vanish, injected bytes are dropped.
        if (!injected.empty() && s.masterFd >= 0) {
            s.send(injected, now);
            s.log("inject " + std::to_string(injected.size()));
        }

        if (s.masterFd >= 0 && !s.readingStopped) {
            s.readFromLine(now);
            // masterFd and readingStopped are tested again for each byte, since take may vanish or
            // stop reading midway; the remaining bytes stay queued.
            while (!s.incoming.empty() && s.incoming.front().first <= now && s.masterFd >= 0
                   && !s.readingStopped) {
                const char byte = s.incoming.front().second;
                s.incoming.pop_front();
                s.take(byte, now);
            }
        }
        // Due replies enter outgoing first, so writeToLine below can send those of them whose
        // paced time has already come.
        while (!s.scheduled.empty() && s.scheduled.begin()->first <= now && s.masterFd >= 0) {
            const auto action = s.scheduled.begin()->second;
            s.scheduled.erase(s.scheduled.begin());
            s.send(action.first, now);
            s.log(action.second);
        }
        if (s.masterFd >= 0)
            s.writeToLine(now);

        // Sleep until the line brings something, a paced byte or a delayed reply falls due,
        // or stop() or injectBytes() wakes us.
        auto next = now + std::chrono::milliseconds(longestPollMs);
        // next is at most longestPollMs away, so the stop flag is read again even if no wake-up
        // arrives.
        if (!s.incoming.empty() && !s.readingStopped)
            next = std::min(next, s.incoming.front().first);
        if (!s.outgoing.empty())
            next = std::min(next, s.outgoing.front().first);
        if (!s.scheduled.empty())
            next = std::min(next, s.scheduled.begin()->first);
        now = Clock::now();
        const auto wait = next > now
            ? std::chrono::duration_cast<std::chrono::microseconds>(next - now)
            : std::chrono::microseconds(0);
        // A device that stopped reading does not wake for input: it would never take it.
        const short input = s.readingStopped ? 0 : POLLIN;
        pollfd watched[2] = { { s.wakeRead, POLLIN, 0 }, { s.masterFd, input, 0 } };
        // POLLOUT is asked for only while a due byte is unsent, as after a full pty; otherwise a
        // writable master would wake the loop at once.
        const bool waitingToSend = !s.outgoing.empty() && s.outgoing.front().first <= now;
        if (waitingToSend)
            watched[1].events |= POLLOUT;
        // After a vanish masterFd is -1, and only the wake pipe is watched.
        const nfds_t count = s.masterFd >= 0 ? 2 : 1;
        if (sleepOnLine(watched, count, wait) > 0) {
            if (watched[0].revents & POLLIN) {
                char drain[64];
                // All wake bytes are drained, so the next poll blocks again.
                while (::read(s.wakeRead, drain, sizeof drain) > 0) { }
            }
            // A master without any slave reports a hang-up for good; our own slave descriptor
            // prevents that, but a spinning loop must not follow if it happens anyway.
            if (count == 2 && (watched[1].revents & (POLLHUP | POLLERR))
                && !(watched[1].revents & POLLIN))
                std::this_thread::sleep_for(std::chrono::milliseconds(longestPollMs));
        }
    }
}

std::string SimulatedDevice::errorString() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->errorString;
}

std::string SimulatedDevice::portPath() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->portPath;
}

void SimulatedDevice::injectBytes(const std::string &bytes)
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->toInject += bytes;
    }
    state->wake();
}

// TIOCNXCL clears the pty's exclusive mode, set with TIOCEXCL, so that another open of the port
// can succeed.
void SimulatedDevice::releaseExclusiveMode()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->slaveFd >= 0)
        ioctl(state->slaveFd, TIOCNXCL);
}

// Each accessor copies under the mutex, so the caller gets a consistent snapshot while the thread
// runs.
std::string SimulatedDevice::received() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->received;
}

std::string SimulatedDevice::sent() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->sent;
}

int SimulatedDevice::versionQueries() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->versionQueries;
}

int SimulatedDevice::writeCommands() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->writeCommands;
}

std::vector<SimulatedDevice::Frame> SimulatedDevice::frames() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->frames;
}

std::vector<std::uint8_t> SimulatedDevice::memory() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->memory;
}

std::vector<SimulatedDevice::Frame> SimulatedDevice::bootLoaderFrames() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->bootLoaderFrames;
}

bool SimulatedDevice::readingStopped() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->readingStopped;
}

std::string SimulatedDevice::lost() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->lost;
}

bool SimulatedDevice::endMarkerSeen() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->endMarkerSeen;
}

bool SimulatedDevice::vanished() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->vanished;
}

std::vector<std::string> SimulatedDevice::events() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->events;
}

// condition runs without the lock, since it calls accessors that take the mutex themselves. The
// generation read before it shows whether anything changed during the check.
bool SimulatedDevice::waitUntil(const std::function<bool()> &condition, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        const std::uint64_t seen = state->generation;
        lock.unlock();
        if (condition())
            return true;
        lock.lock();
        // On timeout the condition is checked once more, so a change just at the deadline is still
        // seen.
        if (!state->changed.wait_until(lock, deadline, [&] { return state->generation != seen; })) {
            lock.unlock();
            return condition();
        }
    }
}

bool SimulatedDevice::waitForEndMarker(int timeoutMs) const
{
    return waitUntil([this] { return endMarkerSeen(); }, timeoutMs);
}

bool SimulatedDevice::waitForFrames(int count, int timeoutMs) const
{
    return waitUntil([this, count] { return int(frames().size()) >= count; }, timeoutMs);
}

bool SimulatedDevice::waitForVersionQueries(int count, int timeoutMs) const
{
    return waitUntil([this, count] { return versionQueries() >= count; }, timeoutMs);
}

namespace {
// One Intel HEX record with its checksum: the two's complement of the byte sum.
std::string hexRecord(unsigned address, unsigned type, const std::uint8_t *data, int length)
{
    char text[16];
    std::string line = ":";
    // The sum covers count, both address bytes, type and data: an end record sums 1, and 0x100 - 1
    // gives checksum FF.
    unsigned sum = unsigned(length) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(text, sizeof text, "%02X%04X%02X", length, address & 0xFFFF, type);
    line += text;
    for (int i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        line += text;
        sum += data[i];
    }
    // The final & 0xFF turns a sum of 0 into checksum 00 instead of 100.
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + text;
}
} // namespace

bool SimulatedDevice::writeHexFile(const std::string &path) const
{
    constexpr int recordLength = 16;
    const std::vector<std::uint8_t> image = memory();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        return false;
    // An extended linear address record of 0000 comes first, so a reader starts from base 0.
    const std::uint8_t upperAddress[2] = { 0, 0 };
    file << hexRecord(0, 4, upperAddress, 2);
    // A row of frameDataSize bytes is written whole in 16-byte records when any byte differs from
    // erasedByte; all-erased rows are skipped.
    for (int row = 0; row < memorySize; row += frameDataSize) {
        const auto begin = image.begin() + row;
        if (std::all_of(begin, begin + frameDataSize,
                        [](std::uint8_t byte) { return byte == erasedByte; }))
            continue;
        for (int offset = 0; offset < frameDataSize; offset += recordLength)
            file << hexRecord(unsigned(row + offset), 0, &image[row + offset], recordLength);
    }
    file << hexRecord(0, 1, nullptr, 0);
    file.close();
    return !file.fail();
}

bool SimulatedDevice::writeBinaryFile(const std::string &path) const
{
    const std::vector<std::uint8_t> image = memory();
    std::size_t length = image.size();
    // Trailing erased bytes are trimmed, so the file ends at the last written byte; an all-erased
    // memory gives an empty file.
    while (length > 0 && image[length - 1] == erasedByte)
        --length;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file)
        return false;
    file.write(reinterpret_cast<const char *>(image.data()), std::streamsize(length));
    file.close();
    return !file.fail();
}
