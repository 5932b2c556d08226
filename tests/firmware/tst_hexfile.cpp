// The HEX reader on its own: which files it takes, where their bytes land, which it refuses
// and why, and that files from real tools read the same as with Python's intelhex.

#include "hexfile.h"
#include "hexrecords.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <map>

using namespace HexRecords;

using Probes = std::map<int, int>; // address -> expected image entry
Q_DECLARE_METATYPE(Probes)
Q_DECLARE_METATYPE(HexFile::Outcome)

namespace {

// The common good case: linear 0000, then 0..1023 with the jump at 32, then end of file.
QByteArray smallFirmware()
{
    return linear(0) + firmware(0, 1023) + endOfFile();
}

QByteArray fixture(const QString &name)
{
    QFile file(QString(KORVIX_FIXTURES_DIR) + "/hex/" + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// A device that never ends, like a pipe fed by a runaway program.
class EndlessDevice : public QIODevice
{
public:
    EndlessDevice() { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        std::fill(data, data + maxSize, ' ');
        return maxSize;
    }
    qint64 writeData(const char *, qint64) override { return -1; }
};

} // namespace

class TestHexFile : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void realTools_data();
    void realTools();
    void fromDevice_data();
    void fromDevice();
    void deviceFailures();
    void suitability_data();
    void suitability();
    void benchmarkFullImage();
};

void TestHexFile::accepted_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<Probes>("probes");

    const Probes small = { { 0, expectedByte(0) },
                           { 32, 0x00 },
                           { 35, 0xF0 },
                           { 1023, expectedByte(1023) },
                           { 1024, 255 } };

    QTest::newRow("0..1023") << smallFirmware() << 1023 << small;

    QTest::newRow("ends at 64511")
        << linear(0) + firmware(0, 63) + firmware(64496, 64511) + endOfFile() << 64511
        << Probes { { 64511, expectedByte(64511) }, { 64512, 255 }, { 64495, 255 } };

    // The highest address counts, not the last record's.
    QByteArray descending = linear(0);
    for (int address = 1008; address >= 0; address -= 16)
        descending += firmware(address, address + 15);
    QTest::newRow("descending records") << descending + endOfFile() << 1023 << small;

    QTest::newRow("data after end of file")
        << linear(0) + firmware(0, 511) + endOfFile() + firmware(512, 1023) << 1023 << small;

    QTest::newRow("lower case") << smallFirmware().toLower() << 1023 << small;

    QByteArray crlf = smallFirmware();
    crlf.replace("\n", "\r\n");
    QTest::newRow("CRLF") << crlf << 1023 << small;

    QTest::newRow("UTF-8 byte order mark") << "\xEF\xBB\xBF" + smallFirmware() << 1023 << small;

    QTest::newRow("words without ':' skipped")
        << "; made by hand\n" + linear(0) + "x\t" + firmware(0, 1023) + "end " + endOfFile() << 1023
        << small;

    // Data for the second 64 KB must not wrap onto the first.
    QTest::newRow("linear 0001 then 0000")
        << linear(1) + data(0x2000, "\x11\x22") + linear(0) + firmware(0, 1023) + linear(1)
            + data(0x0000, "\x33") + endOfFile()
        << 1023 << Probes { { 0x2000, 255 }, { 0x2001, 255 }, { 0, expectedByte(0) } };

    QTest::newRow("config and EEPROM records skipped")
        << smallFirmware() + linear(0x0030) + data(0x0001, "\x28\x1F\x3C") + linear(0x00F0)
            + data(0x0000, "\x4B\x6F")
        << 1023
        << Probes { { 0, expectedByte(0) }, { 1, expectedByte(1) }, { 2, expectedByte(2) } };

    QTest::newRow("segment 0000, start addresses, empty data record")
        << linear(0) + record(0x02, 0, QByteArray(2, 0)) + firmware(0, 1023)
            + record(0x03, 0, QByteArray::fromHex("00000100"))
            + record(0x05, 0, QByteArray::fromHex("00000100")) + data(0x2000, {}) + endOfFile()
        << 1023 << small;
}

void TestHexFile::accepted()
{
    QFETCH(QByteArray, text);
    QFETCH(int, imageLength);
    QFETCH(Probes, probes);

    const HexFile::Result result = HexFile::parse(text);
    QCOMPARE(result.outcome, HexFile::Outcome::Accepted);
    QCOMPARE(result.imageLength, imageLength);
    QCOMPARE(result.line, 0);
    QVERIFY(result.reason.isEmpty());
    QCOMPARE(int(result.image.size()), HexFile::imageSize);
    for (const auto &[address, value] : probes)
        QCOMPARE(int(result.image[address]), value);
}

void TestHexFile::refused_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<HexFile::Outcome>("outcome");
    QTest::addColumn<QString>("reason");

    const auto malformed = HexFile::Outcome::Malformed;
    const auto unsuitable = HexFile::Outcome::Unsuitable;
    const QByteArray head = linear(0) + firmware(0, 31); // lines 1..3
    const QByteArray tail = firmware(32, 1023) + endOfFile();

    QTest::newRow("checksum") << head + ":10002000000102030405060708090A0B0C0D0E0F69\n" + tail
                              << malformed << "Zeile 4: Pruefsumme falsch";
    QTest::newRow("checksum, CRLF lines")
        << QByteArray(head + ":0400200000EF7EF080\n" + tail).replace("\n", "\r\n") << malformed
        << "Zeile 4: Pruefsumme falsch";
    QTest::newRow("not a hex digit")
        << head + ":0400200000EG7EF07F\n" + tail << malformed << "Zeile 4: Zeichen ungueltig";
    QTest::newRow("odd number of digits")
        << head + ":0400200000EF7EF07\n" + tail << malformed << "Zeile 4: Ziffernzahl ungerade";
    QTest::newRow("start mark alone")
        << head + ":\n" + tail << malformed << "Zeile 4: Satz zu kurz";
    QTest::newRow("no checksum") << head + ":00000001\n" + tail << malformed
                                 << "Zeile 4: Satz zu kurz";
    QTest::newRow("count above the data")
        << head + ":0500200000EF7EF07E\n" + tail << malformed << "Zeile 4: Satzlaenge falsch";
    QTest::newRow("count below the data")
        << head + ":0300200000EF7EF080\n" + tail << malformed << "Zeile 4: Satzlaenge falsch";
    QTest::newRow("blank inside a record")
        << head + ":0400200000EF 7EF07F\n" + tail << malformed << "Zeile 4: Satzlaenge falsch";
    QTest::newRow("linear address of one byte") << head + record(0x04, 0, QByteArray(1, 0)) + tail
                                                << malformed << "Zeile 4: Adresssatz falsch";
    QTest::newRow("segment base not zero") << head + record(0x02, 0, QByteArray::fromHex("1000"))
            + tail << malformed << "Zeile 4: Segmentadresse nicht 0";
    // Every record counts, also those whose data would not be stored.
    QTest::newRow("damage after end of file") << head + tail + ":0100000000FE\n"
                                              << malformed << "Zeile 67: Pruefsumme falsch";
    QTest::newRow("damage in the second 64 KB") << head + tail + linear(1) + ":0100000000FE\n"
                                                << malformed << "Zeile 68: Pruefsumme falsch";

    QTest::newRow("empty file") << QByteArray() << unsuitable << QString();
    QTest::newRow("no record at all") << QByteArray("Hallo\n\n  Welt\n") << unsuitable << QString();
    QTest::newRow("no linear address record")
        << firmware(0, 1023) + endOfFile() << unsuitable << QString();
    QTest::newRow("signature byte wrong") << linear(0) + firmware(0, 1023) + data(35, "\xF1")
            + endOfFile() << unsuitable << QString();
    QTest::newRow("one byte past 64511") << linear(0) + firmware(0, 63) + firmware(64497, 64512)
            + endOfFile() << unsuitable << QString();
    // 0xFDE0 + 16 runs over the image's last entry, 64999, by seven bytes.
    QTest::newRow("data across the image's end")
        << smallFirmware() + data(0xFDE0, QByteArray(16, 0x5A)) << unsuitable << QString();
    // 0xFFF0 + 16 reaches far past the image's last entry, 64999.
    QTest::newRow("data beyond the image")
        << smallFirmware() + data(0xFFF0, QByteArray(16, 0x5A)) << unsuitable << QString();
}

void TestHexFile::refused()
{
    QFETCH(QByteArray, text);
    QFETCH(HexFile::Outcome, outcome);
    QFETCH(QString, reason);

    const HexFile::Result result = HexFile::parse(text);
    QCOMPARE(result.outcome, outcome);
    QVERIFY(!result.accepted());
    QCOMPARE(result.reason, reason);
    const int line = reason.isEmpty() ? 0 : reason.section(' ', 1, 1).chopped(1).toInt();
    QCOMPARE(result.line, line);
    QCOMPARE(int(result.image.size()), HexFile::imageSize);
}

void TestHexFile::realTools_data()
{
    QTest::addColumn<QString>("path");

    const QString dir = QString(KORVIX_FIXTURES_DIR) + "/hex/";
    QTest::newRow("gpasm") << dir + "tablefw.hex";
    QTest::newRow("srec_cat, 8-byte records") << dir + "tablefw-obs8.hex";
    QTest::newRow("srec_cat, 255-byte records, CRLF") << dir + "tablefw-obs255-crlf.hex";
    QTest::newRow("shuffled records") << dir + "tablefw-shuffled.hex";
    const QString sample = QString(KORVIX_SOURCE_DIR) + "/tools/samplefw/korvixdemo.hex";
    if (QFile::exists(sample))
        QTest::newRow("sample firmware") << sample;
}

void TestHexFile::realTools()
{
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const HexFile::Result result = HexFile::read(file);
    QCOMPARE(result.outcome, HexFile::Outcome::Accepted);

    // The rewrites carry the same firmware as the file gpasm made.
    if (path.contains("tablefw")) {
        const HexFile::Result original = HexFile::parse(fixture("tablefw.hex"));
        QCOMPARE(result.imageLength, 0xFBFF);
        QVERIFY(result.image == original.image);
    }

    // Python's intelhex reads the same file on its own: the first 65000 bytes of the first
    // 64 KB, 255 where there is nothing, and the highest address used there.
    const char script[] = "import sys\n"
                          "from intelhex import IntelHex\n"
                          "ih = IntelHex(sys.argv[1])\n"
                          "low = [a for a in ih.addresses() if a < 0x10000]\n"
                          "print(max(low) if low else -1)\n"
                          "data = ih.todict()\n"
                          "print(bytes(data.get(a, 255)\n"
                          "            for a in range(65000)).hex())\n";
    QProcess python;
    python.start("/usr/bin/python3", { "-c", script, path });
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit)
        QSKIP("/usr/bin/python3 did not run");
    if (python.exitCode() != 0) {
        if (python.readAllStandardError().contains("No module named"))
            QSKIP("python3-intelhex is not installed");
        QFAIL("intelhex could not read the file");
    }
    const QList<QByteArray> lines = python.readAllStandardOutput().split('\n');
    QVERIFY(lines.size() >= 2);
    QCOMPARE(result.imageLength, lines[0].toInt());
    const QByteArray expected = QByteArray::fromHex(lines[1]);
    QCOMPARE(expected.size(), HexFile::imageSize);
    for (int address = 0; address < HexFile::imageSize; ++address) {
        if (result.image[address] != static_cast<quint8>(expected[address]))
            QFAIL(qPrintable(QString("address %1: %2, intelhex %3")
                                 .arg(address)
                                 .arg(result.image[address])
                                 .arg(static_cast<unsigned char>(expected[address]))));
    }
}

void TestHexFile::fromDevice_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<HexFile::Outcome>("outcome");

    QByteArray atLimit = smallFirmware();
    atLimit += QByteArray(HexFile::maxFileSize - atLimit.size(), ' ');
    QTest::newRow("just at the limit") << atLimit << HexFile::Outcome::Accepted;
    QTest::newRow("one byte over") << atLimit + '\n' << HexFile::Outcome::TooLarge;
}

void TestHexFile::fromDevice()
{
    QFETCH(QByteArray, text);
    QFETCH(HexFile::Outcome, outcome);

    QBuffer buffer(&text);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QCOMPARE(HexFile::read(buffer).outcome, outcome);
}

void TestHexFile::deviceFailures()
{
    QByteArray text = smallFirmware();
    QBuffer unopened(&text);
    QCOMPARE(HexFile::read(unopened).outcome, HexFile::Outcome::Unreadable);

    // A device that cannot tell its size in advance is cut off at the limit, not read on.
    EndlessDevice endless;
    QCOMPARE(HexFile::read(endless).outcome, HexFile::Outcome::TooLarge);
}

void TestHexFile::suitability_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<bool>("suitable");

    QTest::newRow("signature, end 64511") << 0 << 0x20 << 64511 << true;
    QTest::newRow("end 64512") << 0 << 0x20 << 64512 << false;
    QTest::newRow("byte 32 wrong") << 32 << 0xFF << 1023 << false;
    QTest::newRow("byte 33 wrong") << 33 << 0xEE << 1023 << false;
    QTest::newRow("byte 34 wrong") << 34 << 0x7F << 1023 << false;
    QTest::newRow("byte 35 wrong") << 35 << 0xF1 << 1023 << false;
}

void TestHexFile::suitability()
{
    QFETCH(int, address);
    QFETCH(int, value);
    QFETCH(int, imageLength);
    QFETCH(bool, suitable);

    std::vector<quint8> image(HexFile::imageSize, HexFile::erasedValue);
    for (int i = 0; i < 4; ++i)
        image[HexFile::signatureAddress + i] = HexFile::signature[i];
    image[address] = quint8(value);
    QCOMPARE(HexFile::isSuitable(image, imageLength), suitable);
}

// Prints how long a file that fills the whole image (about 177 KB of HEX) takes to read;
// no limit is asserted here.
void TestHexFile::benchmarkFullImage()
{
    const QByteArray text = linear(0) + firmware(0, HexFile::highestEndAddress) + endOfFile();
    HexFile::Result result;
    QBENCHMARK
    {
        result = HexFile::parse(text);
    }
    QVERIFY(result.accepted());
}

QTEST_GUILESS_MAIN(TestHexFile)
#include "tst_hexfile.moc"
