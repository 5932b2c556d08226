// Every reason the loader gives (a refused HEX file, a port's answer, a refused device file, a
// write's end) in both languages: one text per code, no two codes alike, and the English
// catalogue complete, so that neither face ever shows a reason in the other language.

#include "hexrecords.h"
#include "messages.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {
// One row per language: its name, and whether the English catalogue is installed for it.
struct Language
{
    const char *name;
    bool english;
};
// Listed with German first.
const Language languages[] = { { "German", false }, { "English", true } };

// Walks the integer values from one past None up to ReadFailed. This covers every reason only if
// the reasons are numbered without gaps and ReadFailed is the last. The address gives each text an
// address to show.
QList<HexFile::Result> everyHexReason()
{
    QList<HexFile::Result> results;
    for (int code = int(HexFile::Reason::None) + 1; code <= int(HexFile::Reason::ReadFailed);
         ++code) {
        HexFile::Result result;
        result.reason = HexFile::Reason(code);
        result.address = 0x300001;
        results << result;
    }
    return results;
}

// Fixed data shared by all probe texts. Firmware 103 is why the English "Suitable" answer reads
// "firmware 1.03".
ProbeResult probe(ProbeOutcome outcome, AccessProblem problem = AccessProblem::None)
{
    ProbeResult result;
    result.portName = "COM7";
    result.outcome = outcome;
    result.firmwareVersion = 103;
    result.access.problem = problem;
    result.access.group = "dialout";
    return result;
}

// Every text of every code, as the installed language words it.
QStringList everyText()
{
    QStringList texts;
    for (const HexFile::Result &result : everyHexReason())
        texts << Messages::hexReason(result);
    for (int outcome = int(ProbeOutcome::Suitable); outcome <= int(ProbeOutcome::OpenFailed);
         ++outcome)
        texts << Messages::probeAnswer(probe(ProbeOutcome(outcome)), "hint");
    // Every access problem gets its own "no permission" text, so each must be distinct as well.
    for (int problem = int(AccessProblem::NotInGroup); problem <= int(AccessProblem::NoGroupToJoin);
         ++problem)
        texts << Messages::probeAnswer(probe(ProbeOutcome::NoPermission, AccessProblem(problem)));
    for (int outcome = int(FlashWriter::Outcome::Written);
         outcome <= int(FlashWriter::Outcome::UnexpectedReply); ++outcome)
        texts << Messages::writeOutcome(FlashWriter::Outcome(outcome));
    // englishCatalogueIsComplete compares the two lists index by index, so they must be built in
    // the same order.
    return texts;
}
} // namespace

class MessagesTest : public QObject
{
    Q_OBJECT

private slots:
    // After every test function the German catalogue is back. englishCatalogueIsComplete relies on
    // this to collect the German texts before installing English.
    void cleanup() { Messages::installEnglish(false); }

    void oneTextPerCode_data();
    void oneTextPerCode();
    void englishCatalogueIsComplete();
    void hexRefusalNamesTheLine_data();
    void hexRefusalNamesTheLine();
    void hexReasonCodesAreStable();
    void accessCures_data();
    void accessCures();
};

void MessagesTest::oneTextPerCode_data()
{
    QTest::addColumn<bool>("english");
    for (const Language &language : languages)
        QTest::newRow(language.name) << language.english;
}

// No code without words, and no two codes of one kind with the same words.
void MessagesTest::oneTextPerCode()
{
    QFETCH(bool, english);
    // installEnglish reports success; a catalogue that fails to load stops the row here.
    QVERIFY(Messages::installEnglish(english));
    QSet<QString> seen;
    for (const QString &text : everyText()) {
        QVERIFY(!text.isEmpty());
        // A duplicate prints the text that came twice.
        QVERIFY2(!seen.contains(text), qPrintable(text));
        seen.insert(text);
    }
    // An accepted file and an access with no problem produce no text at all, so callers can test
    // for emptiness.
    HexFile::Result accepted;
    accepted.reason = HexFile::Reason::None;
    QVERIFY(Messages::hexReason(accepted).isEmpty());
    QVERIFY(Messages::hexRefusal(accepted).isEmpty());
    QVERIFY(Messages::accessNotice("/dev/ttyUSB0", PortAccess()).isEmpty());
}

// English has a text of its own for every German one: korvix-flash never speaks German.
void MessagesTest::englishCatalogueIsComplete()
{
    const QStringList german = everyText();
    QVERIFY(Messages::installEnglish());
    const QStringList english = everyText();
    // An untranslated text would equal its German twin at the same index and fail here, naming the
    // German text.
    QCOMPARE(english.size(), german.size());
    for (int i = 0; i < german.size(); ++i)
        QVERIFY2(english[i] != german[i], qPrintable(german[i]));
    QCOMPARE(Messages::probeAnswer(probe(ProbeOutcome::Suitable)),
             QString("Korvix, firmware 1.03"));
}

void MessagesTest::hexRefusalNamesTheLine_data()
{
    QTest::addColumn<bool>("english");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("refusal");

    using namespace HexRecords;
    const QByteArray tooLong = linear(0) + firmware(0, 63) + firmware(64497, 64527) + endOfFile();
    const QByteArray conflict = linear(0x30) + data(1, "\x28") + data(1, "\x29") + endOfFile();
    QByteArray badChecksum = linear(0) + firmware(0, 0x3f) + endOfFile();
    badChecksum[15 + 42] = badChecksum[15 + 42] == 'A' ? 'B' : 'A';
    QTest::newRow("German, no line") << false << tooLong << "Ende 0xFC0F ueber 0xFBFF";
    QTest::newRow("English, no line") << true << tooLong << "ends at 0xFC0F, above 0xFBFF";
    QTest::newRow("German, line") << false << conflict << "Zeile 3: 0x300001 doppelt";
    QTest::newRow("English, line") << true << conflict << "line 3: 0x300001 conflicting";
    QTest::newRow("English, checksum") << true << badChecksum << "line 2: checksum wrong";
}

void MessagesTest::hexRefusalNamesTheLine()
{
    QFETCH(bool, english);
    QFETCH(QByteArray, file);
    QFETCH(QString, refusal);

    QVERIFY(Messages::installEnglish(english));
    const HexFile::Result result = HexFile::parse(file);
    QCOMPARE(Messages::hexRefusal(result), refusal);
}

// Scripts branch on the codes: one for every reason, none twice, none translated.
void MessagesTest::hexReasonCodesAreStable()
{
    QSet<QString> seen;
    for (const HexFile::Result &result : everyHexReason()) {
        // Codes must be lowercase words joined by single hyphens, the same in both languages, and
        // never repeated.
        const QString code = Messages::hexReasonCode(result);
        QVERIFY2(QRegularExpression("^[a-z]+(-[a-z]+)*$").match(code).hasMatch(), qPrintable(code));
        QVERIFY2(!seen.contains(code), qPrintable(code));
        seen.insert(code);
    }
    HexFile::Result checksum;
    checksum.reason = HexFile::Reason::BadChecksum;
    // One code is pinned to its exact text so that scripts branching on it keep working.
    QCOMPARE(Messages::hexReasonCode(checksum), QString("bad-checksum"));
    HexFile::Result accepted;
    accepted.reason = HexFile::Reason::None;
    QVERIFY(Messages::hexReasonCode(accepted).isEmpty());
}

void MessagesTest::accessCures_data()
{
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("notSaid");

    // The last column is a word the answer must not contain; an empty value checks nothing. A
    // system rule must not suggest joining, and a root-owned device must not offer the root group.
    QTest::newRow("not in the group") << int(AccessProblem::NotInGroup) << "dialout"
                                      << "join the group dialout (then log in again)"
                                      << "";
    QTest::newRow("joined after logging in") << int(AccessProblem::SessionPredatesGroup) << "uucp"
                                             << "log out and in again to use the group uucp"
                                             << "";
    QTest::newRow("a rule of the system") << int(AccessProblem::RefusedDespiteGroup) << "dialout"
                                          << "an access rule of the system refuses it"
                                          << "join";
    // The superuser's group is never offered to join.
    QTest::newRow("no group helps") << int(AccessProblem::NoGroupToJoin) << "root"
                                    << "the device file's rights do not let you open it"
                                    << "root";
}

void MessagesTest::accessCures()
{
    QFETCH(int, problem);
    QFETCH(QString, group);
    QFETCH(QString, english);
    QFETCH(QString, notSaid);

    PortAccess access;
    access.problem = AccessProblem(problem);
    access.group = group;
    const QString german = Messages::accessNotice("/dev/ttyUSB0", access);
    // Only the German prefix is checked; the English text is compared in full below.
    QVERIFY2(german.startsWith("Kein Zugriff auf /dev/ttyUSB0: "), qPrintable(german));
    QVERIFY(Messages::installEnglish());
    QCOMPARE(Messages::accessCure(access), english);
    QCOMPARE(Messages::accessNotice("/dev/ttyUSB0", access),
             "No access to /dev/ttyUSB0: " + english);
    // probe() sets the group to dialout, so the row's group is put back in.
    ProbeResult result = probe(ProbeOutcome::NoPermission, access.problem);
    result.access.group = group;
    const QString answer = Messages::probeAnswer(result);
    // A probe answer is "no permission: " followed by the same cure the notice gives.
    QCOMPARE(answer, "no permission: " + english);
    if (!notSaid.isEmpty())
        QVERIFY2(!answer.contains(notSaid), qPrintable(answer));
}

QTEST_GUILESS_MAIN(MessagesTest)
#include "tst_messages.moc"
