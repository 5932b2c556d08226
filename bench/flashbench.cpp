// How fast and how quietly Write Flash runs: the real window's slot, offscreen, against the
// simulated device paced like the real line (9600 baud, 2 ms to flash a frame).
//
// For each case it prints the wall time against the line-rate floor (every byte on the wire
// in both directions at 10 bits per byte, plus the device's own flash time per frame) and
// against the part of it the host really waits for (the last frame, the end marker and the
// last flash go on after the slot has returned), the CPU time of the GUI thread and of the
// whole process (the simulated device runs on a thread of this process) as a share of the
// wall time, and the longest gap between two ticks of a 10 ms timer in the GUI thread, i.e.
// the longest time the window could not repaint or react. A run against the device without
// any line timing shows what the loader itself spends per frame.
//
// Targets: within 2% of the floor, under 5% CPU, no gap over 100 ms.
//
//   korvix-bench-flash           all cases (the 64 KB image takes about 72 s)
//   korvix-bench-flash --quick   without the 64 KB image

#include "vexofwloader.h"

#include "gapmeter.h"
#include "modem.h"
#include "privatesettings.h"
#include "simulateddevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

class LoaderProbe
{
public:
    // As after a found device and an accepted HEX file.
    static bool attach(Vexofwloader &w, const SimulatedDevice &device, int imageLength)
    {
        w.searchTimer->stop();
        w.portOpen = w.modem->openPort(QString::fromStdString(device.portPath()));
        for (int i = 0; i < Vexofwloader::flashImageSize; ++i)
            w.flashImage[i] = (i * 31 + 7) & 0xFF;
        w.imageLength = imageLength;
        return w.portOpen;
    }
    static void writeFlash(Vexofwloader &w) { w.on_pushButton_2_clicked(); }
    static QString outcome(const Vexofwloader &w) { return w.ui.label_2->text(); }
    static int imageByte(const Vexofwloader &w, int address) { return w.flashImage[address]; }
};

namespace {
constexpr int lineRate = 9600;
constexpr int deviceFlashMs = 2;
constexpr int bitsPerByte = 10;

double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// When the simulated device took each frame and when it released the next one, to tell the
// device's own timing from the loader's.
class DeviceTimeline
{
public:
    using Clock = std::chrono::steady_clock;

    void record(const std::string &event)
    {
        const bool frame = event.rfind("frame ", 0) == 0;
        // "k 0" answers the write command; only the answers to frames follow a flash write.
        const bool release = event.rfind("k ", 0) == 0 && event != "k 0";
        if (!frame && !release)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({ Clock::now(), frame });
    }

    // Mean times, in ms, from a frame to its "k" and from that "k" to the next frame.
    void means(double &frameToK, double &kToNextFrame) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        double toK = 0, toFrame = 0;
        int countToK = 0, countToFrame = 0;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            const double ms
                = std::chrono::duration<double, std::milli>(entries[i].time - entries[i - 1].time)
                      .count();
            if (entries[i - 1].frame && !entries[i].frame) {
                toK += ms;
                ++countToK;
            } else if (!entries[i - 1].frame && entries[i].frame) {
                toFrame += ms;
                ++countToFrame;
            }
        }
        frameToK = countToK ? toK / countToK : 0;
        kToNextFrame = countToFrame ? toFrame / countToFrame : 0;
    }

private:
    struct Entry
    {
        Clock::time_point time;
        bool frame;
    };
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

struct Case
{
    const char *name;
    int imageLength;
    bool silent; // the device never answers: the run waits out the first reply's limit
    bool paced; // false: no line timing, no flash time; shows the loader's own cost per frame
};

bool runCase(const Case &benchCase)
{
    DeviceOptions options;
    options.baudRate = benchCase.paced ? lineRate : 0;
    options.flashWriteMs = benchCase.paced ? deviceFlashMs : 0;
    options.silent = benchCase.silent;
    DeviceTimeline timeline;
    options.eventListener = [&timeline](const std::string &event) {
        timeline.record(event);
    };
    SimulatedDevice device(options);
    if (!device.start()) {
        std::printf("%s: the simulated device did not start: %s\n", benchCase.name,
                    device.errorString().c_str());
        return false;
    }
    Vexofwloader window;
    if (!LoaderProbe::attach(window, device, benchCase.imageLength)) {
        std::printf("%s: could not open %s\n", benchCase.name, device.portPath().c_str());
        return false;
    }

    GapMeter gaps;
    QElapsedTimer wall;
    const double threadStart = threadCpuSeconds();
    const double processStart = processCpuSeconds();
    wall.start();
    LoaderProbe::writeFlash(window);
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    const double threadCpu = threadCpuSeconds() - threadStart;
    const double processCpu = processCpuSeconds() - processStart;
    const qint64 longestGap = gaps.longestMs();

    const int frames = benchCase.silent ? 0 : benchCase.imageLength / 64 + 1;
    // Host: the command, the frames and the end marker; device: one "k" per frame.
    const long long hostBytes = 8 + 66LL * frames + 2;
    const long long deviceBytes = frames;
    const double floorSeconds = double(hostBytes + deviceBytes) * bitsPerByte / lineRate
        + frames * deviceFlashMs / 1000.0;
    // What the host really waits for: the command and every "k", but not the last frame, the
    // end marker or the flashing of the last frame, which go on after the slot returned.
    const long long awaitedBytes = 8 + deviceBytes + 66LL * std::max(frames - 1, 0);
    const double awaitedSeconds = double(awaitedBytes) * bitsPerByte / lineRate
        + std::max(frames - 1, 0) * deviceFlashMs / 1000.0;

    bool good = true;
    if (!benchCase.silent) {
        good = device.waitForEndMarker(2000) && int(device.frames().size()) == frames;
        const std::vector<std::uint8_t> memory = device.memory();
        for (int address = 0; good && address <= benchCase.imageLength; ++address)
            good = memory[address] == LoaderProbe::imageByte(window, address);
    }

    std::printf("%s\n", benchCase.name);
    std::printf("  outcome      %s (%s)\n", good ? "ok" : "WRONG",
                qPrintable(LoaderProbe::outcome(window)));
    if (benchCase.silent) {
        std::printf("  wall time    %.3f s (waiting out the first reply's limit)\n", wallSeconds);
    } else if (!benchCase.paced) {
        std::printf("  wall time    %.3f s = %.3f ms per frame (no line timing at all)\n",
                    wallSeconds, wallSeconds * 1000 / frames);
    } else {
        std::printf("  bytes        %lld from the host, %lld from the device, %d frames\n",
                    hostBytes, deviceBytes, frames);
        std::printf("  wall time    %.3f s\n", wallSeconds);
        std::printf("  floor        %.3f s   ratio %.4f (%+.2f%%)   every byte on the wire\n",
                    floorSeconds, wallSeconds / floorSeconds,
                    (wallSeconds / floorSeconds - 1) * 100);
        std::printf("  awaited      %.3f s   ratio %.4f (%+.2f%%)   what the host waits for\n",
                    awaitedSeconds, wallSeconds / awaitedSeconds,
                    (wallSeconds / awaitedSeconds - 1) * 100);
        // Ideal: the flash time, then the "k" and a whole frame on the line.
        double frameToK = 0, kToNextFrame = 0;
        timeline.means(frameToK, kToNextFrame);
        const double byteMs = 1000.0 * bitsPerByte / lineRate;
        std::printf("  per frame    device frame -> k %.3f ms (ideal %d), k -> next frame "
                    "%.3f ms (ideal %.3f)\n",
                    frameToK, deviceFlashMs, kToNextFrame, 67 * byteMs);
    }
    std::printf("  CPU          GUI thread %.3f s = %.2f%% of wall; process %.3f s = %.2f%%\n",
                threadCpu, threadCpu / wallSeconds * 100, processCpu,
                processCpu / wallSeconds * 100);
    std::printf("  longest gap  %lld ms between two processed event batches\n",
                static_cast<long long>(longestGap));
    std::fflush(stdout);
    return good;
}
} // namespace

int main(int argc, char *argv[])
{
    // Offscreen unless told otherwise, and never the user's settings or serial ports.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    PrivateSettings settingsDir;
    {
        QSettings settings("VEZ", "Korvix");
        for (int i = 1; i <= 50; ++i)
            settings.setValue(QString("ports/COM%1").arg(i), "/nonexistent/korvix-bench-port");
    }
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;

    std::printf("Write Flash against the simulated device at %d baud, %d ms per frame\n", lineRate,
                deviceFlashMs);
    std::printf("targets: within 2%% of the floor, under 5%% CPU, no gap over 100 ms\n\n");

    const Case cases[] = {
        { "small image (imageLength 1023, 16 frames)", 1023, false, true },
        { "64 KB image (imageLength 64511, 1008 frames)", 64511, false, true },
        { "64 KB image, device without line timing", 64511, false, false },
        { "silent device (no reply to the write command)", 1023, true, true },
    };
    bool allGood = true;
    for (const Case &benchCase : cases) {
        if (quick && benchCase.imageLength == 64511 && benchCase.paced)
            continue;
        allGood = runCase(benchCase) && allGood;
    }
    return allGood ? 0 : 1;
}
