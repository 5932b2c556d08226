#ifndef KORVIX_HEXFILE_H
#define KORVIX_HEXFILE_H

// The Intel HEX reader behind the HEX file button. It knows nothing of widgets or file names:
// the window opens the file and hands over the device, tests and the fuzzer hand over bytes.
//
// A file is read word by word (blanks and line breaks alike separate words); every word that
// starts with ':' is one record and must be sound, or the whole file is refused. Only data
// records below an extended linear address of 0000 land in the image; configuration words
// (0x300000) and EEPROM (0xF00000) are for the programmer, not for our boot loader.

#include "korvixdevice.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <array>
#include <vector>

class QIODevice;

namespace HexFile {

// The device's flash as the boot loader sees it: one entry per byte address.
constexpr int imageSize = Korvix::imageSize;
constexpr int erasedValue = Korvix::erasedValue;

// A firmware must end below the boot loader and must start with the jump the boot loader
// looks for (see korvixdevice.h).
constexpr int highestEndAddress = Korvix::highestImageAddress;
constexpr int signatureAddress = Korvix::signatureAddress;
constexpr std::array<int, 4> signature
    = { Korvix::signature[0], Korvix::signature[1], Korvix::signature[2], Korvix::signature[3] };

// A full 64 KB image is under 200 KB of HEX text; anything far larger is not our firmware and
// is refused before it is read into memory.
constexpr qint64 maxFileSize = 4 * 1024 * 1024;

enum class Outcome {
    Accepted, // every record sound and the image fit for the device
    Malformed, // a record is damaged; line and reason say which
    Unsuitable, // sound records, but no signature or data beyond the boot loader
    TooLarge, // larger than maxFileSize, not read
    Unreadable, // the device could not be read
};

struct Result
{
    Outcome outcome = Outcome::Unreadable;
    // Always imageSize bytes: erasedValue where the file has no data.
    std::vector<quint8> image;
    // Highest address reached by the data records stored below the first 64 KB, whatever
    // their order; -1 when the file has none. It may lie beyond the image, and then the file
    // is Unsuitable.
    int imageLength = -1;
    // For Malformed: the 1-based line of the damaged record and the text for the user,
    // e.g. "Zeile 12: Pruefsumme falsch". 0 and empty otherwise.
    int line = 0;
    QString reason;

    bool accepted() const { return outcome == Outcome::Accepted; }
};

// Parses HEX text and runs the suitability check on the image it yields.
Result parse(const QByteArray &text);

// Reads an opened device to its end (refusing more than maxFileSize bytes) and parses it.
Result read(QIODevice &device);

// The signature at 32..35 and the end address bound.
bool isSuitable(const std::vector<quint8> &image, int imageLength);

} // namespace HexFile

#endif // KORVIX_HEXFILE_H
