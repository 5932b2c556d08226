#ifndef KORVIX_MESSAGES_H
#define KORVIX_MESSAGES_H

// Every reason the loader gives its user, worded once per language for both faces: why the
// HEX reader refused a file, what answered on a port, why a port may not be opened and how a
// write ended. The texts are German in the sources (the window's language); English comes
// from this library's catalogue (translations/korvix_messages_en.ts), which korvix-flash
// always installs (the command line speaks English) and the window installs by its language
// rule (app/language.h).
//
//   Messages::installEnglish();
//   err << path << ": refused, " << Messages::hexRefusal(result);   // "line 12: checksum wrong"
//
// The stable codes beside them (hexReasonCode, probeOutcomeName, outcomeCode) are never
// translated: scripts branch on them.

#include "flashwriter.h"
#include "hexfile.h"
#include "portaccess.h"
#include "portprobe.h"

#include <QCoreApplication>
#include <QString>

class Messages
{
    Q_DECLARE_TR_FUNCTIONS(Messages)

public:
    // The catalogue's name in the resources (:/translations/korvix_messages_en.qm).
    static const char catalogueName[];
    // Installs the English catalogue for this process, or takes it away again (German). False
    // when the build has no catalogue.
    static bool installEnglish(bool english = true);

    // Why the HEX reader refused a file, short enough for the window's file label: "Pruefsumme
    // falsch" / "checksum wrong". Empty for an accepted file.
    static QString hexReason(const HexFile::Result &result);
    // The same with the line where the reason names one: "Zeile 12: Pruefsumme falsch" /
    // "line 12: checksum wrong".
    static QString hexRefusal(const HexFile::Result &result);
    // A stable code for the reason: "bad-checksum", "no-end-record"... Empty when accepted.
    static QString hexReasonCode(const HexFile::Result &result);

    // What answered on a port: "Korvix, firmware 1.03", "no answer", "busy (another program
    // holds the port)"... restartHint follows the restart case ("restart the device, then: ...").
    static QString probeAnswer(const ProbeResult &result, const QString &restartHint = QString());
    // A firmware version as the device tells it: 103 is "1.03".
    static QString versionText(int version);

    // What cures a refused device file: "in Gruppe dialout eintragen" / "join the group
    // dialout (then log in again)". Empty for AccessProblem::None.
    static QString accessCure(const PortAccess &access);
    // The window's notice for it: "Kein Zugriff auf /dev/ttyUSB0: in Gruppe dialout eintragen".
    // Empty for AccessProblem::None.
    static QString accessNotice(const QString &deviceFile, const PortAccess &access);

    // How a write ended, short enough for the window's abort line ("Abbruch: 2 / 10, %1"):
    // "keine Antwort!" / "did not answer".
    static QString writeOutcome(FlashWriter::Outcome outcome);
};

#endif // KORVIX_MESSAGES_H
