// The hardware search in the loader window, against the simulated device on a pseudo-terminal.
// The COM names reach the device files through the settings group "ports": every port leads
// nowhere unless a test puts a device (or a file) behind it.
//
// Most cases run the search step by step: the test calls fopentty itself where the timer would
// and reads the interval the step asked for from the timer, so the order of the ports and the
// pacing are checked without sleeping. Where the device's answer matters, the timer's own
// 300 ms tick reads it, as in a real run. One case runs the whole search in real time.

#include "vexofwloader.h"

#include "hardwaresearch.h"
#include "labelcolour.h"
#include "loaderprobe.h"
#include "modem.h"
#include "portaccess.h"
#include "portholder.h"
#include "privatesettings.h"
#include "ptypair.h"
#include "restartmarks.h"
#include "simulateddevice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QPalette>
#include <QSettings>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/fsuid.h>
#endif

namespace {
// Collects Qt's debug messages while it lives; everything else goes on as before.
class DebugLog
{
public:
    DebugLog()
    {
        lines().clear();
        previous() = qInstallMessageHandler(handle);
    }
    ~DebugLog() { qInstallMessageHandler(previous()); }
    QStringList messages() const { return lines(); }

private:
    static QStringList &lines()
    {
        static QStringList collected;
        return collected;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == QtDebugMsg)
            lines() << text;
        else if (previous())
            previous()(type, context, text);
    }
};

// Makes this thread check files as an ordinary user while it is entered, so that permission
// checks bite even when the test runs as root (Linux: the filesystem user id). An ordinary
// user needs no change.
class OrdinaryFileUser
{
public:
    ~OrdinaryFileUser() { leave(); }
    bool enter()
    {
        if (geteuid() != 0)
            return true;
#ifdef Q_OS_LINUX
        const uid_t nobody = 65534;
        setfsuid(nobody);
        entered = setfsuid(nobody) == int(nobody);
        return entered;
#else
        return false;
#endif
    }
    void leave()
    {
#ifdef Q_OS_LINUX
        if (entered)
            setfsuid(0);
#endif
        entered = false;
    }

private:
    bool entered = false;
};

const char foundPrefix[] = "HW gefunden an: ";
const char unsuitableText[] = "FW Version ist nicht geeignet!";
const char loadPrompt[] = "HEX-Datei laden!";
} // namespace

class DiscoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void probesPortsInOrderUntilTheDevice();
    void findsTheDeviceOnCom7InRealTime();
    void evaluatesTheReply_data();
    void evaluatesTheReply();
    void wrapsFromCom50ToCom1_data();
    void wrapsFromCom50ToCom1();
    void skipsPortHeldByAnotherProcess();
    void staleBytesAreNotTakenForTheReply_data();
    void staleBytesAreNotTakenForTheReply();
    void lateReplyDoesNotCountAtTheNextVisit();
    void drainInputDiscardsWaitingBytes();
    void deniedDeviceFileIsNamedOncePerRound();
    void noticesFitTheStatusBar_data();
    void noticesFitTheStatusBar();
    void permissionNoticeNamesTheCure_data();
    void permissionNoticeNamesTheCure();
    void markedPortIsSkippedAcrossWindows();
    void restartIsConfirmedOnce_data();
    void restartIsConfirmedOnce();
    void unpluggedIdleDeviceIsSearchedAgain();
    void portThatStopsReadingHoldsNothingUp();
    void promptLosesTheColourOfTheLastWrite_data();
    void promptLosesTheColourOfTheLastWrite();

private:
    void mapPort(int number, const QString &deviceFile);
    std::unique_ptr<SimulatedDevice> startDevice(int number, DeviceOptions options);
    QString searchText(int number) const;
    QString foundText(int number) const;

    std::unique_ptr<PrivateSettings> settingsDir;
    QMap<int, QString> deviceFiles;
};

void DiscoveryTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
}

void DiscoveryTest::init()
{
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    deviceFiles.clear();
    for (int number = 1; number <= 50; ++number) {
        deviceFiles[number] = QString("/nonexistent/korvix-absent/COM%1").arg(number);
        settings.setValue(QString("ports/COM%1").arg(number), deviceFiles[number]);
    }
}

void DiscoveryTest::mapPort(int number, const QString &deviceFile)
{
    QSettings settings("VEZ", "Korvix");
    settings.setValue(QString("ports/COM%1").arg(number), deviceFile);
    deviceFiles[number] = deviceFile;
}

// A started device behind COM<number>, or null (with the reason logged).
std::unique_ptr<SimulatedDevice> DiscoveryTest::startDevice(int number, DeviceOptions options)
{
    auto device = std::make_unique<SimulatedDevice>(std::move(options));
    if (!device->start()) {
        qWarning("simulated device: %s", device->errorString().c_str());
        return nullptr;
    }
    mapPort(number, QString::fromStdString(device->portPath()));
    return device;
}

QString DiscoveryTest::searchText(int number) const
{
    return QString("Suche HW :COM%1 (%2)").arg(number).arg(deviceFiles.value(number));
}

QString DiscoveryTest::foundText(int number) const
{
    return QString("%1COM%2 (%3)").arg(foundPrefix).arg(number).arg(deviceFiles.value(number));
}

void DiscoveryTest::probesPortsInOrderUntilTheDevice()
{
    auto device = startDevice(7, DeviceOptions());
    QVERIFY(device);
    Vexofwloader window;
    LoaderProbe probe(window);
    QVERIFY(probe.timer()->isActive());
    QCOMPARE(probe.timer()->interval(), 200);
    probe.timer()->stop();

    // Ports that do not open cost 100 ms each.
    for (int number = 1; number <= 6; ++number) {
        probe.step();
        QCOMPARE(probe.status(), searchText(number));
        QCOMPARE(probe.portName(), QString("COM%1").arg(number));
        QVERIFY(probe.timer()->isActive());
        QCOMPARE(probe.timer()->interval(), 100);
        QCOMPARE(probe.portIndex(), number);
        QVERIFY(!probe.portOpen());
        QVERIFY(!probe.awaitingVersion());
    }
    QCOMPARE(device->versionQueries(), 0);

    // COM7 opens: the query goes out and the reply is read 300 ms later.
    DebugLog log;
    probe.step();
    QCOMPARE(probe.status(), searchText(7));
    QVERIFY(probe.timer()->isActive());
    QCOMPARE(probe.timer()->interval(), 300);
    QVERIFY(probe.portOpen());
    QVERIFY(probe.awaitingVersion());
    QVERIFY(probe.modem()->isOpen());
    QVERIFY(device->waitForVersionQueries(1, 2000));
    QCOMPARE(device->received(), std::string("@v;"));

    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.status(), foundText(7));
    QCOMPARE(probe.ui().label_3->text(), QString("FW: V1.03"));
    QCOMPARE(probe.ui().label_2->text(), QString(loadPrompt));
    QVERIFY(probe.ui().pushButton->isEnabled());
    QVERIFY(!probe.ui().pushButton_2->isEnabled());
    QVERIFY(!probe.timer()->isActive());
    QVERIFY(probe.portOpen());
    QVERIFY(!probe.awaitingVersion());
    QCOMPARE(probe.portName(), QString("COM7"));
    QCOMPARE(probe.portIndex(), 6);
    QCOMPARE(probe.hardwareId(), QString("Kx"));
    QCOMPARE(probe.firmwareVersion(), 103);
    QCOMPARE(log.messages(), QStringList({ "HW: \"Kx\"", "Version: 103" }));

    // The search is over: a stray tick changes nothing, and the port still reaches the device
    // for the flash write.
    probe.step();
    QVERIFY(!probe.timer()->isActive());
    QCOMPARE(probe.status(), foundText(7));
    QCOMPARE(device->versionQueries(), 1);
    QVERIFY(probe.modem()->isOpen());
    QVERIFY(probe.modem()->writeText("@v;"));
    QVERIFY(device->waitForVersionQueries(2, 2000));
}

void DiscoveryTest::findsTheDeviceOnCom7InRealTime()
{
    QElapsedTimer clock;
    std::atomic<qint64> queryAt { -1 };
    qint64 foundAt = -1;
    DeviceOptions options;
    options.eventListener = [&](const std::string &event) {
        qint64 none = -1;
        if (event == "query")
            queryAt.compare_exchange_strong(none, clock.elapsed());
    };
    auto device = startDevice(7, options);
    QVERIFY(device);

    clock.start();
    Vexofwloader window;
    LoaderProbe probe(window);
    connect(probe.ui().statusBar, &QStatusBar::messageChanged, this, [&](const QString &text) {
        if (foundAt < 0 && text.startsWith(foundPrefix))
            foundAt = clock.elapsed();
    });
    QTRY_VERIFY_WITH_TIMEOUT(foundAt >= 0, 10000);

    // 200 ms to the first step and 100 ms for each of COM1 to COM6 put the query at 0.8 s;
    // the reply is read 300 ms later. The margins allow for a slow, busy machine.
    const QByteArray times
        = QString("query at %1 ms, found at %2 ms").arg(queryAt.load()).arg(foundAt).toLatin1();
    qInfo("%s", times.constData());
    QVERIFY2(queryAt >= 700 && queryAt <= 2000, times.constData());
    QVERIFY2(foundAt >= 1000 && foundAt <= 3000, times.constData());
    QVERIFY2(foundAt - queryAt >= 250 && foundAt - queryAt <= 1200, times.constData());
    QCOMPARE(device->versionQueries(), 1);

    QCOMPARE(probe.status(), foundText(7));
    QCOMPARE(probe.ui().label_3->text(), QString("FW: V1.03"));
    QCOMPARE(probe.ui().label_2->text(), QString(loadPrompt));
    QVERIFY(probe.ui().pushButton->isEnabled());
    QVERIFY(!probe.timer()->isActive());
    QVERIFY(probe.portOpen());
    QVERIFY(probe.modem()->isOpen());
}

void DiscoveryTest::evaluatesTheReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("replyDelayMs");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("prompt"); // label_2 afterwards
    QTest::addColumn<QString>("version"); // label_3 afterwards
    QTest::addColumn<QString>("hardwareId");
    QTest::addColumn<int>("firmwareVersion");
    QTest::addColumn<QStringList>("log");

    const auto logFor = [](const char *id, const char *version) {
        return QStringList({ QString("HW: \"%1\"").arg(id), QString("Version: %1").arg(version) });
    };
    QTest::newRow("version 1.03") << QByteArray("0Kx1030") << 0 << false << true << loadPrompt
                                  << "FW: V1.03"
                                  << "Kx" << 103 << logFor("Kx", "103");
    QTest::newRow("version 2.50") << QByteArray("0Kx2500") << 0 << false << true << loadPrompt
                                  << "FW: V2.50"
                                  << "Kx" << 250 << logFor("Kx", "250");
    QTest::newRow("version 3.07") << QByteArray("0Kx3070") << 0 << false << true << loadPrompt
                                  << "FW: V3.07"
                                  << "Kx" << 307 << logFor("Kx", "307");
    QTest::newRow("version 1.02") << QByteArray("0Kx1020") << 0 << false << false << unsuitableText
                                  << "FW: V1.02"
                                  << "Kx" << 102 << logFor("Kx", "102");
    QTest::newRow("id kX") << QByteArray("0kX1030") << 0 << false << false << QString() << QString()
                           << "kX" << 103 << logFor("kX", "103");
    QTest::newRow("letters for the version")
        << QByteArray("0KxA3B0") << 0 << false << false << QString() << QString() << "Kx" << 0
        << logFor("Kx", "000");
    QTest::newRow("8 bytes") << QByteArray("0Kx10300") << 0 << false << false << QString()
                             << QString() << QString() << 0 << QStringList();
    QTest::newRow("6 bytes") << QByteArray("0Kx103") << 0 << false << false << QString()
                             << QString() << QString() << 0 << QStringList();
    QTest::newRow("no answer") << QByteArray("0Kx1030") << 0 << true << false << QString()
                               << QString() << QString() << 0 << QStringList();
    QTest::newRow("answer after 600 ms")
        << QByteArray("0Kx1030") << 600 << false << false << QString() << QString() << QString()
        << 0 << QStringList();
}

void DiscoveryTest::evaluatesTheReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, replyDelayMs);
    QFETCH(bool, silent);
    QFETCH(bool, accepted);
    QFETCH(QString, prompt);
    QFETCH(QString, version);
    QFETCH(QString, hardwareId);
    QFETCH(int, firmwareVersion);
    QFETCH(QStringList, log);

    DeviceOptions options;
    options.versionReply = reply.toStdString();
    options.replyDelayMs = replyDelayMs;
    options.silent = silent;
    auto device = startDevice(1, options);
    QVERIFY(device);
    // A good device behind the next port shows that the search goes on after a rejection.
    auto nextDevice = startDevice(2, DeviceOptions());
    QVERIFY(nextDevice);

    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    {
        DebugLog debugLog;
        probe.step();
        QCOMPARE(probe.timer()->interval(), 300);
        QVERIFY(probe.awaitingVersion());
        QVERIFY(probe.waitForTick());
        QCOMPARE(debugLog.messages(), log);
    }
    QCOMPARE(device->versionQueries(), 1);
    QCOMPARE(probe.hardwareId(), hardwareId);
    QCOMPARE(probe.firmwareVersion(), firmwareVersion);
    QCOMPARE(probe.ui().label_2->text(), prompt);
    QCOMPARE(probe.ui().label_3->text(), version);
    QVERIFY(!probe.awaitingVersion());

    if (accepted) {
        QCOMPARE(probe.status(), foundText(1));
        QVERIFY(probe.ui().pushButton->isEnabled());
        QVERIFY(!probe.timer()->isActive());
        QVERIFY(probe.portOpen());
        QVERIFY(probe.modem()->isOpen());
        return;
    }

    // Rejected: the port is closed and the next one comes 200 ms later; the user sees only the
    // search going on (and for an old firmware the labels above).
    QCOMPARE(probe.status(), searchText(1));
    QVERIFY(!probe.ui().pushButton->isEnabled());
    QVERIFY(probe.timer()->isActive());
    QCOMPARE(probe.timer()->interval(), 200);
    QCOMPARE(probe.portIndex(), 1);
    QVERIFY(!probe.portOpen());
    QVERIFY(!probe.modem()->isOpen());

    probe.step();
    QCOMPARE(probe.status(), searchText(2));
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.status(), foundText(2));
    QCOMPARE(probe.ui().label_2->text(), QString(loadPrompt));
    QCOMPARE(probe.ui().label_3->text(), QString("FW: V1.03"));
    QVERIFY(probe.ui().pushButton->isEnabled());
    QVERIFY(!probe.timer()->isActive());
    QCOMPARE(nextDevice->versionQueries(), 1);
}

void DiscoveryTest::wrapsFromCom50ToCom1_data()
{
    QTest::addColumn<bool>("deviceOnCom50");
    QTest::newRow("COM50 absent") << false;
    QTest::newRow("COM50 gives no answer") << true;
}

void DiscoveryTest::wrapsFromCom50ToCom1()
{
    QFETCH(bool, deviceOnCom50);
    std::unique_ptr<SimulatedDevice> device;
    if (deviceOnCom50) {
        DeviceOptions options;
        options.silent = true;
        device = startDevice(50, options);
        QVERIFY(device);
    }
    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    probe.setPortIndex(48);

    probe.step();
    QCOMPARE(probe.status(), searchText(49));
    QCOMPARE(probe.portIndex(), 49);

    probe.step();
    QCOMPARE(probe.status(), searchText(50));
    if (deviceOnCom50) {
        QCOMPARE(probe.timer()->interval(), 300);
        QVERIFY(probe.waitForTick());
        QCOMPARE(probe.timer()->interval(), 200);
    } else {
        QCOMPARE(probe.timer()->interval(), 100);
    }
    QCOMPARE(probe.portIndex(), 0);

    probe.step();
    QCOMPARE(probe.status(), searchText(1));
    QCOMPARE(probe.portName(), QString("COM1"));
    QCOMPARE(probe.portIndex(), 1);
}

void DiscoveryTest::skipsPortHeldByAnotherProcess()
{
    auto heldDevice = startDevice(2, DeviceOptions());
    QVERIFY(heldDevice);
    auto freeDevice = startDevice(3, DeviceOptions());
    QVERIFY(freeDevice);
    PortHolder holder;
    QVERIFY(holder.hold(heldDevice->portPath()));

    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    probe.step(); // COM1, absent
    probe.step();
    QCOMPARE(probe.status(), searchText(2)); // no notice: nothing the user could cure
    QCOMPARE(probe.modem()->lastOpenError(), Modem::OpenError::Busy);
    QVERIFY(!probe.portOpen());
    QVERIFY(!probe.modem()->isOpen());
    QCOMPARE(probe.timer()->interval(), 100);
    QCOMPARE(probe.portIndex(), 2);

    probe.step();
    QCOMPARE(probe.status(), searchText(3));
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.status(), foundText(3));
    QCOMPARE(heldDevice->versionQueries(), 0);
    QCOMPARE(freeDevice->versionQueries(), 1);
}

void DiscoveryTest::staleBytesAreNotTakenForTheReply_data()
{
    QTest::addColumn<QByteArray>("stale");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("version"); // label_3 afterwards; empty: not found

    QTest::newRow("an old reply, and no answer to this query")
        << QByteArray("0Kx1030") << true << QString();
    QTest::newRow("an old reply before the answer")
        << QByteArray("0Kx2500") << false << QString("FW: V1.03");
    QTest::newRow("flash replies before the answer")
        << QByteArray("kkk") << false << QString("FW: V1.03");
}

void DiscoveryTest::staleBytesAreNotTakenForTheReply()
{
    QFETCH(QByteArray, stale);
    QFETCH(bool, silent);
    QFETCH(QString, version);

    DeviceOptions options;
    options.earlyReply = stale.toStdString();
    options.silent = silent;
    auto device = startDevice(1, options);
    QVERIFY(device);
    QVERIFY(device->waitUntil([&] { return device->sent().size() >= size_t(stale.size()); }, 2000));
    // The pseudo-terminal hands the bytes to the slave side a moment after the master took
    // them; they must be waiting before the port is opened.
    QThread::msleep(50);

    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    probe.step();
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.ui().label_3->text(), version);
    if (version.isEmpty()) {
        QVERIFY(!probe.ui().pushButton->isEnabled());
        QCOMPARE(probe.timer()->interval(), 200);
        QVERIFY(!probe.portOpen());
    } else {
        QCOMPARE(probe.status(), foundText(1));
    }
}

void DiscoveryTest::lateReplyDoesNotCountAtTheNextVisit()
{
    // A reply that comes after its port was given up waits in that port's input. At the next
    // visit it must not pass for the answer to the new query.
    DeviceOptions options;
    options.replyDelayMs = 600;
    auto device = startDevice(1, options);
    QVERIFY(device);

    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    probe.step();
    QVERIFY(probe.waitForTick());
    QVERIFY(!probe.portOpen());
    probe.timer()->stop();
    const auto replied = [&] {
        const auto events = device->events();
        return std::count(events.begin(), events.end(), "reply") >= 1;
    };
    QVERIFY(device->waitUntil(replied, 3000));
    QThread::msleep(50);

    probe.setPortIndex(0); // as if the search had come round again
    probe.step();
    QVERIFY(probe.waitForTick());
    QCOMPARE(device->versionQueries(), 2);
    QVERIFY(!probe.ui().pushButton->isEnabled());
    QVERIFY(probe.hardwareId().isEmpty());
    QCOMPARE(probe.timer()->interval(), 200);
    QCOMPARE(probe.status(), searchText(1));
}

void DiscoveryTest::drainInputDiscardsWaitingBytes()
{
    DeviceOptions options;
    options.silent = true;
    auto device = startDevice(1, options);
    QVERIFY(device);
    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    unsigned char *buffer = probe.replyBuffer();
    const auto bufferIsClear = [buffer] {
        return std::all_of(buffer, buffer + Vexofwloader::replyBufferSize,
                           [](unsigned char byte) { return byte == 0; });
    };

    // No port open: only the buffer is cleared.
    std::fill(buffer, buffer + Vexofwloader::replyBufferSize, 0xA5);
    probe.drainInput();
    QVERIFY(bufferIsClear());

    // An open port with more waiting than a reply: all of it goes.
    QVERIFY(probe.modem()->openPort("COM1"));
    probe.setPortOpen(true);
    const std::string stale(3000, 'k');
    device->injectBytes(stale);
    QVERIFY(device->waitUntil([&] { return device->sent().size() >= stale.size(); }, 2000));
    QThread::msleep(50);
    QCOMPARE(probe.modem()->waitForInput(1000), Modem::WaitResult::Readable);
    std::fill(buffer, buffer + Vexofwloader::replyBufferSize, 0xA5);
    probe.drainInput();
    QVERIFY(bufferIsClear());
    unsigned char rest[16];
    QCOMPARE(probe.modem()->readData(rest, int(sizeof rest)), 0);
}

void DiscoveryTest::deniedDeviceFileIsNamedOncePerRound()
{
    // Two device files that exist but may not be opened, group read and write only, owned by
    // the group "dialout" where we may give it away.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const group *dialout = getgrnam("dialout");
    const gid_t owningGid = dialout && geteuid() == 0 ? dialout->gr_gid : getegid();
    const group *owning = getgrgid(owningGid);
    QVERIFY(owning);
    const QString groupName = QString::fromLocal8Bit(owning->gr_name);
    const auto makeDeniedFile = [&](const QString &name) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        file.close();
        const QByteArray local = QFile::encodeName(path);
        if (chown(local.constData(), uid_t(-1), owningGid) != 0
            || chmod(local.constData(), 0060) != 0)
            return QString();
        return path;
    };
    const QString first = makeDeniedFile("ttyUSB1");
    const QString second = makeDeniedFile("ttyUSB3");
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    mapPort(2, first);
    mapPort(4, second);
    // The notice leads, so that a narrow status bar cuts off the search text, not the cure.
    const auto withNotice = [&](const QString &path, int number) {
        return QString("Kein Zugriff auf %1: in Gruppe %2 eintragen - ").arg(path, groupName)
            + searchText(number);
    };

    // The settings must stay readable for the ordinary user we become below.
    QVERIFY(chmod(QFile::encodeName(settingsDir->path()).constData(), 0755) == 0);
    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();

    // Root may open anything. On Linux the test checks files as an ordinary user while it
    // runs the search (this thread only); elsewhere it needs to run as one.
    OrdinaryFileUser fileUser;
    if (!fileUser.enter())
        QSKIP("root opens every file here; run as an ordinary user");
    const int probeFd = open(QFile::encodeName(first).constData(), O_RDWR);
    if (probeFd >= 0) {
        close(probeFd);
        QSKIP("the device file opens anyway; permissions are not enforced here");
    }

    probe.step();
    QCOMPARE(probe.status(), searchText(1));

    probe.step();
    QCOMPARE(probe.modem()->lastOpenError(), Modem::OpenError::AccessDenied);
    QCOMPARE(probe.status(), withNotice(first, 2));
    QCOMPARE(probe.timer()->interval(), 100);
    QCOMPARE(probe.portIndex(), 2);

    // The notice stays for the rest of the round, over a second refusing port and the wrap,
    // until its own port comes round again, which refuses us again and renews it.
    probe.step();
    QCOMPARE(probe.status(), withNotice(first, 3));
    probe.step();
    QCOMPARE(probe.status(), withNotice(first, 4));
    probe.setPortIndex(49);
    probe.step();
    QCOMPARE(probe.status(), withNotice(first, 50));
    probe.step();
    QCOMPARE(probe.status(), withNotice(first, 1));
    probe.step();
    QCOMPARE(probe.status(), withNotice(first, 2));

    // Once the first file may be opened (it is no serial device, so the open still fails),
    // its notice goes, and the other file gets its turn.
    fileUser.leave();
    QVERIFY(chmod(QFile::encodeName(first).constData(), 0666) == 0);
    QVERIFY(fileUser.enter());
    probe.setPortIndex(1);
    probe.step();
    QCOMPARE(probe.status(), searchText(2));
    QVERIFY(probe.modem()->lastOpenError() != Modem::OpenError::AccessDenied);
    probe.step();
    QCOMPARE(probe.status(), searchText(3));
    probe.step();
    QCOMPARE(probe.status(), withNotice(second, 4));
    QCOMPARE(probe.portIndex(), 4);
    QCOMPARE(probe.timer()->interval(), 100);
}

void DiscoveryTest::noticesFitTheStatusBar_data()
{
    QTest::addColumn<QString>("notice");
    const QString file = "/dev/ttyUSB11";
    const auto access = [&](AccessProblem problem, const QString &group) {
        PortAccess result;
        result.problem = problem;
        result.group = group;
        return accessNoticeText(file, result);
    };
    QTest::newRow("not in the group") << access(AccessProblem::NotInGroup, "dialout");
    QTest::newRow("joined after logging in")
        << access(AccessProblem::SessionPredatesGroup, "dialout");
    QTest::newRow("refused despite the group")
        << access(AccessProblem::RefusedDespiteGroup, "dialout");
    QTest::newRow("no group to join") << access(AccessProblem::NoGroupToJoin, QString());
    QTest::newRow("restart") << HardwareSearch::restartNoticeText("COM12");
    QTest::newRow("device lost") << QString("HW getrennt: COM12 (%1)").arg(file);
}

void DiscoveryTest::noticesFitTheStatusBar()
{
    // The status bar cuts off at the right whatever does not fit. In the window at its own
    // size and font, each notice has to stay in view as a whole.
    QFETCH(QString, notice);
    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QStatusBar *statusBar = probe.ui().statusBar;
    QCOMPARE(statusBar->font().pixelSize(), 12);

    const QString text = HardwareSearch::searchStatusText("COM12", "/dev/ttyUSB11", notice);
    QVERIFY2(text.startsWith(notice), qPrintable(text));

    // The message keeps a few pixels from either end and stops at the size grip.
    const QSizeGrip *grip = statusBar->findChild<QSizeGrip *>();
    const int right = grip && grip->isVisible() ? grip->x() : statusBar->width() - 12;
    const int room = right - 6;
    const int needed = QFontMetrics(statusBar->font()).horizontalAdvance(notice);
    const QByteArray figures = QString("\"%1\" needs %2 px of %3 px (status bar %4 px wide)")
                                   .arg(notice)
                                   .arg(needed)
                                   .arg(room)
                                   .arg(statusBar->width())
                                   .toLocal8Bit();
    qInfo("%s", figures.constData());
    QVERIFY2(needed < room, figures.constData());
}

void DiscoveryTest::promptLosesTheColourOfTheLastWrite_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("prompt");
    QTest::newRow("device found") << QByteArray("0Kx1030") << QString(loadPrompt);
    QTest::newRow("firmware too old") << QByteArray("0Kx1020") << QString(unsuitableText);
}

void DiscoveryTest::promptLosesTheColourOfTheLastWrite()
{
    // A write that lost the device leaves label_2 red and the search starts over. Whatever the
    // search shows there next is no failure and must not wear that red.
    QFETCH(QByteArray, reply);
    QFETCH(QString, prompt);
    DeviceOptions options;
    options.versionReply = reply.toStdString();
    auto device = startDevice(1, options);
    QVERIFY(device);

    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    QLabel *label = probe.ui().label_2;
    setTextColour(label, Qt::red);
    const auto colour = [](const QWidget *widget, QPalette::ColorGroup group) {
        return widget->palette().color(group, QPalette::WindowText);
    };
    QVERIFY(colour(&window, QPalette::Active) != QColor(Qt::red));

    probe.step();
    QVERIFY(probe.waitForTick());
    QCOMPARE(label->text(), prompt);
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        QCOMPARE(colour(label, group), colour(&window, group));
}

void DiscoveryTest::permissionNoticeNamesTheCure_data()
{
    QTest::addColumn<bool>("userListed");
    QTest::addColumn<bool>("processInGroup");
    QTest::addColumn<bool>("groupMayReadWrite");
    QTest::addColumn<QString>("cure");
    QTest::newRow("not in the group") << false << false << true << "in Gruppe uucp eintragen";
    QTest::newRow("joined after logging in") << true << false << true << "neu anmelden (uucp)";
    QTest::newRow("refused despite the group") << true << true << true << "vom System gesperrt";
    QTest::newRow("no group to join") << false << false << false << "Dateirechte pruefen";
}

void DiscoveryTest::permissionNoticeNamesTheCure()
{
    // The refusal is real (a file this thread may not open); what the system says about the
    // user's groups comes through the seam, so that every case shows on one machine.
    QFETCH(bool, userListed);
    QFETCH(bool, processInGroup);
    QFETCH(bool, groupMayReadWrite);
    QFETCH(QString, cure);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QString path = dir.filePath("ttyUSB0");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(chmod(QFile::encodeName(path).constData(), 0) == 0);
    mapPort(1, path);
    QVERIFY(chmod(QFile::encodeName(settingsDir->path()).constData(), 0755) == 0);

    QString asked;
    setAccessFactsProvider([&](const QString &deviceFile) {
        asked = deviceFile;
        AccessFacts facts;
        facts.fileExists = true;
        facts.group = "uucp";
        facts.groupMayReadWrite = groupMayReadWrite;
        facts.groupIsJoinable = true;
        facts.userListedInGroup = userListed;
        facts.processInGroup = processInGroup;
        return facts;
    });
    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    OrdinaryFileUser fileUser;
    if (!fileUser.enter()) {
        setAccessFactsProvider(nullptr);
        QSKIP("root opens every file here; run as an ordinary user");
    }
    probe.step();
    fileUser.leave();
    setAccessFactsProvider(nullptr);
    QCOMPARE(probe.modem()->lastOpenError(), Modem::OpenError::AccessDenied);
    QCOMPARE(asked, path);
    QCOMPARE(probe.status(), QString("Kein Zugriff auf %1: %2 - ").arg(path, cure) + searchText(1));
}

namespace {
// Answers the restart question the way a user would, by its button.
void answerRestartQuestion(QMessageBox *question, QMessageBox::StandardButton answer)
{
    QVERIFY(question);
    QAbstractButton *button = question->button(answer);
    QVERIFY(button);
    button->click();
}
} // namespace

void DiscoveryTest::markedPortIsSkippedAcrossWindows()
{
    // A device left inside a frame by an aborted write is sent nothing, by this window and
    // by the next one, until the user confirms its restart; the question does not come back
    // every round after a "Nein".
    auto device = startDevice(3, DeviceOptions());
    QVERIFY(device);
    RestartMarks::mark(deviceFiles.value(3));
    const QString notice = "Geraet an COM3 neu starten - ";

    for (int run = 0; run < 2; ++run) {
        Vexofwloader window;
        LoaderProbe probe(window);
        probe.timer()->stop();
        probe.setPortIndex(2);
        probe.step();
        QCOMPARE(probe.status(), notice + searchText(3));
        QVERIFY(!probe.portOpen());
        QCOMPARE(probe.timer()->interval(), 100);
        QCOMPARE(probe.portIndex(), 3);
        // The notice stays for the round, and the question is open beside the search.
        probe.step();
        QCOMPARE(probe.status(), notice + searchText(4));

        QMessageBox *question = probe.restartQuestion();
        QVERIFY(question);
        QCOMPARE(question->windowTitle(), QString("Geraet neu starten"));
        QVERIFY2(question->text().contains("COM3")
                     && question->text().contains("aus- und wieder eingeschaltet")
                     && question->text().endsWith("Ist das Geraet neu gestartet?"),
                 qPrintable(question->text()));
        QCOMPARE(question->button(QMessageBox::Yes)->text(), QString("Ja"));
        QCOMPARE(question->button(QMessageBox::No)->text(), QString("Nein"));
        QVERIFY(probe.timer()->isActive()); // the search goes on while the question waits
        answerRestartQuestion(question, QMessageBox::No);
        QVERIFY(!probe.restartQuestion());

        // Next round: skipped again, without asking again.
        probe.setPortIndex(2);
        probe.step();
        QCOMPARE(probe.status(), notice + searchText(3));
        QVERIFY(!probe.restartQuestion());
        QVERIFY(RestartMarks::isMarked(deviceFiles.value(3)));
    }
    QThread::msleep(50);
    QCOMPARE(device->received(), std::string());
}

void DiscoveryTest::restartIsConfirmedOnce_data()
{
    QTest::addColumn<bool>("restarted");
    QTest::newRow("restarted") << true;
    QTest::newRow("confirmed without a restart") << false;
}

void DiscoveryTest::restartIsConfirmedOnce()
{
    // "Ja" clears the mark and the device is asked for its version before anything else.
    // A boot loader that was not restarted takes the query for frame data and never gives a
    // version reply: the device is not found, so Write Flash never comes near it.
    QFETCH(bool, restarted);
    auto device = startDevice(1, DeviceOptions());
    QVERIFY(device);
    if (!restarted) {
        Modem line;
        QVERIFY(line.openPort("COM1"));
        QVERIFY(line.writeText("@h#####;"));
        QVERIFY(device->waitUntil([&] { return device->writeCommands() == 1; }, 2000));
        // Most of a frame, then the run broke off.
        const std::vector<unsigned char> partial(60, 0x12);
        QVERIFY(line.writeData(partial.data(), int(partial.size())));
        QVERIFY(device->waitUntil([&] { return device->received().size() == 68; }, 2000));
        line.closePort();
    }
    RestartMarks::mark(deviceFiles.value(1));

    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    probe.step();
    QCOMPARE(device->versionQueries(), 0);
    const std::size_t receivedBefore = device->received().size();
    answerRestartQuestion(probe.restartQuestion(), QMessageBox::Yes);
    QVERIFY(!RestartMarks::isMarked(deviceFiles.value(1)));
    QCOMPARE(probe.portIndex(), 1);

    // The confirmed port is asked next, not a round later.
    probe.step();
    QCOMPARE(probe.portName(), QString("COM1"));
    QCOMPARE(probe.status(), searchText(1));
    QVERIFY(probe.waitForTick());
    if (restarted) {
        QCOMPARE(probe.status(), foundText(1));
        QCOMPARE(device->versionQueries(), 1);
        QVERIFY(probe.ui().pushButton->isEnabled());
        return;
    }
    // Several rounds: the first queries complete the broken frame, the next start another.
    for (int round = 0; round < 4; ++round) {
        QVERIFY(!probe.ui().pushButton->isEnabled());
        QVERIFY(!probe.ui().pushButton_2->isEnabled());
        QVERIFY(!probe.portOpen());
        QVERIFY(!probe.status().startsWith(foundPrefix));
        probe.timer()->stop();
        probe.setPortIndex(0);
        probe.step();
        QVERIFY(probe.waitForTick());
    }
    QVERIFY(!probe.ui().pushButton->isEnabled());
    QVERIFY(!probe.status().startsWith(foundPrefix));
    QCOMPARE(device->versionQueries(), 0); // every query went into frames
    QCOMPARE(device->received().size(), receivedBefore + 5 * 3);
    QCOMPARE(device->writeCommands(), 1);
    QVERIFY(!device->endMarkerSeen());
}

void DiscoveryTest::unpluggedIdleDeviceIsSearchedAgain()
{
    auto device = startDevice(1, DeviceOptions());
    QVERIFY(device);
    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    probe.step();
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.status(), foundText(1));
    QVERIFY(probe.idleWatch() && probe.idleWatch()->isActive());
    // As after an accepted file.
    probe.ui().pushButton_2->setEnabled(true);
    const std::vector<int> image(probe.flashImage(), probe.flashImage() + 100);

    // What the device says by itself while idle is thrown away, and nothing is sent to it.
    device->injectBytes("kkk");
    QVERIFY(device->waitUntil([&] { return device->sent().size() >= 7 + 3; }, 2000));
    QTRY_VERIFY_WITH_TIMEOUT(probe.modem()->waitForInput(0) == Modem::WaitResult::TimedOut, 2000);
    QCOMPARE(device->received(), std::string("@v;"));
    QCOMPARE(probe.status(), foundText(1));

    // Unplugged: noticed within a second (with room for a slow machine), and the search
    // starts over from that port.
    QElapsedTimer clock;
    clock.start();
    device->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!probe.portOpen(), 3000);
    const qint64 noticedAfter = clock.elapsed();
    qInfo("device loss noticed after %lld ms", noticedAfter);
    QVERIFY2(noticedAfter < 1500, qPrintable(QString::number(noticedAfter)));
    QVERIFY(!probe.modem()->isOpen());
    QVERIFY(!probe.ui().pushButton->isEnabled());
    QVERIFY(!probe.ui().pushButton_2->isEnabled());
    QVERIFY(probe.timer()->isActive());
    QVERIFY(!probe.idleWatch()->isActive());
    const QLabel *prompt = probe.ui().label_2;
    QCOMPARE(prompt->text(), QString("HW getrennt, bitte anschliessen!"));
    QVERIFY(QFontMetrics(prompt->font()).horizontalAdvance(prompt->text()) <= prompt->width());
    QVERIFY(probe.status().startsWith("HW getrennt: COM1"));
    QVERIFY(std::equal(image.begin(), image.end(), probe.flashImage()));

    // Plugged in again (on another pseudo-terminal): found, and the file may be written.
    auto again = startDevice(1, DeviceOptions());
    QVERIFY(again);
    QTRY_VERIFY_WITH_TIMEOUT(probe.status() == foundText(1), 5000);
    QVERIFY(probe.ui().pushButton->isEnabled());
    QVERIFY(probe.ui().pushButton_2->isEnabled());
    QCOMPARE(probe.ui().label_2->text(), QString("Write Flash ausfuehren!"));
    QVERIFY(probe.idleWatch()->isActive());
}

void DiscoveryTest::portThatStopsReadingHoldsNothingUp()
{
    // A port whose peer stopped reading: the query cannot go out, the step ends at the
    // query's write limit, the port is given up like one without an answer, and the search
    // goes on to the device behind the next port. Exit works all the while.
    PtyPair stalled;
    QVERIFY(stalled.open());
    QVERIFY(stalled.stopReading());
    mapPort(1, QString::fromStdString(stalled.path()));
    auto device = startDevice(2, DeviceOptions());
    QVERIFY(device);

    Vexofwloader window;
    LoaderProbe probe(window);
    window.show();
    probe.timer()->stop();
    QElapsedTimer clock;
    clock.start();
    probe.step();
    const qint64 stepTook = clock.elapsed();
    qInfo("the step on the stalled port took %lld ms", stepTook);
    QVERIFY2(stepTook < 1000, qPrintable(QString::number(stepTook)));
    QCOMPARE(probe.status(), searchText(1));
    QVERIFY(!probe.portOpen());
    QVERIFY(!probe.modem()->isOpen());
    QVERIFY(!probe.awaitingVersion());
    QCOMPARE(probe.timer()->interval(), 200);
    QCOMPARE(probe.portIndex(), 1);

    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.status(), searchText(2));
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.status(), foundText(2));

    // The next round would meet the stalled port again; Exit still closes the window.
    probe.setPortOpen(false);
    probe.modem()->closePort();
    probe.setPortIndex(0);
    probe.timer()->start(0);
    QTest::qWait(50);
    clock.restart();
    probe.ui().pushButton_3->click();
    QVERIFY(!window.isVisible());
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_MAIN(DiscoveryTest)
#include "tst_discovery.moc"
