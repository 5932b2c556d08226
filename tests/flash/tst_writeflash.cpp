// The Write Flash slot against the simulated device on a pseudo-terminal: what reaches the
// device, the texts and buttons of the window, and how a run ends when the device fails.

#include "vexofwloader.h"

#include "loaderprobe.h"

#include "gapmeter.h"
#include "linefiller.h"
#include "modem.h"
#include "privatesettings.h"
#include "restartmarks.h"
#include "simulateddevice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
// The window as the search leaves it when it found this device, with a file accepted.
bool attachDevice(Vexofwloader &window, const SimulatedDevice &device)
{
    return LoaderProbe::attach(window, QString::fromStdString(device.portPath()));
}

constexpr int imageSize = Vexofwloader::flashImageSize;

// Byte values that differ from address to address, some with bits above the low 8 set: only
// the low byte of an entry may reach the device.
std::vector<int> patternImage()
{
    std::vector<int> image(imageSize);
    for (int i = 0; i < imageSize; ++i)
        image[i] = ((i * 13 + i / 251) & 0xFF) | ((i % 5 == 0) ? 0x300 : 0);
    return image;
}

// What a correct run puts on the line, worked out here from the wire format alone.
std::string expectedWire(const std::vector<int> &image, int imageLength)
{
    std::string wire = "@h#####;";
    for (int position = 0; position <= imageLength; position += 64) {
        wire += char(position & 0xFF);
        wire += char(position >> 8);
        for (int i = 0; i < 64; ++i)
            wire += char(image[position + i] & 0xFF);
    }
    return wire + "\xFF\xFF";
}

QString hexDump(const std::string &bytes)
{
    return QString::fromLatin1(QByteArray::fromStdString(bytes.substr(0, 80)).toHex(' '));
}

QColor textColour(const QLabel *label)
{
    return label->palette().color(QPalette::Active, QPalette::WindowText);
}

// The labels have fixed sizes: a text wider than its label loses its end.
bool textFits(const QLabel *label)
{
    return QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width();
}

// The status bar cuts off at the right whatever does not fit: its message keeps a few pixels
// from the left end and stops at the progress bar (when shown) or the size grip.
bool statusMessageFits(const QStatusBar *statusBar, const QProgressBar *progress)
{
    const QSizeGrip *grip = statusBar->findChild<QSizeGrip *>();
    int right = grip && grip->isVisible() ? grip->x() : statusBar->width() - 12;
    if (progress && progress->isVisible())
        right = std::min(right, progress->x());
    const int needed
        = QFontMetrics(statusBar->font()).horizontalAdvance(statusBar->currentMessage());
    return needed < right - 6;
}

const QString incompleteFirmware("FW: unvollstaendig, neu starten!");

const QString completedStatus("Flash neu beschrieben!");
const QString incompleteStatus("Flash nicht vollstaendig beschrieben, Geraet neu starten!");
} // namespace

class WriteFlashTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void writesTheImage_data();
    void writesTheImage();
    void firstReply_data();
    void firstReply();
    void staleInputIsDiscardedFirst();
    void secondPressWritesAgain();
    void deviceStopsAnswering_data();
    void deviceStopsAnswering();
    void deviceVanishes();
    void settingsLinkStopsTheWrite();
    void unexpectedReplyIsNamed();
    void babblingDeviceDoesNotOutlastTheLimit();
    void nothingInterferesWithARun();
    void messagesFitTheStatusBar_data();
    void messagesFitTheStatusBar();
    void deviceStopsReading();
    void refusedImageLength_data();
    void refusedImageLength();
    void portClosed_data();
    void portClosed();
    void everyRunIsRecorded();
    void slowAdapterIsNoted();

private:
    std::unique_ptr<PrivateSettings> settingsDir;
};

void WriteFlashTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
}

void WriteFlashTest::init()
{
    // A search restarted by a run must not reach a real serial port.
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    for (int i = 1; i <= 50; ++i)
        settings.setValue(QString("ports/COM%1").arg(i), "/nonexistent/korvix-test-port");
    settings.setValue("systemPorts", false); // no real port of this machine
}

void WriteFlashTest::writesTheImage_data()
{
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<int>("blockTotal");

    QTest::newRow("-1: no frame") << -1 << 1;
    QTest::newRow("35") << 35 << 1;
    QTest::newRow("63") << 63 << 1;
    QTest::newRow("64") << 64 << 2;
    QTest::newRow("127") << 127 << 2;
    QTest::newRow("128") << 128 << 3;
    QTest::newRow("320: frame 40 01") << 320 << 6;
    QTest::newRow("4096: frame 00 10") << 4096 << 65;
    QTest::newRow("64511: 1008 frames, last C0 FB") << 64511 << 1008;
}

void WriteFlashTest::writesTheImage()
{
    QFETCH(int, imageLength);
    QFETCH(int, blockTotal);

    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    const std::vector<int> image = patternImage();
    LoaderProbe::setImage(window, image, imageLength);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));

    QVERIFY(device.waitForEndMarker(5000));
    const std::string wire = expectedWire(image, imageLength);
    QVERIFY(device.waitUntil([&] { return device.received().size() >= wire.size(); }, 5000));
    const std::string received = device.received();
    QVERIFY2(received == wire, qPrintable(hexDump(received)));

    const int frameCount = imageLength < 0 ? 0 : blockTotal;
    const std::vector<SimulatedDevice::Frame> frames = device.frames();
    QCOMPARE(int(frames.size()), frameCount);
    if (frameCount > 0)
        QCOMPARE(int(frames.back().address), (frameCount - 1) * 64);
    const std::vector<std::uint8_t> memory = device.memory();
    for (int address = 0; address < SimulatedDevice::memorySize; ++address) {
        const int expected = address < frameCount * 64 ? image[address] & 0xFF : 0xFF;
        if (memory[address] != expected)
            QFAIL(qPrintable(QString("device memory differs at %1").arg(address)));
    }

    // A device answering only "k" ends with the block total twice.
    QCOMPARE(ui.label_2->text(), QString("Block: %1 / %2").arg(frameCount).arg(blockTotal));
    QCOMPARE(textColour(ui.label_2), QColor(Qt::darkGreen));
    QCOMPARE(ui.label_3->text(), QString("FW: neu, Exit Programm"));
    QCOMPARE(ui.statusBar->currentMessage(), completedStatus);
    QVERIFY(ui.pushButton->isEnabled());
    QVERIFY(ui.pushButton_2->isEnabled());
    QVERIFY(ui.pushButton_3->isEnabled());
    QVERIFY(LoaderProbe::portOpen(window));
    QVERIFY(!LoaderProbe::flashRunning(window));

    // The progress bar stays in the status bar, full, and tells how long the write took.
    QProgressBar *progress = LoaderProbe::progress(window);
    QVERIFY(progress);
    QCOMPARE(progress->maximum(), blockTotal);
    QCOMPARE(progress->value(), blockTotal);
    QVERIFY2(QRegularExpression("^\\d+\\.\\d s$").match(progress->text()).hasMatch(),
             qPrintable(progress->text()));
    QVERIFY(ui.statusBar->isAncestorOf(progress));
}

void WriteFlashTest::firstReply_data()
{
    QTest::addColumn<QString>("firstReply"); // what the device sends in place of its first "k"
    QTest::addColumn<int>("kAfterMs"); // when the late "k" arrives
    QTest::addColumn<QString>("textBeforeK");
    QTest::addColumn<QString>("finalText");

    // Another byte is ignored, and the first frame waits for the "k". The progress counts
    // frames the device confirmed, not its reply bytes.
    QTest::newRow("other byte, then k") << "?" << 300 << ""
                                        << "Block: 2 / 2";
    // The device erases before it answers: the first reply may take longer than a later one.
    QTest::newRow("late k after an erase") << "" << 1500 << ""
                                           << "Block: 2 / 2";
}

void WriteFlashTest::firstReply()
{
    QFETCH(QString, firstReply);
    QFETCH(int, kAfterMs);
    QFETCH(QString, textBeforeK);
    QFETCH(QString, finalText);

    DeviceOptions options;
    options.replaceReply = 0;
    options.replacementReply = firstReply.toStdString();
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    const std::vector<int> image = patternImage();
    LoaderProbe::setImage(window, image, 100);
    // Later replies get far less time than the late "k" takes.
    LoaderProbe::setLimits(window, 6000, 1000);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    int framesBeforeK = -1;
    QString labelBeforeK;
    QTimer late;
    late.setSingleShot(true);
    connect(&late, &QTimer::timeout, [&] {
        framesBeforeK = int(device.frames().size());
        labelBeforeK = ui.label_2->text();
        device.injectBytes("k");
    });
    late.start(kAfterMs);
    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));

    QCOMPARE(framesBeforeK, 0);
    QCOMPARE(labelBeforeK, textBeforeK);
    QCOMPARE(ui.label_2->text(), finalText);
    QCOMPARE(ui.statusBar->currentMessage(), completedStatus);
    QVERIFY(device.waitForEndMarker(5000));
    QCOMPARE(device.received(), expectedWire(image, 100));
}

void WriteFlashTest::staleInputIsDiscardedFirst()
{
    // An old version reply and a stray "k" wait in the input; neither may release a frame or
    // count as a reply.
    DeviceOptions options;
    options.earlyReply = "0Kx1030k";
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    QVERIFY(device.waitUntil([&] { return device.sent() == options.earlyReply; }, 2000));
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    const std::vector<int> image = patternImage();
    LoaderProbe::setImage(window, image, 100);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));

    QCOMPARE(ui.label_2->text(), QString("Block: 2 / 2"));
    QVERIFY(device.waitForEndMarker(5000));
    QCOMPARE(device.received(), expectedWire(image, 100));
}

void WriteFlashTest::secondPressWritesAgain()
{
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    const std::vector<int> image = patternImage();
    LoaderProbe::setImage(window, image, 200);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));
    QVERIFY(device.waitForEndMarker(5000));
    // The device's "k" for the last frame is still on its way or waiting in the input; the
    // second run must not take it for the answer to its own write command.
    QVERIFY(device.waitUntil([&] { return device.sent() == "kkkkk"; }, 2000));
    QVERIFY(ui.pushButton_2->isEnabled());
    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));

    QCOMPARE(device.writeCommands(), 2);
    QVERIFY(device.waitForFrames(8, 5000));
    const std::string wire = expectedWire(image, 200);
    QVERIFY(device.waitUntil([&] { return device.received().size() >= 2 * wire.size(); }, 5000));
    QCOMPARE(device.received(), wire + wire);
    QCOMPARE(ui.label_2->text(), QString("Block: 4 / 4"));
    QCOMPARE(ui.label_3->text(), QString("FW: neu, Exit Programm"));
    QCOMPARE(ui.statusBar->currentMessage(), completedStatus);
}

void WriteFlashTest::deviceStopsAnswering_data()
{
    QTest::addColumn<int>("silentAfterFrame");
    QTest::addColumn<int>("limitMs"); // the limit that runs out

    // imageLength 639: ten frames. Frame 0 stands for the write command.
    QTest::newRow("no answer to the write command") << 0 << 1500;
    QTest::newRow("silent in the middle") << 5 << 800;
    QTest::newRow("silent before the last frame") << 9 << 800;
    // The last frame needs its "k" like any other before the end marker goes out.
    QTest::newRow("silent after the last frame") << 10 << 800;
}

void WriteFlashTest::deviceStopsAnswering()
{
    QFETCH(int, silentAfterFrame);
    QFETCH(int, limitMs);

    DeviceOptions options;
    options.silentAfterFrame = silentAfterFrame;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    const std::vector<int> image = patternImage();
    LoaderProbe::setImage(window, image, 639);
    LoaderProbe::setLimits(window, 1500, 800);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    GapMeter gaps;
    QElapsedTimer clock;
    clock.start();
    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));
    const qint64 elapsed = clock.elapsed();

    QVERIFY(device.waitForFrames(silentAfterFrame, 2000));
    QCOMPARE(int(device.frames().size()), silentAfterFrame);

    // The limit ran out, not much later, and the window kept handling its events meanwhile.
    QVERIFY2(elapsed >= limitMs, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < limitMs + 3000, qPrintable(QString::number(elapsed)));
    QVERIFY2(gaps.longestMs() < 500, qPrintable(QString::number(gaps.longestMs())));

    QVERIFY(!device.endMarkerSeen());
    QCOMPARE(ui.statusBar->currentMessage(), incompleteStatus);
    const int confirmed = std::max(silentAfterFrame - 1, 0);
    QCOMPARE(ui.label_2->text(), QString("Abbruch: %1 / 10, keine Antwort!").arg(confirmed));
    QCOMPARE(textColour(ui.label_2), QColor(Qt::red));
    QCOMPARE(ui.label_3->text(), incompleteFirmware);
    QVERIFY(textFits(ui.label_2));
    QVERIFY(textFits(ui.label_3));
    QCOMPARE(LoaderProbe::image(window), image);

    // The device waits inside the write for a restart: it is marked, the port is released and
    // the search starts over; Write Flash waits for a device and a file, as at start-up.
    QVERIFY(RestartMarks::isMarked(QString::fromStdString(device.portPath())));
    QVERIFY(!LoaderProbe::portOpen(window));
    QVERIFY(!LoaderProbe::modemOpen(window));
    QVERIFY(LoaderProbe::searchTimer(window)->isActive());
    QVERIFY(ui.pushButton->isEnabled()); // another file may be chosen meanwhile
    QVERIFY(!ui.pushButton_2->isEnabled());
    QVERIFY(ui.pushButton_3->isEnabled());
    QVERIFY(!LoaderProbe::flashRunning(window));
}

// A settings file that is a link leaves no sound place for the restart mark: Write Flash sends
// nothing and says why, and neither the run nor the window's end writes through the link.
void WriteFlashTest::settingsLinkStopsTheWrite()
{
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    const QString storeFile = settingsDir->storeFile();
    const QString target = settingsDir->path() + "/linked-settings.conf";
    QSettings("VEZ", "Korvix").sync();
    QFile::remove(target);
    QVERIFY(QFile::copy(storeFile, target));
    QFile original(target);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray before = original.readAll();
    const auto restore = qScopeGuard([&] { QFile::remove(storeFile); });
    {
        Vexofwloader window;
        QVERIFY(attachDevice(window, device));
        QVERIFY(QFile::remove(storeFile));
        QVERIFY(QFile::link(target, storeFile));
        LoaderProbe::setImage(window, patternImage(), 639);
        const Ui::LumoFWloader &ui = LoaderProbe::ui(window);
        ui.pushButton_2->click();
        QVERIFY(!LoaderProbe::flashRunning(window));
        // What happened stays readable however long the reason's path is; the whole text
        // with the reason is the tooltip when the bar has no room for it.
        const QString shown = ui.statusBar->currentMessage();
        QVERIFY2(shown.startsWith("Neustartmarke nicht speicherbar, Flash nicht beschrieben"),
                 qPrintable(shown));
        const QString whole = shown.contains(" - ") ? shown : ui.statusBar->toolTip();
        QVERIFY2(whole.contains("symbolic link"), qPrintable(whole));
        QTest::qWait(200);
        QCOMPARE(device.writeCommands(), 0);
        QVERIFY(!RestartMarks::isMarked(QString::fromStdString(device.portPath())));
    }
    QVERIFY(QFileInfo(storeFile).isSymLink());
    QFile after(target);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), before);
}

void WriteFlashTest::deviceVanishes()
{
    DeviceOptions options;
    options.vanishAfterFrame = 3;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    const std::vector<int> image = patternImage();
    LoaderProbe::setImage(window, image, 639);
    // Limits far beyond the test's bound: only the hang-up can end the run in time.
    LoaderProbe::setLimits(window, 30000, 30000);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    QElapsedTimer clock;
    clock.start();
    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

    QVERIFY(device.vanished());
    QCOMPARE(int(device.frames().size()), 3);
    // Frame 3 arrived, but the device went away before confirming it.
    QCOMPARE(ui.label_2->text(), QString("Abbruch: 2 / 10, getrennt!"));
    // Plugging it in again restarts it: no mark.
    QVERIFY(!RestartMarks::isMarked(QString::fromStdString(device.portPath())));
    QCOMPARE(textColour(ui.label_2), QColor(Qt::red));
    QCOMPARE(ui.label_3->text(), incompleteFirmware);
    QVERIFY(textFits(ui.label_2));
    QCOMPARE(ui.statusBar->currentMessage(), incompleteStatus);

    // The dead port is released and the search starts over; Write Flash waits for a device
    // and a file, as at start-up. The image is kept.
    QVERIFY(!LoaderProbe::portOpen(window));
    QVERIFY(!LoaderProbe::modemOpen(window));
    QVERIFY(LoaderProbe::searchTimer(window)->isActive());
    QVERIFY(ui.pushButton->isEnabled()); // another file may be chosen meanwhile
    QVERIFY(!ui.pushButton_2->isEnabled());
    QVERIFY(ui.pushButton_3->isEnabled());
    QVERIFY(!LoaderProbe::flashRunning(window));
    QCOMPARE(LoaderProbe::image(window), image);

    // The search takes the status bar over and the progress bar makes room for it; the
    // labels keep telling what happened and what to do.
    QVERIFY(!LoaderProbe::progress(window)->isVisible());
    QTRY_VERIFY(ui.statusBar->currentMessage().startsWith("Suche HW :"));
    QCOMPARE(ui.label_2->text(), QString("Abbruch: 2 / 10, getrennt!"));
    QCOMPARE(ui.label_3->text(), incompleteFirmware);
}

void WriteFlashTest::unexpectedReplyIsNamed()
{
    // Paced like a line and checked at its rate, as the program runs: frame 4 is answered as
    // soon as its first byte arrives, long before it could have crossed the line. At 2400 baud
    // only a writer thread held up 270 ms would read the "k" as late as a true one.
    const int baudRate = 2400;
    DeviceOptions options;
    options.baudRate = baudRate;
    options.replyAtFrameStart = 4;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    LoaderProbe::setLineRate(window, baudRate);
    LoaderProbe::setImage(window, patternImage(), 639);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));
    QCOMPARE(ui.label_2->text(), QString("Abbruch: 3 / 10, falsche Antwort!"));
    QCOMPARE(textColour(ui.label_2), QColor(Qt::red));
    QVERIFY(textFits(ui.label_2));
    QCOMPARE(ui.label_3->text(), incompleteFirmware);
    QCOMPARE(ui.statusBar->currentMessage(), incompleteStatus);
    QVERIFY(RestartMarks::isMarked(QString::fromStdString(device.portPath())));
    QVERIFY(!LoaderProbe::modemOpen(window));
    // Frame 4 went out whole; nothing followed it.
    QVERIFY(device.waitForFrames(4, 2000));
    QTest::qWait(200);
    QVERIFY(!device.endMarkerSeen());
    QCOMPARE(int(device.frames().size()), 4);
}

void WriteFlashTest::babblingDeviceDoesNotOutlastTheLimit()
{
    // The device stops answering after the second frame but keeps the line busy with other
    // bytes, faster than the window handles them. They are counted, yet the run must still
    // end when the limit runs out.
    DeviceOptions options;
    options.silentAfterFrame = 2;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    window.show();
    QVERIFY(attachDevice(window, device));
    LoaderProbe::setImage(window, patternImage(), 639);
    LoaderProbe::setLimits(window, 1500, 800);

    std::atomic<bool> babbling { true };
    std::thread babbler([&] {
        QElapsedTimer clock;
        clock.start();
        while (babbling && clock.elapsed() < 20000) {
            device.injectBytes(std::string(200, 'x'));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    QElapsedTimer clock;
    clock.start();
    LoaderProbe::ui(window).pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));
    const qint64 elapsed = clock.elapsed();
    babbling = false;
    babbler.join();

    QCOMPARE(int(device.frames().size()), 2);
    QVERIFY2(elapsed < 800 + 4000, qPrintable(QString::number(elapsed)));
    QVERIFY(LoaderProbe::ui(window).label_2->text().endsWith("keine Antwort!"));
}

void WriteFlashTest::nothingInterferesWithARun()
{
    // 64 frames at 20 ms each: long enough to look at the window in the middle of the run,
    // after the progress display (paced at 250 ms) has moved.
    DeviceOptions options;
    options.flashWriteMs = 20;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    window.show();
    QVERIFY(attachDevice(window, device));
    const std::vector<int> image = patternImage();
    LoaderProbe::setImage(window, image, 4095);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    bool checked = false, hexEnabled = true, writeEnabled = true, exitEnabled = true;
    bool closed = true, running = false;
    QString refusal;
    int progressValue = -1;
    bool progressVisible = false;
    QString label;
    QTimer midRun;
    midRun.setSingleShot(true);
    connect(&midRun, &QTimer::timeout, [&] {
        checked = true;
        running = LoaderProbe::flashRunning(window);
        hexEnabled = ui.pushButton->isEnabled();
        writeEnabled = ui.pushButton_2->isEnabled();
        exitEnabled = ui.pushButton_3->isEnabled();
        // The close control (and anything else that asks the window to close) is refused.
        closed = window.close();
        refusal = ui.statusBar->currentMessage();
        // Clicks on disabled buttons go nowhere; a nested run would show as a second command.
        QTest::mouseClick(ui.pushButton_2, Qt::LeftButton);
        QTest::mouseClick(ui.pushButton_3, Qt::LeftButton);
        progressValue = LoaderProbe::progress(window)->value();
        progressVisible = LoaderProbe::progress(window)->isVisible();
        label = ui.label_2->text();
    });
    midRun.start(600);
    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));

    QVERIFY(checked);
    QVERIFY(running);
    QVERIFY(!hexEnabled);
    QVERIFY(!writeEnabled);
    QVERIFY(!exitEnabled);
    QVERIFY(!closed);
    QCOMPARE(refusal, QString("Flash wird beschrieben, Beenden erst danach!"));
    QVERIFY2(progressValue > 0 && progressValue < 64, qPrintable(QString::number(progressValue)));
    QVERIFY(progressVisible);
    QVERIFY2(QRegularExpression("^Block: \\d+ / 64$").match(label).hasMatch(), qPrintable(label));

    // The run went through undisturbed, and everything is back as it was.
    QVERIFY(window.isVisible());
    QCOMPARE(device.writeCommands(), 1);
    QVERIFY(device.waitForEndMarker(5000));
    QCOMPARE(int(device.frames().size()), 64);
    QCOMPARE(ui.statusBar->currentMessage(), completedStatus);
    QVERIFY(ui.pushButton->isEnabled());
    QVERIFY(ui.pushButton_2->isEnabled());
    QVERIFY(ui.pushButton_3->isEnabled());
    QVERIFY(window.close());
}

void WriteFlashTest::messagesFitTheStatusBar_data()
{
    QTest::addColumn<int>("silentAfterFrame");
    QTest::addColumn<QString>("finalMessage");

    QTest::newRow("written") << -1 << completedStatus;
    QTest::newRow("no reply") << 20 << incompleteStatus;
}

void WriteFlashTest::messagesFitTheStatusBar()
{
    QFETCH(int, silentAfterFrame);
    QFETCH(QString, finalMessage);

    // Every message of a run is readable in full at the default font size, in the window at
    // its own size, the progress bar beside it or not.
    DeviceOptions options;
    options.flashWriteMs = 20;
    options.silentAfterFrame = silentAfterFrame;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(attachDevice(window, device));
    LoaderProbe::setImage(window, patternImage(), 2047);
    LoaderProbe::setLimits(window, 1500, 800);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);
    QCOMPARE(ui.statusBar->font().pixelSize(), 12);

    QStringList seen;
    bool allFit = true;
    const auto look = [&] {
        const QString message = ui.statusBar->currentMessage();
        if (!message.isEmpty() && !seen.contains(message))
            seen << message;
        if (!statusMessageFits(ui.statusBar, LoaderProbe::progress(window)))
            allFit = false;
    };
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, look);
    watcher.start(5);
    ui.pushButton_2->click();
    look();
    QVERIFY(LoaderProbe::waitForRun(window));
    look();
    watcher.stop();

    QCOMPARE(ui.statusBar->currentMessage(), finalMessage);
    QVERIFY2(seen.contains("Flash wird beschrieben!"), qPrintable(seen.join(" | ")));
    QVERIFY2(allFit, qPrintable(seen.join(" | ")));
}

void WriteFlashTest::deviceStopsReading()
{
    // A stalled device: after frame 3 it takes nothing more from the line, which is full.
    // The next frame cannot go out; the run ends within the write limit, the window answers
    // meanwhile, and Exit closes it afterwards.
    LineFiller filler;
    DeviceOptions options;
    options.stopReadingAfterFrame = 3;
    options.eventListener = [&filler](const std::string &event) {
        if (event == "stopped-reading")
            filler.fill();
    };
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    QVERIFY(filler.open(device.portPath()));
    Vexofwloader window;
    window.show();
    QVERIFY(attachDevice(window, device));
    LoaderProbe::setImage(window, patternImage(), 639);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    GapMeter gaps;
    QElapsedTimer clock;
    clock.start();
    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window, 10000));
    const qint64 elapsed = clock.elapsed();

    // The default write limit is 1 s.
    QVERIFY2(elapsed < 1000 + 3000, qPrintable(QString::number(elapsed)));
    QVERIFY2(gaps.longestMs() < 500, qPrintable(QString::number(gaps.longestMs())));
    QCOMPARE(ui.label_2->text(), QString("Abbruch: 3 / 10, nicht gesendet!"));
    QCOMPARE(ui.label_3->text(), incompleteFirmware);
    QCOMPARE(ui.statusBar->currentMessage(), incompleteStatus);
    QVERIFY(RestartMarks::isMarked(QString::fromStdString(device.portPath())));
    QVERIFY(!LoaderProbe::modemOpen(window));
    QVERIFY(ui.pushButton_3->isEnabled());
    QTest::mouseClick(ui.pushButton_3, Qt::LeftButton);
    QVERIFY(!window.isVisible());
}

void WriteFlashTest::refusedImageLength_data()
{
    QTest::addColumn<int>("imageLength");

    QTest::newRow("64512") << 64512;
    QTest::newRow("64959: last frame ends at the image's end") << 64959;
    QTest::newRow("64960: last frame beyond the image") << 64960;
    QTest::newRow("70000") << 70000;
}

void WriteFlashTest::refusedImageLength()
{
    QFETCH(int, imageLength);

    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    LoaderProbe::setImage(window, patternImage(), imageLength);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));

    QCOMPARE(ui.statusBar->currentMessage(),
             QString("HEX-Datei zu lang fuer das Geraet, Flash nicht beschrieben!"));
    QVERIFY(!device.waitUntil([&] { return !device.received().empty(); }, 300));
    QVERIFY(ui.label_2->text().isEmpty());
    QVERIFY(ui.label_3->text().isEmpty());
    QVERIFY(ui.pushButton_2->isEnabled());
    QVERIFY(LoaderProbe::portOpen(window));
}

void WriteFlashTest::portClosed_data()
{
    QTest::addColumn<bool>("portOpenFlag");
    QTest::addColumn<bool>("modemOpen");

    QTest::newRow("no port found") << false << true;
    QTest::newRow("port closed under the flag") << true << false;
}

void WriteFlashTest::portClosed()
{
    QFETCH(bool, portOpenFlag);
    QFETCH(bool, modemOpen);

    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    LoaderProbe::setPortOpen(window, portOpenFlag);
    if (!modemOpen)
        LoaderProbe::closeModem(window);
    LoaderProbe::setImage(window, patternImage(), 100);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);

    LoaderProbe::writeFlash(window);

    QCOMPARE(ui.statusBar->currentMessage(),
             QString("Kein Geraet verbunden, Flash nicht beschrieben!"));
    QVERIFY(!device.waitUntil([&] { return !device.received().empty(); }, 300));
    QVERIFY(ui.label_2->text().isEmpty());
    QVERIFY(ui.label_3->text().isEmpty());
    QVERIFY(!LoaderProbe::progress(window));
}

void WriteFlashTest::everyRunIsRecorded()
{
    const QString historyPath = settingsDir->stateFolder() + "/history.jsonl";
    QFile::remove(historyPath);
    const QString file = KORVIX_SOURCE_DIR "/tools/samplefw/korvixdemo.hex";
    QFile source(file);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray fileDigest
        = QCryptographicHash::hash(source.readAll(), QCryptographicHash::Sha256).toHex();

    // A written run, then one that fails, each from a window of its own. The first device is
    // found by the window's search on COM1, as a user has it, so its version is known.
    for (const bool fails : { false, true }) {
        DeviceOptions options;
        options.silentAfterFrame = fails ? 2 : -1;
        SimulatedDevice device(options);
        QVERIFY2(device.start(), device.errorString().c_str());
        Vexofwloader window;
        LoaderProbe probe(window);
        LoaderProbe::stopSearch(window);
        window.loadHexFile(file);
        if (fails) {
            QVERIFY(attachDevice(window, device));
        } else {
            QSettings("VEZ", "Korvix")
                .setValue("ports/COM1", QString::fromStdString(device.portPath()));
            LoaderProbe::setLineRate(window, LoaderProbe::unpacedLineRate);
            probe.setPortIndex(0);
            probe.step();
            QVERIFY(probe.waitForTick());
            // The record names the file opened, whatever COM1 leads to by the time of the write.
            QSettings("VEZ", "Korvix").setValue("ports/COM1", "/nonexistent/korvix-test-port");
            QCOMPARE(probe.firmwareVersion(), 103);
        }
        LoaderProbe::setLimits(window, 1500, 500);
        LoaderProbe::ui(window).pushButton_2->click();
        QVERIFY(LoaderProbe::waitForRun(window));
        // The file label names the file's digest in short, to match the record.
        QVERIFY2(LoaderProbe::ui(window).label->toolTip().endsWith(fileDigest.left(12)),
                 qPrintable(LoaderProbe::ui(window).label->toolTip()));
    }

    QFile history(historyPath);
    QVERIFY(history.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = history.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    const QJsonObject written = QJsonDocument::fromJson(lines[0]).object();
    const QJsonObject failed = QJsonDocument::fromJson(lines[1]).object();
    for (const QJsonObject &record : { written, failed }) {
        QCOMPARE(record.value("program").toString(), QString("korvix-fwloader"));
        QVERIFY(!record.value("version").toString().isEmpty());
        QVERIFY(!record.value("host").toString().isEmpty());
        // ISO 8601 with milliseconds and the local offset.
        static const QRegularExpression iso(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$");
        QVERIFY2(iso.match(record.value("time").toString()).hasMatch(),
                 qPrintable(record.value("time").toString()));
        QVERIFY(!record.value("port").toString().isEmpty());
        QVERIFY(!record.contains("usb")); // a pseudo-terminal is no USB device
        QVERIFY(record.value("durationMs").toInt() >= 0);
        // One confirmed frame at least: the reply times are there.
        QVERIFY(record.value("replyMedianMs").toDouble() >= 0);
        QVERIFY(record.value("replyP90Ms").toDouble() >= record.value("replyMedianMs").toDouble());
        QVERIFY(record.value("device").toString().startsWith("/dev/"));
        QCOMPARE(record.value("file").toString(), QFileInfo(file).absoluteFilePath());
        QCOMPARE(record.value("fileSha256").toString(), QString(fileDigest));
        QCOMPARE(record.value("imageSha256").toString().size(), 64);
        QVERIFY(record.value("framesTotal").toInt() > 2);
    }
    QCOMPARE(written.value("port").toString(), QString("COM1"));
    QCOMPARE(written.value("firmware").toString(), QString("1.03"));
    QVERIFY(written.value("device").toString().startsWith("/dev/pts/"));
    QVERIFY(!failed.contains("firmware")); // adopted without a version query: unknown
    QCOMPARE(written.value("result").toString(), QString("written"));
    QCOMPARE(written.value("frames").toInt(), written.value("framesTotal").toInt());
    QCOMPARE(failed.value("result").toString(), QString("failed"));
    QCOMPARE(failed.value("code").toString(), QString("no-reply"));
    QCOMPARE(failed.value("frames").toInt(), 1);
    QCOMPARE(written.value("imageSha256"), failed.value("imageSha256"));

    // A history that cannot be written: the run goes on and its texts stay; one notice stays
    // in the status bar.
    QFile::remove(historyPath);
    QVERIFY(QDir().mkpath(historyPath));
    SimulatedDevice device;
    QVERIFY2(device.start(), device.errorString().c_str());
    RestartMarks::clear(QString::fromStdString(device.portPath())); // the pty of the failed run
    Vexofwloader window;
    LoaderProbe::stopSearch(window);
    window.loadHexFile(file);
    QVERIFY(attachDevice(window, device));
    for (int run = 0; run < 2; ++run) {
        LoaderProbe::ui(window).pushButton_2->click();
        QVERIFY(LoaderProbe::waitForRun(window));
        QCOMPARE(LoaderProbe::ui(window).statusBar->currentMessage(), completedStatus);
    }
    QVERIFY(QDir().rmdir(historyPath));
    const QList<QLabel *> notices = LoaderProbe::ui(window).statusBar->findChildren<QLabel *>();
    int shown = 0;
    for (const QLabel *label : notices)
        shown += !label->isHidden() && label->text() == "Verlauf nicht gespeichert!" ? 1 : 0;
    QCOMPARE(shown, 1);
}

void WriteFlashTest::slowAdapterIsNoted()
{
    // An adapter that holds every "k" back 16 ms, on a line paced like the real one: the
    // success text stands as always, the status bar's tooltip names the figure and the remedy.
    DeviceOptions options;
    options.baudRate = Korvix::lineRate;
    options.adapterLatencyMs = 16;
    SimulatedDevice device(options);
    QVERIFY2(device.start(), device.errorString().c_str());
    Vexofwloader window;
    QVERIFY(attachDevice(window, device));
    LoaderProbe::setLineRate(window, Korvix::lineRate);
    LoaderProbe::setImage(window, patternImage(), 6 * 64 - 1);
    const Ui::LumoFWloader &ui = LoaderProbe::ui(window);
    ui.pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));
    QCOMPARE(ui.statusBar->currentMessage(), completedStatus);
    const QString tip = ui.statusBar->toolTip();
    QVERIFY2(tip.contains("zu spaet") && tip.contains("Latenz-Timer"), qPrintable(tip));
}

QTEST_MAIN(WriteFlashTest)
#include "tst_writeflash.moc"
