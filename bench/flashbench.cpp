// How fast and how quietly a flash write runs, against the simulated device paced like the
// real line (9600 baud, 2 ms to flash a frame). Three ways to drive the same exchange, each
// in the same run:
//  - bare loop: a plain loop on the GUI thread that sends a frame for every "k" and does
//    nothing else, the yardstick for the turn-around;
//  - writer: FlashWriter alone, as the command-line flasher uses it;
//  - window: the real window's Write Flash, shown (offscreen, or in a real X window when the
//    bench runs with QT_QPA_PLATFORM=xcb under Xvfb).
//
// For each it prints the wall time against the line-rate floor (every byte on the wire in
// both directions at 10 bits per byte, plus the device's flash time per frame; the host waits
// for all of it, the last "k" included), the turn-around from the device's "k" to the next
// frame (median and 90th percentile; the frame's own 66 byte times and the "k" are taken
// off, so 0 is a host that answers at once), for the writer the time from a frame's line time
// to its "k" in hand as it records it (the device's 2 ms and its "k" on the line, plus what the
// host adds), the CPU time of the process (the simulated device runs on a thread of it) and
// of the GUI thread as a share of the wall time, and the longest gap between two ticks of a 10 ms
// timer in the GUI thread: the longest time the window could not repaint or react.
//
// Targets: turn-around within 0.4 ms of the bare loop, within 1% of the floor, under 5% CPU,
// no gap over 100 ms.
//
//   korvix-bench-flash           the 64 KB image, three times (about 4 minutes)
//   korvix-bench-flash --quick   a 4 KB image instead
//   xvfb-run -a env QT_QPA_PLATFORM=xcb korvix-bench-flash      the same in a real X window

#include "vexofwloader.h"

#include "benchparts.h"
#include "flashtransfer.h"
#include "flashwriter.h"
#include "messages.h"
#include "gapmeter.h"
#include "modem.h"
#include "privatesettings.h"
#include "simulateddevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

class LoaderProbe
{
public:
    // As after a found device and an accepted HEX file.
    static bool attach(Vexofwloader &w, const SimulatedDevice &device,
                       const std::vector<int> &image, int imageLength)
    {
        const bool opened = w.search->adoptPort(QString::fromStdString(device.portPath()));
        std::copy(image.begin(), image.end(), w.flashImage);
        w.imageLength = imageLength;
        w.ui.pushButton_2->setEnabled(opened);
        return opened;
    }
    // Presses Write Flash and returns once the window has shown the outcome.
    static void writeFlash(Vexofwloader &w)
    {
        w.ui.pushButton_2->click();
        if (!w.flashRunning)
            return;
        QEventLoop loop;
        QObject::connect(w.flashWriter, &FlashWriter::finished, &loop, &QEventLoop::quit,
                         Qt::QueuedConnection);
        loop.exec();
    }
    static QString outcome(const Vexofwloader &w) { return w.ui.label_2->text(); }
};

using namespace Bench;

namespace {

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

std::vector<int> benchImage()
{
    std::vector<int> image(Korvix::imageSize);
    for (int i = 0; i < Korvix::imageSize; ++i)
        image[i] = (i * 31 + 7) & 0xFF;
    return image;
}

enum class Driver { BareLoop, Writer, Window };

const char *driverName(Driver driver)
{
    switch (driver) {
    case Driver::BareLoop:
        return "bare loop";
    case Driver::Writer:
        return "writer";
    case Driver::Window:
        return "window";
    }
    return "";
}

struct Figures
{
    double turnAroundMedian = 0;
    double turnAroundP90 = 0;
};

bool runCase(Driver driver, int imageLength, Figures &figures)
{
    DeviceOptions options;
    options.baudRate = lineRate;
    options.flashWriteMs = deviceFlashMs;
    Timeline timeline;
    options.eventListener = [&timeline](const std::string &event) {
        timeline.record(event);
    };
    SimulatedDevice device(options);
    if (!device.start()) {
        std::printf("the simulated device did not start: %s\n", device.errorString().c_str());
        return false;
    }
    const std::vector<int> image = benchImage();
    const QString portPath = QString::fromStdString(device.portPath());

    // Everything that the run needs is set up before the clocks start.
    Modem modem;
    FlashWriter writer;
    std::unique_ptr<Vexofwloader> window;
    if (driver == Driver::Window) {
        window = std::make_unique<Vexofwloader>();
        window->show();
        if (!LoaderProbe::attach(*window, device, image, imageLength)) {
            std::printf("could not open %s\n", qPrintable(portPath));
            return false;
        }
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    } else if (!modem.openPort(portPath)) {
        std::printf("could not open %s\n", qPrintable(portPath));
        return false;
    }

    GapMeter gaps;
    QElapsedTimer wall;
    const double threadStart = threadCpuSeconds();
    const double processStart = processCpuSeconds();
    wall.start();
    QString outcome;
    float replyMedian = 0, replyP90 = 0;
    switch (driver) {
    case Driver::BareLoop:
        outcome = Bench::bareLoop(modem, image, imageLength) ? "done" : "FAILED";
        break;
    case Driver::Writer: {
        QEventLoop loop;
        FlashWriter::Outcome result = FlashWriter::Outcome::NoReply;
        QObject::connect(&writer, &FlashWriter::finished, &loop, [&](const FlashWriter::Result &r) {
            result = r.outcome;
            replyMedian = r.medianReplyMs();
            replyP90 = r.p90ReplyMs();
            loop.quit();
        });
        std::vector<quint8> bytes(image.begin(), image.end());
        if (writer.start(&modem, portPath, bytes, imageLength))
            loop.exec();
        outcome = Messages::writeOutcome(result);
        break;
    }
    case Driver::Window:
        LoaderProbe::writeFlash(*window);
        outcome = LoaderProbe::outcome(*window);
        break;
    }
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    const double threadCpu = threadCpuSeconds() - threadStart;
    const double processCpu = processCpuSeconds() - processStart;
    const qint64 longestGap = gaps.longestMs();

    const int frames = imageLength / 64 + 1;
    bool good = device.waitForEndMarker(2000) && int(device.frames().size()) == frames;
    const std::vector<std::uint8_t> memory = device.memory();
    for (int address = 0; good && address <= imageLength; ++address)
        good = memory[address] == image[address];

    // Host: the command, the frames and the end marker; device: a "k" for the command and one
    // for every frame.
    const long long hostBytes = 8 + 66LL * frames + 2;
    const long long deviceBytes = frames + 1;
    const double floorSeconds = double(hostBytes + deviceBytes) * bitsPerByte / lineRate
        + frames * deviceFlashMs / 1000.0;
    // From the "k" leaving the device to the frame's last byte arriving, less the "k" and the
    // frame's 66 bytes on the line: whatever the host adds.
    const std::vector<double> turnArounds = timeline.turnArounds();
    figures.turnAroundMedian = percentile(turnArounds, 0.5);
    figures.turnAroundP90 = percentile(turnArounds, 0.9);

    std::printf("%s (%s platform)\n", driverName(driver),
                qPrintable(QGuiApplication::platformName()));
    std::printf("  outcome      %s: %s\n", good ? "device holds the image" : "WRONG",
                qPrintable(outcome));
    std::printf("  wall time    %.3f s for %d frames; floor %.3f s, ratio %.4f (%+.2f%%)\n",
                wallSeconds, frames, floorSeconds, wallSeconds / floorSeconds,
                (wallSeconds / floorSeconds - 1) * 100);
    std::printf("  turn-around  k -> next frame: median %.3f ms, p90 %.3f ms over %zu frames\n",
                figures.turnAroundMedian, figures.turnAroundP90, turnArounds.size());
    if (driver == Driver::Writer)
        std::printf("  reply        beyond the frame's line time, as the writer saw it: median "
                    "%.3f ms, p90 %.3f ms\n",
                    double(replyMedian), double(replyP90));
    std::printf("  CPU          process %.3f s = %.2f%% of wall; GUI thread %.3f s = %.2f%%\n",
                processCpu, processCpu / wallSeconds * 100, threadCpu,
                threadCpu / wallSeconds * 100);
    if (driver == Driver::BareLoop)
        std::printf("  longest gap  (the loop holds the GUI thread by design)\n");
    else
        std::printf("  longest gap  %lld ms between two ticks of the GUI thread's timer\n",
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
    const int imageLength = quick ? 4095 : Korvix::highestImageAddress;

    std::printf("Flash write against the simulated device at %d baud, %d ms per frame, "
                "imageLength %d\n",
                lineRate, deviceFlashMs, imageLength);
    std::printf("targets: turn-around within 0.4 ms of the bare loop, within 1%% of the floor, "
                "under 5%% CPU, no gap over 100 ms\n");
    printLoad();
    std::printf("\n");

    bool allGood = true;
    Figures bare, writer, window;
    allGood = runCase(Driver::BareLoop, imageLength, bare) && allGood;
    allGood = runCase(Driver::Writer, imageLength, writer) && allGood;
    allGood = runCase(Driver::Window, imageLength, window) && allGood;
    std::printf("\nturn-around over the bare loop: writer %+.3f ms, window %+.3f ms (median)\n",
                writer.turnAroundMedian - bare.turnAroundMedian,
                window.turnAroundMedian - bare.turnAroundMedian);
    printLoad();
    return allGood ? 0 : 1;
}
