// The search component without a window, against simulated devices on pseudo-terminals. The
// ports are given as device paths (or as COM names mapped in the settings group "ports"), so
// nothing here touches a real serial port; the system's own port list is replaced by a fixed
// one wherever a case needs ports beyond the fixed list.

#include "devicesearch.h"

#include "modem.h"
#include "portholder.h"
#include "privatesettings.h"
#include "restartmarks.h"
#include "simulateddevice.h"
#include "systemports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {
const QString absentPort = "/nonexistent/korvix-absent/port";

// Every signal of a search, in order, as "name port".
class SignalLog : public QObject
{
public:
    explicit SignalLog(DeviceSearch &search)
    {
        const auto note = [this](const char *name) {
            return [this, name](const ProbeResult &result) {
                entries << QString("%1 %2").arg(name, result.portName);
            };
        };
        connect(
            &search, &DeviceSearch::probing, this,
            [this](int, const QString &port, const QString &) { entries << "probing " + port; });
        connect(&search, &DeviceSearch::deviceFound, this, note("found"));
        connect(&search, &DeviceSearch::oldFirmware, this, note("old-firmware"));
        connect(&search, &DeviceSearch::restartNeeded, this, note("needs-restart"));
        connect(&search, &DeviceSearch::accessDenied, this, note("no-permission"));
        connect(&search, &DeviceSearch::foreignDevice, this, note("foreign"));
        connect(&search, &DeviceSearch::deviceLost, this, note("lost"));
        connect(&search, &DeviceSearch::noDeviceInRound, this, [this] { entries << "no-device"; });
        connect(&search, &DeviceSearch::restartUnanswered, this,
                [this](const QString &port, const QString &) { entries << "unanswered " + port; });
    }
    QStringList entries;
};

std::unique_ptr<SimulatedDevice> startDevice(DeviceOptions options = DeviceOptions())
{
    auto device = std::make_unique<SimulatedDevice>(std::move(options));
    if (!device->start()) {
        qWarning("simulated device: %s", device->errorString().c_str());
        return nullptr;
    }
    return device;
}

QString pathOf(const SimulatedDevice &device)
{
    return QString::fromStdString(device.portPath());
}

// Runs the search's own timer until condition() holds.
bool runUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    return condition();
}
} // namespace

class DeviceSearchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void findsTheDeviceAtTheFirstProbe_data();
    void findsTheDeviceAtTheFirstProbe();
    void signalsComeInTheOrderOfTheWalk();
    void oldFirmwareIsReportedAndPassed();
    void markedPortIsSentNothing();
    void confirmedRestart_data();
    void confirmedRestart();
    void confirmationIsRefusedWhileAnotherProgramHoldsThePort();
    void deviceLostWhileIdle();
    void portBeyondTheFixedList();
    void systemPortsAlreadyCoveredAreNotAddedTwice();
    void foreignDeviceIsAskedAgainOnlyAfterItsPause();
    void noDeviceAfterARound();
    void everyDeviceModeReportsEachDevice();
    void diagnosticsAreOffByDefault();

private:
    std::unique_ptr<PrivateSettings> settingsDir;
};

void DeviceSearchTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
}

void DeviceSearchTest::init()
{
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    SystemPorts::setProvider([] { return QStringList(); });
}

void DeviceSearchTest::cleanup()
{
    SystemPorts::setProvider(nullptr);
}

void DeviceSearchTest::findsTheDeviceAtTheFirstProbe_data()
{
    // The reply is read once, replyWaitMs (300 ms) after the query: a reply complete just
    // inside that window is found, one complete after it is not (it is taken for no answer,
    // and the port is asked again a round later).
    QTest::addColumn<int>("replyDelayMs");
    QTest::addColumn<bool>("foundAtFirstProbe");
    QTest::newRow("at once") << 0 << true;
    QTest::newRow("250 ms") << 250 << true;
    QTest::newRow("295 ms") << 295 << true;
    QTest::newRow("310 ms") << 310 << false;
}

void DeviceSearchTest::findsTheDeviceAtTheFirstProbe()
{
    QFETCH(int, replyDelayMs);
    QFETCH(bool, foundAtFirstProbe);
    // On a busy machine the simulated device may itself be late (or the read may be late
    // enough to catch a late reply): such a try says nothing, and is repeated.
    const int tries = 5;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        QElapsedTimer clock;
        clock.start();
        std::atomic<qint64> replyAt { -1 };
        DeviceOptions options;
        options.replyDelayMs = replyDelayMs;
        options.eventListener = [&](const std::string &event) {
            if (event == "reply")
                replyAt = clock.elapsed();
        };
        auto device = startDevice(options);
        QVERIFY(device);
        DeviceSearch search;
        search.setPortNames({ pathOf(*device) });
        qint64 queryAt = -1;
        qint64 readAt = -1;
        bool found = false;
        connect(&search, &DeviceSearch::probing, this, [&] { queryAt = clock.elapsed(); });
        connect(&search, &DeviceSearch::portProbed, this, [&](const ProbeResult &result) {
            if (readAt < 0) {
                readAt = clock.elapsed();
                found = result.outcome == ProbeOutcome::Suitable;
            }
        });
        search.start(0);
        QVERIFY(runUntil([&] { return readAt >= 0; }, 5000));
        const QByteArray figures = QString("try %1: query at %2 ms, reply out at %3 ms, read at "
                                           "%4 ms")
                                       .arg(attempt)
                                       .arg(queryAt)
                                       .arg(replyAt.load())
                                       .arg(readAt)
                                       .toLatin1();
        qInfo("%s", figures.constData());
        // Never early: a coarse timer may fire 5% (15 ms) before it is due.
        QVERIFY2(readAt - queryAt >= 300, figures.constData());
        const qint64 out = replyAt.load();
        const bool conclusive
            = foundAtFirstProbe ? out >= 0 && out + 2 <= readAt : out < 0 || out >= readAt;
        if (!conclusive)
            continue;
        QVERIFY2(found == foundAtFirstProbe, figures.constData());
        QCOMPARE(search.state(), found ? DeviceSearch::State::Found : DeviceSearch::State::Probing);
        QCOMPARE(device->versionQueries(), 1);
        return;
    }
    QSKIP("the machine was too busy for the simulated device to keep its time");
}

void DeviceSearchTest::signalsComeInTheOrderOfTheWalk()
{
    auto device = startDevice();
    QVERIFY(device);
    DeviceSearch search;
    search.setPortNames({ absentPort, pathOf(*device), absentPort + "2" });
    SignalLog log(search);
    QSignalSpy states(&search, &DeviceSearch::stateChanged);
    QCOMPARE(search.state(), DeviceSearch::State::Paused);
    search.start(0);
    QVERIFY(runUntil([&] { return search.state() == DeviceSearch::State::Found; }));
    QCOMPARE(log.entries,
             QStringList({ "probing " + absentPort, "probing " + pathOf(*device),
                           "found " + pathOf(*device) }));
    QCOMPARE(search.result().hardwareId, QString("Kx"));
    QCOMPARE(search.result().firmwareVersion, 103);
    QCOMPARE(search.portName(), pathOf(*device));
    QVERIFY(search.modem()->isOpen());
    QVERIFY(!search.pacer()->isActive());
    QCOMPARE(states.count(), 2); // Probing, Found

    // A write: the watch stands aside, and a kept device is watched again.
    QVERIFY(search.beginWrite());
    QCOMPARE(search.state(), DeviceSearch::State::Writing);
    search.step(); // a stray tick changes nothing
    QCOMPARE(device->versionQueries(), 1);
    search.endWrite(true);
    QCOMPARE(search.state(), DeviceSearch::State::Found);
    // A failed write closes the port and walks on from it.
    QVERIFY(search.beginWrite());
    search.endWrite(false);
    QCOMPARE(search.state(), DeviceSearch::State::Probing);
    QVERIFY(!search.modem()->isOpen());
    QCOMPARE(search.pacer()->interval(), DeviceSearch::firstStepMs);
    QCOMPARE(search.pacer()->timerType(), Qt::PreciseTimer);
}

void DeviceSearchTest::oldFirmwareIsReportedAndPassed()
{
    DeviceOptions oldOptions;
    oldOptions.versionReply = "0Kx1020";
    auto old = startDevice(oldOptions);
    auto good = startDevice();
    QVERIFY(old && good);
    DeviceSearch search;
    search.setPortNames({ pathOf(*old), pathOf(*good) });
    SignalLog log(search);
    search.start(0);
    QVERIFY(runUntil([&] { return search.state() == DeviceSearch::State::Found; }));
    QCOMPARE(log.entries,
             QStringList({ "probing " + pathOf(*old), "old-firmware " + pathOf(*old),
                           "probing " + pathOf(*good), "found " + pathOf(*good) }));
}

void DeviceSearchTest::markedPortIsSentNothing()
{
    auto device = startDevice();
    QVERIFY(device);
    RestartMarks::mark(pathOf(*device));
    DeviceSearch search;
    search.setPortNames({ pathOf(*device), absentPort });
    SignalLog log(search);
    search.step();
    QCOMPARE(log.entries,
             QStringList({ "probing " + pathOf(*device), "needs-restart " + pathOf(*device) }));
    QCOMPARE(search.restartsPending(), QStringList({ pathOf(*device) }));
    search.step();
    search.step(); // the marked port again, a round later
    QThread::msleep(50);
    QCOMPARE(device->received(), std::string());
    QCOMPARE(search.state(), DeviceSearch::State::Probing);
    QVERIFY(RestartMarks::isMarked(pathOf(*device)));
    RestartMarks::clear(pathOf(*device));
}

void DeviceSearchTest::confirmedRestart_data()
{
    QTest::addColumn<bool>("restarted");
    QTest::newRow("restarted") << true;
    QTest::newRow("confirmed without a restart") << false;
}

void DeviceSearchTest::confirmedRestart()
{
    // The confirmed port is asked next. A boot loader that was not restarted takes the query
    // for frame data and gives no version reply: a round later the search says so.
    QFETCH(bool, restarted);
    auto device = startDevice();
    QVERIFY(device);
    const QString path = pathOf(*device);
    if (!restarted) {
        Modem line;
        QVERIFY(line.openPort(path));
        QVERIFY(line.writeText("@h#####;"));
        QVERIFY(device->waitUntil([&] { return device->writeCommands() == 1; }, 2000));
        const std::vector<unsigned char> partial(60, 0x12);
        QVERIFY(line.writeData(partial.data(), int(partial.size())));
        QVERIFY(device->waitUntil([&] { return device->received().size() == 68; }, 2000));
        line.closePort();
    }
    RestartMarks::mark(path);
    DeviceSearch search;
    search.setPortNames({ absentPort, path, absentPort + "2" });
    SignalLog log(search);
    search.step();
    search.step();
    QCOMPARE(log.entries.last(), "needs-restart " + path);
    QCOMPARE(search.confirmRestart(path), DeviceSearch::RestartConfirmation::Confirmed);
    QVERIFY(!RestartMarks::isMarked(path));
    QVERIFY(search.restartsPending().isEmpty());
    QCOMPARE(search.confirmRestart(path), DeviceSearch::RestartConfirmation::NotMarked);
    QCOMPARE(search.portIndex(), 1);
    log.entries.clear();
    search.start(0);
    if (restarted) {
        QVERIFY(runUntil([&] { return search.state() == DeviceSearch::State::Found; }));
        QCOMPARE(log.entries, QStringList({ "probing " + path, "found " + path }));
        return;
    }
    QVERIFY(runUntil([&] { return log.entries.contains("unanswered " + path); }));
    // The rounds count afresh from the confirmation.
    QCOMPARE(
        log.entries.mid(0, 6),
        QStringList({ "probing " + path, "probing " + absentPort + "2", "probing " + absentPort,
                      "no-device", "probing " + path, "unanswered " + path }));
    QCOMPARE(device->versionQueries(), 0); // both queries went into the broken frame
    QCOMPARE(device->writeCommands(), 1);
}

void DeviceSearchTest::confirmationIsRefusedWhileAnotherProgramHoldsThePort()
{
    auto device = startDevice();
    QVERIFY(device);
    const QString path = pathOf(*device);
    RestartMarks::mark(path);
    PortHolder holder;
    QVERIFY(holder.hold(device->portPath()));
    DeviceSearch search;
    search.setPortNames({ path });
    QCOMPARE(search.confirmRestart(path), DeviceSearch::RestartConfirmation::PortBusy);
    QVERIFY(RestartMarks::isMarked(path));
    holder.release();
    QCOMPARE(search.confirmRestart(path), DeviceSearch::RestartConfirmation::Confirmed);
    QVERIFY(!RestartMarks::isMarked(path));
}

void DeviceSearchTest::deviceLostWhileIdle()
{
    auto device = startDevice();
    QVERIFY(device);
    DeviceSearch search;
    search.setPortNames({ pathOf(*device) });
    SignalLog log(search);
    search.start(0);
    QVERIFY(runUntil([&] { return search.state() == DeviceSearch::State::Found; }));
    // What the device says by itself is thrown away, and nothing is sent to it.
    device->injectBytes("kkk");
    QTest::qWait(2 * DeviceSearch::idleWatchMs);
    QCOMPARE(search.modem()->waitForInput(0), Modem::WaitResult::TimedOut);
    QCOMPARE(device->received(), std::string("@v;"));

    device->stop();
    QVERIFY(runUntil([&] { return search.state() == DeviceSearch::State::Probing; }, 3000));
    QCOMPARE(log.entries.last(), "lost " + pathOf(*device));
    QVERIFY(!search.modem()->isOpen());
    QVERIFY(search.pacer()->isActive());
}

void DeviceSearchTest::portBeyondTheFixedList()
{
    // The system names a port the fixed list does not reach: it comes after the fixed ones.
    auto device = startDevice();
    QVERIFY(device);
    const QString path = pathOf(*device);
    SystemPorts::setProvider([path] { return QStringList({ path }); });
    QSettings settings("VEZ", "Korvix");
    for (int number = 1; number <= 50; ++number)
        settings.setValue(QString("ports/COM%1").arg(number), absentPort);
    const QStringList names = DeviceSearch::defaultPortNames();
    QCOMPARE(names.size(), 51);
    QCOMPARE(names.first(), QString("COM1"));
    QCOMPARE(names.at(49), QString("COM50"));
    QCOMPARE(names.last(), path);
    // A COM name that leads there already covers it.
    settings.setValue("ports/COM2", path);
    QCOMPARE(DeviceSearch::defaultPortNames().size(), 50);
    settings.setValue("ports/COM2", absentPort);

    DeviceSearch search;
    search.setPortNames({ "COM1", "COM2" }, true);
    QCOMPARE(search.portNames(), QStringList({ "COM1", "COM2", path }));
    SignalLog log(search);
    search.start(0);
    QVERIFY(runUntil([&] { return search.state() == DeviceSearch::State::Found; }));
    QCOMPARE(log.entries.last(), "found " + path);

    // An adapter plugged in meanwhile is in the list from the next round on.
    search.stop();
    SystemPorts::setProvider([path] { return QStringList({ "/dev/ttyXRUSB0", path }); });
    search.setPortNames({ "COM1" }, true);
    QCOMPARE(search.portNames(), QStringList({ "COM1", path, "/dev/ttyXRUSB0" }));
}

void DeviceSearchTest::systemPortsAlreadyCoveredAreNotAddedTwice()
{
    SystemPorts::setProvider([] {
        return QStringList({ "/dev/ttyUSB10", "/dev/ttyUSB2", "/dev/ttyUSB23", "COM60" });
    });
    QCOMPARE(SystemPorts::available(),
             QStringList({ "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyUSB23", "COM60" }));
#ifdef Q_OS_WIN
    QCOMPARE(SystemPorts::beyond({ "COM1", "COM60" }),
             QStringList({ "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyUSB23" }));
#else
    // COM3 is /dev/ttyUSB2 and COM11 /dev/ttyUSB10 unless the settings say otherwise.
    QCOMPARE(SystemPorts::beyond({ "COM3", "COM11" }), QStringList({ "/dev/ttyUSB23", "COM60" }));
#endif
    QVERIFY(SystemPorts::lessByNumber("COM9", "COM10"));
    QVERIFY(!SystemPorts::lessByNumber("COM10", "COM9"));
}

void DeviceSearchTest::foreignDeviceIsAskedAgainOnlyAfterItsPause()
{
    // A board that answers as another device (and may reset on every open) is asked once per
    // PortPace::foreignRetryMs; a silent port keeps the normal pace.
    DeviceOptions foreignOptions;
    foreignOptions.versionReply = "0AB1030";
    auto foreign = startDevice(foreignOptions);
    DeviceOptions wrongLengthOptions;
    wrongLengthOptions.versionReply = "OK\r\n";
    auto wrongLength = startDevice(wrongLengthOptions);
    DeviceOptions silentOptions;
    silentOptions.silent = true;
    auto silent = startDevice(silentOptions);
    QVERIFY(foreign && wrongLength && silent);
    DeviceSearch search;
    search.setPortNames({ pathOf(*foreign), pathOf(*wrongLength), pathOf(*silent) });
    SignalLog log(search);
    search.start(0);
    // Three rounds.
    QVERIFY(runUntil([&] { return silent->versionQueries() == 3; }, 10000));
    QCOMPARE(foreign->versionQueries(), 1);
    QCOMPARE(wrongLength->versionQueries(), 1);
    QCOMPARE(log.entries.count("foreign " + pathOf(*foreign)), 1);
    QCOMPARE(log.entries.count("foreign " + pathOf(*wrongLength)), 1);
    QCOMPARE(log.entries.count("probing " + pathOf(*foreign)), 1);
    QVERIFY(log.entries.count("no-device") >= 2);

    // The pace on its own: due again once its device file has gone.
    PortPace pace;
    ProbeResult answered;
    answered.portName = pathOf(*foreign);
    answered.deviceFile = answered.portName;
    answered.outcome = ProbeOutcome::Rejected;
    pace.record(answered);
    QVERIFY(!pace.due(answered.portName));
    foreign->stop();
    QVERIFY(pace.due(answered.portName));
}

void DeviceSearchTest::noDeviceAfterARound()
{
    DeviceSearch search;
    search.setPortNames({ absentPort + "1", absentPort + "2", absentPort + "3" });
    SignalLog log(search);
    search.step();
    search.step();
    QVERIFY(!log.entries.contains("no-device"));
    search.step();
    QCOMPARE(log.entries.last(), QString("no-device"));
    QCOMPARE(search.pacer()->interval(), 100);
    QCOMPARE(search.portIndex(), 0);
    for (int i = 0; i < 3; ++i)
        search.step();
    QCOMPARE(log.entries.count("no-device"), 2); // once per round, while the search goes on
}

void DeviceSearchTest::everyDeviceModeReportsEachDevice()
{
    auto first = startDevice();
    auto second = startDevice();
    QVERIFY(first && second);
    DeviceSearch search;
    search.setMode(DeviceSearch::Mode::EveryDevice);
    search.setPortNames({ pathOf(*first), absentPort, pathOf(*second) });
    std::vector<std::unique_ptr<Modem>> taken;
    connect(&search, &DeviceSearch::deviceFound, this,
            [&](const ProbeResult &) { taken.push_back(search.takeModem()); });
    search.start(0);
    QVERIFY(runUntil([&] { return taken.size() == 2; }));
    QVERIFY(taken[0] && taken[0]->isOpen() && taken[1] && taken[1]->isOpen());
    QCOMPARE(search.state(), DeviceSearch::State::Probing);
    QVERIFY(!search.takeModem()); // only from a deviceFound slot
    // Held ports are skipped: the walk goes on without asking them again.
    QTest::qWait(800);
    QCOMPARE(first->versionQueries(), 1);
    QCOMPARE(second->versionQueries(), 1);
    taken[0]->closePort();
    search.releasePort(pathOf(*first));
    QVERIFY(runUntil([&] { return first->versionQueries() == 2; }, 5000));
}

void DeviceSearchTest::diagnosticsAreOffByDefault()
{
    QVERIFY(!lcSearch().isDebugEnabled());
    QCOMPARE(QString(lcSearch().categoryName()), QString("korvix.search"));
}

QTEST_GUILESS_MAIN(DeviceSearchTest)
#include "tst_devicesearch.moc"
