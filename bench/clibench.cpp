// How korvix-flash does with many devices: `write --all` to 8 simulated devices paced like the
// real line (9600 baud, 2 ms to flash a frame), and `list` over 50 candidate ports.
//
// The devices run on threads of this process; korvix-flash is a child process, so its CPU time
// (from wait4) is its own and the devices' is reported apart. The write part runs from the
// first write command a device took to the last end marker a device took; its floor is one
// device's line time for the same span: every reply byte, every frame and the end marker at
// 10 bits per byte, plus 2 ms of flash time per frame. The devices' own steps (frame -> "k",
// "k" -> next frame) are printed per device, to tell their pacing from the flasher's.
//
// Targets: the write part within 2% of the floor, under 10% of one core for korvix-flash;
// list under 1 s.
//
//   korvix-bench-cli           64 KB image, 1008 frames per device (about 75 s)
//   korvix-bench-cli --quick   128 frames per device (about 10 s)

#include "benchparts.h"
#include "privatesettings.h"
#include "simulateddevice.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace Bench;

namespace {
constexpr int deviceCount = 8;

double mean(const std::vector<double> &values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

bool writeAll(const std::string &program, const std::string &dir, int frames)
{
    const std::string hexPath = dir + "/bench.hex";
    if (!writeFirmware(hexPath, frames * 64 - 1))
        return false;

    std::vector<std::unique_ptr<Timeline>> timelines;
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    std::vector<std::string> files;
    for (int i = 0; i < deviceCount; ++i) {
        timelines.push_back(std::make_unique<Timeline>());
        DeviceOptions options;
        options.baudRate = lineRate;
        options.flashWriteMs = deviceFlashMs;
        Timeline *timeline = timelines.back().get();
        options.eventListener = [timeline](const std::string &event) {
            timeline->record(event);
        };
        devices.push_back(std::make_unique<SimulatedDevice>(options));
        if (!devices.back()->start()) {
            std::printf("the simulated device did not start: %s\n",
                        devices.back()->errorString().c_str());
            return false;
        }
        files.push_back(devices.back()->portPath());
    }
    mapPorts(files);

    const ChildProcess run
        = runChild(program, { "write", hexPath, "--all", "--json" }, dir + "/write.json");
    bool good = run.exitCode == 0;
    Clock::time_point begin = Clock::time_point::max(), end = Clock::time_point::min();
    for (int i = 0; i < deviceCount; ++i) {
        Clock::time_point command, marker;
        const bool whole = devices[size_t(i)]->waitForEndMarker(2000)
            && timelines[size_t(i)]->first("write-command", command)
            && timelines[size_t(i)]->first("end-marker", marker);
        const int received = int(devices[size_t(i)]->frames().size());
        if (!whole || received != frames)
            std::printf("  device %d: %d frames, end marker %s\n", i + 1, received,
                        devices[size_t(i)]->endMarkerSeen() ? "seen" : "missing");
        good = good && whole && received == frames;
        if (whole) {
            begin = std::min(begin, command);
            end = std::max(end, marker);
        }
    }
    const double writeSeconds = good ? msBetween(begin, end) / 1000 : 0;
    const double floorSeconds = writeFloorSeconds(frames);

    std::printf("write --all to %d devices, %d frames each\n", deviceCount, frames);
    std::printf("  outcome      %s (exit code %d)\n", good ? "all written" : "WRONG", run.exitCode);
    std::printf("  write part   %.3f s (first write command to last end marker)\n", writeSeconds);
    std::printf("  floor        %.3f s   ratio %.4f (%+.2f%%)   one device's line time\n",
                floorSeconds, writeSeconds / floorSeconds, (writeSeconds / floorSeconds - 1) * 100);
    std::printf("  whole run    %.3f s (start of korvix-flash to its exit, survey included)\n",
                run.wallSeconds);
    std::printf("  CPU          korvix-flash %.3f s = %.2f%% of one core over its run\n",
                run.cpuSeconds, run.cpuSeconds / run.wallSeconds * 100);
    // As the flash benchmark counts them: the flash time alone, then the "k" and a whole
    // frame on the line; what is beyond that per frame is the flasher's turn-around.
    std::printf("  device steps frame -> k (ideal %d ms of flash time), "
                "k -> next frame (ideal 67 bytes on the line, %.3f ms):\n",
                deviceFlashMs, 67 * byteMs);
    for (int i = 0; i < deviceCount; ++i) {
        const double frameToK = mean(timelines[size_t(i)]->frameToK());
        const double kToFrame = mean(timelines[size_t(i)]->turnArounds()) + 67 * byteMs;
        std::printf("    device %d   %.3f ms   %.3f ms\n", i + 1, frameToK, kToFrame);
    }
    std::fflush(stdout);
    return good;
}

bool listPorts(const std::string &program, const std::string &dir, bool othersSilent)
{
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    std::vector<std::string> files(50, "/nonexistent/korvix-bench-port");
    for (int i = 0; i < (othersSilent ? 50 : 1); ++i) {
        DeviceOptions options;
        options.baudRate = lineRate;
        options.silent = i > 0;
        devices.push_back(std::make_unique<SimulatedDevice>(options));
        if (!devices.back()->start())
            return false;
        // The Korvix on COM7, the others around it.
        files[size_t(i == 0 ? 6 : (i <= 6 ? i - 1 : i))] = devices.back()->portPath();
    }
    mapPorts(files);
    const ChildProcess run = runChild(program, { "list" }, dir + "/list.txt");
    std::printf("list over 50 candidate ports, one Korvix, %s\n",
                othersSilent ? "49 silent devices" : "49 absent ports");
    std::printf("  wall time    %.3f s (target under 1 s), exit code %d, CPU %.3f s\n",
                run.wallSeconds, run.exitCode, run.cpuSeconds);
    std::fflush(stdout);
    return run.exitCode == 0 && run.wallSeconds < 1.0;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    PrivateSettings settingsDir;
    // The child finds the same private store.
    qputenv("XDG_CONFIG_HOME", settingsDir.path().toLocal8Bit());
    QTemporaryDir dir;
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::string program = KORVIX_FLASH_PROGRAM;

    std::printf("korvix-flash against simulated devices at %d baud, %d ms per frame\n", lineRate,
                deviceFlashMs);
    std::printf("targets: write part within 2%% of the floor, under 10%% CPU; list under 1 s\n");
    printLoad();
    std::printf("\n");
    bool good = listPorts(program, dir.path().toStdString(), false);
    good = listPorts(program, dir.path().toStdString(), true) && good;
    good = writeAll(program, dir.path().toStdString(), quick ? 128 : 1008) && good;
    printLoad();
    return good ? 0 : 1;
}
