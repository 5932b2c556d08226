// The write history's library: what a record holds, the figures of the reply times, and the
// append that must neither tear a line under several processes at once nor write into anything
// but a regular file of its own.

#include "historysystem.h"
#include "privatesettings.h"
#include "writehistory.h"
#include "writerecord.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Reads the whole file and splits it on '\n', dropping the empty piece a final newline leaves. For
// example, "a\nb\n" gives two lines, while "a\nb" also gives two, the last one unterminated. A
// file that cannot be opened yields an empty list, so a missing history counts as zero lines.
QList<QByteArray> linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Each call builds the same record. The two 32-byte digests are filled with 0x11 and 0x22, so
// their hex forms are 64 '1's and 64 '2's. No USB, firmware or reply data is set, which is what
// the bare checks rely on.
WriteRecord sampleRecord()
{
    WriteRecord record = WriteRecord::begin("korvix-flash", "1.0");
    record.port = "COM7";
    record.deviceFile = "/dev/ttyUSB6";
    record.file = "/srv/fw/app.hex";
    record.fileSha256 = QByteArray(32, '\x11');
    record.imageSha256 = QByteArray(32, '\x22');
    return record;
}
} // namespace

class HistoryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordHoldsTheFields();
    void timeCarriesItsOffset_data();
    void timeCarriesItsOffset();
    void imageDigestCoversTheImageOnly();
    void appendsWholeLines();
    void severalProcessesAppendAtOnce();
    void refusesWhatIsNotARegularFile_data();
    void refusesWhatIsNotARegularFile();
    void unwritableHistoryIsToldOnce();
    void readKeepsTheLastRecords();
    void stateFolderFollowsTheEnvironment();

private:
    // Lives for the whole test case. unwritableHistoryIsToldOnce expects the default history path
    // to lie in its stateFolder().
    std::unique_ptr<PrivateSettings> settingsDir;
    // One temporary folder shared by all tests. Each test uses file names of its own (whole,
    // concurrent, odd-<kind>, read), so rows and tests do not disturb each other.
    QTemporaryDir dir;
};

void HistoryTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
    // Stops the whole test case at once if the temporary folder could not be made, since every
    // file test writes into it.
    QVERIFY(dir.isValid());
}

void HistoryTest::recordHoldsTheFields()
{
    WriteRecord record = sampleRecord();
    // The IDs come back as four hex digits, so 0x0403 gives "0403". The firmware number 103 gives
    // "1.03".
    record.usbVendorId = 0x0403;
    record.usbProductId = 0x6001;
    record.usbSerial = "A1B2C3";
    record.firmwareVersion = 103;
    FlashWriter::Result result;
    // This outcome must come out as result "failed" with code "no-reply", as checked below.
    result.outcome = FlashWriter::Outcome::NoReply;
    result.framesConfirmed = 12;
    result.blockTotal = 1008;
    result.elapsedMs = 1234;
    // Ten reply times with one outlier of 0.3 ms. The expected median is 16.0 and the 90th
    // percentile 16.5.
    result.replyMs = { 16.04f, 15.9f, 16.1f, 16.96f, 16.0f, 0.3f, 15.96f, 16.2f, 16.04f, 16.5f };
    record.setOutcome(result);

    // Parses the finished line back as JSON, so names and formats are checked as a reader of the
    // history sees them.
    const QJsonObject object = QJsonDocument::fromJson(record.toLine()).object();
    QCOMPARE(object.value("program").toString(), QString("korvix-flash"));
    QCOMPARE(object.value("version").toString(), QString("1.0"));
    // The host is filled in by begin() and depends on the machine, so only its presence is
    // checked.
    QVERIFY(!object.value("host").toString().isEmpty());
    QCOMPARE(object.value("port").toString(), QString("COM7"));
    QCOMPARE(object.value("device").toString(), QString("/dev/ttyUSB6"));
    QCOMPARE(object.value("usb").toObject().value("vid").toString(), QString("0403"));
    QCOMPARE(object.value("usb").toObject().value("pid").toString(), QString("6001"));
    QCOMPARE(object.value("usb").toObject().value("serial").toString(), QString("A1B2C3"));
    QCOMPARE(object.value("firmware").toString(), QString("1.03"));
    QCOMPARE(object.value("file").toString(), QString("/srv/fw/app.hex"));
    QCOMPARE(object.value("fileSha256").toString(), QString(64, '1'));
    QCOMPARE(object.value("imageSha256").toString(), QString(64, '2'));
    QCOMPARE(object.value("frames").toInt(), 12);
    QCOMPARE(object.value("framesTotal").toInt(), 1008);
    QCOMPARE(object.value("result").toString(), QString("failed"));
    QCOMPARE(object.value("code").toString(), QString("no-reply"));
    QCOMPARE(object.value("durationMs").toInt(), 1234);
    QCOMPARE(object.value("replyMedianMs").toDouble(), 16.0);
    QCOMPARE(object.value("replyP90Ms").toDouble(), 16.5);
    QVERIFY(record.repliesSlow());
    // One line: the history's reader and a log collector take a line for a record.
    QVERIFY(!record.toLine().contains('\n'));

    // What nobody knows is left out rather than guessed.
    const QJsonObject bare = sampleRecord().toJson();
    // A record with no USB data, firmware or reply times must leave those keys out. repliesSlow()
    // is false when there are no reply times.
    QVERIFY(!bare.contains("usb"));
    QVERIFY(!bare.contains("firmware"));
    QVERIFY(!bare.contains("replyMedianMs"));
    QVERIFY(!sampleRecord().repliesSlow());
}

void HistoryTest::timeCarriesItsOffset_data()
{
    QTest::addColumn<int>("offsetSeconds");
    QTest::addColumn<QString>("suffix");
    // The offset is given in seconds and must appear as ±HH:MM. For example, -(3*3600+1800) =
    // -12600 s gives "-03:30".
    QTest::newRow("UTC") << 0 << "+00:00";
    QTest::newRow("east") << 3600 << "+01:00";
    QTest::newRow("west, half hours") << -(3 * 3600 + 1800) << "-03:30";
}

void HistoryTest::timeCarriesItsOffset()
{
    QFETCH(int, offsetSeconds);
    QFETCH(QString, suffix);
    WriteRecord record = sampleRecord();
    // The 42 ms check that milliseconds are written zero-padded as ".042".
    record.time
        = QDateTime(QDate(2026, 12, 13), QTime(7, 5, 9, 42), Qt::OffsetFromUTC, offsetSeconds);
    QCOMPARE(record.toJson().value("time").toString(), "2026-12-13T07:05:09.042" + suffix);
    // And the moment read back is the same.
    QCOMPARE(QDateTime::fromString(record.toJson().value("time").toString(), Qt::ISODateWithMs),
             record.time);
}

void HistoryTest::imageDigestCoversTheImageOnly()
{
    // A 64 KB image of 0xFF with marked bytes at offsets 0 and 100. The digest must cover exactly
    // offsets 0 through 100.
    std::vector<quint8> image(65536, 0xFF);
    image[0] = 0x12;
    image[100] = 0x34;
    // The second argument is the last offset included: 100 means 101 bytes.
    QByteArray expected(101, char(0xFF));
    expected[0] = 0x12;
    expected[100] = 0x34;
    QCOMPARE(WriteRecord::imageDigest(image, 100),
             QCryptographicHash::hash(expected, QCryptographicHash::Sha256));
    // A last offset of -1 takes no byte at all, so the digest is SHA-256 of the empty input.
    QCOMPARE(WriteRecord::imageDigest(image, -1),
             QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256));
}

void HistoryTest::appendsWholeLines()
{
    const QString path = dir.filePath("whole.jsonl");
    QFile old(path);
    // An existing line, so the append must land after it rather than replace the file.
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("{\"old\":1}\n");
    old.close();

    QString error;
    QVERIFY2(HistorySystem::appendLine(path, "{\"new\":2}\n", error), qPrintable(error));
    QCOMPARE(linesOf(path), (QList<QByteArray> { "{\"old\":1}", "{\"new\":2}" }));

    // A link to a regular file is followed (a history kept elsewhere on purpose).
    const QString link = dir.filePath("whole-link.jsonl");
    // Appending through a symbolic link must add a third line to the target and leave the link a
    // link.
    QVERIFY(QFile::link(path, link));
    QVERIFY2(HistorySystem::appendLine(link, "{\"linked\":3}\n", error), qPrintable(error));
    QCOMPARE(linesOf(path).size(), 3);
    QVERIFY(QFileInfo(link).isSymLink());
}

void HistoryTest::severalProcessesAppendAtOnce()
{
    // Records of a realistic size, several processes at once, each one appending as fast as it
    // can: every line must arrive, whole.
    const QString path = dir.filePath("concurrent.jsonl");
    // 6 × 300 = 1800 lines are expected in the end.
    constexpr int processes = 6;
    constexpr int recordsEach = 300;
    QList<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        // Each child appends on its own and leaves with _exit. A failed append exits with 1, and
        // the child never runs the parent's test code.
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            WriteRecord record = sampleRecord();
            // The port carries the process number: "COM4" gives mid(3) = "4", and minus 1 gives
            // process 3.
            record.port = QString("COM%1").arg(p + 1);
            // Each process writes 400 copies of its own letter. A line mixed from two writers
            // would fail to parse or show the wrong letter.
            record.file = QString(400, QChar('a' + p)); // a long path: about 1 KB a line
            QString error;
            for (int i = 0; i < recordsEach; ++i) {
                // The frame count serves as a sequence number within each process.
                record.framesConfirmed = i;
                if (!HistorySystem::appendLine(path, record.toLine() + '\n', error))
                    _exit(1);
            }
            _exit(0);
        }
        children << child;
    }
    for (pid_t child : children) {
        int status = 0;
        // Waits for every child. An exit status of 0 means all 300 of its appends reported
        // success.
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const QList<QByteArray> lines = linesOf(path);
    QCOMPARE(lines.size(), processes * recordsEach);
    QList<QList<int>> seen(processes);
    for (const QByteArray &line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // An empty object means the line was not valid JSON, that is, a torn line. Its first 80
        // bytes are printed.
        QVERIFY2(!object.isEmpty(), line.left(80).constData());
        const int process = object.value("port").toString().mid(3).toInt() - 1;
        QVERIFY(process >= 0 && process < processes);
        QCOMPARE(object.value("file").toString(), QString(400, QChar('a' + process)));
        seen[process] << object.value("frames").toInt();
    }
    // Each process's records in the order it appended them.
    for (const QList<int> &frames : seen) {
        // Every process must show all 300 numbers, in order 0 to 299.
        QCOMPARE(frames.size(), recordsEach);
        for (int i = 0; i < recordsEach; ++i)
            QCOMPARE(frames[i], i);
    }
}

void HistoryTest::refusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link to a device") << "device-link";
    QTest::newRow("a link to a FIFO") << "fifo-link";
    QTest::newRow("a link to nothing") << "dangling-link";
}

void HistoryTest::refusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    // The names include the row's kind so rows do not collide in the shared folder. The target is
    // made only for the FIFO link; for the dangling link it must stay absent.
    const QString path = dir.filePath("odd-" + kind);
    const QString target = dir.filePath("target-" + kind);
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "device-link") {
        // /dev/null is a character device, reached here through a link.
        QVERIFY(QFile::link("/dev/null", path));
    } else if (kind == "fifo-link") {
        QCOMPARE(mkfifo(QFile::encodeName(target).constData(), 0600), 0);
        QVERIFY(QFile::link(target, path));
    } else {
        QVERIFY(QFile::link(target, path));
    }

    // Never blocks (a FIFO without a reader) and never creates or writes anything.
    QElapsedTimer clock;
    clock.start();
    QString error;
    // Must fail within 2 s. Opening a FIFO for writing with no reader could otherwise block. The
    // error must name the path.
    QVERIFY(!HistorySystem::appendLine(path, "{}\n", error));
    QVERIFY(clock.elapsed() < 2000);
    QVERIFY2(error.contains(path), qPrintable(error));
    // The dangling link must not have been followed to create its target.
    if (kind == "dangling-link")
        QVERIFY(!QFileInfo::exists(target));
    // /dev/null must still be a device, not replaced by a regular file.
    if (kind == "device-link")
        QVERIFY(QFileInfo("/dev/null").exists() && !QFileInfo("/dev/null").isFile());
}

void HistoryTest::unwritableHistoryIsToldOnce()
{
    // A history that is a folder, and a --log file in a folder that does not exist.
    const QString folder = settingsDir->stateFolder() + "/history.jsonl";
    // A folder placed where the default history file goes makes that history unwritable.
    QVERIFY(QDir().mkpath(folder));
    WriteHistory history;
    history.addFile(dir.filePath("missing-folder/station.jsonl"));
    // The first failing append returns one message that names both unwritable files.
    const QString first = history.append(sampleRecord());
    QVERIFY2(first.contains(folder), qPrintable(first));
    QVERIFY2(first.contains("missing-folder"), qPrintable(first));
    // Later failures return an empty text: each problem is told only once.
    QVERIFY(history.append(sampleRecord()).isEmpty());
    QVERIFY(history.append(sampleRecord()).isEmpty());
    // rmdir works because the folder is empty, and it makes the default history writable again.
    QVERIFY(QDir().rmdir(folder));

    // Once it can be written again, the records go on.
    QVERIFY(history.append(sampleRecord()).isEmpty());
    QCOMPARE(linesOf(WriteHistory::defaultPath()).size(), 1);
    // Removes the default history so no record is left behind for later runs.
    QVERIFY(QFile::remove(WriteHistory::defaultPath()));
}

void HistoryTest::readKeepsTheLastRecords()
{
    const QString path = dir.filePath("read.jsonl");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Five valid records with n from 0 to 4, then a line that is not JSON, then a record without a
    // line end.
    for (int i = 0; i < 5; ++i)
        file.write(QString("{\"n\":%1}\n").arg(i).toUtf8());
    file.write("not json, edited by hand\n");
    file.write("{\"n\":5}"); // no line end: a record being written right now
    file.close();

    QList<QJsonObject> records;
    QString error;
    // A limit of 0 means all records: the non-JSON line is skipped and the unterminated last
    // record counts, giving 6.
    QVERIFY(WriteHistory::read(path, 0, records, error));
    QCOMPARE(records.size(), 6);
    // Two records are kept, the last two in file order. The list is replaced, not appended to: 6
    // before, 2 now.
    QVERIFY(WriteHistory::read(path, 2, records, error));
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].value("n").toInt(), 4);
    QCOMPARE(records[1].value("n").toInt(), 5);
    // A missing file is not an error and yields an empty list.
    QVERIFY(WriteHistory::read(dir.filePath("none.jsonl"), 0, records, error));
    QVERIFY(records.isEmpty());
}

void HistoryTest::stateFolderFollowsTheEnvironment()
{
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    // An absolute value is used as it stands, followed by "/korvix/history.jsonl".
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    QCOMPARE(WriteHistory::defaultPath(), QString("/somewhere/state/korvix/history.jsonl"));
    // A relative value is invalid by the XDG base directory rules.
    qputenv("XDG_STATE_HOME", "relative/state");
    QCOMPARE(WriteHistory::defaultPath(), QDir::homePath() + "/.local/state/korvix/history.jsonl");
    qunsetenv("XDG_STATE_HOME");
    QCOMPARE(WriteHistory::defaultPath(), QDir::homePath() + "/.local/state/korvix/history.jsonl");
    // Puts the saved value back so later tests see the environment they started with.
    qputenv("XDG_STATE_HOME", saved);
}

QTEST_GUILESS_MAIN(HistoryTest)
#include "tst_history.moc"
