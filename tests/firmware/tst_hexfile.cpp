// The HEX reader on its own: which files it takes, where their bytes land, which it refuses
// and why, and that files from real tools read the same as with Python's intelhex.

#include "hexfile.h"
#include "hexrecords.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

#ifndef Q_OS_WIN
#include "fifoguard.h"

#include <unistd.h>
#endif

using namespace HexRecords;

using Probes = std::map<int, int>; // address -> expected image entry
// Registering the map and the two enums lets QTest::addColumn and QFETCH carry them between the
// _data rows and the test functions; without it those columns would not compile.
Q_DECLARE_METATYPE(Probes)
Q_DECLARE_METATYPE(HexFile::Outcome)
Q_DECLARE_METATYPE(HexFile::Reason)

namespace {

// The common good case: linear 0000, then 0..1023 with the jump at 32, then end of file.
QByteArray smallFirmware()
{
    // At 16 bytes per record, 0..1023 takes 64 data records, so the whole text is 66 lines: the
    // address record, the data, and the end record.
    return linear(0) + firmware(0, 1023) + endOfFile();
}

// Returns an empty array when the fixture cannot be opened, so a missing fixture shows up as a
// failed comparison in the test that uses it rather than a crash.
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
    // Opens itself at once, because HexFile::read on an unopened device gives Unreadable (see
    // deviceFailures); this test needs the size limit to be what ends the read.
    EndlessDevice() { open(QIODevice::ReadOnly); }
    // Sequential means no size is known in advance, so the reader cannot refuse the device up
    // front and has to stop on its own after maxFileSize bytes.
    bool isSequential() const override { return true; }

protected:
    // Fills every requested byte with a blank and reports all of them as read, so the device never
    // reaches its end and never reports an error.
    qint64 readData(char *data, qint64 maxSize) override
    {
        std::fill(data, data + maxSize, ' ');
        return maxSize;
    }
    // Writing is refused with -1; the device is only ever read.
    qint64 writeData(const char *, qint64) override { return -1; }
};

} // namespace

// Each slot with a _data partner is data-driven: QtTest first calls the _data slot to build named
// rows, then runs the test slot once per row, with QFETCH picking up that row's values.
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
    void fromFile_data();
    void fromFile();
    void fifo();
    void suitability_data();
    void suitability();
    void benchmarkFullImage();
};

void TestHexFile::accepted_data()
{
    // The HEX text, the highest address the image is expected to use, and the bytes to check in
    // the image.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<Probes>("probes");

    // 32 and 35 are the first and last bytes of the jump, 1023 is the last byte written, and 1024
    // is the first address left erased (255).
    const Probes small = { { 0, expectedByte(0) },
                           { 32, 0x00 },
                           { 35, 0xF0 },
                           { 1023, expectedByte(1023) },
                           { 1024, 255 } };

    // imageLength is the highest address used, 1023, not the count of bytes; accepted() checks
    // that extent() is one more.
    QTest::newRow("0..1023") << smallFirmware() << 1023 << small;

    // firmware(64496, 64511) is one 16-byte record, so 64495 is never written and stays 255, and
    // 64511 is the highest end the suitability rows accept.
    QTest::newRow("ends at 64511")
        << linear(0) + firmware(0, 63) + firmware(64496, 64511) + endOfFile() << 64511
        << Probes { { 64511, expectedByte(64511) }, { 64512, 255 }, { 64495, 255 } };

    // The highest address counts, not the last record's.
    QByteArray descending = linear(0);
    // Runs from 1008 down to 0 in steps of 16, so 64 records arrive in reverse and the one holding
    // 1023 comes first.
    for (int address = 1008; address >= 0; address -= 16)
        descending += firmware(address, address + 15);
    QTest::newRow("descending records") << descending + endOfFile() << 1023 << small;

    // The format starts in the first 64 KB: objcopy, intelhex and srec_cat write no address
    // record there.
    QTest::newRow("no linear address record") << firmware(0, 1023) + endOfFile() << 1023 << small;

    // Only the hex digits change case; the ':' marks are unaffected.
    QTest::newRow("lower case") << smallFirmware().toLower() << 1023 << small;

    // The same file with every line ended by CRLF, then (below) by a lone CR; each must give the
    // same image.
    QByteArray crlf = smallFirmware();
    crlf.replace("\n", "\r\n");
    QTest::newRow("CRLF") << crlf << 1023 << small;
    QByteArray cr = smallFirmware();
    cr.replace("\n", "\r");
    QTest::newRow("CR") << cr << 1023 << small;

    // The three bytes are the UTF-8 byte order mark, placed before the first record.
    QTest::newRow("UTF-8 byte order mark") << "\xEF\xBB\xBF" + smallFirmware() << 1023 << small;

    // Everything after the end record here is blanks, Ctrl-Z, three NULs and a word with no ':'.
    // The refused rows show that a ':' after the end is refused instead.
    QTest::newRow("blanks, Ctrl-Z, NUL and text after the end") << smallFirmware() + "\n\t \x1A"
            + QByteArray(3, '\0') + " EOF\n" << 1023 << small;

    // Data under another upper address must not wrap onto the first 64 KB.
    QTest::newRow("linear 0030 then 0000")
        << linear(0x30) + data(0x2000, "\x11\x22") + linear(0) + firmware(0, 1023) + linear(0x30)
            + data(0x0000, "\x33") + endOfFile()
        << 1023 << Probes { { 0x2000, 255 }, { 0x2001, 255 }, { 0, expectedByte(0) } };

    // The latest address record counts, whichever kind it is.
    QTest::newRow("segment 0000 after linear 0030") << linear(0x30) + data(0x2000, "\x11")
            + record(0x02, 0, QByteArray(2, 0)) + firmware(0, 1023)
            + endOfFile() << 1023 << Probes { { 0x2000, 255 }, { 0, expectedByte(0) } };

    // Upper addresses 0020, 0030 and 00F0 put these bytes at 0x200000, 0x300000 and 0xF00000.
    // Probes 0..2 keep the pattern, which shows that none of them wrapped down to address 0.
    QTest::newRow("ID, config and EEPROM records skipped")
        << linear(0) + firmware(0, 1023) + linear(0x0020) + data(0x0000, "\x01\x02")
            + linear(0x0030) + data(0x0001, "\x28\x1F\x3C") + linear(0x00F0)
            + data(0x0000, "\x4B\x6F") + endOfFile()
        << 1023
        << Probes { { 0, expectedByte(0) }, { 1, expectedByte(1) }, { 2, expectedByte(2) } };

    // Overlaps with equal values are allowed: 16..47, jump included, is written twice, and
    // 0x300001 gets the same byte twice outside the image.
    QTest::newRow("same bytes twice") << linear(0) + firmware(0, 1023) + firmware(16, 47)
            + linear(0x30) + data(1, "\x28") + data(1, "\x28")
            + endOfFile() << 1023 << small;

    // The start records of types 03 and 05 each carry four bytes. The empty data record at 0x2000
    // writes nothing and does not raise imageLength above 1023.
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

    // parse works on text in memory; the file and device paths are tested further down.
    const HexFile::Result result = HexFile::parse(text);
    QCOMPARE(result.outcome, HexFile::Outcome::Accepted);
    QCOMPARE(result.reason, HexFile::Reason::None);
    QCOMPARE(result.imageLength, imageLength);
    // extent() is checked as imageLength + 1, the count of addresses from 0 through the highest
    // used one.
    QCOMPARE(result.extent(), imageLength + 1);
    // line is 0 on success; it is set only when a refusal points at a line.
    QCOMPARE(result.line, 0);
    // The image always has imageSize entries, whatever the file covers.
    QCOMPARE(int(result.image.size()), HexFile::imageSize);
    for (const auto &[address, value] : probes)
        QCOMPARE(int(result.image[address]), value);
}

void TestHexFile::refused_data()
{
    // line is 1-based and counts empty lines; it is 0 when no line is to blame (unsuitable or
    // empty files). address is -1 unless the reason concerns one byte.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<HexFile::Outcome>("outcome");
    QTest::addColumn<HexFile::Reason>("reason");
    QTest::addColumn<int>("line");
    QTest::addColumn<qint64>("address");

    using R = HexFile::Reason;
    const auto malformed = HexFile::Outcome::Malformed;
    const auto unsuitable = HexFile::Outcome::Unsuitable;
    const QByteArray head = linear(0) + firmware(0, 31); // lines 1..3
    const QByteArray tail = firmware(32, 1023) + endOfFile(); // 62 lines of data, then the end
    const QByteArray whole = head + tail; // 66 lines
    // A single 4-byte record at 32 holding the jump, the same bytes that tail's first record
    // starts with.
    const QByteArray jump = data(32, QByteArray::fromHex("00EF7EF0"));

    // Damaged records.
    QTest::newRow("checksum") << head + ":10002000000102030405060708090A0B0C0D0E0F69\n" + tail
                              << malformed << R::BadChecksum << 4 << qint64(-1);
    QTest::newRow("checksum, CRLF lines")
        << QByteArray(head + ":0400200000EF7EF080\n" + tail).replace("\n", "\r\n") << malformed
        << R::BadChecksum << 4 << qint64(-1);
    QTest::newRow("checksum, CR lines")
        << QByteArray(head + ":0400200000EF7EF080\n" + tail).replace("\n", "\r") << malformed
        << R::BadChecksum << 4 << qint64(-1);
    // Lines: 1 linear, 2 empty (CRLF), 3 empty (lone CR), 4 data, 5 empty (LF), 6 empty (CRLF), 7
    // the bad record. Each CRLF, lone CR or lone LF ends exactly one line.
    QTest::newRow("checksum, mixed line ends and empty lines")
        << linear(0) + "\r\n\r" + firmware(0, 15) + "\n\r\n" + ":0400200000EF7EF080\n" + tail
        << malformed << R::BadChecksum << 7 << qint64(-1);
    // 'G' is not a hex digit.
    QTest::newRow("not a hex digit")
        << head + ":0400200000EG7EF07F\n" + tail << malformed << R::BadCharacter << 4 << qint64(-1);
    // The record loses the last digit of its checksum, leaving an odd count of digits.
    QTest::newRow("odd number of digits")
        << head + ":0400200000EF7EF07\n" + tail << malformed << R::OddDigitCount << 4 << qint64(-1);
    // A ':' with nothing after it lacks even the count, address and type.
    QTest::newRow("start mark alone")
        << head + ":\n" + tail << malformed << R::RecordTooShort << 4 << qint64(-1);
    // Count, address and type are there, but the checksum byte is not.
    QTest::newRow("no checksum") << head + ":00000001\n" + tail << malformed << R::RecordTooShort
                                 << 4 << qint64(-1);
    // The count says 5 while four data bytes follow; the row below says 3 for the same four.
    QTest::newRow("count above the data")
        << head + ":0500200000EF7EF07E\n" + tail << malformed << R::WrongLength << 4 << qint64(-1);
    QTest::newRow("count below the data")
        << head + ":0300200000EF7EF080\n" + tail << malformed << R::WrongLength << 4 << qint64(-1);
    // The blank splits the digits; the expected reason is WrongLength, not BadCharacter.
    QTest::newRow("blank inside a record")
        << head + ":0400200000EF 7EF07F\n" + tail << malformed << R::WrongLength << 4 << qint64(-1);

    // Words that are no record, before the end.
    QTest::newRow("record without ':'")
        << head + "0400200000EF7EF07F\n" + tail << malformed << R::NotARecord << 4 << qint64(-1);
    // One stray character before the ':' makes the whole line a non-record.
    QTest::newRow("character before ':'")
        << head + "x" + jump + tail << malformed << R::NotARecord << 4 << qint64(-1);
    QTest::newRow("comment line") << "; made by hand\n" + whole << malformed << R::NotARecord << 1
                                  << qint64(-1);
    // Ctrl-Z is allowed only after the end record (see accepted_data); before it, it is a
    // non-record.
    QTest::newRow("Ctrl-Z before the end")
        << head + "\x1A\n" + tail << malformed << R::NotARecord << 4 << qint64(-1);

    // Record types and their lengths.
    QTest::newRow("linear address of one byte")
        << head + record(0x04, 0, QByteArray(1, 0)) + tail << malformed << R::BadAddressRecord << 4
        << qint64(-1);
    // A segment address record with three bytes instead of two.
    QTest::newRow("segment address of three bytes")
        << head + record(0x02, 0, QByteArray(3, 0)) + tail << malformed << R::BadAddressRecord << 4
        << qint64(-1);
    // The base has the right length but is not zero; only a zero segment base is accepted.
    QTest::newRow("segment base not zero")
        << head + record(0x02, 0, QByteArray::fromHex("1000")) + tail << malformed
        << R::SegmentNotZero << 4 << qint64(-1);
    // Start records need four data bytes; these have two here and five below.
    QTest::newRow("start segment of two bytes")
        << head + record(0x03, 0, QByteArray(2, 0)) + tail << malformed << R::BadStartRecord << 4
        << qint64(-1);
    QTest::newRow("start linear of five bytes")
        << head + record(0x05, 0, QByteArray(5, 0)) + tail << malformed << R::BadStartRecord << 4
        << qint64(-1);
    // Types 06 and FF are outside the six known types 00..05.
    QTest::newRow("type 06") << head + record(0x06, 0, QByteArray(2, 0)) + tail << malformed
                             << R::UnknownType << 4 << qint64(-1);
    QTest::newRow("type FF") << head + record(0xFF, 0, {}) + tail << malformed << R::UnknownType
                             << 4 << qint64(-1);
    QTest::newRow("end of file with data") << head + tail.chopped(12) + record(0x01, 0, "\x01")
                                           << malformed << R::EndRecordWithData << 66 << qint64(-1);

    // Two different bytes for one address, wherever it lies.
    // The conflict shows at the second record, whichever came first.
    QTest::newRow("program memory") << head + data(0x0021, "\xEE") + tail << malformed
                                    << R::ConflictingData << 5 << qint64(0x21);
    // Addresses 28..31 get the pattern the firmware already has; the fifth byte, 0x11, hits 32,
    // where the jump holds 0x00.
    QByteArray partly;
    for (int address = 28; address < 32; ++address)
        partly += char(expectedByte(address));
    QTest::newRow("partly the same bytes")
        << linear(0) + firmware(0, 63) + data(28, partly + "\x11") + endOfFile() << malformed
        << R::ConflictingData << 6 << qint64(32);
    // Address 2 gets 0x03 both times, which is allowed; address 3 gets 0x04 and then 0x05, so 3 is
    // reported.
    QTest::newRow("record overlapping the one before")
        << linear(0) + data(0, "\x01\x02\x03\x04") + data(2, "\x03\x05") + endOfFile() << malformed
        << R::ConflictingData << 3 << qint64(3);
    // Lines: 1 linear 0030, 2 data, 3 linear 0000, 4..7 firmware, 8 linear 0030, 9 data. 0x300000
    // is new, 0x300001 changes from 0x28 to 0x29: conflicts are found outside the image as well.
    QTest::newRow("configuration words")
        << linear(0x30) + data(1, "\x28") + linear(0) + firmware(0, 63) + linear(0x30)
            + data(0, "\x11\x29") + endOfFile()
        << malformed << R::ConflictingData << 9 << qint64(0x300001);
    QTest::newRow("EEPROM, no linear record before")
        << whole.chopped(12) + linear(0xF0) + data(0, "\x4B") + data(0, "\x4C") + endOfFile()
        << malformed << R::ConflictingData << 68 << qint64(0xF00000);
    // Both writes land on 0x10000 under linear 0001; the segment record in between does not make
    // the reader forget the first one.
    QTest::newRow("same place by segment and linear record")
        << linear(1) + data(0, "\x11") + record(0x02, 0, QByteArray(2, 0)) + firmware(0, 63)
            + linear(1) + data(0, "\x12") + endOfFile()
        << malformed << R::ConflictingData << 9 << qint64(0x10000);

    // After the end.
    QTest::newRow("record after the end")
        << whole + firmware(1024, 1039) << malformed << R::RecordAfterEnd << 67 << qint64(-1);
    QTest::newRow("two files glued")
        << whole + "\n" + whole << malformed << R::RecordAfterEnd << 68 << qint64(-1);
    QTest::newRow("damaged record after the end")
        << whole + "\x1A :x\n"
        << malformed << R::RecordAfterEnd << 67 << qint64(-1);
    QTest::newRow("second end record")
        << whole + endOfFile() << malformed << R::RecordAfterEnd << 67 << qint64(-1);

    // No end.
    QTest::newRow("cut off at a line")
        << whole.chopped(12) << malformed << R::NoEndRecord << 65 << qint64(-1);
    QTest::newRow("cut off, blank lines after") << whole.chopped(12) + "\n\n  \r\n"
                                                << malformed << R::NoEndRecord << 65 << qint64(-1);
    QTest::newRow("cut off, CR lines") << QByteArray(whole.chopped(12)).replace('\n', '\r')
                                       << malformed << R::NoEndRecord << 65 << qint64(-1);
    // An empty file has no line to blame, so line is 0.
    QTest::newRow("empty file") << QByteArray() << malformed << R::EmptyFile << 0 << qint64(-1);
    // A byte order mark and blanks alone count as an empty file.
    QTest::newRow("blanks only") << QByteArray("\xEF\xBB\xBF \n\r\n\t") << malformed << R::EmptyFile
                                 << 0 << qint64(-1);

    // Sound, but not a firmware for the device: the first reason that applies.
    QTest::newRow("end record only")
        << endOfFile() << unsuitable << R::NoProgramData << 0 << qint64(-1);
    // Upper addresses 0030 and 00F0 put both bytes far outside the image.
    QTest::newRow("config and EEPROM only")
        << linear(0x30) + data(1, "\x28") + linear(0xF0) + data(0, "\x4B") + endOfFile()
        << unsuitable << R::NoProgramData << 0 << qint64(-1);
    // Code for a bigger part: beyond the first 64 KB it could not be written.
    QTest::newRow("data in the second 64 KB only")
        << linear(1) + firmware(0, 63) + endOfFile() << unsuitable << R::NoBootLoaderJump << 0
        << qint64(-1);
    // firmware(0, 31) and firmware(36, 63) leave 32..35 erased.
    QTest::newRow("no jump") << linear(0) + firmware(0, 31) + firmware(36, 63) + endOfFile()
                             << unsuitable << R::NoBootLoaderJump << 0 << qint64(-1);
    QTest::newRow("signature byte wrong")
        << linear(0) + firmware(0, 34) + data(35, "\xF1") + endOfFile() << unsuitable
        << R::NoBootLoaderJump << 0 << qint64(-1);
    // The jump is missing and the end is too high; only NoBootLoaderJump is reported.
    QTest::newRow("no jump and too long") << linear(0) + firmware(64497, 64512) + endOfFile()
                                          << unsuitable << R::NoBootLoaderJump << 0 << qint64(-1);
    // address is the highest address used, here 64512, one above the accepted 64511.
    QTest::newRow("one byte past 64511")
        << linear(0) + firmware(0, 63) + firmware(64497, 64512) + endOfFile() << unsuitable
        << R::EndsAboveBootLoader << 0 << qint64(64512);
    // 0xFDE0 + 16 runs over the image's last entry, 64999, by seven bytes.
    QTest::newRow("data across the image's end")
        << whole.chopped(12) + data(0xFDE0, QByteArray(16, 0x5A)) + endOfFile() << unsuitable
        << R::EndsAboveBootLoader << 0 << qint64(0xFDEF);
    // 0xFFF0 + 32 reaches past 0xFFFF, into the next 64 KB.
    QTest::newRow("data beyond the image")
        << whole.chopped(12) + data(0xFFF0, QByteArray(32, 0x5A)) + endOfFile() << unsuitable
        << R::EndsAboveBootLoader << 0 << qint64(0x1000F);
    // Under linear 0001, data(0x2000) with two bytes ends at 0x12001, which is reported even
    // though it lies outside the image.
    QTest::newRow("firmware, then code in the second 64 KB")
        << linear(0) + firmware(0, 1023) + linear(1) + data(0x2000, "\x11\x22") + endOfFile()
        << unsuitable << R::EndsAboveBootLoader << 0 << qint64(0x12001);
    // Linear 001F with address 0xFFFF gives 0x1FFFFF. Unlike the 0030 and 00F0 rows accepted
    // above, this address counts against the end.
    QTest::newRow("firmware, then code at the top of the program space")
        << linear(0) + firmware(0, 1023) + linear(0x1F) + data(0xFFFF, "\x11") + endOfFile()
        << unsuitable << R::EndsAboveBootLoader << 0 << qint64(0x1FFFFF);
}

void TestHexFile::refused()
{
    QFETCH(QByteArray, text);
    QFETCH(HexFile::Outcome, outcome);
    QFETCH(HexFile::Reason, reason);
    QFETCH(int, line);
    QFETCH(qint64, address);

    const HexFile::Result result = HexFile::parse(text);
    // Each row gives its outcome; accepted() must be false for all of them.
    QCOMPARE(result.outcome, outcome);
    QVERIFY(!result.accepted());
    QCOMPARE(result.reason, reason);
    QCOMPARE(result.line, line);
    QCOMPARE(result.address, address);
    // The image keeps its full size even when the file is refused.
    QCOMPARE(int(result.image.size()), HexFile::imageSize);
    // A damaged file leaves nothing behind.
    if (outcome == HexFile::Outcome::Malformed)
        QVERIFY(result.image == std::vector<quint8>(HexFile::imageSize, HexFile::erasedValue));
}

void TestHexFile::realTools_data()
{
    QTest::addColumn<QString>("path");

    // Fixture copies of one firmware written by different tools, with different record sizes, line
    // ends and order.
    const QString dir = QString(KORVIX_FIXTURES_DIR) + "/hex/";
    QTest::newRow("gpasm") << dir + "tablefw.hex";
    QTest::newRow("srec_cat, 8-byte records") << dir + "tablefw-obs8.hex";
    QTest::newRow("srec_cat, 255-byte records, CRLF") << dir + "tablefw-obs255-crlf.hex";
    QTest::newRow("shuffled records") << dir + "tablefw-shuffled.hex";
    // No address record in front of the first 64 KB.
    QTest::newRow("objcopy") << dir + "tablefw-objcopy.hex";
    QTest::newRow("intelhex") << dir + "tablefw-intelhex.hex";
    QTest::newRow("srec_cat, 16-bit addresses") << dir + "tablefw-srec16.hex";
    // This sample is used only when it exists in the source tree.
    const QString sample = QString(KORVIX_SOURCE_DIR) + "/tools/samplefw/korvixdemo.hex";
    if (QFile::exists(sample))
        QTest::newRow("sample firmware") << sample;
}

void TestHexFile::realTools()
{
    QFETCH(QString, path);

    // Read through readFile, so the file-opening path is covered too.
    const HexFile::Result result = HexFile::readFile(path);
    QCOMPARE(result.outcome, HexFile::Outcome::Accepted);

    // The rewrites carry the same firmware as the file gpasm made.
    if (path.contains("tablefw")) {
        // The gpasm file is the reference; every tablefw variant must end at 0xFBFF (64511) and
        // give byte-for-byte the same image.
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
    // The script prints two lines: the highest address below 0x10000 (-1 if none), then the hex of
    // the first 65000 bytes with 255 for gaps.
    QProcess python;
    // Runs the interpreter by absolute path, passing the script with -c and the HEX path as
    // sys.argv[1].
    python.start("/usr/bin/python3", { "-c", script, path });
    // If python3 is missing, hangs past 60 s or crashes, the row is skipped rather than failed.
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit)
        QSKIP("/usr/bin/python3 did not run");
    // A failed exit is a skip only when the intelhex module is missing; any other failure means
    // intelhex refused the file, and the row fails.
    if (python.exitCode() != 0) {
        if (python.readAllStandardError().contains("No module named"))
            QSKIP("python3-intelhex is not installed");
        QFAIL("intelhex could not read the file");
    }
    const QList<QByteArray> lines = python.readAllStandardOutput().split('\n');
    QVERIFY(lines.size() >= 2);
    // A file with no low addresses gives -1 on both sides.
    QCOMPARE(result.imageLength, lines[0].toInt());
    const QByteArray expected = QByteArray::fromHex(lines[1]);
    // The script always writes 65000 bytes, so this also checks that imageSize is 65000.
    QCOMPARE(expected.size(), HexFile::imageSize);
    // Compares byte by byte, so a failure names the first differing address and both values.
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
    // Pads with blanks to exactly maxFileSize; trailing blanks after the end record are accepted.
    atLimit += QByteArray(HexFile::maxFileSize - atLimit.size(), ' ');
    QTest::newRow("just at the limit") << atLimit << HexFile::Outcome::Accepted;
    // One byte more gives TooLarge, although the extra newline would parse fine.
    QTest::newRow("one byte over") << atLimit + '\n' << HexFile::Outcome::TooLarge;
}

void TestHexFile::fromDevice()
{
    QFETCH(QByteArray, text);
    QFETCH(HexFile::Outcome, outcome);

    QBuffer buffer(&text);
    // The buffer must be open; an unopened one is the Unreadable case in deviceFailures.
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QCOMPARE(HexFile::read(buffer).outcome, outcome);
}

void TestHexFile::deviceFailures()
{
    QByteArray text = smallFirmware();
    // Never opened, so read gives Unreadable, although the buffer holds a good file.
    QBuffer unopened(&text);
    QCOMPARE(HexFile::read(unopened).outcome, HexFile::Outcome::Unreadable);

    // A device that cannot tell its size in advance is cut off at the limit, not read on.
    EndlessDevice endless;
    QCOMPARE(HexFile::read(endless).outcome, HexFile::Outcome::TooLarge);
}

void TestHexFile::fromFile_data()
{
    // kind picks the setup in fromFile; a kind that starts with '/' is used as the path itself.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<HexFile::Outcome>("outcome");
    QTest::addColumn<HexFile::Reason>("reason");

    using O = HexFile::Outcome;
    using R = HexFile::Reason;
    QTest::newRow("regular file") << "file" << O::Accepted << R::None;
    QTest::newRow("UTF-8 name") << "umlaut" << O::Accepted << R::None;
    // The file is the firmware followed by NULs up to exactly maxFileSize, made sparse by resize.
    QTest::newRow("NULs up to the limit") << "at limit" << O::Accepted << R::None;
    QTest::newRow("one byte over the limit") << "over limit" << O::TooLarge << R::FileTooLarge;
    // The file is the firmware without its 12-character end record.
    QTest::newRow("damaged") << "damaged" << O::Malformed << R::NoEndRecord;
    QTest::newRow("missing") << "missing" << O::Unreadable << R::FileNotFound;
    QTest::newRow("in a missing folder") << "missing folder" << O::Unreadable << R::FileNotFound;
    QTest::newRow("directory") << "directory" << O::Unreadable << R::NotRegularFile;
#ifndef Q_OS_WIN
    QTest::newRow("symbolic link to a file") << "link" << O::Accepted << R::None;
    // Device files are refused before any reading; for /dev/zero that is what keeps the read from
    // running on.
    QTest::newRow("character device") << "/dev/null" << O::Unreadable << R::NotRegularFile;
    QTest::newRow("endless device") << "/dev/zero" << O::Unreadable << R::NotRegularFile;
    // Root can open the file despite its permissions, so that row is added only for other users.
    if (::geteuid() != 0) // root reads everything
        QTest::newRow("no read permission") << "no permission" << O::Unreadable << R::NoPermission;
#endif
}

void TestHexFile::fromFile()
{
    QFETCH(QString, kind);
    QFETCH(HexFile::Outcome, outcome);
    QFETCH(HexFile::Reason, reason);

    // The temporary directory and all it holds are removed when the function returns.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Writes text to a file in the directory; with size at least 0 it then extends the file to
    // that size with resize.
    auto write = [&](const QString &name, const QByteArray &text, qint64 size = -1) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(text), qint64(text.size()));
        if (size >= 0)
            QVERIFY(file.resize(size)); // sparse: NULs without disk space
    };
    // The default path; the "missing" kind leaves it pointing at a file that is never created.
    QString path = dir.filePath("fw.hex");
    if (kind == "file" || kind == "link" || kind == "no permission") {
        write("fw.hex", smallFirmware());
    } else if (kind == "umlaut") {
        // A name with non-ASCII letters, given as UTF-8, to check that readFile opens it.
        path = dir.filePath(QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                              "e.hex"));
        write(QFileInfo(path).fileName(), smallFirmware());
    } else if (kind == "at limit") {
        // maxFileSize and maxFileSize + 1 here match the device limits in fromDevice_data, for
        // files on disk.
        write("fw.hex", smallFirmware(), HexFile::maxFileSize);
    } else if (kind == "over limit") {
        write("fw.hex", smallFirmware(), HexFile::maxFileSize + 1);
    } else if (kind == "damaged") {
        write("fw.hex", smallFirmware().chopped(12));
    } else if (kind == "missing folder") {
        // The folder "gone" is never made.
        path = dir.filePath("gone/fw.hex");
    } else if (kind == "directory") {
        // A directory named fw.hex stands where the file would be.
        QVERIFY(QDir(dir.path()).mkdir("fw.hex"));
    } else if (kind.startsWith('/')) {
        path = kind;
    }
    // The link is made after fw.hex was written above, and readFile is given the link's path.
    if (kind == "link") {
        QVERIFY(QFile::link(dir.filePath("fw.hex"), dir.filePath("link.hex")));
        path = dir.filePath("link.hex");
    }
    // Leaves only write permission for the owner, so the file cannot be opened for reading.
    if (kind == "no permission")
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));

    const HexFile::Result result = HexFile::readFile(path);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.reason, reason);
    // Accepted files are all smallFirmware, so they end at 1023.
    if (outcome == HexFile::Outcome::Accepted) {
        QCOMPARE(result.imageLength, 1023);
        QCOMPARE(int(result.image[1023]), expectedByte(1023));
    }
}

// A FIFO without a writer: refused at once, not waited on.
void TestHexFile::fifo()
{
#ifdef Q_OS_WIN
    // The FIFO cases need mkfifo, which the Windows build does not have.
    QSKIP("no FIFOs here");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("fifo.hex");
    // The guard opens the writing end only after 10 s. The directory is declared first, so the
    // guard is destroyed and its thread joined before the directory is removed.
    FifoGuard fifo(path, 10000);
    QVERIFY(fifo.isValid());

    QElapsedTimer clock;
    clock.start();
    const HexFile::Result result = HexFile::readFile(path);
    // Had readFile blocked in open, only the guard's write end could have set it free, after 10 s;
    // rescued() and the 5 s clock would both show it.
    QVERIFY2(!fifo.rescued(), "readFile waited for a writer");
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(result.outcome, HexFile::Outcome::Unreadable);
    QCOMPARE(result.reason, HexFile::Reason::NotRegularFile);
#endif
}

void TestHexFile::suitability_data()
{
    // address and value change one byte of an erased image holding the signature; imageLength is
    // passed to suitability as given.
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<HexFile::Reason>("reason");

    using R = HexFile::Reason;
    // Byte 0 may hold any value, and 64511 is the highest accepted end.
    QTest::newRow("signature, end 64511") << 0 << 0x20 << 64511 << R::None;
    QTest::newRow("end 64512") << 0 << 0x20 << 64512 << R::EndsAboveBootLoader;
    // Rows for 32..35 write a value that differs from the bytes the signature copy just put there,
    // so each one breaks the jump.
    QTest::newRow("byte 32 wrong") << 32 << 0xFF << 1023 << R::NoBootLoaderJump;
    QTest::newRow("byte 33 wrong") << 33 << 0xEE << 1023 << R::NoBootLoaderJump;
    QTest::newRow("byte 34 wrong") << 34 << 0x7F << 1023 << R::NoBootLoaderJump;
    QTest::newRow("byte 35 wrong") << 35 << 0xF1 << 1023 << R::NoBootLoaderJump;
    // Wrong jump and too-high end together give NoBootLoaderJump, the check that comes first.
    QTest::newRow("jump wrong, end 64512") << 35 << 0xF1 << 64512 << R::NoBootLoaderJump;
    // imageLength -1 stands for an image with nothing in it.
    QTest::newRow("no data") << 0 << 0xFF << -1 << R::NoProgramData;
}

void TestHexFile::suitability()
{
    QFETCH(int, address);
    QFETCH(int, value);
    QFETCH(int, imageLength);
    QFETCH(HexFile::Reason, reason);

    // Start from an erased image and copy the four signature bytes to signatureAddress, the state
    // a good firmware leaves.
    std::vector<quint8> image(HexFile::imageSize, HexFile::erasedValue);
    for (int i = 0; i < 4; ++i)
        image[HexFile::signatureAddress + i] = HexFile::signature[i];
    image[address] = quint8(value);
    QCOMPARE(HexFile::suitability(image, imageLength), reason);
    // isSuitable must agree with suitability: true exactly when the reason is None.
    QCOMPARE(HexFile::isSuitable(image, imageLength), reason == HexFile::Reason::None);
}

// Prints how long a file that fills the whole image (about 177 KB of HEX) takes to read;
// no limit is asserted here.
void TestHexFile::benchmarkFullImage()
{
    // Covers 0 through highestEndAddress in 16-byte records, with the jump at 32.
    const QByteArray text = linear(0) + firmware(0, HexFile::highestEndAddress) + endOfFile();
    HexFile::Result result;
    // QBENCHMARK repeats the block as often as it needs; result is declared outside so the last
    // parse can be checked after.
    QBENCHMARK
    {
        result = HexFile::parse(text);
    }
    QVERIFY(result.accepted());
}

// Makes main with a QCoreApplication and no GUI; the moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestHexFile)
#include "tst_hexfile.moc"
