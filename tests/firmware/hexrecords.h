#ifndef KORVIX_HEXRECORDS_H
#define KORVIX_HEXRECORDS_H

// Small Intel HEX writers for the firmware tests, so that the cases say what they contain
// ("data at 32", "linear 0001") instead of spelling out checksums by hand.

#include <QByteArray>

#include <array>

namespace HexRecords {

inline QByteArray record(int type, int address, const QByteArray &data)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    int sum = 0;
    for (char b : bytes)
        sum += static_cast<unsigned char>(b);
    bytes.append(char(-sum & 0xFF));
    return ':' + bytes.toHex().toUpper() + '\n';
}

inline QByteArray data(int address, const QByteArray &bytes)
{
    return record(0x00, address, bytes);
}

inline QByteArray linear(int upper)
{
    return record(0x04, 0,
                  QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0')));
}

inline QByteArray endOfFile()
{
    return ":00000001FF\n";
}

// The byte a generated image holds at an address: easy to recognise, and never 255.
inline int patternByte(int address)
{
    return (address * 7 + 3) % 251;
}

// Records of `recordSize` bytes covering first..last (inclusive), the boot loader's jump at
// 32..35 when the range covers it, and the pattern everywhere else.
inline QByteArray firmware(int first, int last, int recordSize = 16)
{
    static const std::array<char, 4> jump = { 0x00, char(0xEF), 0x7E, char(0xF0) };
    QByteArray out;
    for (int address = first; address <= last; address += recordSize) {
        QByteArray bytes;
        for (int a = address; a <= last && a < address + recordSize; ++a)
            bytes.append(a >= 32 && a <= 35 ? jump[a - 32] : char(patternByte(a)));
        out += data(address, bytes);
    }
    return out;
}

inline int expectedByte(int address)
{
    static const std::array<int, 4> jump = { 0x00, 0xEF, 0x7E, 0xF0 };
    return address >= 32 && address <= 35 ? jump[address - 32] : patternByte(address);
}

} // namespace HexRecords

#endif // KORVIX_HEXRECORDS_H
