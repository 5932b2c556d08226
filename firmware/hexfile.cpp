#include "hexfile.h"

#include "regularfile.h"

#include <QCryptographicHash>
#include <QIODevice>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace HexFile {

namespace {

// Intel HEX record layout: ':' count(1) address(2) type(1) data(count) checksum(1).
constexpr char startMark = ':';
constexpr int recordOverhead = 5; // bytes besides the data
constexpr int dataOffset = 4; // index of the first data byte after the count
constexpr int addressRecordSize = 2; // data bytes of a type 02 or 04 record
constexpr int startAddressRecordSize = 4; // data bytes of a type 03 or 05 record

enum RecordType {
    dataRecord = 0x00,
    endOfFileRecord = 0x01,
    extendedSegmentRecord = 0x02,
    startSegmentRecord = 0x03,
    extendedLinearRecord = 0x04,
    startLinearRecord = 0x05,
};

// Only data under this upper address belongs to the device's program flash. It is also where
// a file starts: data before the first address record lies in the first 64 KB.
constexpr qint64 programUpperAddress = 0x0000;

// The program memory space of the family reaches up to here (ID locations, configuration
// words and EEPROM lie above). Data anywhere below it is program code, so it counts for the
// end of the file: code beyond the first 64 KB was built for a bigger part and cannot be
// written, and leaving it out would report a firmware as written that is not.
constexpr qint64 programSpaceEnd = 0x200000;

constexpr int readChunkSize = 64 * 1024;

const QByteArray utf8ByteOrderMark("\xEF\xBB\xBF");

const std::vector<quint8> &erasedImage()
{
    static const std::vector<quint8> erased(imageSize, erasedValue);
    return erased;
}

Result refused(Outcome outcome, Reason reason)
{
    Result result;
    result.outcome = outcome;
    result.reason = reason;
    result.image = erasedImage();
    return result;
}

Result malformed(Reason reason, int line)
{
    // A refused file leaves nothing behind; the image only says "erased".
    Result result = refused(Outcome::Malformed, reason);
    result.line = line;
    return result;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes one word that starts with ':' into its bytes; returns Reason::None when the word is
// a sound record, else the reason it is not.
Reason decodeRecord(const char *word, int length, std::vector<unsigned char> &bytes)
{
    bytes.clear();
    const int digits = length - 1;
    for (int i = 1; i < length; ++i) {
        if (hexDigitValue(word[i]) < 0)
            return Reason::BadCharacter;
    }
    if (digits % 2 != 0)
        return Reason::OddDigitCount;
    for (int i = 1; i < length; i += 2)
        bytes.push_back(
            static_cast<unsigned char>(hexDigitValue(word[i]) * 16 + hexDigitValue(word[i + 1])));
    if (bytes.size() < static_cast<size_t>(recordOverhead))
        return Reason::RecordTooShort;
    if (bytes.size() != static_cast<size_t>(bytes[0] + recordOverhead))
        return Reason::WrongLength;
    unsigned int sum = 0;
    for (unsigned char b : bytes)
        sum += b;
    if ((sum & 0xFF) != 0)
        return Reason::BadChecksum;
    return Reason::None;
}

// Every byte the file has named so far, at its full 32-bit address (a record may also run
// past 0xFFFFFFFF by a few bytes, hence 64 bits). Kept in pages of 64 bytes, so that firmware,
// configuration words and EEPROM cost little and even a file of one-byte records scattered
// over the whole range stays within a few tens of megabytes.
class WrittenBytes
{
public:
    // Records the byte; false when the address already holds a different one.
    bool write(qint64 address, quint8 value)
    {
        Page &page = pages[address >> pageBits];
        const int offset = int(address & (pageSize - 1));
        const quint64 bit = quint64(1) << offset;
        if (page.written & bit)
            return page.bytes[offset] == value;
        page.written |= bit;
        page.bytes[offset] = value;
        return true;
    }

private:
    static constexpr int pageBits = 6;
    static constexpr int pageSize = 1 << pageBits;
    struct Page
    {
        quint64 written = 0;
        quint8 bytes[pageSize];
    };
    std::unordered_map<qint64, Page> pages;
};

// A file's line numbers: CR, LF and CR LF each end one line.
class LineCounter
{
public:
    // Call for every blank character in order.
    void see(char c)
    {
        if (c == '\r' || (c == '\n' && previous != '\r'))
            ++number;
        previous = c;
    }
    // Call for every other character.
    void seeOther() { previous = 0; }
    int line() const { return number; }

private:
    int number = 1;
    char previous = 0;
};

} // namespace

Result parse(const QByteArray &text)
{
    Result result;
    result.reason = Reason::None;
    result.image = erasedImage();

    qint64 upperBase = programUpperAddress; // the upper address, shifted into place
    bool endSeen = false;
    int lastWordLine = 0;
    LineCounter lines;
    WrittenBytes written;
    std::vector<unsigned char> bytes;

    const char *const data = text.constData();
    const int size = text.size();
    int pos = text.startsWith(utf8ByteOrderMark) ? utf8ByteOrderMark.size() : 0;

    while (pos < size) {
        if (isBlank(data[pos])) {
            lines.see(data[pos]);
            ++pos;
            continue;
        }
        const int wordStart = pos;
        while (pos < size && !isBlank(data[pos]))
            ++pos;
        lines.seeOther();
        const int line = lines.line();
        lastWordLine = line;

        if (endSeen) {
            // After the end only a second file's records would matter, and they would be
            // lost; a trailing Ctrl-Z or NUL is harmless.
            if (data[wordStart] == startMark)
                return malformed(Reason::RecordAfterEnd, line);
            continue;
        }
        if (data[wordStart] != startMark)
            return malformed(Reason::NotARecord, line);

        const Reason why = decodeRecord(data + wordStart, pos - wordStart, bytes);
        if (why != Reason::None)
            return malformed(why, line);

        const int count = bytes[0];
        const int address = bytes[1] * 256 + bytes[2];
        const int type = bytes[3];
        const unsigned char *payload = bytes.data() + dataOffset;

        switch (type) {
        case dataRecord:
            for (int j = 0; j < count; ++j) {
                const qint64 full = upperBase + address + j;
                if (!written.write(full, payload[j])) {
                    Result conflict = malformed(Reason::ConflictingData, line);
                    conflict.address = full;
                    return conflict;
                }
                // Beyond the image there is nothing to write to; such a file ends above the
                // boot loader's bound and is refused below.
                if (full < imageSize)
                    result.image[full] = payload[j];
            }
            if (upperBase < programSpaceEnd && count > 0)
                result.imageLength
                    = std::max(result.imageLength, int(upperBase) + address + count - 1);
            break;
        case extendedLinearRecord:
        case extendedSegmentRecord: {
            if (count != addressRecordSize)
                return malformed(Reason::BadAddressRecord, line);
            const qint64 base = payload[0] * 256 + payload[1];
            if (type == extendedLinearRecord) {
                upperBase = base << 16;
            } else if (base == 0) {
                // The latest address record sets the base, whichever kind it is.
                upperBase = 0;
            } else {
                // A segment base would move the following data by base * 16; ignoring it
                // would put that data at wrong addresses, so the file is refused instead.
                return malformed(Reason::SegmentNotZero, line);
            }
            break;
        }
        case startSegmentRecord:
        case startLinearRecord:
            // Start addresses mean nothing to the boot loader, but a wrong length is damage.
            if (count != startAddressRecordSize)
                return malformed(Reason::BadStartRecord, line);
            break;
        case endOfFileRecord:
            if (count != 0)
                return malformed(Reason::EndRecordWithData, line);
            endSeen = true;
            break;
        default:
            // A record we do not know may carry data we would silently drop.
            return malformed(Reason::UnknownType, line);
        }
    }

    if (!endSeen) {
        // Cut off at a line boundary, as an interrupted copy leaves a file.
        if (lastWordLine == 0)
            return malformed(Reason::EmptyFile, 0);
        return malformed(Reason::NoEndRecord, lastWordLine);
    }

    result.sha256 = QCryptographicHash::hash(text, QCryptographicHash::Sha256);
    result.reason = suitability(result.image, result.imageLength);
    if (result.reason == Reason::None) {
        result.outcome = Outcome::Accepted;
    } else {
        result.outcome = Outcome::Unsuitable;
        if (result.reason == Reason::EndsAboveBootLoader)
            result.address = result.imageLength;
    }
    return result;
}

Result read(QIODevice &device)
{
    if (!device.isReadable())
        return refused(Outcome::Unreadable, Reason::ReadFailed);
    if (!device.isSequential() && device.size() > maxFileSize)
        return refused(Outcome::TooLarge, Reason::FileTooLarge);

    // Read in chunks rather than with readAll, so that a device that keeps on giving (a pipe,
    // a file that grows while we read) is still refused once it passes the limit.
    QByteArray text;
    QByteArray chunk(readChunkSize, Qt::Uninitialized);
    for (;;) {
        const qint64 got = device.read(chunk.data(), chunk.size());
        if (got < 0)
            return refused(Outcome::Unreadable, Reason::ReadFailed);
        if (got == 0)
            break;
        if (text.size() + got > maxFileSize)
            return refused(Outcome::TooLarge, Reason::FileTooLarge);
        text.append(chunk.constData(), got);
    }
    return parse(text);
}

Result readFile(const QString &path)
{
    std::string contents;
    switch (readRegularFile(path.toUtf8().toStdString(), std::size_t(maxFileSize), contents)) {
    case RegularFileStatus::Read:
        break;
    case RegularFileStatus::TooLarge:
        return refused(Outcome::TooLarge, Reason::FileTooLarge);
    case RegularFileStatus::NotRegular:
        return refused(Outcome::Unreadable, Reason::NotRegularFile);
    case RegularFileStatus::NotFound:
        return refused(Outcome::Unreadable, Reason::FileNotFound);
    case RegularFileStatus::NoPermission:
        return refused(Outcome::Unreadable, Reason::NoPermission);
    case RegularFileStatus::Failed:
        return refused(Outcome::Unreadable, Reason::ReadFailed);
    }
    return parse(QByteArray(contents.data(), qsizetype(contents.size())));
}

Reason suitability(const std::vector<quint8> &image, int imageLength)
{
    if (imageLength < 0 || image.size() != static_cast<size_t>(imageSize))
        return Reason::NoProgramData;
    for (size_t i = 0; i < signature.size(); ++i) {
        if (image[signatureAddress + i] != signature[i])
            return Reason::NoBootLoaderJump;
    }
    if (imageLength > highestEndAddress)
        return Reason::EndsAboveBootLoader;
    return Reason::None;
}

} // namespace HexFile
