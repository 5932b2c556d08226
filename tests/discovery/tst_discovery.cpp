// The hardware search in the loader window, against the simulated device on a pseudo-terminal.
// The COM names reach the device files through the settings group "ports": every port leads
// nowhere unless a test puts a device (or a file) behind it.
//
// Most cases run the search step by step: the test calls fopentty itself where the timer would
// and reads the interval the step asked for from the timer, so the order of the ports and the
// pacing are checked without sleeping. Where the device's answer matters, the timer's own
// 300 ms tick reads it, as in a real run. One case runs the whole search in real time.

#include "vexofwloader.h"

#include "devicesearch.h"
#include "hardwaresearch.h"
#include "labelcolour.h"
#include "loaderprobe.h"
#include "messages.h"
#include "modem.h"
#include "portaccess.h"
#include "portholder.h"
#include "privatesettings.h"
#include "ptypair.h"
#include "restartmarks.h"
#include "simulateddevice.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QPalette>
#include <QRegularExpression>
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
// Collects Qt's debug messages while it lives; everything else goes on as before. The
// search's diagnostics are asked for (QT_LOGGING_RULES does that for a user) unless
// quiet, as in a normal run.
class DebugLog
{
public:
    explicit DebugLog(bool searchDiagnostics = true)
    {
        lines().clear();
        previous() = qInstallMessageHandler(handle);
        if (searchDiagnostics)
            QLoggingCategory::setFilterRules("korvix.search.debug=true");
    }
    ~DebugLog()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous());
    }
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
    void failureTextStaysAfterAnAbort();
    void noDeviceIsNoDeadEnd();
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
    settings.setValue("systemPorts", false); // no real port of this machine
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
        QCOMPARE(probe.fullStatus(), searchText(number));
        QCOMPARE(probe.portName(), QString("COM%1").arg(number));
        QVERIFY(probe.timer()->isActive());
        QCOMPARE(probe.timer()->interval(), 100);
        QCOMPARE(probe.portIndex(), number);
        QVERIFY(!probe.portOpen());
        QVERIFY(!probe.awaitingVersion());
    }
    QCOMPARE(device->versionQueries(), 0);

    // COM7 opens: the query goes out and the reply is read 300 ms later. The diagnostics are
    // there when asked for.
    DebugLog log;
    probe.step();
    QCOMPARE(probe.fullStatus(), searchText(7));
    QVERIFY(probe.timer()->isActive());
    QCOMPARE(probe.timer()->interval(), 300);
    QVERIFY(probe.portOpen());
    QVERIFY(probe.awaitingVersion());
    QVERIFY(probe.modem()->isOpen());
    QVERIFY(device->waitForVersionQueries(1, 2000));
    QCOMPARE(device->received(), std::string("@v;"));

    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.fullStatus(), foundText(7));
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
    QCOMPARE(probe.fullStatus(), foundText(7));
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

    QCOMPARE(probe.fullStatus(), foundText(7));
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
        QCOMPARE(probe.fullStatus(), foundText(1));
        QVERIFY(probe.ui().pushButton->isEnabled());
        QVERIFY(!probe.timer()->isActive());
        QVERIFY(probe.portOpen());
        QVERIFY(probe.modem()->isOpen());
        return;
    }

    // Rejected: the port is closed and the next one comes 200 ms later; the user sees only the
    // search going on (and for an old firmware the labels above).
    QCOMPARE(probe.fullStatus(), searchText(1));
    QVERIFY(probe.search()->state() != DeviceSearch::State::Found);
    QVERIFY(probe.timer()->isActive());
    QCOMPARE(probe.timer()->interval(), 200);
    QCOMPARE(probe.portIndex(), 1);
    QVERIFY(!probe.portOpen());
    QVERIFY(!probe.modem()->isOpen());

    probe.step();
    QCOMPARE(probe.fullStatus(), searchText(2));
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.fullStatus(), foundText(2));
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
    QCOMPARE(probe.fullStatus(), searchText(49));
    QCOMPARE(probe.portIndex(), 49);

    probe.step();
    QCOMPARE(probe.fullStatus(), searchText(50));
    if (deviceOnCom50) {
        QCOMPARE(probe.timer()->interval(), 300);
        QVERIFY(probe.waitForTick());
        QCOMPARE(probe.timer()->interval(), 200);
    } else {
        QCOMPARE(probe.timer()->interval(), 100);
    }
    QCOMPARE(probe.portIndex(), 0);

    probe.step();
    QCOMPARE(probe.fullStatus(), searchText(1));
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
    QCOMPARE(probe.fullStatus(), searchText(2)); // no notice: nothing the user could cure
    QCOMPARE(probe.modem()->lastOpenError(), Modem::OpenError::Busy);
    QVERIFY(!probe.portOpen());
    QVERIFY(!probe.modem()->isOpen());
    QCOMPARE(probe.timer()->interval(), 100);
    QCOMPARE(probe.portIndex(), 2);

    probe.step();
    QCOMPARE(probe.fullStatus(), searchText(3));
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.fullStatus(), foundText(3));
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
        QVERIFY(probe.search()->state() != DeviceSearch::State::Found);
        QCOMPARE(probe.timer()->interval(), 200);
        QVERIFY(!probe.portOpen());
    } else {
        QCOMPARE(probe.fullStatus(), foundText(1));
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
    QVERIFY(probe.search()->state() != DeviceSearch::State::Found);
    QVERIFY(probe.hardwareId().isEmpty());
    QCOMPARE(probe.timer()->interval(), 200);
    QCOMPARE(probe.fullStatus(), searchText(1));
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

    // No port open: nothing to do, and nothing breaks.
    probe.drainInput();

    // An open port with more waiting than a reply: all of it goes.
    QVERIFY(probe.modem()->openPort("COM1"));
    probe.setPortOpen(true);
    const std::string stale(3000, 'k');
    device->injectBytes(stale);
    QVERIFY(device->waitUntil([&] { return device->sent().size() >= stale.size(); }, 2000));
    QThread::msleep(50);
    QCOMPARE(probe.modem()->waitForInput(1000), Modem::WaitResult::Readable);
    probe.drainInput();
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
    QCOMPARE(probe.fullStatus(), searchText(1));

    probe.step();
    QCOMPARE(probe.modem()->lastOpenError(), Modem::OpenError::AccessDenied);
    QCOMPARE(probe.fullStatus(), withNotice(first, 2));
    QCOMPARE(probe.timer()->interval(), 100);
    QCOMPARE(probe.portIndex(), 2);

    // The notice stays for the rest of the round, over a second refusing port and the wrap,
    // until its own port comes round again, which refuses us again and renews it.
    probe.step();
    QCOMPARE(probe.fullStatus(), withNotice(first, 3));
    probe.step();
    QCOMPARE(probe.fullStatus(), withNotice(first, 4));
    probe.setPortIndex(49);
    probe.step();
    QCOMPARE(probe.fullStatus(), withNotice(first, 50));
    probe.step();
    QCOMPARE(probe.fullStatus(), withNotice(first, 1));
    probe.step();
    QCOMPARE(probe.fullStatus(), withNotice(first, 2));

    // Once the first file may be opened (it is no serial device, so the open still fails),
    // its notice goes, and the other file gets its turn.
    fileUser.leave();
    QVERIFY(chmod(QFile::encodeName(first).constData(), 0666) == 0);
    QVERIFY(fileUser.enter());
    probe.setPortIndex(1);
    probe.step();
    QCOMPARE(probe.fullStatus(), searchText(2));
    QVERIFY(probe.modem()->lastOpenError() != Modem::OpenError::AccessDenied);
    probe.step();
    QCOMPARE(probe.fullStatus(), searchText(3));
    probe.step();
    QCOMPARE(probe.fullStatus(), withNotice(second, 4));
    QCOMPARE(probe.portIndex(), 4);
    QCOMPARE(probe.timer()->interval(), 100);
}

void DiscoveryTest::noticesFitTheStatusBar_data()
{
    // What the status bar may have to show, with the longest device files a system gives
    // (udev's by-id links): the parts as the window puts them together, and whether the
    // "Neu gestartet" button takes its share of the bar.
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<bool>("restartButton");
    const QString byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const QString byId2 = "/dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_"
                          "Controller_D-if00-port0";
    const QString searching = HardwareSearch::searchStatusText("COM29", byId2, QString());
    const auto access = [&](AccessProblem problem, const QString &group) {
        PortAccess result;
        result.problem = problem;
        result.group = group;
        return Messages::accessNotice(byId, result);
    };
    const QString restart = HardwareSearch::restartNoticeText("COM7");
    QTest::newRow("not in the group")
        << QStringList({ access(AccessProblem::NotInGroup, "dialout"), searching }) << false;
    QTest::newRow("joined after logging in")
        << QStringList({ access(AccessProblem::SessionPredatesGroup, "dialout"), searching })
        << false;
    QTest::newRow("refused despite the group")
        << QStringList({ access(AccessProblem::RefusedDespiteGroup, "dialout"), searching })
        << false;
    QTest::newRow("no group to join")
        << QStringList({ access(AccessProblem::NoGroupToJoin, QString()), searching }) << false;
    QTest::newRow("restart") << QStringList({ restart, searching }) << true;
    QTest::newRow("restart, temporary path")
        << QStringList({ restart,
                         HardwareSearch::searchStatusText(
                             "COM29", "/tmp/korvix-test-XXXXXX/ttyUSB28", QString()) })
        << true;
    QTest::newRow("no device") << QStringList(
        { "Kein Geraet gefunden", "Kabel, Strom und Rechte pruefen", searching })
                               << false;
    QTest::newRow("no device, not in the group") << QStringList(
        { "Kein Geraet gefunden", access(AccessProblem::NotInGroup, "dialout"), searching })
                                                 << false;
    QTest::newRow("restart not answered") << QStringList(
        { "Kein Geraet gefunden", "Geraet antwortet nicht - wirklich neu gestartet?", searching })
                                          << false;
    QTest::newRow("device found") << QStringList(
        { "HW gefunden an: " + HardwareSearch::portDescription("COM7", byId) })
                                  << false;
    QTest::newRow("device lost") << QStringList(
        { "HW getrennt: " + HardwareSearch::portDescription("COM7", byId) })
                                 << true;
}

void DiscoveryTest::noticesFitTheStatusBar()
{
    // The status bar cuts off at the right whatever does not fit. In the window at its own
    // size and font, every text stays in view: paths are shortened in the middle, the search
    // text makes way for a notice, and the tooltip holds the whole text.
    QFETCH(QStringList, parts);
    QFETCH(bool, restartButton);
    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (restartButton)
        probe.showRestartButton();
    const QStatusBar *statusBar = probe.ui().statusBar;
    QCOMPARE(statusBar->font().pixelSize(), 12);
    QCOMPARE(window.width(), 391);
    probe.showStatus(parts);
    QTest::qWait(20);

    // The message keeps a few pixels from either end and stops at the size grip, or at the
    // button where it is shown.
    const QSizeGrip *grip = statusBar->findChild<QSizeGrip *>();
    int right = grip && grip->isVisible() ? grip->x() : statusBar->width() - 12;
    if (restartButton) {
        QVERIFY(probe.restartButton());
        right = std::min(right, probe.restartButton()->x());
    }
    const int room = right - 6;
    const QString shown = probe.status();
    const int needed = QFontMetrics(statusBar->font()).horizontalAdvance(shown);
    const QByteArray figures = QString("\"%1\" needs %2 px of %3 px (status bar %4 px wide)")
                                   .arg(shown)
                                   .arg(needed)
                                   .arg(room)
                                   .arg(statusBar->width())
                                   .toLocal8Bit();
    qInfo("%s", figures.constData());
    QVERIFY2(needed < room, figures.constData());
    QCOMPARE(probe.fullStatus(), parts.join(" - "));
    // What the user must act on is there, short of the middle of a path.
    static const QRegularExpression path("\\(?/[^\\s()]+\\)?");
    QString firstWords = parts.first();
    firstWords.replace(path, QString());
    for (const QString &word : firstWords.split(' ', Qt::SkipEmptyParts))
        QVERIFY2(shown.contains(word), qPrintable(word + " missing in " + shown));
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
    QCOMPARE(probe.fullStatus(),
             QString("Kein Zugriff auf %1: %2 - ").arg(path, cure) + searchText(1));
}

namespace {
// Presses "Neu gestartet" and answers the question that comes up the way a user would.
void confirmRestart(LoaderProbe &probe, QMessageBox::StandardButton answer)
{
    QPushButton *button = probe.restartButton();
    QVERIFY(button);
    QVERIFY(button->isEnabled());
    button->click();
    QMessageBox *question = probe.restartQuestion();
    QVERIFY(question);
    QAbstractButton *choice = question->button(answer);
    QVERIFY(choice);
    choice->click();
    QVERIFY(!probe.restartQuestion());
}
} // namespace

void DiscoveryTest::markedPortIsSkippedAcrossWindows()
{
    // A device left inside a frame by an aborted write is sent nothing, by this window and
    // by the next one, until the user confirms its restart. Nothing pops up by itself: the
    // status bar says what to do and "Neu gestartet" waits beside it until the user is done;
    // "Nein" closes the question and nothing has to wait for it to come back.
    auto device = startDevice(3, DeviceOptions());
    QVERIFY(device);
    RestartMarks::mark(deviceFiles.value(3));
    const QString notice = "COM3 aus- und wieder einschalten - ";

    for (int run = 0; run < 2; ++run) {
        Vexofwloader window;
        LoaderProbe probe(window);
        probe.timer()->stop();
        QVERIFY(!probe.restartButton());
        probe.setPortIndex(2);
        probe.step();
        QCOMPARE(probe.fullStatus(), notice + searchText(3));
        QVERIFY(!probe.portOpen());
        QCOMPARE(probe.timer()->interval(), 100);
        QCOMPARE(probe.portIndex(), 3);
        QVERIFY(!probe.restartQuestion());
        // The notice stays for the round, and the button stays.
        probe.step();
        QCOMPARE(probe.fullStatus(), notice + searchText(4));
        QPushButton *button = probe.restartButton();
        QVERIFY(button);
        QCOMPARE(button->text(), QString("Neu gestartet"));
        QVERIFY(button->toolTip().contains("aus- und wieder einschalten"));

        button->click();
        QMessageBox *question = probe.restartQuestion();
        QVERIFY(question);
        QCOMPARE(question->windowTitle(), QString("Geraet neu starten"));
        QVERIFY2(question->text().contains(deviceFiles.value(3))
                     && question->text().contains("aus- und wieder eingeschaltet")
                     && question->text().endsWith("Ist das Geraet neu gestartet?"),
                 qPrintable(question->text()));
        QCOMPARE(question->button(QMessageBox::Yes)->text(), QString("Ja"));
        QCOMPARE(question->button(QMessageBox::No)->text(), QString("Nein"));
        question->button(QMessageBox::No)->click();
        QVERIFY(!probe.restartQuestion());

        // "Not yet" costs nothing: the button is still there and asks again at once.
        QVERIFY(probe.restartButton());
        probe.restartButton()->click();
        QVERIFY(probe.restartQuestion());
        probe.restartQuestion()->button(QMessageBox::No)->click();

        // Next round: skipped again.
        probe.setPortIndex(2);
        probe.step();
        QCOMPARE(probe.fullStatus(), notice + searchText(3));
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
    // version reply: the device is not found, so Write Flash never comes near it, and a round
    // later the status bar asks whether it was really restarted.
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
    probe.step();
    QCOMPARE(device->versionQueries(), 0);
    const std::size_t receivedBefore = device->received().size();
    confirmRestart(probe, QMessageBox::Yes);
    QVERIFY(!RestartMarks::isMarked(deviceFiles.value(1)));
    QVERIFY(!probe.restartButton());
    QCOMPARE(probe.portIndex(), 0);

    // The confirmed port is asked next, not a round later.
    probe.step();
    QCOMPARE(probe.portName(), QString("COM1"));
    QCOMPARE(probe.fullStatus(), searchText(1));
    QVERIFY(probe.waitForTick());
    if (restarted) {
        QCOMPARE(probe.fullStatus(), foundText(1));
        QCOMPARE(device->versionQueries(), 1);
        return;
    }
    QVERIFY(probe.search()->state() != DeviceSearch::State::Found);
    QVERIFY(!probe.ui().pushButton_2->isEnabled());
    // One round on: COM2 to COM50, and COM1 again.
    for (int number = 2; number <= 51; ++number) {
        probe.step();
        if (probe.search()->awaitingReply())
            QVERIFY(probe.waitForTick());
    }
    const QString hint = "Geraet antwortet nicht - wirklich neu gestartet?";
    QVERIFY2(probe.fullStatus().contains(hint), qPrintable(probe.fullStatus()));
    QVERIFY2(probe.status().contains(hint), qPrintable(probe.status()));
    QVERIFY(probe.search()->state() != DeviceSearch::State::Found);
    QCOMPARE(device->versionQueries(), 0); // every query went into the frame
    QCOMPARE(device->received().size(), receivedBefore + 2 * 3);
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
    QCOMPARE(probe.fullStatus(), foundText(1));
    QVERIFY(probe.idleWatch() && probe.idleWatch()->isActive());
    // As after an accepted file.
    probe.setFileAccepted();
    probe.ui().pushButton_2->setEnabled(true);
    const std::vector<int> image(probe.flashImage(), probe.flashImage() + 100);

    // What the device says by itself while idle is thrown away, and nothing is sent to it.
    device->injectBytes("kkk");
    QVERIFY(device->waitUntil([&] { return device->sent().size() >= 7 + 3; }, 2000));
    QTRY_VERIFY_WITH_TIMEOUT(probe.modem()->waitForInput(0) == Modem::WaitResult::TimedOut, 2000);
    QCOMPARE(device->received(), std::string("@v;"));
    QCOMPARE(probe.fullStatus(), foundText(1));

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
    QVERIFY(probe.search()->state() != DeviceSearch::State::Found);
    QVERIFY(probe.ui().pushButton->isEnabled()); // a file may be chosen meanwhile
    QVERIFY(!probe.ui().pushButton_2->isEnabled());
    QVERIFY(probe.timer()->isActive());
    QVERIFY(!probe.idleWatch()->isActive());
    const QLabel *prompt = probe.ui().label_2;
    QCOMPARE(prompt->text(), QString("HW getrennt, bitte anschliessen!"));
    QVERIFY(QFontMetrics(prompt->font()).horizontalAdvance(prompt->text()) <= prompt->width());
    QVERIFY(probe.fullStatus().startsWith("HW getrennt: COM1"));
    QVERIFY(std::equal(image.begin(), image.end(), probe.flashImage()));

    // Plugged in again (on another pseudo-terminal): found, and the file may be written.
    auto again = startDevice(1, DeviceOptions());
    QVERIFY(again);
    QTRY_VERIFY_WITH_TIMEOUT(probe.fullStatus() == foundText(1), 5000);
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
    QCOMPARE(probe.fullStatus(), searchText(1));
    QVERIFY(!probe.portOpen());
    QVERIFY(!probe.modem()->isOpen());
    QVERIFY(!probe.awaitingVersion());
    QCOMPARE(probe.timer()->interval(), 200);
    QCOMPARE(probe.portIndex(), 1);

    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.fullStatus(), searchText(2));
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.fullStatus(), foundText(2));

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

void DiscoveryTest::failureTextStaysAfterAnAbort()
{
    // After a failed write nothing covers its text: no question comes up by itself, the
    // status bar says what to do, and "Neu gestartet" waits until the user has done it.
    DeviceOptions options;
    options.silentAfterFrame = 2;
    auto device = startDevice(1, options);
    QVERIFY(device);
    Vexofwloader window;
    LoaderProbe probe(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(LoaderProbe::attach(window, deviceFiles.value(1)));
    probe.setFileAccepted();
    LoaderProbe::setImage(window, std::vector<int>(Vexofwloader::flashImageSize, 0x5A), 639);
    LoaderProbe::setLimits(window, 1500, 800);
    probe.ui().pushButton_2->click();
    QVERIFY(LoaderProbe::waitForRun(window));
    const QLabel *prompt = probe.ui().label_2;
    const QString failure = prompt->text();
    QVERIFY2(failure.startsWith("Abbruch: 1 / 10"), qPrintable(failure));
    QVERIFY(RestartMarks::isMarked(deviceFiles.value(1)));

    // A whole round of the search later (COM1 is the marked device, the rest are absent).
    QVERIFY(probe.timer()->isActive());
    for (int number = 1; number <= 50; ++number)
        probe.step();
    QCOMPARE(prompt->text(), failure);
    QCOMPARE(prompt->palette().color(QPalette::WindowText), QColor(Qt::red));
    QVERIFY(!probe.restartQuestion());
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(probe.restartButton());
    QVERIFY2(probe.fullStatus().startsWith("COM1 aus- und wieder einschalten - Kein Geraet"),
             qPrintable(probe.fullStatus()));
    QVERIFY(probe.ui().pushButton->isEnabled());
    QVERIFY(!probe.ui().pushButton_2->isEnabled());
    QVERIFY(device->waitUntil([&] { return device->frames().size() == 2; }, 1000));
    QCOMPARE(device->versionQueries(), 0);
}

void DiscoveryTest::noDeviceIsNoDeadEnd()
{
    // A round without a device is said, the search goes on, and a device found later clears
    // the notice.
    Vexofwloader window;
    LoaderProbe probe(window);
    probe.timer()->stop();
    for (int number = 1; number <= 49; ++number)
        probe.step();
    QVERIFY(!probe.fullStatus().contains("Kein Geraet gefunden"));
    probe.step();
    const QString noDevice = "Kein Geraet gefunden - Kabel, Strom und Rechte pruefen";
    QCOMPARE(probe.fullStatus(), noDevice + " - " + searchText(50));
    QVERIFY(probe.status().startsWith(noDevice));
    QVERIFY(probe.timer()->isActive());
    probe.step();
    QCOMPARE(probe.fullStatus(), noDevice + " - " + searchText(1));

    auto device = startDevice(3, DeviceOptions());
    QVERIFY(device);
    probe.step();
    probe.step();
    QVERIFY(probe.waitForTick());
    QCOMPARE(probe.fullStatus(), foundText(3));
}

QTEST_MAIN(DiscoveryTest)
#include "tst_discovery.moc"
