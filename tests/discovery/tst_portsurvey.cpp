// Probing ports without a window: one port through PortProbe, and all ports at once through
// PortSurvey, against simulated devices on pseudo-terminals. The COM names reach the device
// files through the settings group "ports"; every port leads nowhere unless a test puts a
// device behind it.

#include "portprobe.h"
#include "portsurvey.h"

#include "modem.h"
#include "portholder.h"
#include "privatesettings.h"
#include "ptypair.h"
#include "restartmarks.h"
#include "simulateddevice.h"
#include "systemports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(ProbeOutcome)

class PortSurveyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void probesOnePort_data();
    void probesOnePort();
    void markedPortIsSentNothing_data();
    void markedPortIsSentNothing();
    void surveysAllPortsInOneReplyWindow();
    void sameDeviceFileIsProbedOnce();
    void noPermissionCarriesTheCase();
    void portThatStopsReadingIsGivenUp();
    void probedPortGetsItsSettingsBack();

private:
    void mapPort(int number, const QString &deviceFile);
    std::unique_ptr<SimulatedDevice> startDevice(int number, DeviceOptions options);
    QString deviceFile(int number) const { return deviceFiles.value(number); }

    std::unique_ptr<PrivateSettings> settingsDir;
    QMap<int, QString> deviceFiles;
};

void PortSurveyTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
}

void PortSurveyTest::init()
{
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    deviceFiles.clear();
    for (int number = 1; number <= 50; ++number)
        mapPort(number, QString("/nonexistent/korvix-absent/COM%1").arg(number));
    // No real port of this machine joins the candidates.
    SystemPorts::setProvider([] { return QStringList(); });
}

void PortSurveyTest::mapPort(int number, const QString &deviceFile)
{
    QSettings settings("VEZ", "Korvix");
    settings.setValue(QString("ports/COM%1").arg(number), deviceFile);
    deviceFiles[number] = deviceFile;
}

std::unique_ptr<SimulatedDevice> PortSurveyTest::startDevice(int number, DeviceOptions options)
{
    auto device = std::make_unique<SimulatedDevice>(std::move(options));
    if (!device->start()) {
        qWarning("simulated device: %s", device->errorString().c_str());
        return nullptr;
    }
    mapPort(number, QString::fromStdString(device->portPath()));
    return device;
}

void PortSurveyTest::probesOnePort_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("replyDelayMs");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<ProbeOutcome>("outcome");
    QTest::addColumn<QString>("hardwareId");
    QTest::addColumn<int>("version");

    QTest::newRow("version 1.03") << QByteArray("0Kx1030") << 0 << false << ProbeOutcome::Suitable
                                  << "Kx" << 103;
    QTest::newRow("version 1.02") << QByteArray("0Kx1020") << 0 << false
                                  << ProbeOutcome::OldFirmware << "Kx" << 102;
    QTest::newRow("another device")
        << QByteArray("0kX1030") << 0 << false << ProbeOutcome::Rejected << "kX" << 103;
    QTest::newRow("letters for the version")
        << QByteArray("0KxA3B0") << 0 << false << ProbeOutcome::Rejected << "Kx" << 0;
    QTest::newRow("8 bytes") << QByteArray("0Kx10300") << 0 << false << ProbeOutcome::NoAnswer
                             << QString() << 0;
    QTest::newRow("silent") << QByteArray("0Kx1030") << 0 << true << ProbeOutcome::NoAnswer
                            << QString() << 0;
    QTest::newRow("answer after 600 ms")
        << QByteArray("0Kx1030") << 600 << false << ProbeOutcome::NoAnswer << QString() << 0;
}

void PortSurveyTest::probesOnePort()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, replyDelayMs);
    QFETCH(bool, silent);
    QFETCH(ProbeOutcome, outcome);
    QFETCH(QString, hardwareId);
    QFETCH(int, version);

    DeviceOptions options;
    options.versionReply = reply.toStdString();
    options.replyDelayMs = replyDelayMs;
    options.silent = silent;
    options.earlyReply = "0Kx2500"; // stale bytes that must not pass for the answer
    auto device = startDevice(3, options);
    QVERIFY(device);
    QVERIFY(device->waitUntil([&] { return device->sent().size() >= 7; }, 2000));
    QThread::msleep(50);

    Modem modem;
    PortProbe probe(&modem);
    QSignalSpy finished(&probe, &PortProbe::finished);
    QElapsedTimer clock;
    clock.start();
    probe.start("COM3");
    QVERIFY(probe.isRunning());
    QVERIFY(finished.isEmpty()); // never from inside start()
    QVERIFY(finished.wait(3000));
    const qint64 took = clock.elapsed();
    QVERIFY2(took >= 250 && took < 2000, qPrintable(QString::number(took)));

    const ProbeResult result = finished.at(0).at(0).value<ProbeResult>();
    QCOMPARE(result.portName, QString("COM3"));
    QCOMPARE(result.deviceFile, deviceFile(3));
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.hardwareId, hardwareId);
    QCOMPARE(result.firmwareVersion, version);
    QCOMPARE(device->versionQueries(), 1);
    QCOMPARE(device->received(), std::string("@v;"));
    // Only a suitable device keeps its port open.
    QCOMPARE(modem.isOpen(), outcome == ProbeOutcome::Suitable);
    QVERIFY(!probe.isRunning());
}

void PortSurveyTest::markedPortIsSentNothing_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<bool>("held");
    QTest::addColumn<ProbeOutcome>("outcome");
    QTest::newRow("device present") << true << false << ProbeOutcome::NeedsRestart;
    QTest::newRow("device unplugged") << false << false << ProbeOutcome::Absent;
    // Another loader is writing it right now (it marks the device for the time of its run):
    // busy, not a device to restart.
    QTest::newRow("device held by another program") << true << true << ProbeOutcome::Busy;
}

void PortSurveyTest::markedPortIsSentNothing()
{
    // After an aborted write the boot loader takes anything for frame data: the port is
    // skipped until the user confirms a restart. A device that went away was restarted by
    // being plugged in again, so its mark goes.
    QFETCH(bool, present);
    QFETCH(bool, held);
    QFETCH(ProbeOutcome, outcome);
    std::unique_ptr<SimulatedDevice> device;
    if (present) {
        device = startDevice(2, DeviceOptions());
        QVERIFY(device);
    }
    PortHolder holder;
    if (held)
        QVERIFY(holder.hold(device->portPath()));
    RestartMarks::mark(deviceFile(2));

    Modem modem;
    PortProbe probe(&modem);
    QSignalSpy finished(&probe, &PortProbe::finished);
    probe.start("COM2");
    QVERIFY(finished.wait(3000));
    const ProbeResult result = probe.result();
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(RestartMarks::isMarked(deviceFile(2)), present);
    QVERIFY(!modem.isOpen());
    if (device) {
        QThread::msleep(100);
        QCOMPARE(device->received(), std::string());
    }

    // Once the restart is confirmed, the device is probed as any other.
    if (present && !held) {
        RestartMarks::clear(deviceFile(2));
        probe.start("COM2");
        QVERIFY(finished.wait(3000));
        QCOMPARE(probe.result().outcome, ProbeOutcome::Suitable);
        QCOMPARE(device->versionQueries(), 1);
    }
}

void PortSurveyTest::surveysAllPortsInOneReplyWindow()
{
    auto good = startDevice(4, DeviceOptions());
    auto secondGood = startDevice(30, DeviceOptions());
    DeviceOptions oldOptions;
    oldOptions.versionReply = "0Kx1020";
    auto old = startDevice(9, oldOptions);
    DeviceOptions silentOptions;
    silentOptions.silent = true;
    auto silent = startDevice(17, silentOptions);
    auto held = startDevice(21, DeviceOptions());
    auto marked = startDevice(45, DeviceOptions());
    QVERIFY(good && secondGood && old && silent && held && marked);
    PortHolder holder;
    QVERIFY(holder.hold(held->portPath()));
    RestartMarks::mark(deviceFile(45));

    PortSurvey survey;
    QSignalSpy finished(&survey, &PortSurvey::finished);
    QSignalSpy probed(&survey, &PortSurvey::portProbed);
    QElapsedTimer clock;
    clock.start();
    survey.start(PortSurvey::defaultPortNames());
    QVERIFY(survey.waitForFinished(5000));
    const qint64 took = clock.elapsed();
    qInfo("50 ports surveyed in %lld ms", took);
    // One reply window (300 ms), not 50 of them; the margin is for a slow, busy machine.
    QVERIFY2(took >= 250 && took < 2000, qPrintable(QString::number(took)));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(probed.count(), 50);

    const QList<ProbeResult> results = survey.results();
    QCOMPARE(results.size(), 50);
    QMap<int, ProbeOutcome> expected {
        { 4, ProbeOutcome::Suitable },    { 30, ProbeOutcome::Suitable },
        { 9, ProbeOutcome::OldFirmware }, { 17, ProbeOutcome::NoAnswer },
        { 21, ProbeOutcome::Busy },       { 45, ProbeOutcome::NeedsRestart }
    };
    for (int number = 1; number <= 50; ++number) {
        const ProbeResult &result = results.at(number - 1);
        QCOMPARE(result.portName, QString("COM%1").arg(number));
        QCOMPARE(result.deviceFile, deviceFile(number));
        QCOMPARE(result.outcome, expected.value(number, ProbeOutcome::Absent));
        QCOMPARE(portExists(result.outcome), expected.contains(number));
    }
    QCOMPARE(results.at(8).firmwareVersion, 102);
    QCOMPARE(results.at(3).hardwareId, QString("Kx"));
    QCOMPARE(held->versionQueries(), 0);
    QCOMPARE(marked->received(), std::string());
    QCOMPARE(old->versionQueries(), 1);

    // The suitable devices' ports are handed over open; nothing else is.
    QVERIFY(!survey.takeModem("COM9"));
    QVERIFY(!survey.takeModem("COM1"));
    std::unique_ptr<Modem> port = survey.takeModem("COM4");
    QVERIFY(port);
    QVERIFY(!survey.takeModem("COM4"));
    QVERIFY(port->isOpen());
    QVERIFY(port->writeText("@v;"));
    QVERIFY(good->waitForVersionQueries(2, 2000));
    // What the survey keeps is released with it; the handed-over port stays ours.
    std::unique_ptr<Modem> second = survey.takeModem("COM30");
    QVERIFY(second);
    second.reset();
    Modem again;
    QVERIFY(again.openPort("COM30"));
}

void PortSurveyTest::sameDeviceFileIsProbedOnce()
{
    auto device = startDevice(5, DeviceOptions());
    QVERIFY(device);
    PortSurvey survey;
    survey.start({ "COM5", deviceFile(5), "COM6", "COM5" });
    QVERIFY(survey.waitForFinished(5000));
    const QList<ProbeResult> results = survey.results();
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0).portName, QString("COM5"));
    QCOMPARE(results.at(0).outcome, ProbeOutcome::Suitable);
    QCOMPARE(results.at(1).portName, QString("COM6"));
    QCOMPARE(results.at(1).outcome, ProbeOutcome::Absent);
    QCOMPARE(device->versionQueries(), 1);

    PortSurvey empty;
    empty.start({});
    QVERIFY(empty.waitForFinished(1000));
    QVERIFY(empty.results().isEmpty());
}

void PortSurveyTest::noPermissionCarriesTheCase()
{
    // The refusal itself needs a file we may not open; the case comes through the seam.
    if (geteuid() == 0)
        QSKIP("root opens every file; the window's suite checks refusals as an ordinary user");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("ttyUSB7");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::Permissions()));
    AccessFacts facts;
    facts.fileExists = true;
    facts.group = "dialout";
    facts.groupMayReadWrite = true;
    facts.groupIsJoinable = true;
    facts.userListedInGroup = true;
    setAccessFactsProvider([&](const QString &) { return facts; });
    PortSurvey survey;
    survey.start({ path });
    QVERIFY(survey.waitForFinished(5000));
    setAccessFactsProvider(nullptr);
    const ProbeResult result = survey.results().value(0);
    QCOMPARE(result.outcome, ProbeOutcome::NoPermission);
    QCOMPARE(result.access.problem, AccessProblem::SessionPredatesGroup);
    QCOMPARE(result.access.group, QString("dialout"));
}

void PortSurveyTest::portThatStopsReadingIsGivenUp()
{
    // A peer that stopped reading must cost the probe no more than the query's write limit,
    // and the other ports of a survey their usual reply window.
    PtyPair stalled;
    QVERIFY(stalled.open());
    QVERIFY(stalled.stopReading());
    const QString path = QString::fromStdString(stalled.path());

    Modem modem;
    PortProbe probe(&modem);
    QSignalSpy finished(&probe, &PortProbe::finished);
    QElapsedTimer clock;
    clock.start();
    probe.start(path);
    const qint64 startTook = clock.elapsed();
    QVERIFY2(startTook < 1000, qPrintable(QString::number(startTook)));
    QVERIFY(finished.wait(2000));
    QCOMPARE(probe.result().outcome, ProbeOutcome::QueryNotSent);
    QVERIFY(!modem.isOpen());

    auto device = startDevice(8, DeviceOptions());
    QVERIFY(device);
    PortSurvey survey;
    clock.restart();
    survey.start({ path, "COM8" });
    QVERIFY(survey.waitForFinished(5000));
    const qint64 took = clock.elapsed();
    qInfo("a stalled port and a device surveyed in %lld ms", took);
    QVERIFY2(took < 2000, qPrintable(QString::number(took)));
    QCOMPARE(survey.results().value(0).outcome, ProbeOutcome::QueryNotSent);
    QCOMPARE(survey.results().value(1).outcome, ProbeOutcome::Suitable);
}

void PortSurveyTest::probedPortGetsItsSettingsBack()
{
    // A serial console (cooked, echoing, 4800 baud) on a port that the probe tries: after the
    // probe it has its own settings again, not our raw 9600 8N1.
    PtyPair console;
    QVERIFY(console.open());
    termios before {};
    QVERIFY(console.settings(before));
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST | ONLCR;
    cfsetispeed(&before, B4800);
    cfsetospeed(&before, B4800);
    QVERIFY(console.setSettings(before));
    QVERIFY(console.settings(before));

    Modem modem;
    PortProbe probe(&modem);
    QSignalSpy finished(&probe, &PortProbe::finished);
    probe.start(QString::fromStdString(console.path()));
    QVERIFY(finished.wait(3000));
    QCOMPARE(probe.result().outcome, ProbeOutcome::NoAnswer);
    QVERIFY(!modem.isOpen());

    termios after {};
    QVERIFY(console.settings(after));
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_oflag, before.c_oflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(cfgetospeed(&after), cfgetospeed(&before));
    QCOMPARE(cfgetispeed(&after), cfgetispeed(&before));
}

QTEST_GUILESS_MAIN(PortSurveyTest)
#include "tst_portsurvey.moc"
