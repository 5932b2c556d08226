#include "hexfile.h"

#include <QIODevice>

#include <algorithm>

namespace HexFile {

namespace {

// Intel HEX record layout: ':' count(1) address(2) type(1) data(count) checksum(1).
constexpr char startMark = ':';
constexpr int recordOverhead = 5; // bytes besides the data
constexpr int dataOffset = 4; // index of the first data byte after the count
constexpr int addressRecordSize = 2; // data bytes of a type 02 or 04 record

enum RecordType {
    dataRecord = 0x00,
    endOfFileRecord = 0x01,
    extendedSegmentRecord = 0x02,
    extendedLinearRecord = 0x04,
};

// Only data under this upper address belongs to the device's program flash. Until the file
// names one, the upper address is "none": data before the first type 04 record is not ours.
constexpr long programUpperAddress = 0x0000;
constexpr long noUpperAddress = 0xFFFF;

constexpr int readChunkSize = 64 * 1024;

const QByteArray utf8ByteOrderMark("\xEF\xBB\xBF");

const std::vector<quint8> &erasedImage()
{
    static const std::vector<quint8> erased(imageSize, erasedValue);
    return erased;
}

Result refused(Outcome outcome)
{
    Result result;
    result.outcome = outcome;
    result.image = erasedImage();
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

Result malformed(int line, const char *why)
{
    // A refused file leaves nothing behind; the image only says "erased".
    Result result = refused(Outcome::Malformed);
    result.line = line;
    result.reason = QString("Zeile %1: %2").arg(line).arg(QLatin1String(why));
    return result;
}

// Decodes one word that starts with ':' into its bytes; returns nullptr when the word is a
// sound record, else the reason it is not.
const char *decodeRecord(const char *word, int length, std::vector<unsigned char> &bytes)
{
    bytes.clear();
    const int digits = length - 1;
    for (int i = 1; i < length; ++i) {
        if (hexDigitValue(word[i]) < 0)
            return "Zeichen ungueltig";
    }
    if (digits % 2 != 0)
        return "Ziffernzahl ungerade";
    for (int i = 1; i < length; i += 2)
        bytes.push_back(
            static_cast<unsigned char>(hexDigitValue(word[i]) * 16 + hexDigitValue(word[i + 1])));
    if (bytes.size() < static_cast<size_t>(recordOverhead))
        return "Satz zu kurz";
    if (bytes.size() != static_cast<size_t>(bytes[0] + recordOverhead))
        return "Satzlaenge falsch";
    unsigned int sum = 0;
    for (unsigned char b : bytes)
        sum += b;
    if ((sum & 0xFF) != 0)
        return "Pruefsumme falsch";
    return nullptr;
}

} // namespace

Result parse(const QByteArray &text)
{
    Result result;
    result.image = erasedImage();

    long upperAddress = noUpperAddress;
    int line = 1;
    std::vector<unsigned char> bytes;

    const char *const data = text.constData();
    const int size = text.size();
    int pos = text.startsWith(utf8ByteOrderMark) ? utf8ByteOrderMark.size() : 0;

    while (pos < size) {
        if (isBlank(data[pos])) {
            if (data[pos] == '\n')
                ++line;
            ++pos;
            continue;
        }
        const int wordStart = pos;
        while (pos < size && !isBlank(data[pos]))
            ++pos;
        // Words without the start mark are comments or noise; Intel HEX has no use for them.
        if (data[wordStart] != startMark)
            continue;

        if (const char *why = decodeRecord(data + wordStart, pos - wordStart, bytes))
            return malformed(line, why);

        const int count = bytes[0];
        const int address = bytes[1] * 256 + bytes[2];
        const int type = bytes[3];
        const unsigned char *payload = bytes.data() + dataOffset;

        switch (type) {
        case dataRecord:
            if (upperAddress != programUpperAddress || count == 0)
                break;
            for (int j = 0; j < count; ++j) {
                // Beyond the image there is nothing to write to; such a file ends above the
                // boot loader's bound and is refused below.
                if (address + j < imageSize)
                    result.image[address + j] = payload[j];
            }
            result.imageLength = std::max(result.imageLength, address + count - 1);
            break;
        case extendedLinearRecord:
        case extendedSegmentRecord: {
            if (count != addressRecordSize)
                return malformed(line, "Adresssatz falsch");
            const long base = payload[0] * 256L + payload[1];
            if (type == extendedLinearRecord) {
                upperAddress = base;
            } else if (base != 0) {
                // A segment base would move the following data by base * 16; ignoring it
                // would put that data at wrong addresses, so the file is refused instead.
                return malformed(line, "Segmentadresse nicht 0");
            }
            break;
        }
        case endOfFileRecord:
        default:
            // Start addresses (03, 05) mean nothing to the boot loader. Records after the
            // end-of-file record still count: some tools append to finished files.
            break;
        }
    }

    result.outcome
        = isSuitable(result.image, result.imageLength) ? Outcome::Accepted : Outcome::Unsuitable;
    return result;
}

Result read(QIODevice &device)
{
    if (!device.isReadable())
        return refused(Outcome::Unreadable);
    if (!device.isSequential() && device.size() > maxFileSize)
        return refused(Outcome::TooLarge);

    // Read in chunks rather than with readAll, so that a device that keeps on giving (a pipe,
    // a file that grows while we read) is still refused once it passes the limit.
    QByteArray text;
    QByteArray chunk(readChunkSize, Qt::Uninitialized);
    for (;;) {
        const qint64 got = device.read(chunk.data(), chunk.size());
        if (got < 0)
            return refused(Outcome::Unreadable);
        if (got == 0)
            break;
        if (text.size() + got > maxFileSize)
            return refused(Outcome::TooLarge);
        text.append(chunk.constData(), got);
    }
    return parse(text);
}

bool isSuitable(const std::vector<quint8> &image, int imageLength)
{
    if (image.size() != static_cast<size_t>(imageSize))
        return false;
    for (size_t i = 0; i < signature.size(); ++i) {
        if (image[signatureAddress + i] != signature[i])
            return false;
    }
    return imageLength <= highestEndAddress;
}

} // namespace HexFile
