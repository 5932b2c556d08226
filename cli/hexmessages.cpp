/*
 * Turns a HexFile::Result's reason into English in three ways: reasonText words it for people,
 * reasonCode gives a hyphenated code for scripts, and refusalText puts the line number in front
 * when the reader gave one. The two switches cover the same reasons in the same order, so a new
 * Reason needs a case in both. Each switch returns an empty string for Reason::None, and the
 * return after it covers a value outside the enumeration.
 */
#include "hexmessages.h"

namespace HexMessages {

namespace {

// Pads to at least four upper-case digits but never cuts. For example, 255 becomes "ff", then
// "FF", then "00FF", giving "0x00FF", while 0x300001 keeps all six digits.
QString hexAddress(qint64 address)
{
    return "0x" + QString::number(address, 16).toUpper().rightJustified(4, '0');
}

} // namespace

QString reasonText(const HexFile::Result &result)
{
    using HexFile::Reason;
    switch (result.reason) {
    case Reason::None:
        return QString();
    case Reason::BadCharacter:
        return "not a hex digit";
    case Reason::OddDigitCount:
        return "odd number of hex digits";
    case Reason::RecordTooShort:
        return "record too short";
    case Reason::WrongLength:
        return "byte count does not match the record";
    case Reason::BadChecksum:
        return "checksum wrong";
    case Reason::BadAddressRecord:
        return "address record without two data bytes";
    case Reason::SegmentNotZero:
        return "segment address other than 0";
    case Reason::BadStartRecord:
        return "start address record without four data bytes";
    case Reason::EndRecordWithData:
        return "end-of-file record with data";
    case Reason::UnknownType:
        return "unknown record type";
    case Reason::NotARecord:
        return "not a record (no ':' in front)";
    case Reason::ConflictingData:
        // Only this case and EndsAboveBootLoader read result.address; every other reason ignores
        // it.
        return QString("conflicting data at %1").arg(hexAddress(result.address));
    case Reason::RecordAfterEnd:
        return "record after the end-of-file record";
    case Reason::NoEndRecord:
        return "no end-of-file record (file cut off?)";
    case Reason::EmptyFile:
        return "empty file";
    case Reason::NoProgramData:
        return "no data for program memory";
    case Reason::NoBootLoaderJump:
        return "jump to the boot loader missing at 0x20";
    case Reason::EndsAboveBootLoader:
        return QString("ends at %1, above %2")
            .arg(hexAddress(result.address), hexAddress(HexFile::highestEndAddress));
    case Reason::FileTooLarge:
        // maxFileSize is divided by 1024 in integer arithmetic, so a limit that is not a whole
        // number of KiB is shown rounded down.
        return QString("larger than %1 KiB").arg(HexFile::maxFileSize / 1024);
    case Reason::NotRegularFile:
        return "not a regular file";
    case Reason::FileNotFound:
        return "no such file";
    case Reason::NoPermission:
        return "permission denied";
    case Reason::ReadFailed:
        return "cannot be read";
    }
    return QString();
}

// Each reason maps to exactly one lower-case, hyphen-joined word, so renaming one changes what
// scripts matching the output will see.
QString reasonCode(const HexFile::Result &result)
{
    using HexFile::Reason;
    switch (result.reason) {
    case Reason::None:
        return QString();
    case Reason::BadCharacter:
        return "bad-character";
    case Reason::OddDigitCount:
        return "odd-digit-count";
    case Reason::RecordTooShort:
        return "record-too-short";
    case Reason::WrongLength:
        return "wrong-length";
    case Reason::BadChecksum:
        return "bad-checksum";
    case Reason::BadAddressRecord:
        return "bad-address-record";
    case Reason::SegmentNotZero:
        return "segment-not-zero";
    case Reason::BadStartRecord:
        return "bad-start-record";
    case Reason::EndRecordWithData:
        return "end-record-with-data";
    case Reason::UnknownType:
        return "unknown-type";
    case Reason::NotARecord:
        return "not-a-record";
    case Reason::ConflictingData:
        return "conflicting-data";
    case Reason::RecordAfterEnd:
        return "record-after-end";
    case Reason::NoEndRecord:
        return "no-end-record";
    case Reason::EmptyFile:
        return "empty-file";
    case Reason::NoProgramData:
        return "no-program-data";
    case Reason::NoBootLoaderJump:
        return "no-boot-loader-jump";
    case Reason::EndsAboveBootLoader:
        return "ends-above-boot-loader";
    case Reason::FileTooLarge:
        return "file-too-large";
    case Reason::NotRegularFile:
        return "not-regular-file";
    case Reason::FileNotFound:
        return "file-not-found";
    case Reason::NoPermission:
        return "no-permission";
    case Reason::ReadFailed:
        return "read-failed";
    }
    return QString();
}

QString refusalText(const HexFile::Result &result)
{
    const QString text = reasonText(result);
    if (result.line > 0)
        return QString("line %1: %2").arg(result.line).arg(text);
    return text;
}

} // namespace HexMessages
