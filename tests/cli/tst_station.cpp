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
#include "wholeframes.h"

#include <QDir>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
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
    void oneDeviceUnderTwoNamesIsWrittenOnce();
    void twoStationsWriteEachAppearanceOnce();
    void failedDeviceIsMarkedAndSkipped();
    void deviceVanishesDuringItsWrite();
    void interruptStopsBetweenFrames_data();
    void interruptStopsBetweenFrames();
    void refusalStartsNothing_data();
    void refusalStartsNothing();
    void markThatCannotBeStoredIsNotRetried();
    void slowAdapterIsNotedOncePerPort();
    void unwritableRecordsAreToldOnce();

private:
    SimulatedDevice *startDevice(DeviceOptions options = pacedDevice());
    // The port's link leads to device (it appears), or nowhere (it is gone).
    void plugIn(int port, const SimulatedDevice &device);
    void unplug(int port);
    // A file where the restart marks' folder belongs: no mark can be stored.
    void blockMarks();
    void unblockMarks() { QFile::remove(RestartMarks::folder()); }
    QString linkPath(int port) const { return links->filePath(QString("COM%1").arg(port)); }
    QString firmwareFile(int frames);
    QProcess *startStation(const QString &file, const QStringList &more = {});
    // Reads the station's JSON lines as they come; true once one matches.
    bool waitForEvent(const QString &event, int port, int timeoutMs = 20000);
    int countEvents(const QString &event, int port = 0) const;
    QJsonObject lastEvent(const QString &event, int port) const;
    QList<QJsonObject> stop(int expectedExitCode, int signal = SIGINT);
    QList<QJsonObject> historyRecords() const;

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
    unblockMarks();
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

void StationTest::blockMarks()
{
    QDir(RestartMarks::folder()).removeRecursively();
    QFile blocker(RestartMarks::folder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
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

QProcess *StationTest::startStation(const QString &file, const QStringList &more)
{
    station = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", settingsDir->path());
    station->setProcessEnvironment(environment);
    station->start(KORVIX_FLASH_PROGRAM,
                   QStringList { "station", file, "--json", "--port", "COM7", "--port", "COM8" }
                       + more);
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

QList<QJsonObject> StationTest::historyRecords() const
{
    QList<QJsonObject> records;
    QFile history(settingsDir->stateFolder() + "/history.jsonl");
    if (history.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : history.readAll().trimmed().split('\n'))
            records << QJsonDocument::fromJson(line).object();
    }
    return records;
}

QList<QJsonObject> StationTest::stop(int expectedExitCode, int signal)
{
    ::kill(pid_t(station->processId()), signal);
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
    startStation(file, { "--log", files->filePath("station-log.jsonl") });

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

    // Every run is in the history, with what it holds, and in the --log file as well.
    const QList<QJsonObject> records = historyRecords();
    QCOMPARE(records.size(), 4);
    QFile source(file);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QString fileDigest
        = QCryptographicHash::hash(source.readAll(), QCryptographicHash::Sha256).toHex();
    for (const QJsonObject &record : records) {
        QCOMPARE(record.value("program").toString(), QString("korvix-flash"));
        QVERIFY(!record.value("version").toString().isEmpty());
        QVERIFY(!record.value("host").toString().isEmpty());
        // ISO 8601 with milliseconds and the local offset.
        static const QRegularExpression iso(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$");
        const QString time = record.value("time").toString();
        QVERIFY2(iso.match(time).hasMatch(), qPrintable(time));
        const int port = record.value("port").toString().mid(3).toInt();
        QVERIFY(port == 7 || port == 8);
        QCOMPARE(record.value("device").toString(), linkPath(port));
        QVERIFY(!record.contains("usb")); // a pseudo-terminal is no USB device
        QCOMPARE(record.value("firmware").toString(), QString("1.03"));
        QCOMPARE(record.value("file").toString(), file);
        QCOMPARE(record.value("fileSha256").toString(), fileDigest);
        QCOMPARE(record.value("imageSha256").toString().size(), 64);
        QCOMPARE(record.value("result").toString(), QString("written"));
        QCOMPARE(record.value("code").toString(), QString("written"));
        QCOMPARE(record.value("frames").toInt(), 5);
        QCOMPARE(record.value("framesTotal").toInt(), 5);
        // 5 frames paced at 9600 baud take over 350 ms; the device flashes 2 ms before a "k".
        QVERIFY(record.value("durationMs").toInt() >= 350);
        QVERIFY(record.value("replyMedianMs").toDouble() >= 2);
        QVERIFY(record.value("replyP90Ms").toDouble() >= record.value("replyMedianMs").toDouble());
    }
    QFile log(files->filePath("station-log.jsonl"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> logged = log.readAll().trimmed().split('\n');
    QCOMPARE(logged.size(), records.size());
    for (int i = 0; i < logged.size(); ++i)
        QCOMPARE(QJsonDocument::fromJson(logged[i]).object(), records[i]);
}

void StationTest::oneDeviceUnderTwoNamesIsWrittenOnce()
{
    // COM7 and COM8 both lead to one device, as a by-id link and the node it points to do.
    SimulatedDevice *device = startDevice();
    QVERIFY(device);
    plugIn(7, *device);
    plugIn(8, *device);
    startStation(firmwareFile(5));
    QVERIFY(waitForEvent("done", 0));
    QVERIFY(device->waitForEndMarker(5000));
    // Both names are asked again and again while it stays; it is written once.
    const int queries = device->versionQueries();
    QVERIFY(device->waitForVersionQueries(queries + 4, 15000));
    QCOMPARE(device->writeCommands(), 1);

    // Unplugged (both names go) and back: one write again.
    unplug(7);
    unplug(8);
    QVERIFY(waitForEvent("gone", 7));
    QVERIFY(waitForEvent("gone", 8));
    plugIn(7, *device);
    plugIn(8, *device);
    QVERIFY(waitForEvent("done", 0));
    QVERIFY(device->waitUntil([&] { return device->writeCommands() == 2; }, 5000));
    QVERIFY(device->waitForVersionQueries(device->versionQueries() + 4, 15000));
    const QList<QJsonObject> all = stop(0);
    QCOMPARE(device->writeCommands(), 2);
    QCOMPARE(all.last().value("runs").toInt(), 2);
    int sameDevice = 0;
    for (const QJsonObject &object : all)
        sameDevice += object.value("code").toString() == "same-device" ? 1 : 0;
    QVERIFY(sameDevice >= 1);
}

void StationTest::twoStationsWriteEachAppearanceOnce()
{
    // A second station started by mistake on the same ports: each appearance is written by one
    // of them, once; the other says the device is another station's.
    SimulatedDevice *device = startDevice();
    QVERIFY(device);
    QProcess other;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", settingsDir->path());
    other.setProcessEnvironment(environment);
    const QString file = firmwareFile(5);
    other.start(KORVIX_FLASH_PROGRAM, { "station", file, "--json", "--port", "COM7" });
    QVERIFY(other.waitForStarted());
    startStation(file);
    plugIn(7, *device);
    QVERIFY(device->waitForEndMarker(20000));
    QVERIFY(device->waitForVersionQueries(device->versionQueries() + 6, 20000));
    QCOMPARE(device->writeCommands(), 1);

    // The next appearance: one write again.
    unplug(7);
    QTest::qWait(1500); // both see it go
    plugIn(7, *device);
    QVERIFY(device->waitUntil([&] { return device->writeCommands() == 2; }, 20000));
    QVERIFY(device->waitForEndMarker(5000));
    QVERIFY(device->waitForVersionQueries(device->versionQueries() + 6, 20000));
    QCOMPARE(device->writeCommands(), 2);

    ::kill(pid_t(other.processId()), SIGINT);
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(other.exitCode(), 0);
    const QList<QJsonObject> all = stop(0);
    const QList<QByteArray> otherLines = other.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject otherSummary = QJsonDocument::fromJson(otherLines.last()).object();
    QCOMPARE(all.last().value("runs").toInt() + otherSummary.value("runs").toInt(), 2);
    QCOMPARE(historyRecords().size(), 2);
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

void StationTest::interruptStopsBetweenFrames_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl+C") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void StationTest::interruptStopsBetweenFrames()
{
    QFETCH(int, signal);
    SimulatedDevice *device = startDevice();
    QVERIFY(device);
    plugIn(7, *device);
    startStation(firmwareFile(40));
    QVERIFY(device->waitForFrames(3, 20000));
    // In the middle of a frame: 66 bytes take 69 ms on the line.
    QTest::qWait(30);
    const QList<QJsonObject> all = stop(4, signal);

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
    QCOMPARE(wholeFramesAfterCommand(device->received()), int(device->frames().size()));
    QVERIFY(RestartMarks::isMarked(linkPath(7)));
    QCOMPARE(all.last().value("runs").toInt(), 1);
    QCOMPARE(all.last().value("written").toInt(), 0);
    const QList<QJsonObject> records = historyRecords();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].value("result").toString(), QString("interrupted"));
    // Whole frames were sent; the last one's "k" is not awaited.
    const int sent = int(device->frames().size());
    const int confirmed = records[0].value("frames").toInt();
    QVERIFY(confirmed == sent || confirmed == sent - 1);
}

void StationTest::refusalStartsNothing_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("a cut-off file") << "file" << 2 << "refused";
    QTest::newRow("marks cannot be stored") << "marks" << 4 << "cannot record the restart mark";
}

void StationTest::refusalStartsNothing()
{
    QFETCH(QString, refusal);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    SimulatedDevice *device = startDevice();
    QVERIFY(device);
    plugIn(7, *device);
    QString file = firmwareFile(5);
    if (refusal == "file") {
        file = files->filePath("cut-off.hex");
        QFile cutOff(file);
        QVERIFY(cutOff.open(QIODevice::WriteOnly));
        cutOff.write(HexRecords::linear(0) + HexRecords::firmware(0, 0x3ff));
    } else {
        blockMarks();
    }

    startStation(file);
    QVERIFY(station->waitForFinished(10000));
    unblockMarks();
    QCOMPARE(station->exitCode(), exitCode);
    QVERIFY(station->readAllStandardError().contains(said.toUtf8()));
    QCOMPARE(device->versionQueries(), 0);
    QCOMPARE(device->writeCommands(), 0);
}

void StationTest::markThatCannotBeStoredIsNotRetried()
{
    // The marks' folder becomes unusable while the station runs: a device that appears is not
    // written (nothing is sent), and not tried again on every probe while it stays.
    SimulatedDevice *first = startDevice();
    SimulatedDevice *device = startDevice();
    QVERIFY(first && device);
    plugIn(8, *first);
    startStation(firmwareFile(5));
    QVERIFY(waitForEvent("done", 8));
    blockMarks();
    plugIn(7, *device);
    QVERIFY(waitForEvent("done", 7));
    QCOMPARE(lastEvent("done", 7).value("code").toString(), QString("mark-not-stored"));
    QVERIFY(device->waitForVersionQueries(device->versionQueries() + 3, 15000));
    QCOMPARE(countEvents("done", 7), 1);
    unblockMarks();
    const QList<QJsonObject> all = stop(4);
    QCOMPARE(device->writeCommands(), 0);
    QCOMPARE(all.last().value("runs").toInt(), 2);
    QCOMPARE(all.last().value("written").toInt(), 1);
}

void StationTest::deviceVanishesDuringItsWrite()
{
    DeviceOptions vanishing = pacedDevice();
    vanishing.vanishAfterFrame = 3;
    SimulatedDevice *leaving = startDevice(vanishing);
    SimulatedDevice *next = startDevice();
    QVERIFY(leaving && next);
    plugIn(7, *leaving);
    startStation(firmwareFile(10));

    QVERIFY(waitForEvent("done", 7));
    QCOMPARE(lastEvent("done", 7).value("code").toString(), QString("device-gone"));
    QCOMPARE(lastEvent("done", 7).value("frames").toInt(), 2);
    // Unplugged, it restarts when it comes back: no mark.
    QVERIFY(!RestartMarks::isMarked(linkPath(7)));
    unplug(7); // its device file went with it
    QVERIFY(waitForEvent("gone", 7));
    plugIn(7, *next);
    QVERIFY(waitForEvent("done", 7));
    QVERIFY(next->waitForEndMarker(5000));
    QCOMPARE(next->writeCommands(), 1);

    const QList<QJsonObject> all = stop(4);
    QCOMPARE(all.last().value("runs").toInt(), 2);
    QCOMPARE(all.last().value("written").toInt(), 1);
    const QList<QJsonObject> records = historyRecords();
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].value("code").toString(), QString("device-gone"));
    QCOMPARE(records[1].value("code").toString(), QString("written"));
}

void StationTest::slowAdapterIsNotedOncePerPort()
{
    // An adapter that holds every "k" back 16 ms, its board written twice: the note names the
    // port once, and each record shows the delay.
    DeviceOptions slow = pacedDevice();
    slow.adapterLatencyMs = 16;
    SimulatedDevice *device = startDevice(slow);
    QVERIFY(device);
    plugIn(7, *device);
    startStation(firmwareFile(5));
    QVERIFY(waitForEvent("done", 7));
    unplug(7);
    QVERIFY(waitForEvent("gone", 7));
    plugIn(7, *device);
    QVERIFY(waitForEvent("done", 7));

    const QList<QJsonObject> all = stop(0);
    const QJsonArray slowAdapters = all.last().value("slowAdapters").toArray();
    QCOMPARE(slowAdapters.size(), 1);
    QCOMPARE(slowAdapters[0].toObject().value("port").toString(), QString("COM7"));
    const QList<QJsonObject> records = historyRecords();
    QCOMPARE(records.size(), 2);
    for (const QJsonObject &record : records) {
        QVERIFY(record.value("replyMedianMs").toDouble() >= 16);
        QVERIFY(record.value("replyP90Ms").toDouble() >= record.value("replyMedianMs").toDouble());
    }
}

void StationTest::unwritableRecordsAreToldOnce()
{
    // The history is a folder, the --log file's folder does not exist: every device is
    // written all the same, and one notice names both.
    const QString historyPath = settingsDir->stateFolder() + "/history.jsonl";
    QVERIFY(QDir().mkpath(historyPath));
    const QString log = files->filePath("no-such-folder/station.jsonl");
    SimulatedDevice *first = startDevice();
    SimulatedDevice *second = startDevice();
    QVERIFY(first && second);
    plugIn(7, *first);
    plugIn(8, *second);
    startStation(firmwareFile(5), { "--log", log });
    QVERIFY(waitForEvent("done", 0));
    if (countEvents("done") < 2)
        QVERIFY(waitForEvent("done", 0));
    stop(0);
    QVERIFY(QDir().rmdir(historyPath));
    QVERIFY(first->waitForEndMarker(1000));
    QVERIFY(second->waitForEndMarker(1000));
    const QByteArray errors = station->readAllStandardError();
    QCOMPARE(errors.count("history could not be written"), 1);
    QVERIFY2(errors.contains(historyPath.toUtf8()) && errors.contains(log.toUtf8()),
             errors.constData());
    QVERIFY(!QFileInfo::exists(log));
}

QTEST_GUILESS_MAIN(StationTest)
#include "tst_station.moc"
