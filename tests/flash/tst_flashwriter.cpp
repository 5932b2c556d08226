// FlashWriter against the simulated device on a pseudo-terminal: how every kind of run ends,
// what reaches the device, and that nothing but a run the device confirmed in full is called
// written.

#include "flashwriter.h"

#include "linefiller.h"
#include "modem.h"
#include "privatesettings.h"
#include "restartmarks.h"
#include "simulateddevice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int imageSize = 65000;
// Ten frames.
constexpr int tenFrames = 639;

std::vector<quint8> patternImage()
{
    std::vector<quint8> image(imageSize);
    for (int i = 0; i < imageSize; ++i)
        image[i] = quint8(i * 13 + i / 251);
    return image;
}

// What a correct run puts on the line, worked out from the wire format alone.
std::string expectedWire(const std::vector<quint8> &image, int imageLength)
{
    std::string wire = "@h#####;";
    for (int position = 0; position <= imageLength; position += 64) {
        wire += char(position & 0xFF);
        wire += char(position >> 8);
        for (int i = 0; i < 64; ++i)
            wire += char(image[position + i]);
    }
    return wire + "\xFF\xFF";
}

// The device memory equals the image from 0 to imageLength's last frame, erased elsewhere.
bool memoryHolds(const SimulatedDevice &device, const std::vector<quint8> &image, int imageLength)
{
    const std::vector<std::uint8_t> memory = device.memory();
    const int end = imageLength < 0 ? 0 : (imageLength / 64 + 1) * 64;
    for (int address = 0; address < SimulatedDevice::memorySize; ++address) {
        const int expected = address < end ? image[address] : 0xFF;
        if (memory[address] != expected)
            return false;
    }
    return true;
}

// A simulated device without line timing answers as fast as the pseudo-terminal carries
// bytes; at this rate a frame's line time is well under a microsecond, so its replies count.
// A second "k" is still one too many at any rate.
constexpr int unpacedLineRate = 1'000'000'000;

FlashTimeLimits shortLimits(int lineRate = unpacedLineRate)
{
    FlashTimeLimits limits;
    limits.firstReply = std::chrono::milliseconds(1500);
    limits.reply = std::chrono::milliseconds(800);
    limits.write = std::chrono::milliseconds(500);
    limits.lineRate = lineRate;
    return limits;
}

using Options = std::function<void(DeviceOptions &)>;
} // namespace
Q_DECLARE_METATYPE(Options)
namespace {

// One run from start to finished, against a device that is already running.
struct Run
{
    FlashWriter writer;
    Modem modem;
    QString deviceFile;
    std::unique_ptr<QSignalSpy> finished;
    std::vector<std::pair<int, int>> progress;

    bool start(const SimulatedDevice &device, const std::vector<quint8> &image, int imageLength,
               int lineRate = unpacedLineRate)
    {
        deviceFile = QString::fromStdString(device.portPath());
        if (!modem.openPort(deviceFile))
            return false;
        writer.setTimeLimits(shortLimits(lineRate));
        finished = std::make_unique<QSignalSpy>(&writer, &FlashWriter::finished);
        QObject::connect(&writer, &FlashWriter::progress,
                         [this](int n, int total) { progress.emplace_back(n, total); });
        return writer.start(&modem, deviceFile, image, imageLength);
    }
    bool wait(int timeoutMs = 20000) { return finished->count() == 1 || finished->wait(timeoutMs); }
    FlashWriter::Result result() const
    {
        return finished->at(0).at(0).value<FlashWriter::Result>();
    }
};
} // namespace

class FlashWriterTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void outcomes_data();
    void outcomes();
    void replyFaults_data();
    void replyFaults();
    void replyTimePercentiles();
    void lostByteThenSecondPress();
    void replyWaitingAtExpiry();
    void progressCountsConfirmedFrames();
    void refusals_data();
    void refusals();
    void interruptStopsAfterTheFrame();
    void destructorStopsARun();
    void severalWritersAtOnce();

private:
    std::unique_ptr<PrivateSettings> settingsDir;
};

void FlashWriterTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
}

void FlashWriterTest::init()
{
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    settings.sync();
}

void FlashWriterTest::outcomes_data()
{
    QTest::addColumn<Options>("options");
    QTest::addColumn<int>("outcome"); // FlashWriter::Outcome
    QTest::addColumn<int>("framesConfirmed");
    QTest::addColumn<int>("framesArrived"); // frames the device received
    QTest::addColumn<bool>("marked");

    using O = FlashWriter::Outcome;
    // Only a run whose every frame was confirmed is written; the end marker follows the last
    // "k", never comes before it.
    QTest::newRow("every frame confirmed")
        << Options([](DeviceOptions &) {}) << int(O::Written) << 10 << 10 << false;
    QTest::newRow("chatty device: other bytes before every k")
        << Options([](DeviceOptions &o) { o.bytesBeforeEachK = "xy?K"; }) << int(O::Written) << 10
        << 10 << false;
    QTest::newRow("no answer to the write command")
        << Options([](DeviceOptions &o) { o.silentAfterFrame = 0; }) << int(O::NoReply) << 0 << 0
        << true;
    QTest::newRow("silent in the middle")
        << Options([](DeviceOptions &o) { o.silentAfterFrame = 4; }) << int(O::NoReply) << 3 << 4
        << true;
    QTest::newRow("last frame rejected") << Options([](DeviceOptions &o) {
        o.replaceReply = 10;
        o.replacementReply = "?";
    }) << int(O::NoReply) << 9 << 10 << true;
    QTest::newRow("silent after the last frame")
        << Options([](DeviceOptions &o) { o.silentAfterFrame = 10; }) << int(O::NoReply) << 9 << 10
        << true;
    // Unplugging restarts the device: no mark.
    QTest::newRow("unplugged after the last frame")
        << Options([](DeviceOptions &o) { o.vanishAfterFrame = 10; }) << int(O::DeviceGone) << 9
        << 10 << false;
    // The device takes the last frame and confirms it, then stops reading with the line full:
    // the end marker cannot go out.
    QTest::newRow("end marker write failing") << Options([](DeviceOptions &o) {
        o.stopReadingAfterFrame = 10;
        o.fillLineWhenStopping = true;
    }) << int(O::WriteFailed) << 10 << 10 << true;
    // A stalled device in the middle of a run: the next frame cannot go out. (One that also
    // floods the line with "k" is stopped sooner: see replyFaults.)
    QTest::newRow("device stops reading during the write") << Options([](DeviceOptions &o) {
        o.stopReadingAfterFrame = 3;
        o.fillLineWhenStopping = true;
    }) << int(O::WriteFailed) << 3 << 3 << true;
    QTest::newRow("unplugged after the write command")
        << Options([](DeviceOptions &o) { o.vanishAfterFrame = 0; }) << int(O::DeviceGone) << 0 << 0
        << false;
}

void FlashWriterTest::outcomes()
{
    QFETCH(Options, options);
    QFETCH(int, outcome);
    QFETCH(int, framesConfirmed);
    QFETCH(int, framesArrived);
    QFETCH(bool, marked);

    DeviceOptions deviceOptions;
    options(deviceOptions);
    LineFiller filler;
    if (deviceOptions.fillLineWhenStopping) {
        deviceOptions.eventListener = [&filler](const std::string &event) {
            if (event == "stopped-reading")
                filler.fill();
        };
    }
    SimulatedDevice device(deviceOptions);
    QVERIFY2(device.start(), device.errorString().c_str());
    if (deviceOptions.fillLineWhenStopping)
        QVERIFY(filler.open(device.portPath()));
    const std::vector<quint8> image = patternImage();
    Run run;
    QVERIFY(run.start(device, image, tenFrames));
    QVERIFY(run.writer.isRunning());
    // Marked while the run goes on: a program that dies half way leaves the mark behind.
    QVERIFY(RestartMarks::isMarked(run.deviceFile));
    QVERIFY(run.wait());
    QVERIFY(!run.writer.isRunning());

    const FlashWriter::Result result = run.result();
    if (int(result.outcome) != outcome) {
        for (const std::string &event : device.events()) // what the device saw, for the log
            qInfo("%s", event.c_str());
    }
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(result.framesConfirmed, framesConfirmed);
    QCOMPARE(result.blockTotal, 10);
    QVERIFY(device.waitForFrames(framesArrived, 2000));
    QCOMPARE(int(device.frames().size()), framesArrived);
    QCOMPARE(RestartMarks::isMarked(run.deviceFile), marked);

    const bool written = result.outcome == FlashWriter::Outcome::Written;
    if (written) {
        QVERIFY(device.waitForEndMarker(2000));
        QVERIFY(device.waitUntil(
            [&] { return device.received() == expectedWire(image, tenFrames); }, 2000));
        QVERIFY(memoryHolds(device, image, tenFrames));
        QCOMPARE(result.otherReplies, int(deviceOptions.bytesBeforeEachK.size()) * 11);
    } else {
        // After an abort the device gets nothing more: no end marker, nothing after the last
        // frame that arrived.
        QTest::qWait(100);
        QVERIFY(!device.endMarkerSeen());
        if (!device.readingStopped())
            QCOMPARE(device.received(),
                     expectedWire(image, tenFrames).substr(0, 8 + 66 * framesArrived));
    }
    QVERIFY(device.bootLoaderFrames().empty());
}

void FlashWriterTest::replyFaults_data()
{
    QTest::addColumn<Options>("options");
    QTest::addColumn<int>("outcome"); // FlashWriter::Outcome
    QTest::addColumn<int>("framesConfirmed");
    QTest::addColumn<int>("baudRate"); // of the paced device and of the check alike

    // Paced like a line and checked at its rate, as the program runs. Ten frames; the device
    // takes 20 ms to write one. Reply 0 answers the write command.
    //
    // Only the time tells a "k" that came too soon, and the writer takes the time when it
    // reads: a writer thread the machine holds up for a frame's line time (69 ms at 9600
    // baud) finds an early "k" as late as a true one. The faults are therefore tried on a
    // slow line, where only a stall of some 270 ms could hide them; the clean runs keep the
    // real rate, so that a good device is never taken for a faulty one there.
    using O = FlashWriter::Outcome;
    const int line = Korvix::lineRate;
    const int slow = 2400;
    QTest::newRow("clean run") << Options([](DeviceOptions &) {}) << int(O::Written) << 10 << line;
    QTest::newRow("chatty: other bytes before every k")
        << Options([](DeviceOptions &o) { o.bytesBeforeEachK = "?K"; }) << int(O::Written) << 10
        << line;
    // Counting every "k" once sent the next frame while the device was still writing a row,
    // and it lost half the frames while the run was called written.
    QTest::newRow("every k twice, deaf while writing a row") << Options([](DeviceOptions &o) {
        o.doubleEachK = true;
        o.deafWhileFlashing = true;
    }) << int(O::UnexpectedReply) << 0 << slow;
    // 60 "k" at once for the command, then nothing is read: every frame "confirmed" in no
    // time while the device holds nothing.
    QTest::newRow("flood of k, then deaf") << Options([](DeviceOptions &o) {
        o.stopReadingAfterFrame = 0;
        o.floodKWhenStopping = 59;
    }) << int(O::UnexpectedReply) << 0 << line;
    QTest::newRow("stray k before the command's reply")
        << Options([](DeviceOptions &o) { o.bytesBeforeFirstK = "k"; }) << int(O::UnexpectedReply)
        << 0 << slow;
    QTest::newRow("second k for frame 5") << Options([](DeviceOptions &o) {
        o.replaceReply = 5;
        o.replacementReply = "kk";
    }) << int(O::UnexpectedReply) << 5 << slow;
    QTest::newRow("k early for frame 3")
        << Options([](DeviceOptions &o) { o.replyAtFrameStart = 3; }) << int(O::UnexpectedReply)
        << 2 << slow;
    // The end marker is withheld as well.
    QTest::newRow("k early for the last frame")
        << Options([](DeviceOptions &o) { o.replyAtFrameStart = 10; }) << int(O::UnexpectedReply)
        << 9 << slow;
}

void FlashWriterTest::replyFaults()
{
    QFETCH(Options, options);
    QFETCH(int, outcome);
    QFETCH(int, framesConfirmed);
    QFETCH(int, baudRate);

    DeviceOptions deviceOptions;
    deviceOptions.baudRate = baudRate;
    deviceOptions.flashWriteMs = 20;
    options(deviceOptions);
    SimulatedDevice device(deviceOptions);
    QVERIFY2(device.start(), device.errorString().c_str());
    const std::vector<quint8> image = patternImage();
    Run run;
    QVERIFY(run.start(device, image, tenFrames, baudRate));
    QVERIFY(run.wait());

    const FlashWriter::Result result = run.result();
    if (int(result.outcome) != outcome) {
        for (const std::string &event : device.events())
            qInfo("%s", event.c_str());
    }
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(result.framesConfirmed, framesConfirmed);
    QCOMPARE(int(result.replyMs.size()), framesConfirmed);
    for (const float ms : result.replyMs)
        QVERIFY(ms >= 0);
    const bool written = result.outcome == FlashWriter::Outcome::Written;
    QCOMPARE(RestartMarks::isMarked(run.deviceFile), !written);

    // What went out is the exchange, byte for byte, up to where the run stopped: whole frames
    // only, and the end marker only after a run written in full.
    const std::string wire = expectedWire(image, tenFrames);
    if (written) {
        QVERIFY(device.waitForEndMarker(3000));
        QVERIFY(device.waitUntil([&] { return device.received() == wire; }, 3000));
        QVERIFY(memoryHolds(device, image, tenFrames));
    } else {
        QVERIFY(result.framesSent <= framesConfirmed + 1);
        const std::string sent = wire.substr(0, 8 + 66 * std::size_t(result.framesSent));
        if (!device.readingStopped())
            QVERIFY(device.waitUntil([&] { return device.received() == sent; }, 3000));
        QTest::qWait(150);
        QVERIFY(!device.endMarkerSeen());
        QVERIFY(sent.compare(0, device.received().size(), device.received()) == 0);
    }
    // Nothing reached the boot loader's area.
    QVERIFY(device.bootLoaderFrames().empty());
    const std::vector<std::uint8_t> memory = device.memory();
    QVERIFY(std::all_of(memory.begin() + Korvix::bootLoaderStart, memory.end(),
                        [](std::uint8_t byte) { return byte == SimulatedDevice::erasedByte; }));
}

void FlashWriterTest::replyTimePercentiles()
{
    FlashWriter::Result result;
    QCOMPARE(result.medianReplyMs(), 0.0f);
    QCOMPARE(result.p90ReplyMs(), 0.0f);
    result.replyMs = { 7, 1, 3, 9, 5, 2, 8, 4, 10, 6 };
    QCOMPARE(result.medianReplyMs(), 5.0f);
    QCOMPARE(result.p90ReplyMs(), 9.0f);
    QCOMPARE(result.replyMsPercentile(100), 10.0f);
    QCOMPARE(result.replyMsPercentile(0), 1.0f);
    result.replyMs = { 4 };
    QCOMPARE(result.p90ReplyMs(), 4.0f);
    // The order of replyMs is the frames' order, not touched by asking.
    result.replyMs = { 3, 1, 2 };
    QCOMPARE(result.medianReplyMs(), 2.0f);
    QCOMPARE(result.replyMs, std::vector<float>({ 3, 1, 2 }));
}

void FlashWriterTest::lostByteThenSecondPress()
{
    // One byte of frame 3 never reaches the device. Its boot loader has no time-out inside a
    // frame: it waits for the missing byte and would take the next write command as the rest
    // of that frame, shifting every frame after it, addresses included.
    DeviceOptions options;
    options.loseByteFrame = 3;
    options.loseByteIndex = 20;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    const std::vector<quint8> image = patternImage();
    Run run;
    QVERIFY(run.start(device, image, tenFrames));
    QVERIFY(run.wait());
    QCOMPARE(int(run.result().outcome), int(FlashWriter::Outcome::NoReply));
    QCOMPARE(run.result().framesConfirmed, 2);
    QVERIFY(RestartMarks::isMarked(run.deviceFile));
    const std::string before = device.received();

    // The second press is refused before anything goes out: the device needs a restart.
    FlashWriter second;
    QVERIFY(!second.start(&run.modem, run.deviceFile, image, tenFrames));
    QVERIFY(!device.waitUntil([&] { return device.received() != before; }, 300));
    QCOMPARE(device.writeCommands(), 1);
    QVERIFY(device.bootLoaderFrames().empty());
    QVERIFY(!memoryHolds(device, image, tenFrames));
}

void FlashWriterTest::replyWaitingAtExpiry()
{
    // The writer itself is held up (here: the whole test process is stopped) while the device,
    // a process of its own, answers in time. When the writer runs again its limit has passed,
    // but the "k" is waiting: it counts.
    QProcess simulator;
    simulator.setProgram(KORVIX_SIMDEVICE_PROGRAM);
    simulator.setArguments({ "--flash-ms", "150", "--quiet", "--stdin-lifetime" });
    simulator.start();
    QVERIFY2(simulator.waitForStarted(5000), qPrintable(simulator.errorString()));
    QByteArray line;
    QElapsedTimer clock;
    clock.start();
    while (!line.contains('\n') && clock.elapsed() < 5000) {
        simulator.waitForReadyRead(100);
        line += simulator.readAllStandardOutput();
    }
    QVERIFY2(line.startsWith("PORT "), line.constData());
    const QString deviceFile = QString::fromLocal8Bit(line.mid(5).trimmed());

    Modem modem;
    QVERIFY(modem.openPort(deviceFile));
    FlashWriter writer;
    FlashTimeLimits limits;
    limits.firstReply = std::chrono::milliseconds(1000);
    limits.reply = std::chrono::milliseconds(400); // the device takes 150 ms for a frame
    limits.lineRate = unpacedLineRate;
    writer.setTimeLimits(limits);
    QSignalSpy finished(&writer, &FlashWriter::finished);
    bool stopped = false;
    connect(&writer, &FlashWriter::progress, this, [&](int confirmed, int) {
        if (confirmed != 1 || stopped)
            return;
        // Frame 2 is on its way: stop for longer than the reply limit, and let a child
        // process wake us.
        stopped = true;
        const pid_t child = fork();
        if (child == 0) {
            const timespec pause { 0, 900 * 1000 * 1000 };
            nanosleep(&pause, nullptr);
            kill(getppid(), SIGCONT);
            _exit(0);
        }
        if (child > 0) {
            kill(getpid(), SIGSTOP);
            waitpid(child, nullptr, 0);
        }
    });
    QVERIFY(writer.start(&modem, deviceFile, patternImage(), 255));
    QVERIFY(finished.wait(20000));
    QVERIFY(stopped);
    const auto result = finished.at(0).at(0).value<FlashWriter::Result>();
    QCOMPARE(int(result.outcome), int(FlashWriter::Outcome::Written));
    QCOMPARE(result.framesConfirmed, 4);
    simulator.closeWriteChannel();
    QVERIFY(simulator.waitForFinished(5000));
}

void FlashWriterTest::progressCountsConfirmedFrames()
{
    // A chatty device sends more bytes than frames; the progress counts frames confirmed, and
    // reaches the total only with the last "k".
    DeviceOptions options;
    options.bytesBeforeEachK = "xyz";
    options.silentAfterFrame = 5;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Run run;
    QVERIFY(run.start(device, patternImage(), 319));
    QVERIFY(run.wait());
    QCOMPARE(int(run.result().outcome), int(FlashWriter::Outcome::NoReply));
    const std::vector<std::pair<int, int>> expected
        = { { 0, 5 }, { 1, 5 }, { 2, 5 }, { 3, 5 }, { 4, 5 } };
    QCOMPARE(run.progress, expected);

    SimulatedDevice whole(DeviceOptions {});
    QVERIFY2(whole.start(), whole.errorString().c_str());
    Run complete;
    QVERIFY(complete.start(whole, patternImage(), 319));
    QVERIFY(complete.wait());
    QCOMPARE(int(complete.result().outcome), int(FlashWriter::Outcome::Written));
    QCOMPARE(complete.progress.size(), size_t(6));
    QCOMPARE(complete.progress.back(), std::make_pair(5, 5));
}

void FlashWriterTest::refusals_data()
{
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<bool>("markedBefore");
    QTest::addColumn<bool>("open");

    QTest::newRow("64512: into the boot loader") << 64512 << false << true;
    QTest::newRow("70000: beyond the image") << 70000 << false << true;
    QTest::newRow("-2") << -2 << false << true;
    QTest::newRow("device waits for a restart") << 100 << true << true;
    QTest::newRow("port not open") << 100 << false << false;
}

void FlashWriterTest::refusals()
{
    QFETCH(int, imageLength);
    QFETCH(bool, markedBefore);
    QFETCH(bool, open);

    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    const QString deviceFile = QString::fromStdString(device.portPath());
    if (markedBefore)
        RestartMarks::mark(deviceFile);
    Modem modem;
    if (open)
        QVERIFY(modem.openPort(deviceFile));
    FlashWriter writer;
    QSignalSpy finished(&writer, &FlashWriter::finished);

    QVERIFY(!writer.start(&modem, deviceFile, patternImage(), imageLength));
    QVERIFY(!writer.isRunning());
    QVERIFY(!device.waitUntil([&] { return !device.received().empty(); }, 200));
    QCOMPARE(finished.count(), 0);
}

void FlashWriterTest::interruptStopsAfterTheFrame()
{
    // A device that takes its time: the interrupt comes while a frame is on the line or the
    // device flashes it. Frames arrive whole, and the device is marked.
    DeviceOptions options;
    options.baudRate = 9600;
    options.flashWriteMs = 20;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Run run;
    QVERIFY(run.start(device, patternImage(), tenFrames));
    QVERIFY(device.waitForFrames(2, 5000));
    run.writer.interrupt();
    QVERIFY(run.wait(5000));

    const FlashWriter::Result result = run.result();
    QCOMPARE(int(result.outcome), int(FlashWriter::Outcome::Interrupted));
    QVERIFY(result.framesSent >= 2 && result.framesSent < 10);
    QVERIFY(RestartMarks::isMarked(run.deviceFile));
    QVERIFY(device.waitForFrames(result.framesSent, 2000));
    QTest::qWait(200);
    // Every frame that went out arrived whole, and nothing followed.
    QCOMPARE(int(device.frames().size()), result.framesSent);
    QCOMPARE(device.received().size(), size_t(8 + 66 * result.framesSent));
    QVERIFY(!device.endMarkerSeen());
}

void FlashWriterTest::destructorStopsARun()
{
    DeviceOptions options;
    options.silentAfterFrame = 2;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    const QString deviceFile = QString::fromStdString(device.portPath());
    Modem modem;
    QVERIFY(modem.openPort(deviceFile));
    QElapsedTimer clock;
    {
        FlashWriter writer; // default limits: 3 s for a reply
        FlashTimeLimits limits;
        limits.lineRate = unpacedLineRate;
        writer.setTimeLimits(limits);
        QVERIFY(writer.start(&modem, deviceFile, patternImage(), tenFrames));
        QVERIFY(device.waitForFrames(2, 5000));
        clock.start();
    }
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(RestartMarks::isMarked(deviceFile));
}

void FlashWriterTest::severalWritersAtOnce()
{
    // Four devices, each with its own writer; one of them falls silent. The others are
    // written in full, and only the silent one is marked.
    constexpr int count = 4;
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    std::vector<std::unique_ptr<Run>> runs;
    const std::vector<quint8> image = patternImage();
    for (int i = 0; i < count; ++i) {
        DeviceOptions options;
        options.flashWriteMs = 1;
        if (i == 2)
            options.silentAfterFrame = 30;
        devices.push_back(std::make_unique<SimulatedDevice>(options));
        QVERIFY2(devices.back()->start(), devices.back()->errorString().c_str());
    }
    for (int i = 0; i < count; ++i) {
        runs.push_back(std::make_unique<Run>());
        QVERIFY(runs.back()->start(*devices[i], image, 4095));
    }
    for (int i = 0; i < count; ++i) {
        QVERIFY(runs[i]->wait());
        const FlashWriter::Result result = runs[i]->result();
        if (i == 2) {
            QCOMPARE(int(result.outcome), int(FlashWriter::Outcome::NoReply));
            QCOMPARE(result.framesConfirmed, 29);
        } else {
            QCOMPARE(int(result.outcome), int(FlashWriter::Outcome::Written));
            QVERIFY(devices[i]->waitForEndMarker(2000));
            QVERIFY(memoryHolds(*devices[i], image, 4095));
        }
        QCOMPARE(RestartMarks::isMarked(runs[i]->deviceFile), i == 2);
    }
}

QTEST_GUILESS_MAIN(FlashWriterTest)
#include "tst_flashwriter.moc"
