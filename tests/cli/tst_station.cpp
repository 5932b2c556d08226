// korvix-flash station as a bench runs it: a process of its own that watches COM7 and COM8
// while simulated devices appear and vanish behind them. A device appears when the test makes
// the link the port's name leads to (settings group "ports") and vanishes when the link is
// removed, as a USB adapter's device file comes and goes. The devices are paced like the real
// line: the program checks every reply against the line's real rate.

#include "hexrecords.h"
#include "privatesettings.h"
#include "restartmarks.h"
#include "schemacheck.h"
#include "simulateddevice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {
// A Korvix on a line paced like the real one, with a short flash time.
DeviceOptions pacedDevice()
{
    DeviceOptions options;
    options.baudRate = 9600;
    options.flashWriteMs = 2;
    return options;
}
} // namespace

class StationTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyAppearanceIsWrittenOnce();
    void failedDeviceIsMarkedAndSkipped();
    void interruptStopsBetweenFrames();
    void refusedFileStartsNothing();

private:
    SimulatedDevice *startDevice(DeviceOptions options = pacedDevice());
    // The port's link leads to device (it appears), or nowhere (it is gone).
    void plugIn(int port, const SimulatedDevice &device);
    void unplug(int port);
    QString linkPath(int port) const { return links->filePath(QString("COM%1").arg(port)); }
    QString firmwareFile(int frames);
    QProcess *startStation(const QString &file);
    // Reads the station's JSON lines as they come; true once one matches.
    bool waitForEvent(const QString &event, int port, int timeoutMs = 20000);
    int countEvents(const QString &event, int port = 0) const;
    QJsonObject lastEvent(const QString &event, int port) const;
    QList<QJsonObject> stop(int expectedExitCode);

    std::unique_ptr<PrivateSettings> settingsDir;
    std::unique_ptr<QTemporaryDir> files;
    std::unique_ptr<QTemporaryDir> links;
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    std::unique_ptr<QProcess> station;
    QList<QJsonObject> events;
    QByteArray pending;
    QByteArray printed; // all of the station's standard output
};

void StationTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
    files = std::make_unique<QTemporaryDir>();
    QVERIFY(files->isValid());
}

void StationTest::init()
{
    links = std::make_unique<QTemporaryDir>();
    QVERIFY(links->isValid());
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    for (int number = 1; number <= 50; ++number)
        settings.setValue(QString("ports/COM%1").arg(number), linkPath(number));
    settings.sync();
    QDir(RestartMarks::folder()).removeRecursively();
    QFile::remove(settingsDir->stateFolder() + "/history.jsonl");
    events.clear();
    pending.clear();
    printed.clear();
}

void StationTest::cleanup()
{
    if (station) {
        station->kill();
        station->waitForFinished(5000);
        station.reset();
    }
    devices.clear();
}

SimulatedDevice *StationTest::startDevice(DeviceOptions options)
{
    auto device = std::make_unique<SimulatedDevice>(std::move(options));
    if (!device->start()) {
        qWarning("simulated device: %s", device->errorString().c_str());
        return nullptr;
    }
    devices.push_back(std::move(device));
    return devices.back().get();
}

void StationTest::plugIn(int port, const SimulatedDevice &device)
{
    QFile::remove(linkPath(port));
    QVERIFY(QFile::link(QString::fromStdString(device.portPath()), linkPath(port)));
}

void StationTest::unplug(int port)
{
    QVERIFY(QFile::remove(linkPath(port)));
}

QString StationTest::firmwareFile(int frames)
{
    const QString path = files->filePath(QString("firmware-%1.hex").arg(frames));
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.write(HexRecords::linear(0) + HexRecords::firmware(0, frames * 64 - 1)
                   + HexRecords::endOfFile());
    return path;
}

QProcess *StationTest::startStation(const QString &file)
{
    station = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", settingsDir->path());
    station->setProcessEnvironment(environment);
    station->start(KORVIX_FLASH_PROGRAM,
                   { "station", file, "--json", "--port", "COM7", "--port", "COM8" });
    return station.get();
}

bool StationTest::waitForEvent(const QString &event, int port, int timeoutMs)
{
    const int before = countEvents(event, port);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        station->waitForReadyRead(100);
        const QByteArray chunk = station->readAllStandardOutput();
        printed += chunk;
        pending += chunk;
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            events << QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
        }
        if (countEvents(event, port) > before)
            return true;
        if (station->state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

int StationTest::countEvents(const QString &event, int port) const
{
    int count = 0;
    for (const QJsonObject &object : events) {
        if (object.value("event").toString() == event
            && (port == 0 || object.value("port").toString() == QString("COM%1").arg(port)))
            ++count;
    }
    return count;
}

QJsonObject StationTest::lastEvent(const QString &event, int port) const
{
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        if (it->value("event").toString() == event
            && it->value("port").toString() == QString("COM%1").arg(port))
            return *it;
    }
    return QJsonObject();
}

QList<QJsonObject> StationTest::stop(int expectedExitCode)
{
    ::kill(pid_t(station->processId()), SIGINT);
    if (!station->waitForFinished(30000))
        qWarning("the station did not stop within 30 s");
    const QByteArray chunk = station->readAllStandardOutput();
    printed += chunk;
    pending += chunk;
    for (const QByteArray &line : pending.split('\n')) {
        if (!line.isEmpty())
            events << QJsonDocument::fromJson(line).object();
    }
    pending.clear();
    if (station->exitStatus() != QProcess::NormalExit || station->exitCode() != expectedExitCode)
        qWarning("exit code %d: %s", station->exitCode(),
                 station->readAllStandardError().constData());
    [&] {
        QCOMPARE(station->exitStatus(), QProcess::NormalExit);
        QCOMPARE(station->exitCode(), expectedExitCode);
        // Every line the station printed is one the schema allows.
        const SchemaCheck check = checkAgainstSchema(printed);
        if (check.available)
            QVERIFY2(check.valid, qPrintable(check.messages));
        else
            qWarning("JSON not checked against the schema: %s", qPrintable(check.messages));
    }();
    return events;
}

void StationTest::everyAppearanceIsWrittenOnce()
{
    SimulatedDevice *first = startDevice();
    SimulatedDevice *second = startDevice();
    QVERIFY(first && second);
    const QString file = firmwareFile(5);
    plugIn(7, *first);
    startStation(file);

    // Written as soon as it is found, and only once while it stays: the station keeps asking
    // it, and it keeps answering.
    QVERIFY(waitForEvent("done", 7));
    QVERIFY(first->waitForEndMarker(5000));
    const int queries = first->versionQueries();
    QVERIFY(first->waitForVersionQueries(queries + 2, 15000));
    QCOMPARE(first->writeCommands(), 1);

    // Unplugged, and the next board on the same cable is written.
    unplug(7);
    QVERIFY(waitForEvent("gone", 7));
    plugIn(7, *second);
    QVERIFY(waitForEvent("done", 7));
    QVERIFY(second->waitForEndMarker(5000));
    QCOMPARE(second->writeCommands(), 1);

    // The first board again: a second appearance, a second write. Meanwhile one on COM8.
    SimulatedDevice *third = startDevice();
    QVERIFY(third);
    unplug(7);
    QVERIFY(waitForEvent("gone", 7));
    plugIn(7, *first);
    plugIn(8, *third);
    QVERIFY(waitForEvent("done", 7));
    if (countEvents("done", 8) == 0)
        QVERIFY(waitForEvent("done", 8));
    QVERIFY(first->waitUntil([&] { return first->writeCommands() == 2; }, 5000));
    QVERIFY(third->waitForEndMarker(5000));

    const QList<QJsonObject> all = stop(0);
    QCOMPARE(countEvents("done", 7), 3);
    QCOMPARE(countEvents("done", 8), 1);
    for (const QJsonObject &object : all) {
        if (object.value("event").toString() == "done")
            QCOMPARE(object.value("result").toString(), QString("written"));
    }
    QCOMPARE(first->writeCommands(), 2);
    QCOMPARE(second->writeCommands(), 1);
    QCOMPARE(third->writeCommands(), 1);
    QCOMPARE(all.last().value("event").toString(), QString("summary"));
    QCOMPARE(all.last().value("runs").toInt(), 4);
    QCOMPARE(all.last().value("written").toInt(), 4);

    // Every run is in the history.
    QFile history(settingsDir->stateFolder() + "/history.jsonl");
    QVERIFY(history.open(QIODevice::ReadOnly));
    const QList<QByteArray> records = history.readAll().trimmed().split('\n');
    QCOMPARE(records.size(), 4);
    for (const QByteArray &line : records) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        QCOMPARE(record.value("program").toString(), QString("korvix-flash"));
        QCOMPARE(record.value("result").toString(), QString("written"));
        QCOMPARE(record.value("frames").toInt(), 5);
    }
}

void StationTest::failedDeviceIsMarkedAndSkipped()
{
    DeviceOptions failing = pacedDevice();
    failing.silentAfterFrame = 2;
    SimulatedDevice *broken = startDevice(failing);
    SimulatedDevice *good = startDevice();
    QVERIFY(broken && good);
    const QString file = firmwareFile(5);
    plugIn(8, *broken);
    startStation(file);

    QVERIFY(waitForEvent("done", 8));
    QCOMPARE(lastEvent("done", 8).value("result").toString(), QString("failed"));
    QCOMPARE(lastEvent("done", 8).value("code").toString(), QString("no-reply"));
    QVERIFY(RestartMarks::isMarked(linkPath(8)));
    // Skipped from now on, and sent nothing: it is stuck inside a frame.
    QVERIFY(waitForEvent("skipped", 8));
    const std::string received = broken->received();
    QTest::qWait(2500);
    QCOMPARE(broken->received(), received);
    QCOMPARE(broken->writeCommands(), 1);

    // Unplugged, it needs no confirmation: the next device there is written.
    unplug(8);
    QVERIFY(waitForEvent("gone", 8));
    plugIn(8, *good);
    QVERIFY(waitForEvent("done", 8));
    QVERIFY(good->waitForEndMarker(5000));
    QCOMPARE(broken->writeCommands(), 1);

    const QList<QJsonObject> all = stop(4);
    QCOMPARE(all.last().value("runs").toInt(), 2);
    QCOMPARE(all.last().value("written").toInt(), 1);
    QCOMPARE(all.last().value("failed").toInt(), 1);
}

void StationTest::interruptStopsBetweenFrames()
{
    SimulatedDevice *device = startDevice();
    QVERIFY(device);
    plugIn(7, *device);
    startStation(firmwareFile(40));
    QVERIFY(device->waitForFrames(3, 20000));
    const QList<QJsonObject> all = stop(4);

    QCOMPARE(countEvents("done", 7), 1);
    for (const QJsonObject &object : all) {
        if (object.value("event").toString() == "done") {
            QCOMPARE(object.value("result").toString(), QString("interrupted"));
            QVERIFY(object.value("frames").toInt() < 40);
        }
    }
    QVERIFY(!device->endMarkerSeen());
    // Whole frames only: the command, then nothing but complete frames on the line.
    QTest::qWait(300);
    const std::string received = device->received();
    const size_t command = received.find("@h#####;");
    QVERIFY(command != std::string::npos);
    const size_t frameBytes = received.size() - command - 8;
    QCOMPARE(int(frameBytes % 66), 0);
    QCOMPARE(int(frameBytes / 66), int(device->frames().size()));
    QVERIFY(RestartMarks::isMarked(linkPath(7)));
    QCOMPARE(all.last().value("runs").toInt(), 1);
    QCOMPARE(all.last().value("written").toInt(), 0);
}

void StationTest::refusedFileStartsNothing()
{
    SimulatedDevice *device = startDevice();
    QVERIFY(device);
    plugIn(7, *device);
    const QString cutOff = files->filePath("cut-off.hex");
    QFile file(cutOff);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(HexRecords::linear(0) + HexRecords::firmware(0, 0x3ff));
    file.close();

    station = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", settingsDir->path());
    station->setProcessEnvironment(environment);
    station->start(KORVIX_FLASH_PROGRAM, { "station", cutOff, "--port", "COM7" });
    QVERIFY(station->waitForFinished(10000));
    QCOMPARE(station->exitCode(), 2);
    QVERIFY(station->readAllStandardError().contains("refused"));
    QCOMPARE(device->versionQueries(), 0);
    QCOMPARE(device->writeCommands(), 0);
}

QTEST_GUILESS_MAIN(StationTest)
#include "tst_station.moc"
