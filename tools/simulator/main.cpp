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
int signalPipe[2] = { -1, -1 };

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
} // namespace

int main(int argc, char *argv[])
{
    DeviceOptions options;
    std::string linkPath, dumpHex, dumpBin, expectHex;
    bool stdinLifetime = false;
    bool quiet = false;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const auto text = [&](std::string &target) {
            if (i + 1 >= argc)
                return false;
            target = argv[++i];
            return true;
        };
        const auto number = [&](int &target) {
            return i + 1 < argc && toNumber(argv[++i], target);
        };
        bool good = true;
        if (option == "--baud")
            good = number(options.baudRate) && options.baudRate >= 0;
        else if (option == "--flash-ms")
            good = number(options.flashWriteMs) && options.flashWriteMs >= 0;
        else if (option == "--adapter-latency-ms")
            good = number(options.adapterLatencyMs) && options.adapterLatencyMs >= 0;
        else if (option == "--version-reply")
            good = text(options.versionReply);
        else if (option == "--reply-delay-ms")
            good = number(options.replyDelayMs) && options.replyDelayMs >= 0;
        else if (option == "--silent")
            options.silent = true;
        else if (option == "--silent-after")
            good = number(options.silentAfterFrame);
        else if (option == "--vanish-after")
            good = number(options.vanishAfterFrame);
        else if (option == "--before-each-k")
            good = text(options.bytesBeforeEachK);
        else if (option == "--before-first-k")
            good = text(options.bytesBeforeFirstK);
        else if (option == "--double-k")
            options.doubleEachK = true;
        else if (option == "--deaf-while-flashing")
            options.deafWhileFlashing = true;
        else if (option == "--k-at-frame-start")
            good = number(options.replyAtFrameStart) && options.replyAtFrameStart >= 1;
        else if (option == "--replace-k")
            good = number(options.replaceReply) && text(options.replacementReply);
        else if (option == "--lose-byte")
            good = number(options.loseByteFrame) && options.loseByteFrame >= 1
                && number(options.loseByteIndex) && options.loseByteIndex >= 0
                && options.loseByteIndex < 66;
        else if (option == "--stop-reading-after")
            good = number(options.stopReadingAfterFrame) && options.stopReadingAfterFrame >= 0;
        else if (option == "--stop-reading")
            options.stopReadingAtStart = true;
        else if (option == "--flood-k")
            good = number(options.floodKWhenStopping) && options.floodKWhenStopping >= 0
                && options.floodKWhenStopping <= 1000000;
        else if (option == "--fill-line")
            options.fillLineWhenStopping = true;
        else if (option == "--early-reply")
            good = text(options.earlyReply);
        else if (option == "--link")
            good = text(linkPath);
        else if (option == "--dump-hex")
            good = text(dumpHex);
        else if (option == "--dump-bin")
            good = text(dumpBin);
        else if (option == "--expect-hex")
            good = text(expectHex);
        else if (option == "--stdin-lifetime")
            stdinLifetime = true;
        else if (option == "--quiet")
            quiet = true;
        else if (option == "--help" || option == "-h") {
            usage(std::cout);
            return 0;
        } else
            good = false;
        if (!good) {
            std::cerr << "korvix-simdevice: bad or incomplete option " << option << "\n";
            usage(std::cerr);
            return 2;
        }
    }

    if (!quiet)
        options.eventListener = [](const std::string &event) {
            std::fprintf(stderr, "korvix-simdevice: %s\n", event.c_str());
        };

    // Signals only wake the main loop; everything else happens outside the handler. They are
    // set up before the device thread starts, which then inherits the same handlers.
    if (pipe(signalPipe) != 0) {
        std::perror("korvix-simdevice: pipe");
        return 2;
    }
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    SimulatedDevice device(options);
    if (!device.start()) {
        std::cerr << "korvix-simdevice: " << device.errorString() << "\n";
        return 2;
    }
    const std::string port = device.portPath();

    if (!linkPath.empty()) {
        struct stat existing
        {
        };
        if (lstat(linkPath.c_str(), &existing) == 0) {
            if (!S_ISLNK(existing.st_mode)) {
                std::cerr << "korvix-simdevice: " << linkPath
                          << " exists and is no symbolic link; not replaced\n";
                return 2;
            }
            ::unlink(linkPath.c_str()); // a link left behind by an earlier run
        }
        if (symlink(port.c_str(), linkPath.c_str()) != 0) {
            std::cerr << "korvix-simdevice: cannot link " << linkPath << ": "
                      << std::strerror(errno) << "\n";
            return 2;
        }
    }

    std::printf("PORT %s\n", port.c_str());
    std::fflush(stdout);

    for (;;) {
        pollfd watched[2] = { { signalPipe[0], POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
        const int ready = ::poll(watched, stdinLifetime ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR)
            break;
        if (watched[0].revents & POLLIN)
            break;
        if (stdinLifetime && watched[1].revents) {
            char buffer[256];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0 && !(count < 0 && errno == EINTR))
                break; // end of input: whoever started us is done
        }
    }

    device.stop();
    if (!linkPath.empty())
        ::unlink(linkPath.c_str());

    int result = 0;
    if (!dumpHex.empty() && !device.writeHexFile(dumpHex)) {
        std::cerr << "korvix-simdevice: cannot write " << dumpHex << "\n";
        result = 2;
    }
    if (!dumpBin.empty() && !device.writeBinaryFile(dumpBin)) {
        std::cerr << "korvix-simdevice: cannot write " << dumpBin << "\n";
        result = 2;
    }
    if (!expectHex.empty()) {
        const ImageCheck check = checkReceivedImage(device, expectHex);
        std::printf("%s\n", check.verdict.c_str());
        std::fflush(stdout);
        if (!check.matches)
            result = 1;
    }
    return result;
}
