/*
 * Turns the results of the HEX reader, the port probe, the access check and the writer into user
 * texts through tr(), worded in German in the source; English comes from a catalogue that
 * installEnglish() loads from the resources. The one installed translator lives in a
 * function-local static, so each call first removes what an earlier call installed. Stable codes
 * for HEX reasons come from a table indexed by the reason's enum value and are never translated.
 * probeAnswer and accessNotice build on accessCure, and hexRefusal on hexReason.
 */
#include "messages.h"

#include <QTranslator>

#include <iterator>
#include <memory>

namespace {
QString hexAddress(qint64 address)
{
    // Uppercase and at least four digits: 0x3F gives "0x003F", while 0x12345 stays "0x12345".
    return "0x" + QString::number(address, 16).toUpper().rightJustified(4, '0');
}

std::unique_ptr<QTranslator> &englishCatalogue()
{
    // Owns the translator between calls; QCoreApplication only holds a pointer to it, so it must
    // outlive its installation.
    static std::unique_ptr<QTranslator> translator;
    return translator;
}
} // namespace

const char Messages::catalogueName[] = "korvix_messages_en";

bool Messages::installEnglish(bool english)
{
    std::unique_ptr<QTranslator> &slot = englishCatalogue();
    // Removing before reset keeps the application from pointing at a destroyed translator and
    // keeps repeated calls from stacking catalogues.
    if (slot)
        QCoreApplication::removeTranslator(slot.get());
    slot.reset();
    if (!english)
        return true;
    auto translator = std::make_unique<QTranslator>();
    // On a failed load the earlier catalogue is already gone, so texts stay German and the call
    // reports false.
    if (!translator->load(catalogueName, ":/translations"))
        return false;
    QCoreApplication::installTranslator(translator.get());
    slot = std::move(translator);
    return true;
}

QString Messages::hexReason(const HexFile::Result &result)
{
    using HexFile::Reason;
    switch (result.reason) {
    case Reason::None:
        return QString();
    case Reason::BadCharacter:
        return tr("Zeichen ungueltig");
    case Reason::OddDigitCount:
        return tr("Ziffernzahl ungerade");
    case Reason::RecordTooShort:
        return tr("Satz zu kurz");
    case Reason::WrongLength:
        return tr("Satzlaenge falsch");
    case Reason::BadChecksum:
        return tr("Pruefsumme falsch");
    case Reason::BadAddressRecord:
        return tr("Adresssatz falsch");
    case Reason::SegmentNotZero:
        return tr("Segmentadresse nicht 0");
    case Reason::BadStartRecord:
        return tr("Startadresssatz falsch");
    case Reason::EndRecordWithData:
        return tr("Endesatz mit Daten");
    case Reason::UnknownType:
        return tr("Satztyp unbekannt");
    case Reason::NotARecord:
        return tr("kein Satz, ':' fehlt");
    case Reason::ConflictingData:
        // Reasons tied to an address name it from result.address: a conflict at 0x1A gives "0x001A
        // doppelt".
        return tr("%1 doppelt").arg(hexAddress(result.address));
    case Reason::RecordAfterEnd:
        return tr("Satz nach Dateiende");
    case Reason::NoEndRecord:
        return tr("Dateiende fehlt");
    case Reason::EmptyFile:
        return tr("Datei ist leer");
    case Reason::NoProgramData:
        return tr("Keine Daten fuer Programmspeicher");
    case Reason::NoBootLoaderJump:
        return tr("Sprung zum Bootloader fehlt (0x20)");
    case Reason::EndsAboveBootLoader:
        return tr("Ende %1 ueber %2")
            .arg(hexAddress(result.address), hexAddress(HexFile::highestEndAddress));
    case Reason::FileTooLarge:
        // Integer division: a limit of 65536 bytes would read as 64 KB.
        return tr("Datei groesser als %1 KB").arg(HexFile::maxFileSize / 1024);
    case Reason::NotRegularFile:
        return tr("Keine gewoehnliche Datei");
    case Reason::FileNotFound:
        return tr("Datei nicht gefunden");
    case Reason::NoPermission:
        return tr("Keine Leserechte");
    case Reason::ReadFailed:
        return tr("Lesefehler");
    }
    return QString();
}

QString Messages::hexRefusal(const HexFile::Result &result)
{
    const QString text = hexReason(result);
    // Only a result with line > 0 gets the prefix; any other returns the bare reason.
    if (result.line > 0)
        return tr("Zeile %1: %2").arg(result.line).arg(text);
    return text;
}

QString Messages::hexReasonCode(const HexFile::Result &result)
{
    using HexFile::Reason;
    // Entries follow the order of HexFile::Reason from None to ReadFailed, since the enum value
    // indexes the table; the static_assert checks only the count, so a reordered enum would pair
    // reasons with wrong codes.
    static const char *const codes[] = {
        "", // None
        "bad-character",
        "odd-digit-count",
        "record-too-short",
        "wrong-length",
        "bad-checksum",
        "bad-address-record",
        "segment-not-zero",
        "bad-start-record",
        "end-record-with-data",
        "unknown-type",
        "not-a-record",
        "conflicting-data",
        "record-after-end",
        "no-end-record",
        "empty-file",
        "no-program-data",
        "no-boot-loader-jump",
        "ends-above-boot-loader",
        "file-too-large",
        "not-regular-file",
        "file-not-found",
        "no-permission",
        "read-failed",
    };
    static_assert(std::size(codes) == size_t(Reason::ReadFailed) + 1, "a code for each reason");
    const int index = int(result.reason);
    // Any value outside the table yields an empty code rather than a read past its end.
    return index >= 0 && size_t(index) < std::size(codes) ? QString(codes[index]) : QString();
}

QString Messages::versionText(int version)
{
    // The minor part is always two digits: 103 gives "1.03", 7 gives "0.07".
    return QString("%1.%2").arg(version / 100).arg(version % 100, 2, 10, QChar('0'));
}

QString Messages::probeAnswer(const ProbeResult &result, const QString &restartHint)
{
    switch (result.outcome) {
    case ProbeOutcome::Suitable:
        return tr("Korvix, Firmware %1").arg(versionText(result.firmwareVersion));
    case ProbeOutcome::OldFirmware:
        return tr("Korvix mit Firmware %1, zu alt zum Beschreiben (sie braucht zuerst einen "
                  "neueren Bootloader)")
            .arg(versionText(result.firmwareVersion));
    case ProbeOutcome::NoAnswer:
        return tr("keine Antwort");
    case ProbeOutcome::Rejected:
        // The device's hardware id is quoted only when it gave one.
        return result.hardwareId.isEmpty()
            ? tr("anderes Geraet")
            : tr("anderes Geraet (Kennung \"%1\")").arg(result.hardwareId);
    case ProbeOutcome::QueryNotSent:
        return tr("nimmt keine Daten an (die Abfrage liess sich nicht senden)");
    case ProbeOutcome::NeedsRestart:
        return tr("muss nach einem abgebrochenen Schreiben neu starten, nicht gefragt; %1")
            .arg(restartHint);
    case ProbeOutcome::Absent:
        return tr("kein solcher Anschluss");
    case ProbeOutcome::Busy:
        return tr("belegt (ein anderes Programm haelt den Anschluss)");
    case ProbeOutcome::NoPermission: {
        // accessCure decides whether a cure is known; without one the text is the bare "kein
        // Zugriff".
        const QString cure = accessCure(result.access);
        return cure.isEmpty() ? tr("kein Zugriff") : tr("kein Zugriff: %1").arg(cure);
    }
    case ProbeOutcome::OpenFailed:
        return tr("laesst sich nicht oeffnen");
    }
    return QString();
}

QString Messages::accessCure(const PortAccess &access)
{
    switch (access.problem) {
    case AccessProblem::None:
        return QString();
    case AccessProblem::NotInGroup:
        return tr("in Gruppe %1 eintragen").arg(access.group);
    case AccessProblem::SessionPredatesGroup:
        // Group membership is read at login: the new group reaches only new sessions.
        return tr("neu anmelden (%1)").arg(access.group);
    case AccessProblem::RefusedDespiteGroup:
        // An access list or a rule of the system: no group of ours decides.
        return tr("vom System gesperrt");
    case AccessProblem::NoGroupToJoin:
        // Never the superuser's group: only the file's rights can change this.
        return tr("Dateirechte pruefen");
    }
    return QString();
}

QString Messages::accessNotice(const QString &deviceFile, const PortAccess &access)
{
    const QString cure = accessCure(access);
    if (cure.isEmpty())
        return QString();
    return tr("Kein Zugriff auf %1: %2").arg(deviceFile, cure);
}

QString Messages::writeOutcome(FlashWriter::Outcome outcome)
{
    switch (outcome) {
    case FlashWriter::Outcome::Written:
        return tr("geschrieben und bestaetigt");
    case FlashWriter::Outcome::NoReply:
        return tr("keine Antwort!");
    case FlashWriter::Outcome::DeviceGone:
        return tr("getrennt!");
    case FlashWriter::Outcome::WriteFailed:
        return tr("nicht gesendet!");
    case FlashWriter::Outcome::Interrupted:
        return tr("abgebrochen!");
    case FlashWriter::Outcome::UnexpectedReply:
        return tr("falsche Antwort!");
    }
    // An outcome outside the listed ones reads like a missing reply.
    return tr("keine Antwort!");
}
