// korvix-simdevice: a simulated Korvix device on a pseudo-terminal, for trying the loader
// without the hardware. It prints "PORT <device file>" on stdout, logs what happens on
// stderr and runs until SIGINT or SIGTERM, or, with --stdin-lifetime, until its standard
// input is closed (handy for a parent that just lets go of a pipe). Then it writes the dumps
// and the verdict it was asked for.

#include "imagecheck.h"
#include "simulateddevice.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Self-pipe between onSignal and waitForStop: the handler writes one byte to index 1, and the main
// loop polls index 0.
int signalPipe[2] = { -1, -1 };

// Only write(), which is async-signal-safe, runs here. Its result is ignored: if the pipe is full,
// a wake-up is already pending.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(signalPipe[1], &byte, 1);
}

void usage(std::ostream &out)
{
    out << "Usage: korvix-simdevice [options]\n"
           "A simulated Korvix device on a pseudo-terminal. Prints \"PORT <device file>\"\n"
           "and runs until SIGINT/SIGTERM (or until stdin closes with --stdin-lifetime).\n"
           "\n"
           "  --baud N             pace both directions at N baud, 10 bits a byte (0: unpaced)\n"
           "  --flash-ms N         time to write one frame before its \"k\"\n"
           "  --adapter-latency-ms N  hold every \"k\" back N ms, as a slow USB adapter does\n"
           "  --version-reply TEXT the answer to \"@v;\" (default 0Kx1030)\n"
           "  --reply-delay-ms N   delay before the version reply\n"
           "  --silent             answer nothing at all\n"
           "  --silent-after N     answer nothing once frame N has arrived (0: not even\n"
           "                       the write command)\n"
           "  --vanish-after N     close the device's side once frame N has arrived\n"
           "  --before-each-k TEXT send TEXT before every \"k\"\n"
           "  --before-first-k TEXT send TEXT before the first \"k\" only\n"
           "  --replace-k N TEXT   send TEXT instead of \"k\" number N (0 answers the command)\n"
           "  --double-k           send every \"k\" twice\n"
           "  --deaf-while-flashing  lose what arrives while a frame is written (--flash-ms)\n"
           "  --k-at-frame-start N answer frame N (from 1) as soon as its first byte arrives\n"
           "  --lose-byte N K      byte K (0-65) of frame N (from 1) of the first write\n"
           "                       command is lost on the line; the device waits for the\n"
           "                       rest of that frame for ever, as the real one does\n"
           "  --stop-reading-after N  take nothing from the line once frame N has arrived\n"
           "                       (0: after the write command), a stalled device\n"
           "  --stop-reading       take nothing from the line from the start\n"
           "  --flood-k N          when it stops reading, first send N times \"k\"\n"
           "  --fill-line          when it stops reading, fill the line so that the\n"
           "                       loader's next write stalls at once\n"
           "  --early-reply TEXT   put TEXT on the line at start, before anyone asks\n"
           "  --link PATH          make PATH a symbolic link to the device file (removed at\n"
           "                       exit)\n"
           "  --dump-hex FILE      at exit, write the device's memory as Intel HEX\n"
           "  --dump-bin FILE      at exit, write the device's memory as a binary file\n"
           "  --expect-hex FILE    at exit, compare the received image with FILE; exit code\n"
           "                       0 on a match, 1 otherwise (also when a frame wrote into\n"
           "                       the boot loader at 0xFC00 and up)\n"
           "  --stdin-lifetime     also stop when standard input is closed\n"
           "  --quiet              log nothing but the verdict\n";
}

// Accepts only a whole decimal string from -1 to 100000000. -1 is the only negative value that
// passes; options that must not be negative check the value again after the call.
bool toNumber(const char *text, int &value)
{
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || number < -1 || number > 100000000)
        return false;
    value = int(number);
    return true;
}

// Device options plus the settings main handles itself: the link, the dump and expect files, how
// the run ends, and whether it logs.
struct CommandLine
{
    DeviceOptions options;
    std::string linkPath, dumpHex, dumpBin, expectHex;
    bool stdinLifetime = false;
    bool quiet = false;
};

// One option (and its values) at argv[i]; i moves past the values. False for an unknown,
// bad or incomplete option.
bool takeOption(int argc, char *argv[], int &i, CommandLine &line)
{
    DeviceOptions &options = line.options;
    const std::string option = argv[i];
    // text and number consume the next argument by advancing i, so the loop in main skips it. They
    // fail when argv ends first, which makes the whole option fail.
    const auto text = [&](std::string &target) {
        if (i + 1 >= argc)
            return false;
        target = argv[++i];
        return true;
    };
    const auto number = [&](int &target) {
        return i + 1 < argc && toNumber(argv[++i], target);
    };
    if (option == "--baud")
        return number(options.baudRate) && options.baudRate >= 0;
    if (option == "--flash-ms")
        return number(options.flashWriteMs) && options.flashWriteMs >= 0;
    if (option == "--adapter-latency-ms")
        return number(options.adapterLatencyMs) && options.adapterLatencyMs >= 0;
    if (option == "--version-reply")
        return text(options.versionReply);
    if (option == "--reply-delay-ms")
        return number(options.replyDelayMs) && options.replyDelayMs >= 0;
    // Assigning true yields true, so a flag option always succeeds.
    if (option == "--silent")
        return options.silent = true;
    if (option == "--silent-after")
        return number(options.silentAfterFrame);
    if (option == "--vanish-after")
        return number(options.vanishAfterFrame);
    if (option == "--before-each-k")
        return text(options.bytesBeforeEachK);
    if (option == "--before-first-k")
        return text(options.bytesBeforeFirstK);
    if (option == "--double-k")
        return options.doubleEachK = true;
    if (option == "--deaf-while-flashing")
        return options.deafWhileFlashing = true;
    if (option == "--k-at-frame-start")
        return number(options.replyAtFrameStart) && options.replyAtFrameStart >= 1;
    // --replace-k takes two values, the reply number first and then its text; both must be
    // present.
    if (option == "--replace-k")
        return number(options.replaceReply) && text(options.replacementReply);
    // The byte index must lie in 0-65, the two address bytes and the data of one frame.
    if (option == "--lose-byte")
        return number(options.loseByteFrame) && options.loseByteFrame >= 1
            && number(options.loseByteIndex) && options.loseByteIndex >= 0
            && options.loseByteIndex < 66;
    if (option == "--stop-reading-after")
        return number(options.stopReadingAfterFrame) && options.stopReadingAfterFrame >= 0;
    if (option == "--stop-reading")
        return options.stopReadingAtStart = true;
    if (option == "--flood-k")
        return number(options.floodKWhenStopping) && options.floodKWhenStopping >= 0
            && options.floodKWhenStopping <= 1000000;
    if (option == "--fill-line")
        return options.fillLineWhenStopping = true;
    if (option == "--early-reply")
        return text(options.earlyReply);
    if (option == "--link")
        return text(line.linkPath);
    if (option == "--dump-hex")
        return text(line.dumpHex);
    if (option == "--dump-bin")
        return text(line.dumpBin);
    if (option == "--expect-hex")
        return text(line.expectHex);
    if (option == "--stdin-lifetime")
        return line.stdinLifetime = true;
    if (option == "--quiet")
        return line.quiet = true;
    return false;
}

// Makes linkPath a link to the device file; only a link left behind by an earlier run is
// replaced, never anything else.
bool makeLink(const std::string &linkPath, const std::string &port)
{
    // lstat rather than stat, so that a dangling link from an earlier run is found and recognized
    // as a link instead of being followed.
    struct stat existing
    {
    };
    if (lstat(linkPath.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            std::cerr << "korvix-simdevice: " << linkPath
                      << " exists and is no symbolic link; not replaced\n";
            return false;
        }
        ::unlink(linkPath.c_str());
    }
    // If something appears at linkPath between the lstat and here, symlink fails, and that is
    // reported like any other error.
    if (symlink(port.c_str(), linkPath.c_str()) != 0) {
        std::cerr << "korvix-simdevice: cannot link " << linkPath << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    return true;
}

// Signals only wake the main loop; everything else happens outside the handler. They are set
// up before the device thread starts, which then inherits the same handlers.
bool catchSignals()
{
    // The pipe must exist before the handlers are installed, or onSignal would write to descriptor
    // -1.
    if (pipe(signalPipe) != 0) {
        std::perror("korvix-simdevice: pipe");
        return false;
    }
    struct sigaction action
    {
    };
    // sa_flags stays 0, so there is no SA_RESTART: a signal interrupts the poll in waitForStop,
    // which then polls again and finds the pipe byte.
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe or pty fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Until SIGINT or SIGTERM, or with stdinLifetime the end of standard input.
void waitForStop(bool stdinLifetime)
{
    for (;;) {
        // Rebuilt on each pass because poll overwrites revents.
        pollfd watched[2] = { { signalPipe[0], POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
        // Without stdinLifetime only the signal pipe is watched; a timeout of -1 waits without
        // limit.
        const int ready = ::poll(watched, stdinLifetime ? 2 : 1, -1);
        // EINTR is expected when a signal lands during poll; any other error ends the wait as a
        // stop would.
        if (ready < 0 && errno != EINTR)
            return;
        if (watched[0].revents & POLLIN)
            return;
        // Any revents counts, POLLHUP included, since a closed pipe may report a hang-up without
        // POLLIN; the read then decides. Data arriving on stdin is read and discarded.
        if (stdinLifetime && watched[1].revents) {
            char buffer[256];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0 && !(count < 0 && errno == EINTR))
                return; // end of input: whoever started us is done
        }
    }
}

// The dumps and the verdict asked for; the exit code.
int report(const SimulatedDevice &device, const CommandLine &line)
{
    // 2 for a dump that could not be written, 1 for an image that does not match. A mismatch found
    // after a dump failure overwrites the 2 with 1.
    int result = 0;
    if (!line.dumpHex.empty() && !device.writeHexFile(line.dumpHex)) {
        std::cerr << "korvix-simdevice: cannot write " << line.dumpHex << "\n";
        result = 2;
    }
    if (!line.dumpBin.empty() && !device.writeBinaryFile(line.dumpBin)) {
        std::cerr << "korvix-simdevice: cannot write " << line.dumpBin << "\n";
        result = 2;
    }
    if (!line.expectHex.empty()) {
        const ImageCheck check = checkReceivedImage(device, line.expectHex);
        // The verdict goes to stdout and is flushed at once, so a parent reading the pipe gets it
        // before the process exits.
        std::printf("%s\n", check.verdict.c_str());
        std::fflush(stdout);
        if (!check.matches)
            result = 1;
    }
    return result;
}
} // namespace

int main(int argc, char *argv[])
{
    CommandLine line;
    // Options are taken in order; --help ends the run as soon as it is reached, even after other
    // options.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            usage(std::cout);
            return 0;
        }
        if (!takeOption(argc, argv, i, line)) {
            std::cerr << "korvix-simdevice: bad or incomplete option " << option << "\n";
            usage(std::cerr);
            return 2;
        }
    }
    // Without --quiet every event the device logs is echoed to stderr, from the device thread.
    if (!line.quiet)
        line.options.eventListener = [](const std::string &event) {
            std::fprintf(stderr, "korvix-simdevice: %s\n", event.c_str());
        };
    if (!catchSignals())
        return 2;

    SimulatedDevice device(line.options);
    if (!device.start()) {
        std::cerr << "korvix-simdevice: " << device.errorString() << "\n";
        return 2;
    }
    const std::string port = device.portPath();
    // A link that cannot be made ends the run with code 2, before PORT is printed; the device's
    // destructor stops its thread.
    if (!line.linkPath.empty() && !makeLink(line.linkPath, port))
        return 2;
    // PORT is printed only after the link exists, so a parent that waits for this line can use
    // either path.
    std::printf("PORT %s\n", port.c_str());
    std::fflush(stdout);

    waitForStop(line.stdinLifetime);
    // The device thread is joined here, so the frames and memory that report reads no longer
    // change.
    device.stop();
    // The link is removed before the report, whatever the outcome.
    if (!line.linkPath.empty())
        ::unlink(line.linkPath.c_str());
    return report(device, line);
}
