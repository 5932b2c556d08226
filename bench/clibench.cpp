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

#include "privatesettings.h"
#include "simulateddevice.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;
constexpr int lineRate = 9600;
constexpr int deviceFlashMs = 2;
constexpr int bitsPerByte = 10;
constexpr int deviceCount = 8;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// What one device saw, with times.
class Timeline
{
public:
    void record(const std::string &event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({ Clock::now(), event });
    }
    bool first(const std::string &prefix, Clock::time_point &time) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Entry &entry : entries) {
            if (entry.event.rfind(prefix, 0) == 0) {
                time = entry.time;
                return true;
            }
        }
        return false;
    }
    // Mean ms from a frame to its "k", and from a "k" to the next frame.
    void steps(double &frameToK, double &kToFrame) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        double toK = 0, toFrame = 0;
        int nToK = 0, nToFrame = 0;
        for (size_t i = 1; i < entries.size(); ++i) {
            const bool previousFrame = entries[i - 1].event.rfind("frame ", 0) == 0;
            const bool previousK = entries[i - 1].event.rfind("k ", 0) == 0;
            const bool frame = entries[i].event.rfind("frame ", 0) == 0;
            const bool k = entries[i].event.rfind("k ", 0) == 0;
            if (previousFrame && k) {
                toK += msBetween(entries[i - 1].time, entries[i].time);
                ++nToK;
            } else if (previousK && frame && entries[i - 1].event != "k 0") {
                toFrame += msBetween(entries[i - 1].time, entries[i].time);
                ++nToFrame;
            }
        }
        frameToK = nToK ? toK / nToK : 0;
        kToFrame = nToFrame ? toFrame / nToFrame : 0;
    }

private:
    struct Entry
    {
        Clock::time_point time;
        std::string event;
    };
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

struct ChildRun
{
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

// Runs korvix-flash with args, output to outputFile; waits and takes its resource use.
ChildRun runFlasher(const std::string &program, const std::vector<std::string> &args,
                    const std::string &outputFile)
{
    ChildRun run;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.wallSeconds = msBetween(start, Clock::now()) / 1000;
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void mapPorts(const std::vector<std::string> &deviceFiles)
{
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    for (int i = 1; i <= 50; ++i) {
        const size_t index = size_t(i - 1);
        settings.setValue(QString("ports/COM%1").arg(i),
                          index < deviceFiles.size() ? QString::fromStdString(deviceFiles[index])
                                                     : QString("/nonexistent/korvix-bench-port"));
    }
    settings.setValue("systemPorts", false);
    settings.sync();
}

// Intel HEX for 0..lastAddress with the boot loader's jump at 32.
std::string firmware(int lastAddress)
{
    std::string text = ":020000040000FA\n";
    char line[64];
    for (int address = 0; address <= lastAddress; address += 16) {
        unsigned char record[20]
            = { 16, (unsigned char)(address >> 8), (unsigned char)(address & 0xFF), 0 };
        int sum = 16 + record[1] + record[2];
        for (int i = 0; i < 16; ++i) {
            const int a = address + i;
            static const unsigned char jump[4] = { 0x00, 0xEF, 0x7E, 0xF0 };
            record[4 + i] = a >= 32 && a < 36 ? jump[a - 32] : (unsigned char)((a * 7 + 3) % 251);
            sum += record[4 + i];
        }
        char *p = line;
        *p++ = ':';
        for (int i = 0; i < 20; ++i)
            p += std::snprintf(p, 3, "%02X", record[i]);
        std::snprintf(p, 4, "%02X\n", (-sum) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\n";
}

bool writeAll(const std::string &program, const std::string &dir, int frames)
{
    const int lastAddress = frames * 64 - 1;
    const std::string hexPath = dir + "/bench.hex";
    if (FILE *file = std::fopen(hexPath.c_str(), "w")) {
        const std::string text = firmware(lastAddress);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }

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

    const ChildRun run
        = runFlasher(program, { "write", hexPath, "--all", "--json" }, dir + "/write.json");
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
    // From the end of the command to the end marker: reply 0, then per frame 66 bytes out,
    // the flash time and a "k" back, then the end marker.
    const long long bytes = 1 + frames * (66LL + 1) + 2;
    const double floorSeconds
        = double(bytes) * bitsPerByte / lineRate + frames * deviceFlashMs / 1000.0;

    std::printf("write --all to %d devices, %d frames each\n", deviceCount, frames);
    std::printf("  outcome      %s (exit code %d)\n", good ? "all written" : "WRONG", run.exitCode);
    std::printf("  write part   %.3f s (first write command to last end marker)\n", writeSeconds);
    std::printf("  floor        %.3f s   ratio %.4f (%+.2f%%)   one device's line time\n",
                floorSeconds, writeSeconds / floorSeconds, (writeSeconds / floorSeconds - 1) * 100);
    std::printf("  whole run    %.3f s (start of korvix-flash to its exit, survey included)\n",
                run.wallSeconds);
    std::printf("  CPU          korvix-flash %.3f s = %.2f%% of one core over its run\n",
                run.cpuSeconds, run.cpuSeconds / run.wallSeconds * 100);
    const double byteMs = 1000.0 * bitsPerByte / lineRate;
    // As the flash benchmark counts them: the flash time alone, then the "k" and a whole
    // frame on the line; what is beyond that per frame is the flasher's turn-around.
    std::printf("  device steps frame -> k (ideal %d ms of flash time), "
                "k -> next frame (ideal 67 bytes on the line, %.3f ms):\n",
                deviceFlashMs, 67 * byteMs);
    for (int i = 0; i < deviceCount; ++i) {
        double frameToK = 0, kToFrame = 0;
        timelines[size_t(i)]->steps(frameToK, kToFrame);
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
    const ChildRun run = runFlasher(program, { "list" }, dir + "/list.txt");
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
    std::printf("targets: write part within 2%% of the floor, under 10%% CPU; list under 1 s\n\n");
    bool good = listPorts(program, dir.path().toStdString(), false);
    good = listPorts(program, dir.path().toStdString(), true) && good;
    good = writeAll(program, dir.path().toStdString(), quick ? 128 : 1008) && good;
    return good ? 0 : 1;
}
