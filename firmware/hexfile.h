#ifndef KORVIX_HEXFILE_H
#define KORVIX_HEXFILE_H

// The Intel HEX reader behind the HEX file button and `korvix-flash check/write`. It knows
// nothing of widgets: every way a file comes in (the dialog, a command-line argument, a drop)
// goes through readFile(); tests and the fuzzer hand over bytes to parse().
//
// A file is accepted only when it is whole and unambiguous:
//  - read word by word (blanks and line breaks alike separate words); before the end-of-file
//    record every word must be a sound record, after it no word may start with ':' (two files
//    glued together), while anything else there (a Ctrl-Z or NUL from old tools) is ignored;
//  - record types 00 to 05 only, each with the length its type demands;
//  - no address the file names (configuration words and EEPROM included) may get two
//    different bytes; the same byte twice is fine.
// Data before the first address record belongs to the upper address 0000, as the format
// says. Only data below an upper address of 0000 lands in the image; ID locations (0x200000),
// configuration words (0x300000) and EEPROM (0xF00000) are for the programmer, not for our
// boot loader. Program code beyond the first 64 KB (up to 0x1FFFFF) cannot be written either,
// and it counts for the file's end, so such a file is refused rather than written in part.
//
// The reader says why it refused a file with a code (Reason) and, for a fault in the text,
// the line; each face words the code in its own language.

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
    Malformed, // the text is damaged or ambiguous; reason and (mostly) line say where
    Unsuitable, // sound records, but not a firmware for the device; reason says why
    TooLarge, // larger than maxFileSize, not read
    Unreadable, // no regular file, or it could not be read; reason says which
};

enum class Reason {
    None, // accepted

    // Malformed, with the line of the word at fault.
    BadCharacter, // a record holds something else than hex digits
    OddDigitCount, // a record's digits do not make whole bytes
    RecordTooShort, // fewer than the five bytes every record has
    WrongLength, // the byte count does not match the record's length
    BadChecksum,
    BadAddressRecord, // type 02 or 04 without exactly two data bytes
    SegmentNotZero, // type 02 with a base other than 0 (would move the data)
    BadStartRecord, // type 03 or 05 without exactly four data bytes
    EndRecordWithData, // type 01 with data
    UnknownType, // type 06 and up
    NotARecord, // a word before the end-of-file record that does not start with ':'
    ConflictingData, // a second, different byte for an address; `address` names it
    RecordAfterEnd, // a word starting with ':' after the end-of-file record
    NoEndRecord, // no end-of-file record; line is the last line that is not blank
    // Malformed, without a line: nothing but blanks (or nothing at all).
    EmptyFile,

    // Unsuitable, checked in this order; no line.
    NoProgramData, // no data below 64 KB at all
    NoBootLoaderJump, // the jump at signatureAddress is missing
    EndsAboveBootLoader, // data beyond highestEndAddress; `address` is the end (imageLength)

    // TooLarge.
    FileTooLarge,
    // Unreadable.
    NotRegularFile, // a directory, FIFO, device file...
    FileNotFound,
    NoPermission,
    ReadFailed,
};

struct Result
{
    Outcome outcome = Outcome::Unreadable;
    Reason reason = Reason::ReadFailed;
    // Always imageSize bytes: erasedValue where the file has no data. A refused file leaves
    // nothing behind except for Unsuitable, whose image is kept for inspection.
    std::vector<quint8> image;
    // Highest address reached by the data records stored below the first 64 KB, whatever
    // their order (an address, not a byte count); -1 when the file has none. It may lie
    // beyond the image, and then the file is Unsuitable.
    int imageLength = -1;
    // The 1-based line of the word at fault for Malformed (except EmptyFile), else 0.
    int line = 0;
    // The address a reason names: the contested address for ConflictingData, the end address
    // for EndsAboveBootLoader; -1 otherwise.
    qint64 address = -1;

    bool accepted() const { return outcome == Outcome::Accepted; }
    // The SHA-256 of the text read, for the write history; empty for a file that was refused
    // before it was read whole.
    QByteArray sha256;
    // The image's extent in bytes (highest address + 1); 0 without data.
    int extent() const { return imageLength + 1; }
};

// Parses HEX text and runs the suitability check on the image it yields.
Result parse(const QByteArray &text);

// Reads an opened device to its end (refusing more than maxFileSize bytes) and parses it.
Result read(QIODevice &device);

// Opens the file without blocking (a FIFO or device file cannot hold the caller up), refuses
// anything that is not a regular file or is larger than maxFileSize, and parses the rest.
Result readFile(const QString &path);

// The suitability check alone: Reason::None when the image is fit for the device, else the
// first of NoProgramData, NoBootLoaderJump, EndsAboveBootLoader that applies.
Reason suitability(const std::vector<quint8> &image, int imageLength);

// The signature at 32..35 and the end address bound.
inline bool isSuitable(const std::vector<quint8> &image, int imageLength)
{
    return suitability(image, imageLength) == Reason::None;
}

} // namespace HexFile

#endif // KORVIX_HEXFILE_H
