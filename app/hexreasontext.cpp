/*
 * Turns the HEX reader's verdict into the short text the window shows for a refused file.
 * reasonText picks one phrase per reason, translated in the window's context so that its English
 * catalogue applies, and fills in an address or the size limit where the reason has one.
 * hexReasonText then puts the line number in front when the fault lies in a given line of the
 * file.
 */
#include "hexreasontext.h"

#include <QCoreApplication>

namespace {

QString hexAddress(qint64 address)
{
    // Upper-case hex, padded to at least four digits but never cut: 0x1a0 gives 0x01A0, and
    // 0x12345 stays 0x12345.
    return "0x" + QString::number(address, 16).toUpper().rightJustified(4, '0');
}

QString reasonText(const HexFile::Result &result)
{
    using HexFile::Reason;
    switch (result.reason) {
    case Reason::None:
        return QString();
    case Reason::BadCharacter:
        return QCoreApplication::translate("Vexofwloader", "Zeichen ungueltig");
    case Reason::OddDigitCount:
        return QCoreApplication::translate("Vexofwloader", "Ziffernzahl ungerade");
    case Reason::RecordTooShort:
        return QCoreApplication::translate("Vexofwloader", "Satz zu kurz");
    case Reason::WrongLength:
        return QCoreApplication::translate("Vexofwloader", "Satzlaenge falsch");
    case Reason::BadChecksum:
        return QCoreApplication::translate("Vexofwloader", "Pruefsumme falsch");
    case Reason::BadAddressRecord:
        return QCoreApplication::translate("Vexofwloader", "Adresssatz falsch");
    case Reason::SegmentNotZero:
        return QCoreApplication::translate("Vexofwloader", "Segmentadresse nicht 0");
    case Reason::BadStartRecord:
        return QCoreApplication::translate("Vexofwloader", "Startadresssatz falsch");
    case Reason::EndRecordWithData:
        return QCoreApplication::translate("Vexofwloader", "Endesatz mit Daten");
    case Reason::UnknownType:
        return QCoreApplication::translate("Vexofwloader", "Satztyp unbekannt");
    case Reason::NotARecord:
        return QCoreApplication::translate("Vexofwloader", "kein Satz, ':' fehlt");
    case Reason::ConflictingData:
        // result.address is the address that was given data twice, so 0x100 reads "0x0100
        // doppelt".
        return QCoreApplication::translate("Vexofwloader", "%1 doppelt")
            .arg(hexAddress(result.address));
    case Reason::RecordAfterEnd:
        return QCoreApplication::translate("Vexofwloader", "Satz nach Dateiende");
    case Reason::NoEndRecord:
        return QCoreApplication::translate("Vexofwloader", "Dateiende fehlt");
    case Reason::EmptyFile:
        return QCoreApplication::translate("Vexofwloader", "Datei ist leer");
    case Reason::NoProgramData:
        return QCoreApplication::translate("Vexofwloader", "Keine Daten fuer Programmspeicher");
    case Reason::NoBootLoaderJump:
        return QCoreApplication::translate("Vexofwloader", "Sprung zum Bootloader fehlt (0x20)");
    case Reason::EndsAboveBootLoader:
        // The file's end address is set against HexFile::highestEndAddress, and both are written
        // the same way.
        return QCoreApplication::translate("Vexofwloader", "Ende %1 ueber %2")
            .arg(hexAddress(result.address), hexAddress(HexFile::highestEndAddress));
    case Reason::FileTooLarge:
        // Integer division rounds down, so a limit that is not a whole number of KB is shown as
        // the whole KB below it.
        return QCoreApplication::translate("Vexofwloader", "Datei groesser als %1 KB")
            .arg(HexFile::maxFileSize / 1024);
    case Reason::NotRegularFile:
        return QCoreApplication::translate("Vexofwloader", "Keine gewoehnliche Datei");
    case Reason::FileNotFound:
        return QCoreApplication::translate("Vexofwloader", "Datei nicht gefunden");
    case Reason::NoPermission:
        return QCoreApplication::translate("Vexofwloader", "Keine Leserechte");
    case Reason::ReadFailed:
        return QCoreApplication::translate("Vexofwloader", "Lesefehler");
    }
    // Reached only for a reason value that none of the cases names; the text is then empty.
    return QString();
}

} // namespace

QString hexReasonText(const HexFile::Result &result)
{
    const QString text = reasonText(result);
    if (result.line > 0)
        return QCoreApplication::translate("Vexofwloader", "Zeile %1: %2")
            .arg(result.line)
            .arg(text);
    return text;
}
