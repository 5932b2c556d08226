// How korvix-flash station does on a production bench: simulated devices paced like the real
// line (9600 baud, 2 ms to flash a frame) appear one after another behind the ports it
// watches. A device appears when the benchmark makes the link its port's name leads to
// (settings group "ports"), and vanishes when the link is removed, as a USB adapter's device
// file comes and goes.
//
//  1. Sixteen devices on COM1-COM16 appear at staggered times and get the 64 KB image (1008
//     frames) each. Per device: its write time (write command to end marker, at the device)
//     against its line floor, and its turn-around ("k" to the next frame, less the line time
//     of both: 0 for an ideal loader). An ideal loader (a bare loop in this process) writes a
//     seventeenth device meanwhile, under the same load, as the yardstick. korvix-flash's CPU
//     comes from wait4, its memory from /proc/<pid>/status and ru_maxrss.
//  2. A device behind an adapter that holds every "k" back 16 ms (an FTDI latency timer's
//     default): the station's note at the end, and the reply times of its record in --log.
//  3. Memory over 100 appearances of a small image on four ports: each device is plugged in,
//     written, unplugged, and plugged in again once the station has seen it go.
//
// Targets: each write within 2% of its floor, turn-around within 0.7 ms of the ideal loader,
// under 10% of one core, memory flat over the appearances.
//
//   korvix-bench-station           1008 frames a device, 100 appearances (about 5 minutes)
//   korvix-bench-station --quick   128 frames a device, 20 appearances (about 1 minute)
//   korvix-bench-station --appearances N   the memory part alone, N appearances
//
// The devices run on threads of this process; korvix-flash is a child process.

#include "benchparts.h"
#include "modem.h"
#include "privatesettings.h"
#include "simulateddevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <unistd.h>

using namespace Bench;

namespace {
// KORVIX_BENCH_FLASH runs another program in its place: a wrapper (heaptrack, say) that
// execs korvix-flash with the same arguments.
const std::string program = qEnvironmentVariableIsEmpty("KORVIX_BENCH_FLASH")
    ? std::string(KORVIX_FLASH_PROGRAM)
    : qEnvironmentVariable("KORVIX_BENCH_FLASH").toStdString();

struct Setup
{
    std::string dir; // files of this run
    std::string links; // the links the port names lead to
    bool quick = false;
    int appearances = 0; // --appearances N: part 3 alone, N times
};

std::string linkPath(const Setup &setup, int port)
{
    return setup.links + "/COM" + std::to_string(port);
}

// Every port name leads to a link in the links folder; none of them exists yet.
void mapToLinks(const Setup &setup)
{
    std::vector<std::string> files;
    for (int port = 1; port <= 50; ++port)
        files.push_back(linkPath(setup, port));
    mapPorts(files);
}

void plugIn(const Setup &setup, int port, const SimulatedDevice &device)
{
    const std::string link = linkPath(setup, port);
    ::unlink(link.c_str());
    if (::symlink(device.portPath().c_str(), link.c_str()) != 0)
        std::printf("  could not make %s\n", link.c_str());
}

void unplug(const Setup &setup, int port)
{
    ::unlink(linkPath(setup, port).c_str());
}

// Before its devices go: a link left behind would lead to the next pseudo-terminal that gets
// the same number, another program's.
void unplugAll(const Setup &setup)
{
    for (int port = 1; port <= 50; ++port)
        unplug(setup, port);
}

std::vector<std::string> stationArgs(const std::string &file, int ports)
{
    std::vector<std::string> args { "station", file };
    for (int port = 1; port <= ports; ++port) {
        args.push_back("--port");
        args.push_back("COM" + std::to_string(port));
    }
    return args;
}

// The station's JSON lines, read as the file grows.
class Events
{
public:
    explicit Events(std::string path)
        : path(std::move(path))
    { }
    int count(const char *event, int port)
    {
        read();
        const QString name = QString("COM%1").arg(port);
        return int(std::count_if(objects.begin(), objects.end(), [&](const QJsonObject &o) {
            return o.value("event").toString() == event && o.value("port").toString() == name;
        }));
    }
    bool waitFor(const char *event, int port, int atLeast, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (count(event, port) >= atLeast)
                return true;
            ::usleep(20000);
        }
        return count(event, port) >= atLeast;
    }
    const std::vector<QJsonObject> &all()
    {
        read();
        return objects;
    }

private:
    void read()
    {
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
            return;
        const QByteArray bytes = file.readAll();
        const int end = bytes.lastIndexOf('\n');
        if (end < 0)
            return;
        for (const QByteArray &line : bytes.left(end).split('\n'))
            objects.push_back(QJsonDocument::fromJson(line).object());
        offset += end + 1;
    }
    std::string path;
    qint64 offset = 0;
    std::vector<QJsonObject> objects;
};

DeviceOptions pacedDevice(Timeline *timeline)
{
    DeviceOptions options;
    options.baudRate = lineRate;
    options.flashWriteMs = deviceFlashMs;
    if (timeline)
        options.eventListener = [timeline](const std::string &event) {
            timeline->record(event);
        };
    return options;
}

bool holdsImage(const SimulatedDevice &device, int frames)
{
    const std::vector<std::uint8_t> memory = device.memory();
    for (int address = 0; address < frames * 64; ++address) {
        if (memory[size_t(address)] != firmwareByte(address))
            return false;
    }
    return true;
}

// The station's memory while it runs: samples of VmRSS.
struct MemorySamples
{
    long first = -1, last = -1, lowest = -1, highest = -1;
    long anonymous = -1, fileBacked = -1; // the last sample's RssAnon and RssFile
    void take(const ChildProcess &child)
    {
        const long kb = child.statusKb();
        if (kb < 0)
            return;
        anonymous = child.statusKb("RssAnon");
        fileBacked = child.statusKb("RssFile");
        first = first < 0 ? kb : first;
        last = kb;
        lowest = lowest < 0 ? kb : std::min(lowest, kb);
        highest = std::max(highest, kb);
    }
};

bool stopStation(ChildProcess &station)
{
    ::kill(station.pid(), SIGINT);
    return station.wait();
}

void printCpuAndMemory(const ChildProcess &station, const MemorySamples &memory)
{
    std::printf("  korvix-flash CPU %.3f s over %.1f s = %.2f%% of one core (target under 10%%)\n",
                station.cpuSeconds, station.wallSeconds,
                station.cpuSeconds / station.wallSeconds * 100);
    std::printf("  korvix-flash memory: VmRSS %ld KiB at the first sample, %ld-%ld KiB while it "
                "ran, %ld KiB at the last; max RSS %ld KiB\n",
                memory.first, memory.lowest, memory.highest, memory.last, station.maxResidentKb);
}

// The ideal loader, on a thread of its own: a bare loop writing the same image into a device
// of its own while the station writes its sixteen.
class IdealLoader
{
public:
    explicit IdealLoader(int frames)
        : device(pacedDevice(&timeline))
        , frames(frames)
    { }
    ~IdealLoader()
    {
        if (thread.joinable())
            thread.join();
    }
    bool start()
    {
        if (!device.start())
            return false;
        thread = std::thread([this] {
            Modem modem;
            std::vector<int> image(65536, 0xFF);
            for (int address = 0; address < frames * 64; ++address)
                image[size_t(address)] = firmwareByte(address);
            good = modem.openPort(QString::fromStdString(device.portPath()))
                && bareLoop(modem, image, frames * 64 - 1);
            modem.closePort();
        });
        return true;
    }
    bool finish()
    {
        if (thread.joinable())
            thread.join();
        return good && device.waitForEndMarker(2000) && holdsImage(device, frames);
    }
    const SimulatedDevice &target() const { return device; }
    Timeline timeline;

private:
    SimulatedDevice device;
    int frames;
    std::thread thread;
    bool good = false;
};

struct DeviceFigures
{
    double appearedS = 0;
    double writeS = 0;
    double turnMedian = 0;
    double turnP90 = 0;
    bool written = false;
};

DeviceFigures figuresOf(const SimulatedDevice &device, const Timeline &timeline, int frames,
                        Clock::time_point appeared, Clock::time_point start)
{
    DeviceFigures figures;
    figures.appearedS = msBetween(start, appeared) / 1000;
    Clock::time_point command, marker;
    figures.written = device.endMarkerSeen() && int(device.frames().size()) == frames
        && holdsImage(device, frames) && timeline.first("write-command", command)
        && timeline.first("end-marker", marker);
    if (figures.written)
        figures.writeS = msBetween(command, marker) / 1000;
    const std::vector<double> turns = timeline.turnArounds();
    figures.turnMedian = percentile(turns, 0.5);
    figures.turnP90 = percentile(turns, 0.9);
    return figures;
}

void printDevices(const std::vector<DeviceFigures> &figures, int frames, const IdealLoader &ideal,
                  const std::vector<std::unique_ptr<Timeline>> &timelines)
{
    const double floorS = writeFloorSeconds(frames);
    std::printf("  floor per device %.3f s (%d frames); turn-around = \"k\" to the next frame "
                "less 67 bytes of line time\n",
                floorS, frames);
    std::printf("  device  appeared  write time  ratio to floor  turn-around median / p90\n");
    double worstRatio = 0;
    std::vector<double> allTurns, allFlash;
    for (size_t i = 0; i < figures.size(); ++i) {
        const DeviceFigures &f = figures[i];
        const double ratio = f.writeS / floorS;
        worstRatio = std::max(worstRatio, f.written ? ratio : 99.0);
        std::printf("  COM%-4zu %7.1f s  %s %8.3f s  %.4f (%+.2f%%)  %.3f / %.3f ms\n", i + 1,
                    f.appearedS, f.written ? "" : "NOT WRITTEN", f.writeS, ratio, (ratio - 1) * 100,
                    f.turnMedian, f.turnP90);
        const std::vector<double> turns = timelines[i]->turnArounds();
        allTurns.insert(allTurns.end(), turns.begin(), turns.end());
        const std::vector<double> flash = timelines[i]->frameToK();
        allFlash.insert(allFlash.end(), flash.begin(), flash.end());
    }
    const DeviceFigures idealFigures
        = figuresOf(ideal.target(), ideal.timeline, frames, Clock::now(), Clock::now());
    std::printf("  ideal loader %s %8.3f s  %.4f (%+.2f%%)  (a bare loop on a 17th device "
                "meanwhile)\n",
                idealFigures.written ? "" : "NOT WRITTEN", idealFigures.writeS,
                idealFigures.writeS / floorS, (idealFigures.writeS / floorS - 1) * 100);
    const std::vector<double> idealTurns = ideal.timeline.turnArounds();
    const std::vector<double> idealFlash = ideal.timeline.frameToK();
    const double stationMedian = percentile(allTurns, 0.5);
    const double idealMedian = percentile(idealTurns, 0.5);
    std::printf("  worst write  ratio %.4f (%+.2f%%; target within 2%%)\n", worstRatio,
                (worstRatio - 1) * 100);
    std::printf("  turn-around  station median %.3f ms, p90 %.3f ms over %zu frames\n",
                stationMedian, percentile(allTurns, 0.9), allTurns.size());
    std::printf("               ideal loader (bare loop, same time) median %.3f ms, p90 %.3f ms"
                "\n",
                idealMedian, percentile(idealTurns, 0.9));
    std::printf("               station over the ideal loader: %+.3f ms median (target within "
                "0.7 ms)\n",
                stationMedian - idealMedian);
    std::printf("  device's own frame -> \"k\" (flash time %d ms): median %.3f ms, p90 %.3f ms "
                "(ideal loader's device %.3f / %.3f ms)\n",
                deviceFlashMs, percentile(allFlash, 0.5), percentile(allFlash, 0.9),
                percentile(idealFlash, 0.5), percentile(idealFlash, 0.9));
}

// Part 1: sixteen devices appear at staggered times and get the same image.
bool sixteenDevices(const Setup &setup)
{
    constexpr int deviceCount = 16;
    const int frames = setup.quick ? 128 : 1008;
    const int staggerMs = setup.quick ? 500 : 1500;
    const std::string file = setup.dir + "/sixteen.hex";
    if (!writeFirmware(file, frames * 64 - 1))
        return false;
    std::vector<std::unique_ptr<Timeline>> timelines;
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    for (int i = 0; i < deviceCount; ++i) {
        timelines.push_back(std::make_unique<Timeline>());
        devices.push_back(std::make_unique<SimulatedDevice>(pacedDevice(timelines.back().get())));
        if (!devices.back()->start())
            return false;
    }
    IdealLoader ideal(frames);

    std::printf("station: %d devices appearing %.1f s apart, %d frames each\n", deviceCount,
                staggerMs / 1000.0, frames);
    std::vector<std::string> args = stationArgs(file, deviceCount);
    args.insert(args.end(), { "--json", "--log", setup.dir + "/sixteen-log.jsonl" });
    ChildProcess station;
    if (!station.start(program, args, setup.dir + "/sixteen.json", setup.dir + "/sixteen.err"))
        return false;
    const Clock::time_point start = Clock::now();
    MemorySamples memory;
    std::vector<Clock::time_point> appeared;
    for (int i = 0; i < deviceCount; ++i) {
        ::usleep(useconds_t(staggerMs) * 1000);
        plugIn(setup, i + 1, *devices[size_t(i)]);
        appeared.push_back(Clock::now());
        memory.take(station);
        if (i == deviceCount / 2 && !ideal.start())
            return false;
    }
    const auto allDone = [&] {
        return std::all_of(devices.begin(), devices.end(),
                           [](const auto &device) { return device->endMarkerSeen(); });
    };
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(frames * 90 + 30000);
    while (!allDone() && Clock::now() < limit) {
        memory.take(station);
        ::usleep(500 * 1000);
    }
    ::usleep(500 * 1000); // the last run's record and line
    memory.take(station);
    const bool idealGood = ideal.finish();
    const bool stopped = stopStation(station);
    unplugAll(setup);

    std::vector<DeviceFigures> figures;
    bool good = stopped && station.exitCode == 0 && idealGood;
    for (int i = 0; i < deviceCount; ++i) {
        figures.push_back(figuresOf(*devices[size_t(i)], *timelines[size_t(i)], frames,
                                    appeared[size_t(i)], start));
        good = good && figures.back().written && devices[size_t(i)]->writeCommands() == 1;
    }
    std::printf("  outcome      %s (exit code %d); ideal loader %s\n",
                good ? "every device written once" : "WRONG", station.exitCode,
                idealGood ? "wrote its device" : "FAILED");
    printDevices(figures, frames, ideal, timelines);
    printCpuAndMemory(station, memory);
    std::fflush(stdout);
    return good;
}

QJsonObject lastRecord(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

// Part 2: an adapter that holds every reply back 16 ms.
bool slowAdapter(const Setup &setup)
{
    const int frames = 64;
    const std::string file = setup.dir + "/slow.hex";
    const std::string log = setup.dir + "/slow-log.jsonl";
    const std::string output = setup.dir + "/slow.txt";
    if (!writeFirmware(file, frames * 64 - 1))
        return false;
    DeviceOptions options = pacedDevice(nullptr);
    options.adapterLatencyMs = 16;
    SimulatedDevice device(options);
    if (!device.start())
        return false;
    std::printf("\nstation: a device behind an adapter that holds every reply back %d ms, %d "
                "frames\n",
                options.adapterLatencyMs, frames);
    std::vector<std::string> args = stationArgs(file, 1);
    args.insert(args.end(), { "--log", log });
    ChildProcess station;
    if (!station.start(program, args, output, output))
        return false;
    plugIn(setup, 1, device);
    device.waitForEndMarker(frames * 120 + 15000);
    for (int waited = 0; waited < 5000 && lastRecord(log).isEmpty(); waited += 50)
        ::usleep(50 * 1000);
    stopStation(station);
    unplugAll(setup);

    const QJsonObject record = lastRecord(log);
    QFile text(QString::fromStdString(output));
    QByteArray note;
    if (text.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : text.readAll().split('\n')) {
            if (line.trimmed().startsWith("note:"))
                note = line.trimmed();
        }
    }
    const bool good
        = station.exitCode == 0 && !note.isEmpty() && record.value("replyMedianMs").toDouble() > 5;
    std::printf("  outcome      %s (exit code %d)\n", good ? "note given" : "WRONG",
                station.exitCode);
    std::printf("  the note     %s\n", note.isEmpty() ? "(none)" : note.constData());
    std::printf("  the record   result %s, %d/%d frames, reply median %.2f ms, p90 %.2f ms "
                "(beyond the line time)\n",
                qPrintable(record.value("result").toString()), record.value("frames").toInt(),
                record.value("framesTotal").toInt(), record.value("replyMedianMs").toDouble(),
                record.value("replyP90Ms").toDouble());
    const QJsonObject plain = lastRecord(setup.dir + "/sixteen-log.jsonl");
    if (!plain.isEmpty())
        std::printf("  a direct device in part 1: reply median %.2f ms, p90 %.2f ms\n",
                    plain.value("replyMedianMs").toDouble(), plain.value("replyP90Ms").toDouble());
    std::fflush(stdout);
    return good;
}

// One appearance on port: plugged in, written, unplugged, and seen gone.
bool appearOnce(const Setup &setup, Events &events, int port, SimulatedDevice &device)
{
    const int written = events.count("done", port);
    const int gone = events.count("gone", port);
    plugIn(setup, port, device);
    const bool done = events.waitFor("done", port, written + 1, 20000);
    unplug(setup, port);
    const bool seenGone = done && events.waitFor("gone", port, gone + 1, 20000);
    if (!seenGone) {
        std::printf("  COM%d: %s within 20 s; the station's last lines:\n", port,
                    done ? "not seen gone" : "not written");
        const std::vector<QJsonObject> &all = events.all();
        for (size_t i = all.size() > 8 ? all.size() - 8 : 0; i < all.size(); ++i)
            std::printf("    %s\n",
                        QJsonDocument(all[i]).toJson(QJsonDocument::Compact).constData());
    }
    return seenGone;
}

// Part 3: the station's memory over many appearances of a small image.
bool manyAppearances(const Setup &setup)
{
    constexpr int ports = 4;
    const int appearances = setup.appearances > 0 ? setup.appearances : setup.quick ? 20 : 100;
    const int frames = 4;
    const std::string file = setup.dir + "/small.hex";
    if (!writeFirmware(file, frames * 64 - 1))
        return false;
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    for (int i = 0; i < ports; ++i) {
        devices.push_back(std::make_unique<SimulatedDevice>(pacedDevice(nullptr)));
        if (!devices.back()->start())
            return false;
    }
    std::printf("\nstation: %d appearances of %d devices on %d ports, %d frames each\n",
                appearances, ports, ports, frames);
    std::vector<std::string> args = stationArgs(file, ports);
    args.push_back("--json");
    ChildProcess station;
    const std::string output = setup.dir + "/many.json";
    if (!station.start(program, args, output, setup.dir + "/many.err"))
        return false;
    Events events(output);
    MemorySamples memory;
    bool good = true;
    std::printf("  appearance  VmRSS      (RssAnon, RssFile)\n");
    for (int n = 1; n <= appearances && good; ++n) {
        const int port = (n - 1) % ports + 1;
        good = appearOnce(setup, events, port, *devices[size_t(port - 1)]);
        memory.take(station);
        if (n == 1 || n % (appearances / 10) == 0)
            std::printf("  %10d  %ld KiB  (%ld, %ld KiB)\n", n, memory.last, memory.anonymous,
                        memory.fileBacked);
    }
    stopStation(station);
    unplugAll(setup);
    int written = 0;
    for (const QJsonObject &object : events.all())
        written += object.value("event").toString() == "done"
            && object.value("result").toString() == "written";
    good = good && station.exitCode == 0 && written == appearances;
    std::printf("  outcome      %s: %d of %d appearances written (exit code %d)\n",
                good ? "each written once" : "WRONG", written, appearances, station.exitCode);
    printCpuAndMemory(station, memory);
    std::fflush(stdout);
    return good;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    PrivateSettings settingsDir;
    // The child finds the same private store (and keeps its history in it).
    qputenv("XDG_CONFIG_HOME", settingsDir.path().toLocal8Bit());
    QTemporaryDir dir;
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("KORVIX_BENCH_KEEP"));
    Setup setup;
    setup.dir = dir.path().toStdString();
    setup.links = setup.dir + "/links";
    setup.quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 2 && std::strcmp(argv[1], "--appearances") == 0)
        setup.appearances = std::max(10, std::atoi(argv[2]));
    QDir().mkpath(QString::fromStdString(setup.links));
    mapToLinks(setup);

    std::printf("korvix-flash station against simulated devices at %d baud, %d ms per frame\n",
                lineRate, deviceFlashMs);
    std::printf("targets: each write within 2%% of its floor, turn-around within 0.7 ms of an "
                "ideal loader, under 10%% of one core, memory flat\n");
    printLoad();
    std::printf("\n");
    bool good = true;
    if (setup.appearances == 0) {
        good = sixteenDevices(setup);
        good = slowAdapter(setup) && good;
    }
    good = manyAppearances(setup) && good;
    std::printf("\n");
    printLoad();
    return good ? 0 : 1;
}
