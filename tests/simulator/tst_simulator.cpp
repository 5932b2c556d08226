// The simulated device, driven from a plain POSIX client on its pseudo-terminal, the way a
// serial program sees it: the two exchanges byte for byte, the line timing, every fault
// mode, the dumps, the image check and the korvix-simdevice program.

#include "imagecheck.h"
#include "simulateddevice.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

Q_DECLARE_METATYPE(DeviceOptions)

namespace {
const QByteArray writeCommand = "@h#####;";
const QByteArray endMarker = "\xFF\xFF";
const QString demoHex = KORVIX_SOURCE_DIR "/tools/samplefw/korvixdemo.hex";

// The loader's end of the line: a raw, non-blocking descriptor on the pty slave.
class LineClient
{
public:
    // makeRaw false leaves the line as the device set it up.
    explicit LineClient(const std::string &path, bool makeRaw = true)
    {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios settings {};
        if (makeRaw && fd >= 0 && tcgetattr(fd, &settings) == 0) {
            cfmakeraw(&settings);
            tcsetattr(fd, TCSANOW, &settings);
        }
    }
    ~LineClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }
    bool hungUp() const { return hangUp; }

    bool write(const QByteArray &bytes)
    {
        return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Reads until `count` bytes have come, the line hangs up or timeoutMs passes.
    QByteArray read(int count, int timeoutMs)
    {
        QByteArray bytes;
        QElapsedTimer clock;
        clock.start();
        while (bytes.size() < count && !hangUp) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                break;
            pollfd request { fd, POLLIN, 0 };
            if (::poll(&request, 1, int(left)) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(fd, buffer, size_t(qMin<int>(count - bytes.size(), 256)));
            if (got > 0)
                bytes.append(buffer, int(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                hangUp = true; // EIO or end of file: the device closed its side
        }
        return bytes;
    }

    // Everything that arrives within timeoutMs.
    QByteArray readFor(int timeoutMs) { return read(1 << 20, timeoutMs); }

    // Reads one reply: bytes up to and including a "k", or what came until the line stayed
    // quiet for timeoutMs.
    QByteArray readReply(int timeoutMs)
    {
        QByteArray reply;
        for (;;) {
            const QByteArray byte = read(1, timeoutMs);
            reply += byte;
            if (byte.isEmpty() || byte == "k")
                return reply;
        }
    }

private:
    int fd = -1;
    bool hangUp = false;
};

QByteArray frameFor(const std::vector<std::uint8_t> &image, int address)
{
    QByteArray frame;
    frame += char(address & 0xFF);
    frame += char(address >> 8);
    for (int i = 0; i < SimulatedDevice::frameDataSize; ++i)
        frame += char(image[size_t(address + i)]);
    return frame;
}

// Sends image[0..lastAddress] the way the loader does: write command, then a frame for every
// "k", then the end marker right after the last frame. Returns false when a "k" did not come.
bool writeImage(LineClient &client, const std::vector<std::uint8_t> &image, int lastAddress,
                bool sendEndMarker = true)
{
    if (!client.write(writeCommand))
        return false;
    for (int address = 0; address <= lastAddress; address += SimulatedDevice::frameDataSize) {
        if (client.readReply(2000) != "k")
            return false;
        client.write(frameFor(image, address));
    }
    return !sendEndMarker || client.write(endMarker);
}

// The demo firmware as the loader holds it: 0xFF wherever the file puts nothing.
std::vector<std::uint8_t> demoImage(int *lastAddress)
{
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::string error;
    std::vector<std::uint8_t> image(SimulatedDevice::memorySize, SimulatedDevice::erasedByte);
    if (!readHexImage(demoHex.toStdString(), 64511, bytes, error) || bytes.empty())
        return {};
    for (const auto &[address, value] : bytes)
        image[address] = value;
    *lastAddress = int(bytes.rbegin()->first);
    return image;
}

QStringList eventList(const SimulatedDevice &device)
{
    QStringList list;
    for (const auto &event : device.events())
        list << QString::fromStdString(event);
    return list;
}
} // namespace

class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void versionExchange_data();
    void versionExchange();
    void versionReplyDelay();
    void flashExchange();
    void bytesOutsideCommands();
    void reopenedPort();
    void rawFromTheStart();
    void pacing_data();
    void pacing();
    void unpacedFullImage();
    void flashFaults_data();
    void flashFaults();
    void earlyReply();
    void replyFaults();
    void injectBytes();
    void dumps();
    void emptyDumps();
    void imageCheck_data();
    void imageCheck();
    void program_data();
    void program();
    void programOptions_data();
    void programOptions();
};

void TestSimulator::versionExchange_data()
{
    QTest::addColumn<QByteArray>("versionReply"); // null: the default
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("default reply") << QByteArray() << false << QByteArray("0Kx1030");
    QTest::newRow("other id") << QByteArray("0kx1030") << false << QByteArray("0kx1030");
    QTest::newRow("old version") << QByteArray("?Kx102?") << false << QByteArray("?Kx102?");
    QTest::newRow("eight bytes") << QByteArray("0Kx10300") << false << QByteArray("0Kx10300");
    QTest::newRow("three bytes") << QByteArray("0Kx") << false << QByteArray("0Kx");
    QTest::newRow("silent") << QByteArray() << true << QByteArray();
}

void TestSimulator::versionExchange()
{
    QFETCH(QByteArray, versionReply);
    QFETCH(bool, silent);
    QFETCH(QByteArray, expected);

    DeviceOptions options;
    if (!versionReply.isNull())
        options.versionReply = versionReply.toStdString();
    options.silent = silent;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());
    QVERIFY(client.isOpen());

    QVERIFY(client.write("@v;"));
    // The loader reads once, 300 ms after the query; whatever came by then is the reply.
    QCOMPARE(client.readFor(300), expected);
    QCOMPARE(device.received(), std::string("@v;"));
    QCOMPARE(device.versionQueries(), 1);
    const QStringList events = silent ? QStringList { "query" } : QStringList { "query", "reply" };
    QCOMPARE(eventList(device), events);
}

void TestSimulator::versionReplyDelay()
{
    DeviceOptions options;
    options.replyDelayMs = 200;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.write("@v;"));
    QCOMPARE(client.readFor(100), QByteArray());
    QCOMPARE(client.read(7, 2000), QByteArray("0Kx1030"));
    QVERIFY2(clock.elapsed() >= 195, QByteArray::number(clock.elapsed()));
}

void TestSimulator::flashExchange()
{
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());

    // Frames at the start, at 320 (40 01), at 4096 (00 10), at the highest address the loader
    // sends, and one whose low address byte is FF: only FF FF together end the transfer.
    const QList<int> addresses = { 0x0000, 0x0140, 0x1000, 0xFBC0, 0x30FF };
    std::vector<std::uint8_t> image(SimulatedDevice::memorySize + 64, 0);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = std::uint8_t(i * 7 + (i >> 8));

    QVERIFY(client.write(writeCommand));
    QCOMPARE(client.readReply(1000), QByteArray("k"));
    QStringList expectedEvents = { "write-command", "k 0" };
    for (int n = 0; n < addresses.size(); ++n) {
        QVERIFY(client.write(frameFor(image, addresses[n])));
        QCOMPARE(client.readReply(1000), QByteArray("k"));
        expectedEvents << QString::asprintf("frame 0x%04X", addresses[n])
                       << QStringLiteral("k %1").arg(n + 1);
    }
    QVERIFY(client.write(endMarker));
    QVERIFY(device.waitForEndMarker(2000));
    expectedEvents << "end-marker";

    QCOMPARE(eventList(device), expectedEvents);
    QCOMPARE(device.writeCommands(), 1);
    const auto frames = device.frames();
    QCOMPARE(int(frames.size()), addresses.size());
    const auto memory = device.memory();
    std::vector<std::uint8_t> expected(SimulatedDevice::memorySize, SimulatedDevice::erasedByte);
    for (int n = 0; n < addresses.size(); ++n) {
        QCOMPARE(int(frames[size_t(n)].address), addresses[n]);
        for (int i = 0; i < SimulatedDevice::frameDataSize; ++i) {
            QCOMPARE(frames[size_t(n)].data[size_t(i)], image[size_t(addresses[n] + i)]);
            expected[size_t(addresses[n] + i)] = image[size_t(addresses[n] + i)];
        }
    }
    QVERIFY(memory == expected);
    QCOMPARE(client.readFor(100), QByteArray()); // nothing answers the end marker

    // After the end marker the device takes commands again.
    QVERIFY(client.write("@v;"));
    QCOMPARE(client.read(7, 1000), QByteArray("0Kx1030"));
}

void TestSimulator::bytesOutsideCommands()
{
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());

    // Stray bytes, an unknown command, a query cut short by a new "@", a command that never
    // ends: none of it answered, and the query after it still is.
    QVERIFY(client.write("xy@q;@v@hhhhhhhh@v;"));
    QCOMPARE(client.read(7, 1000), QByteArray("0Kx1030"));
    QCOMPARE(client.readFor(100), QByteArray());
    QCOMPARE(
        eventList(device),
        QStringList({ "ignored 0x78", "ignored 0x79", "unknown-command @q;", "unknown-command @v",
                      "unknown-command @hhhhhhh", "ignored 0x68", "query", "reply" }));
    QCOMPARE(device.writeCommands(), 0);
    QCOMPARE(device.versionQueries(), 1);
}

void TestSimulator::reopenedPort()
{
    // The loader closes a port that gave no good answer and may open it again later; the
    // device must outlive that (a pty whose every slave is closed fails master reads).
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    for (int round = 0; round < 3; ++round) {
        LineClient client(device.portPath());
        QVERIFY(client.isOpen());
        QVERIFY(client.write("@v;"));
        QCOMPARE(client.read(7, 1000), QByteArray("0Kx1030"));
    }
    QCOMPARE(device.versionQueries(), 3);
}

void TestSimulator::rawFromTheStart()
{
    // A new pty echoes, turns CR into LF and LF into CR LF, and swallows XON/XOFF; the device
    // sets its line raw before anyone opens it, so even a client that leaves the settings
    // alone sees every byte unchanged, in both directions, and nothing echoed.
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath(), false);
    QVERIFY(client.isOpen());
    termios settings {};
    QCOMPARE(tcgetattr(client.descriptor(), &settings), 0);
    QCOMPARE(settings.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), tcflag_t(0));
    QCOMPARE(settings.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), tcflag_t(0));
    QCOMPARE(settings.c_oflag & OPOST, tcflag_t(0));

    const QByteArray awkward("\r\n\x11\x13\x03\x04\x1A\x7F\0\xFF", 10);
    std::vector<std::uint8_t> image(64, 0);
    for (int i = 0; i < 64; ++i)
        image[size_t(i)] = std::uint8_t(awkward[i % awkward.size()]);
    QVERIFY(client.write(writeCommand));
    QCOMPARE(client.readReply(1000), QByteArray("k"));
    QVERIFY(client.write(frameFor(image, 0)));
    QCOMPARE(client.readReply(1000), QByteArray("k"));
    QVERIFY(client.write(endMarker));
    QVERIFY(device.waitForEndMarker(1000));
    const auto memory = device.memory();
    QVERIFY(std::equal(image.begin(), image.end(), memory.begin()));
    QCOMPARE(device.sent(), std::string("kk"));

    device.injectBytes(awkward.toStdString());
    QCOMPARE(client.read(awkward.size(), 1000), awkward);
}

void TestSimulator::pacing_data()
{
    QTest::addColumn<int>("baudRate");
    QTest::addColumn<int>("flashWriteMs");
    QTest::addColumn<bool>("frame"); // false: a version query
    QTest::addColumn<int>("minimumMs");
    QTest::addColumn<int>("maximumMs");

    // 66 bytes in and "k" out, 10 bits each: 69.8 ms.
    QTest::newRow("frame at 9600 baud") << 9600 << 0 << true << 65 << 500;
    // "@v;" in and 7 bytes out at 1200 baud: 83 ms.
    QTest::newRow("version query at 1200 baud") << 1200 << 0 << false << 80 << 600;
    QTest::newRow("unpaced frame, 100 ms flash time") << 0 << 100 << true << 95 << 600;
    QTest::newRow("frame at 9600 baud, 50 ms flash time") << 9600 << 50 << true << 115 << 600;
}

void TestSimulator::pacing()
{
    QFETCH(int, baudRate);
    QFETCH(int, flashWriteMs);
    QFETCH(bool, frame);
    QFETCH(int, minimumMs);
    QFETCH(int, maximumMs);

    DeviceOptions options;
    options.baudRate = baudRate;
    options.flashWriteMs = flashWriteMs;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());

    QElapsedTimer clock;
    if (frame) {
        QVERIFY(client.write(writeCommand));
        QCOMPARE(client.readReply(2000), QByteArray("k"));
        clock.start();
        QVERIFY(client.write(frameFor(std::vector<std::uint8_t>(64, 0x55), 0)));
        QCOMPARE(client.readReply(2000), QByteArray("k"));
    } else {
        clock.start();
        QVERIFY(client.write("@v;"));
        QCOMPARE(client.read(7, 2000), QByteArray("0Kx1030"));
    }
    const qint64 elapsed = clock.elapsed();
    qInfo("exchange took %lld ms", elapsed);
    QVERIFY2(elapsed >= minimumMs && elapsed <= maximumMs, QByteArray::number(elapsed));
}

void TestSimulator::unpacedFullImage()
{
    // The largest image the loader sends: 1008 frames up to 0xFBFF. Unpaced, the device must
    // keep up with the client (paced at 9600 baud this would take 70 s).
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());
    std::vector<std::uint8_t> image(SimulatedDevice::memorySize, SimulatedDevice::erasedByte);
    for (int i = 0; i <= 64511; ++i)
        image[size_t(i)] = std::uint8_t(i ^ (i >> 8));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(writeImage(client, image, 64511));
    QVERIFY(device.waitForEndMarker(5000));
    const qint64 elapsed = clock.elapsed();
    qInfo("1008 unpaced frames took %lld ms", elapsed);
    QVERIFY2(elapsed < 20000, QByteArray::number(elapsed));

    const auto frames = device.frames();
    QCOMPARE(int(frames.size()), 1008);
    QCOMPARE(int(frames.back().address), 0xFBC0);
    QVERIFY(device.memory() == image);
}

void TestSimulator::flashFaults_data()
{
    QTest::addColumn<DeviceOptions>("options");
    QTest::addColumn<int>("firstAddress"); // of the four frames, 64 bytes apart
    QTest::addColumn<bool>("secondPress"); // a second write command after the exchange
    QTest::addColumn<QByteArray>("replies"); // everything the client got, in order
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<int>("bootLoaderFrames");
    QTest::addColumn<bool>("stalls"); // the line takes nothing more after the exchange

    struct Row
    {
        const char *name;
        std::function<void(DeviceOptions &)> fault;
        QByteArray replies;
        int frames;
        bool hangUp = false;
        int firstAddress = 0;
        bool secondPress = false;
        int bootLoaderFrames = 0;
        bool stalls = false;
    };
    const Row rows[] = {
        { "no fault", nullptr, "kkkkk", 4 },
        { "silent", [](DeviceOptions &o) { o.silent = true; }, "", 0 },
        { "silent from the write command", [](DeviceOptions &o) { o.silentAfterFrame = 0; }, "",
          0 },
        { "silent after frame 2", [](DeviceOptions &o) { o.silentAfterFrame = 2; }, "kk", 2 },
        { "vanish after the write command", [](DeviceOptions &o) { o.vanishAfterFrame = 0; }, "", 0,
          true },
        { "vanish after frame 3", [](DeviceOptions &o) { o.vanishAfterFrame = 3; }, "kkk", 3,
          true },
        { "bytes before each k", [](DeviceOptions &o) { o.bytesBeforeEachK = "xy"; },
          "xykxykxykxykxyk", 4 },
        { "bytes before the first k",
          [](DeviceOptions &o) { o.bytesBeforeFirstK = std::string("\0z", 2); },
          QByteArray("\0zkkkkk", 7), 4 },
        { "other byte instead of k 2",
          [](DeviceOptions &o) {
              o.replaceReply = 2;
              o.replacementReply = "?";
          },
          "kk?", 2 },
        { "other byte instead of the first k",
          [](DeviceOptions &o) {
              o.replaceReply = 0;
              o.replacementReply = "K";
          },
          "K", 0 },
        // The boot loader has no time-out inside a frame: after the lost byte it waits, and
        // the "@" of the next write command completes frame 2 and earns its "k".
        { "byte lost in frame 2, then a second write command",
          [](DeviceOptions &o) {
              o.loseByteFrame = 2;
              o.loseByteIndex = 10;
          },
          "kkk", 2, false, 0, true },
        { "frames into the boot loader", nullptr, "kkkkk", 4, false, 0xFB90, false, 3 },
        { "stops reading after frame 2, floods k",
          [](DeviceOptions &o) {
              o.stopReadingAfterFrame = 2;
              o.floodKWhenStopping = 10;
          },
          "kkkkk", 2, false, 0, false, 0, true },
        { "stops reading from the start, line filled",
          [](DeviceOptions &o) {
              o.stopReadingAtStart = true;
              o.fillLineWhenStopping = true;
          },
          "", 0, false, 0, false, 0, true },
    };
    for (const Row &row : rows) {
        DeviceOptions options;
        if (row.fault)
            row.fault(options);
        QTest::newRow(row.name) << options << row.firstAddress << row.secondPress << row.replies
                                << row.frames << row.hangUp << row.bootLoaderFrames << row.stalls;
    }
}

void TestSimulator::flashFaults()
{
    QFETCH(DeviceOptions, options);
    QFETCH(int, firstAddress);
    QFETCH(bool, secondPress);
    QFETCH(QByteArray, replies);
    QFETCH(int, frames);
    QFETCH(bool, hangUp);
    QFETCH(int, bootLoaderFrames);
    QFETCH(bool, stalls);

    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());

    // Up to four frames, each sent only after a "k"; unlike the loader, the client also
    // waits for the answer to the last frame, so every reply is seen.
    const std::vector<std::uint8_t> image(SimulatedDevice::memorySize + 256, 0x3C);
    QByteArray got;
    if (client.write(writeCommand)) {
        for (int n = 0; n <= 4; ++n) {
            const QByteArray reply = client.readReply(300);
            got += reply;
            if (!reply.endsWith('k'))
                break;
            client.write(n < 4 ? frameFor(image, firstAddress + n * 64) : endMarker);
        }
        if (secondPress) {
            QVERIFY(client.write(writeCommand));
            got += client.readReply(300);
        }
    } else {
        QVERIFY2(stalls, "the write command did not go out");
    }

    QCOMPARE(got, replies);
    QCOMPARE(int(device.frames().size()), frames);
    if (frames == 4)
        QVERIFY(device.waitForEndMarker(1000));
    else
        QVERIFY(!device.endMarkerSeen());
    if (hangUp)
        client.readFor(500);
    QCOMPARE(client.hungUp(), hangUp);
    QCOMPARE(device.vanished(), hangUp);
    QCOMPARE(eventList(device).contains("vanished"), hangUp);
    QCOMPARE(eventList(device).contains("silent"), options.silentAfterFrame >= 0);
    QCOMPARE(int(device.bootLoaderFrames().size()), bootLoaderFrames);
    QCOMPARE(eventList(device).filter("boot-loader ").size(), bootLoaderFrames);
    QCOMPARE(device.lost().size(), options.loseByteFrame >= 0 ? 1u : 0u);
    if (secondPress) // the command's first byte ended the frame that lost a byte
        QCOMPARE(char(device.frames().back().data.back()), writeCommand.at(0));

    QCOMPARE(device.readingStopped(), stalls);
    if (stalls) {
        // Nothing the client writes now is taken: soon the line is full and stays full.
        const std::size_t seen = device.received().size();
        const QByteArray junk(4096, '\0');
        int written = 0;
        // Twice: the kernel moves what it holds between its buffers for a moment after the
        // first refusal, which frees a little room once.
        for (int round = 0; round < 2; ++round) {
            ssize_t count;
            while (written < (1 << 24)
                   && (count = ::write(client.descriptor(), junk.constData(), 4096)) > 0)
                written += int(count);
            QVERIFY2(errno == EAGAIN, QByteArray::number(written));
            QTest::qSleep(100);
        }
        pollfd request { client.descriptor(), POLLOUT, 0 };
        QCOMPARE(::poll(&request, 1, 200), 0);
        QCOMPARE(device.received().size(), seen);
    }
    if (options.silentAfterFrame >= 0) {
        // Silent means silent: the version query goes unanswered as well (the frame in
        // progress is finished with padding first, so the query is read as a command).
        client.write(QByteArray(66, '\0') + endMarker + "@v;");
        QVERIFY(device.waitForVersionQueries(1, 1000));
        QCOMPARE(client.readFor(200), QByteArray());
    }
}

void TestSimulator::earlyReply()
{
    DeviceOptions options;
    options.earlyReply = "stale\r\n";
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    QVERIFY(device.waitUntil([&] { return device.sent() == options.earlyReply; }, 1000));

    // The bytes wait in the line until the loader opens the port and reads; they are not
    // part of the answer to the query that follows.
    LineClient client(device.portPath());
    QCOMPARE(client.readFor(100), QByteArray("stale\r\n"));
    QVERIFY(client.write("@v;"));
    QCOMPARE(client.readFor(300), QByteArray("0Kx1030"));
    QCOMPARE(eventList(device), QStringList({ "early-reply 7", "query", "reply" }));
}

void TestSimulator::replyFaults()
{
    const std::vector<std::uint8_t> image(SimulatedDevice::memorySize, 0x3C);
    {
        // Every "k" twice, and deaf while a frame is written: a client that sends a frame for
        // every "k" sends frame 2 into the write of frame 1, and it is lost.
        DeviceOptions options;
        options.doubleEachK = true;
        options.deafWhileFlashing = true;
        options.flashWriteMs = 200;
        SimulatedDevice device(options);
        QVERIFY2(device.start(), device.errorString().c_str());
        LineClient client(device.portPath());
        QVERIFY(client.write(writeCommand));
        QCOMPARE(client.read(2, 1000), QByteArray("kk"));
        QVERIFY(client.write(frameFor(image, 0)));
        QVERIFY(device.waitForFrames(1, 1000));
        QVERIFY(client.write(frameFor(image, 64)));
        QCOMPARE(client.read(2, 1000), QByteArray("kk"));
        QCOMPARE(int(device.frames().size()), 1);
        QCOMPARE(eventList(device).filter("deaf ").size(), 66);
    }
    {
        // Frame 2 is answered as soon as its first byte has come, at 9600 baud long before
        // its last one.
        DeviceOptions options;
        options.baudRate = 9600;
        options.replyAtFrameStart = 2;
        SimulatedDevice device(options);
        QVERIFY2(device.start(), device.errorString().c_str());
        LineClient client(device.portPath());
        QVERIFY(writeImage(client, image, 127, false));
        QCOMPARE(client.read(1, 1000), QByteArray("k"));
        QVERIFY(device.waitForFrames(2, 1000));
        QVERIFY(!client.read(1, 200).contains('k')); // one "k" for frame 2, not two
        const QStringList events = eventList(device);
        QVERIFY(events.indexOf("k 2") >= 0);
        QVERIFY(events.indexOf("k 2") < events.indexOf("frame 0x0040"));
    }
}

void TestSimulator::injectBytes()
{
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());

    const std::string bytes("\0k\xFF\x11\x13\n", 6); // XON/XOFF and NUL must pass unchanged
    device.injectBytes(bytes);
    QCOMPARE(client.read(6, 1000), QByteArray::fromStdString(bytes));
    QCOMPARE(device.sent(), bytes);
    QCOMPARE(eventList(device), QStringList({ "inject 6" }));
}

void TestSimulator::dumps()
{
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    LineClient client(device.portPath());
    std::vector<std::uint8_t> image(0x1040, SimulatedDevice::erasedByte);
    for (int i = 0; i < 64; ++i) {
        image[size_t(i)] = std::uint8_t(i);
        image[size_t(0x1000 + i)] = std::uint8_t(0xA0 ^ i);
    }
    image[0x1000 + 63] = SimulatedDevice::erasedByte; // an erased last byte still ends the row
    QVERIFY(client.write(writeCommand));
    for (const int address : { 0x0000, 0x1000 }) {
        QCOMPARE(client.readReply(1000), QByteArray("k"));
        QVERIFY(client.write(frameFor(image, address)));
    }
    QVERIFY(client.write(endMarker));
    QVERIFY(device.waitForEndMarker(1000));

    QTemporaryDir dir;
    const QString hexPath = dir.filePath("memory.hex");
    const QString binPath = dir.filePath("memory.bin");
    QVERIFY(device.writeHexFile(hexPath.toStdString()));
    QVERIFY(device.writeBinaryFile(binPath.toStdString()));

    // The binary dump runs from 0 to the last written byte that is not erased.
    QFile bin(binPath);
    QVERIFY(bin.open(QIODevice::ReadOnly));
    QCOMPARE(bin.readAll(), QByteArray(reinterpret_cast<const char *>(image.data()), 0x1000 + 63));

    // The HEX dump starts with the extended linear address 0000 and ends with EOF.
    QFile hex(hexPath);
    QVERIFY(hex.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = hex.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 2 + 8);
    QCOMPARE(lines.first(), QByteArray(":020000040000FA"));
    QCOMPARE(lines.last(), QByteArray(":00000001FF"));

    // Read back by our own reader...
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::string error;
    QVERIFY2(readHexImage(hexPath.toStdString(), 0xFFFF, bytes, error), error.c_str());
    QCOMPARE(int(bytes.size()), 128);
    for (const auto &[address, value] : bytes)
        QCOMPARE(value, image[address]);

    // ...and by an independent one.
    const QString python = "/usr/bin/python3";
    if (!QFileInfo::exists(python))
        QSKIP("no /usr/bin/python3 to cross-check the HEX dump");
    QProcess process;
    process.start(python,
                  { "-c",
                    "import sys\n"
                    "from intelhex import IntelHex\n"
                    "ih = IntelHex(sys.argv[1])\n"
                    "sys.stdout.write(ih.tobinstr(start=0, end=0x103F).hex())\n",
                    hexPath });
    QVERIFY(process.waitForFinished(30000));
    if (process.exitCode() != 0 && process.readAllStandardError().contains("intelhex"))
        QSKIP("python3-intelhex is not installed");
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(),
             QByteArray(reinterpret_cast<const char *>(image.data()), int(image.size())).toHex());
}

void TestSimulator::emptyDumps()
{
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    QTemporaryDir dir;
    QVERIFY(device.writeHexFile(dir.filePath("empty.hex").toStdString()));
    QVERIFY(device.writeBinaryFile(dir.filePath("empty.bin").toStdString()));
    QFile hex(dir.filePath("empty.hex"));
    QVERIFY(hex.open(QIODevice::ReadOnly));
    QCOMPARE(hex.readAll(), QByteArray(":020000040000FA\n:00000001FF\n"));
    QCOMPARE(QFileInfo(dir.filePath("empty.bin")).size(), 0);
    QVERIFY(!device.writeHexFile(dir.filePath("missing/dir/x.hex").toStdString()));
}

void TestSimulator::imageCheck_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("whole image") << "none" << true
                                 << "received image matches " + demoHex + " (7 frames)";
    QTest::newRow("one byte wrong") << "byte" << false
                                    << "1 bytes differ, 0 bytes missing of 126; first at 0x0021 "
                                       "(expected 0xEF, received 0x00) (7 frames)";
    QTest::newRow("last frame left out")
        << "short" << false
        << "0 bytes differ, 26 bytes missing of 126; no frame covered "
           "0x0180 (expected 0x4B) (6 frames)";
    QTest::newRow("no end marker") << "end" << false << "but the end marker never arrived";
    QTest::newRow("nothing sent") << "nothing" << false
                                  << "received nothing, expected the image of " + demoHex;
    QTest::newRow("broken file") << "file" << false << "line 2: wrong checksum";
    QTest::newRow("a frame into the boot loader")
        << "bootloader" << false
        << "1 frames wrote into the boot loader (0xFC00 and up), the first at 0xFC00; the "
           "device is damaged (8 frames)";
}

void TestSimulator::imageCheck()
{
    QFETCH(QString, change);
    QFETCH(bool, matches);
    QFETCH(QString, verdict);

    int lastAddress = 0;
    std::vector<std::uint8_t> image = demoImage(&lastAddress);
    QVERIFY(!image.empty());
    QCOMPARE(lastAddress, 0x199);
    QString expected = demoHex;

    QTemporaryDir dir;
    if (change == "file") {
        expected = dir.filePath("broken.hex");
        QFile broken(expected);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write(":020000040000FA\n:0400200000EF7EF07E\n:00000001FF\n");
    } else if (change == "byte") {
        image[0x21] = 0x00;
    } else if (change == "short") {
        lastAddress = 0x17F;
    }

    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    if (change != "nothing") {
        LineClient client(device.portPath());
        // The whole image arrives, but one more frame lands on the boot loader.
        const bool intoBootLoader = change == "bootloader";
        QVERIFY(writeImage(client, image, lastAddress, change != "end" && !intoBootLoader));
        if (intoBootLoader) {
            QCOMPARE(client.readReply(2000), QByteArray("k"));
            QVERIFY(client.write(frameFor(image, 0xFC00)));
            QCOMPARE(client.readReply(2000), QByteArray("k"));
            QVERIFY(client.write(endMarker));
        }
        const int frames = (lastAddress >> 6) + 1 + (intoBootLoader ? 1 : 0);
        QVERIFY(device.waitUntil([&] { return int(device.frames().size()) == frames; }, 2000));
        if (change != "end")
            QVERIFY(device.waitForEndMarker(1000));
    }

    const ImageCheck check = checkReceivedImage(device, expected.toStdString());
    const QString text = QString::fromStdString(check.verdict);
    QVERIFY2(text.startsWith("Simulated Korvix: ") && text.contains(verdict), qPrintable(text));
    QCOMPARE(check.matches, matches);
}

void TestSimulator::program_data()
{
    QTest::addColumn<bool>("sendImage");
    QTest::addColumn<bool>("endBySignal"); // else by closing its standard input
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("image sent, stdin closed")
        << true << false << 0
        << "Simulated Korvix: received image matches " + demoHex + " (7 frames)";
    QTest::newRow("nothing sent, SIGTERM")
        << false << true << 1
        << "Simulated Korvix: received nothing, expected the image of " + demoHex;
}

void TestSimulator::program()
{
    QFETCH(bool, sendImage);
    QFETCH(bool, endBySignal);
    QFETCH(int, exitCode);
    QFETCH(QString, verdict);

    QTemporaryDir dir;
    const QString link = dir.filePath("korvix");
    const QString dump = dir.filePath("memory.bin");
    QProcess process;
    QStringList arguments
        = { "--quiet", "--link", link, "--expect-hex", demoHex, "--dump-bin", dump };
    if (!endBySignal)
        arguments << "--stdin-lifetime";
    process.start(KORVIX_SIMDEVICE_PROGRAM, arguments);
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    QVERIFY(process.waitForReadyRead(10000));
    const QByteArray portLine = process.readLine().trimmed();
    QVERIFY2(portLine.startsWith("PORT /"), portLine.constData());
    const QString port = QString::fromUtf8(portLine.mid(5));
    QCOMPARE(QFileInfo(link).symLinkTarget(), port);

    if (sendImage) {
        int lastAddress = 0;
        const auto image = demoImage(&lastAddress);
        LineClient client(link.toStdString());
        QVERIFY(client.isOpen());
        QVERIFY(writeImage(client, image, lastAddress));
        // The answer to a query proves that the device has taken the end marker: before it,
        // the query would be read as frame bytes.
        QVERIFY(client.write("@v;"));
        QCOMPARE(client.read(8, 5000), QByteArray("k0Kx1030")); // with the last frame's "k"
    }
    if (endBySignal)
        process.terminate();
    else
        process.closeWriteChannel();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput().trimmed()), verdict);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(dump).size(), sendImage ? 0x19A : 0);
}

void TestSimulator::programOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("byte lost") << QStringList { "--lose-byte", "1", "65" } << true;
    QTest::newRow("stalled device")
        << QStringList { "--stop-reading-after", "2", "--flood-k", "100", "--fill-line" } << true;
    QTest::newRow("stalled from the start") << QStringList { "--stop-reading" } << true;
    QTest::newRow("frame 0 has no bytes to lose")
        << QStringList { "--lose-byte", "0", "3" } << false;
    QTest::newRow("a frame has 66 bytes") << QStringList { "--lose-byte", "1", "66" } << false;
    QTest::newRow("lost byte without index") << QStringList { "--lose-byte", "1" } << false;
    QTest::newRow("negative frame") << QStringList { "--stop-reading-after", "-1" } << false;
    QTest::newRow("flood not a number") << QStringList { "--flood-k", "x" } << false;
    QTest::newRow("reply faults") << QStringList { "--double-k", "--deaf-while-flashing",
                                                   "--k-at-frame-start", "3" }
                                  << true;
    QTest::newRow("no frame 0 to answer early")
        << QStringList { "--k-at-frame-start", "0" } << false;
}

void TestSimulator::programOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, accepted);
    QProcess process;
    process.start(KORVIX_SIMDEVICE_PROGRAM, QStringList { "--quiet" } + arguments);
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    if (accepted) {
        QVERIFY(process.waitForReadyRead(10000));
        QVERIFY(process.readLine().startsWith("PORT /"));
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
    } else {
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardError().contains("bad or incomplete option"));
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
