// The parts of the hardware search that need no window: reading the version reply, the texts
// the search shows, the walk over the ports and the permission notice.

#include "hardwaresearch.h"
#include "messages.h"
#include "portaccess.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace HardwareSearch;

// QTest::addColumn and QFETCH can only carry types known to the meta-type system, so both enums
// used as columns must be declared here.
Q_DECLARE_METATYPE(HardwareSearch::ReplyVerdict)
Q_DECLARE_METATYPE(AccessProblem)

namespace {
// The window's notice for a device file as the system stands.
QString noticeFor(const QString &deviceFile)
{
    // Goes through diagnoseAccess, so the result follows whatever facts provider is installed at
    // the moment of the call, and the text is built by the same Messages function the tests
    // compare against.
    return Messages::accessNotice(deviceFile, diagnoseAccess(deviceFile));
}
} // namespace

// QtTest runs each private slot once per row that its matching _data slot adds; the slots without
// a _data partner run once.
class HardwareSearchTest : public QObject
{
    Q_OBJECT

private slots:
    void readVersionReply_data();
    void readVersionReply();
    void firmwareVersionText_data();
    void firmwareVersionText();
    void nextPortIndex_data();
    void nextPortIndex();
    void searchStatusText_data();
    void searchStatusText();
    void systemAccessFacts_data();
    void systemAccessFacts();
    void classifyAccess_data();
    void classifyAccess();
    void noticeIsRaisedOncePerRound();
};

// The rows fix the reply layout: exactly 7 bytes, of which bytes 1–2 are the hardware id and bytes
// 3–5 the version in hundredths. Bytes 0 and 6 are ignored. Only the id "Kx" with three decimal
// digits at or above 103 is suitable. Any length other than 7 gives an incomplete reply, with an
// empty id, version 0 and NoAnswer.
void HardwareSearchTest::readVersionReply_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("hardwareId");
    QTest::addColumn<int>("firmwareVersion");
    QTest::addColumn<ReplyVerdict>("verdict");

    const auto suitable = ReplyVerdict::Suitable;
    const auto tooOld = ReplyVerdict::VersionTooOld;
    const auto rejected = ReplyVerdict::Rejected;
    const auto noAnswer = ReplyVerdict::NoAnswer;

    QTest::newRow("1.03, the oldest we load")
        << QByteArray("0Kx1030") << true << "Kx" << 103 << suitable;
    QTest::newRow("9.99") << QByteArray("0Kx9990") << true << "Kx" << 999 << suitable;
    // The explicit length is needed because the plain char-pointer constructor stops at the first
    // zero byte and would yield only 6 bytes.
    QTest::newRow("bytes 0 and 6 are not examined")
        << QByteArray("\xffKx250\0", 7) << true << "Kx" << 250 << suitable;
    QTest::newRow("1.02 is too old") << QByteArray("0Kx1020") << true << "Kx" << 102 << tooOld;
    QTest::newRow("0.00 is too old") << QByteArray("0Kx0000") << true << "Kx" << 0 << tooOld;
    QTest::newRow("id kx") << QByteArray("0kx1030") << true << "kx" << 103 << rejected;
    QTest::newRow("id kX") << QByteArray("0kX1030") << true << "kX" << 103 << rejected;
    QTest::newRow("id KX") << QByteArray("0KX1030") << true << "KX" << 103 << rejected;
    // The literal is split so that the "1" cannot join the "\0" escape as an octal digit. The
    // expected id "K" plus a zero character shows that the id keeps the zero byte instead of
    // ending there.
    QTest::newRow("id with a zero byte") << QByteArray("0K\0"
                                                       "1030",
                                                       7)
                                         << true << QString("K") + QChar(0) << 103 << rejected;
    // A rejected reply still reports what was parsed. Letters leave the version at 0, while a
    // leading sign or blank reads as 99.
    QTest::newRow("letters for digits") << QByteArray("0KxA3B0") << true << "Kx" << 0 << rejected;
    QTest::newRow("sign for a digit") << QByteArray("0Kx+990") << true << "Kx" << 99 << rejected;
    QTest::newRow("blank for a digit") << QByteArray("0Kx 990") << true << "Kx" << 99 << rejected;
    QTest::newRow("another device's 1.03")
        << QByteArray("0Zq1030") << true << "Zq" << 103 << rejected;
    QTest::newRow("nothing") << QByteArray() << false << QString() << 0 << noAnswer;
    QTest::newRow("6 bytes") << QByteArray("0Kx103") << false << QString() << 0 << noAnswer;
    // Even a well-formed reply followed by one extra byte counts as no answer, because
    // completeness means the length is exactly 7.
    QTest::newRow("8 bytes: a good reply and one more")
        << QByteArray("0Kx10300") << false << QString() << 0 << noAnswer;
    QTest::newRow("two replies") << QByteArray("0Kx10300Kx1030") << false << QString() << 0
                                 << noAnswer;
    QTest::newRow("20 bytes") << QByteArray(20, 'x') << false << QString() << 0 << noAnswer;
}

void HardwareSearchTest::readVersionReply()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, complete);
    QFETCH(QString, hardwareId);
    QFETCH(int, firmwareVersion);
    QFETCH(ReplyVerdict, verdict);

    // readVersionReply takes unsigned bytes and an int length, so the QByteArray's char data and
    // qsizetype size are converted here.
    const VersionReply reply = HardwareSearch::readVersionReply(
        reinterpret_cast<const unsigned char *>(bytes.constData()), int(bytes.size()));
    QCOMPARE(reply.complete, complete);
    QCOMPARE(reply.hardwareId, hardwareId);
    QCOMPARE(reply.firmwareVersion, firmwareVersion);
    // verdict() is computed from the other fields, so it is checked separately from them.
    QCOMPARE(reply.verdict(), verdict);
}

// The version is in hundredths and is printed with two zero-padded decimals. For example, 5
// becomes V0.05 and 307 becomes V3.07.
void HardwareSearchTest::firmwareVersionText_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("text");
    QTest::newRow("103") << 103 << "FW: V1.03";
    QTest::newRow("250") << 250 << "FW: V2.50";
    QTest::newRow("307") << 307 << "FW: V3.07";
    QTest::newRow("102") << 102 << "FW: V1.02";
    QTest::newRow("5") << 5 << "FW: V0.05";
    QTest::newRow("0") << 0 << "FW: V0.00";
    QTest::newRow("999") << 999 << "FW: V9.99";
}

void HardwareSearchTest::firmwareVersionText()
{
    QFETCH(int, version);
    QFETCH(QString, text);
    QCOMPARE(HardwareSearch::firmwareVersionText(version), text);
}

// Index 0 is COM1. With a list of 50, the last index, 49, wraps to 0, and so does any index past
// the end, such as 60.
void HardwareSearchTest::nextPortIndex_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("next");
    QTest::newRow("COM1 -> COM2") << 0 << 1;
    QTest::newRow("COM49 -> COM50") << 48 << 49;
    QTest::newRow("COM50 -> COM1") << 49 << 0;
    QTest::newRow("beyond the list -> COM1") << 60 << 0;
}

void HardwareSearchTest::nextPortIndex()
{
    QFETCH(int, index);
    QFETCH(int, next);
    QCOMPARE(HardwareSearch::nextPortIndex(index, 50), next);
}

// The device file is added in parentheses only when it is non-empty and differs from the port
// name. A non-empty notice is placed in front, followed by " - ".
void HardwareSearchTest::searchStatusText_data()
{
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("deviceFile");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("text");
    QTest::newRow("Windows: the port is its own name") << "COM7"
                                                       << "COM7" << QString() << "Suche HW :COM7";
    QTest::newRow("no device file") << "COM7" << QString() << QString() << "Suche HW :COM7";
    QTest::newRow("device file") << "COM11"
                                 << "/dev/ttyUSB0" << QString() << "Suche HW :COM11 (/dev/ttyUSB0)";
    QTest::newRow("with a notice") << "COM12"
                                   << "/dev/ttyUSB1"
                                   << "Kein Zugriff"
                                   << "Kein Zugriff - Suche HW :COM12 (/dev/ttyUSB1)";
}

void HardwareSearchTest::searchStatusText()
{
    QFETCH(QString, portName);
    QFETCH(QString, deviceFile);
    QFETCH(QString, notice);
    QFETCH(QString, text);
    QCOMPARE(HardwareSearch::searchStatusText(portName, deviceFile, notice), text);
}

#ifdef Q_OS_UNIX
namespace {
// A file in a fresh directory with the given mode, owned where we can by the group "dialout"
// (so that the group comes from the file and not from us), else by our own group. Returns the
// name of the group it ended up with.
QString makeDeviceFile(const QString &path, mode_t mode)
{
    // Creating the file empty is enough, because only its group and mode bits are examined.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.close();
    const QByteArray name = QFile::encodeName(path);
    // Passing uid_t(-1) leaves the owner unchanged. Giving the file to "dialout" works only where
    // the system lets this process use that group; otherwise the file falls back to the effective
    // group.
    const group *dialout = getgrnam("dialout");
    const bool dialoutOwns = dialout && chown(name.constData(), uid_t(-1), dialout->gr_gid) == 0;
    if (!dialoutOwns && chown(name.constData(), uid_t(-1), getegid()) != 0)
        return QString();
    // The stat structure is zero-initialised so that no field is read uninitialised if stat fails
    // partway.
    struct stat info
    {
    };
    if (chmod(name.constData(), mode) != 0 || stat(name.constData(), &info) != 0)
        return QString();
    // The group name is read back from the file's actual gid instead of assumed. Every failure
    // path returns an empty string, which callers treat as a failed setup.
    const group *owner = getgrgid(info.st_gid);
    return owner ? QString::fromLocal8Bit(owner->gr_name) : QString();
}
} // namespace
#endif

void HardwareSearchTest::systemAccessFacts_data()
{
    // A mode of -1 means the file is not created at all.
    QTest::addColumn<int>("mode"); // -1: no such file
    QTest::addColumn<bool>("groupMayReadWrite");
    QTest::newRow("group may read and write") << 0660 << true;
    // Only the group's read and write bits decide the result; the owner's bits do not matter, as
    // 0060 shows.
    QTest::newRow("only the group may read and write") << 0060 << true;
    QTest::newRow("group may only read") << 0640 << false;
    QTest::newRow("owner only") << 0600 << false;
    QTest::newRow("no such file") << -1 << false;
}

void HardwareSearchTest::systemAccessFacts()
{
#ifndef Q_OS_UNIX
    // On non-Unix systems the only check is that no notice text is produced at all.
    QVERIFY(noticeFor("COM3").isEmpty());
    QSKIP("Windows refuses ports in use the same way; there is no notice to give");
#else
    QFETCH(int, mode);
    QFETCH(bool, groupMayReadWrite);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("ttyUSB0");
    QString owningGroup;
    if (mode >= 0) {
        owningGroup = makeDeviceFile(path, mode_t(mode));
        QVERIFY(!owningGroup.isEmpty());
    }

    // The global qualifier is needed because the slot of the same name would otherwise hide the
    // free function inside this member.
    const AccessFacts facts = ::systemAccessFacts(path);
    QCOMPARE(facts.fileExists, mode >= 0);
    // For a missing file, owningGroup stays empty, so the facts must report no group.
    QCOMPARE(facts.group, owningGroup);
    QCOMPARE(facts.groupMayReadWrite, groupMayReadWrite);
    if (mode < 0)
        return;
    // The file's group is our own or one we could not give the file to: our process has it
    // exactly when getgroups() or the effective group says so.
    const group *owner = getgrnam(owningGroup.toLocal8Bit().constData());
    QVERIFY(owner);
    // A group is expected to count as joinable exactly when its gid is not 0, the superuser's
    // group.
    QCOMPARE(facts.groupIsJoinable, owner->gr_gid != 0);
    // Membership is the effective gid or one of the supplementary groups. getgroups returns -1 on
    // error, including when there are more than 256 groups, and std::max turns that into an empty
    // list.
    const bool processHasIt = owner->gr_gid == getegid() || [&] {
        gid_t groups[256];
        const int count = getgroups(256, groups);
        return std::find(groups, groups + std::max(count, 0), owner->gr_gid)
            != groups + std::max(count, 0);
    }();
    QCOMPARE(facts.processInGroup, processHasIt);
    // The notice names the case the facts make.
    QCOMPARE(noticeFor(path), Messages::accessNotice(path, ::classifyAccess(facts)));
#endif
}

// The rows set the precedence. A group that cannot be read and written, cannot be joined, or has
// no name gives NoGroupToJoin. Otherwise, the process holding the group gives RefusedDespiteGroup,
// whether or not the user is listed. Being listed without the process holding the group gives
// SessionPredatesGroup, and neither gives NotInGroup.
void HardwareSearchTest::classifyAccess_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("groupMayReadWrite");
    QTest::addColumn<bool>("groupIsJoinable");
    QTest::addColumn<bool>("userListed");
    QTest::addColumn<bool>("processInGroup");
    QTest::addColumn<AccessProblem>("problem");
    QTest::addColumn<QString>("notice"); // for /dev/ttyUSB0

    const QString prefix = "Kein Zugriff auf /dev/ttyUSB0: ";
    QTest::newRow("not in the group")
        << "dialout" << true << true << false << false << AccessProblem::NotInGroup
        << prefix + "in Gruppe dialout eintragen";
    QTest::newRow("joined after logging in")
        << "dialout" << true << true << true << false << AccessProblem::SessionPredatesGroup
        << prefix + "neu anmelden (dialout)";
    QTest::newRow("in the group and still refused")
        << "uucp" << true << true << true << true << AccessProblem::RefusedDespiteGroup
        << prefix + "vom System gesperrt";
    QTest::newRow("process has a group the database does not list")
        << "dialout" << true << true << false << true << AccessProblem::RefusedDespiteGroup
        << prefix + "vom System gesperrt";
    QTest::newRow("group may only read")
        << "dialout" << false << true << false << false << AccessProblem::NoGroupToJoin
        << prefix + "Dateirechte pruefen";
    QTest::newRow("the superuser's group")
        << "root" << true << false << false << false << AccessProblem::NoGroupToJoin
        << prefix + "Dateirechte pruefen";
    QTest::newRow("group without a name")
        << QString() << true << true << false << false << AccessProblem::NoGroupToJoin
        << prefix + "Dateirechte pruefen";
}

void HardwareSearchTest::classifyAccess()
{
    QFETCH(QString, group);
    QFETCH(bool, groupMayReadWrite);
    QFETCH(bool, groupIsJoinable);
    QFETCH(bool, userListed);
    QFETCH(bool, processInGroup);
    QFETCH(AccessProblem, problem);
    QFETCH(QString, notice);

    // Every row assumes the file exists, so only the group facts decide the case.
    AccessFacts facts;
    facts.fileExists = true;
    facts.group = group;
    facts.groupMayReadWrite = groupMayReadWrite;
    facts.groupIsJoinable = groupIsJoinable;
    facts.userListedInGroup = userListed;
    facts.processInGroup = processInGroup;
    const PortAccess access = ::classifyAccess(facts);
    QCOMPARE(access.problem, problem);
    // The group name is passed through unchanged, even when it is empty.
    QCOMPARE(access.group, group);
    QCOMPARE(Messages::accessNotice("/dev/ttyUSB0", access), notice);

    // The same through the seam that the window and the command line go through.
    QString asked;
    // The lambda holds references to locals, so it must be removed before they go out of scope.
    setAccessFactsProvider([&](const QString &deviceFile) {
        asked = deviceFile;
        return facts;
    });
    const PortAccess diagnosed = diagnoseAccess("/dev/ttyUSB0");
    // Removing the provider before the comparisons matters because a failing QCOMPARE returns at
    // once and would otherwise leave the provider installed for later tests.
    setAccessFactsProvider(nullptr);
    QCOMPARE(asked, QString("/dev/ttyUSB0"));
    QCOMPARE(diagnosed.problem, problem);
}

void HardwareSearchTest::noticeIsRaisedOncePerRound()
{
#ifndef Q_OS_UNIX
    QSKIP("there is no permission notice on Windows");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath("ttyUSB0");
    const QString second = dir.filePath("ttyUSB1");
    // Two real files give two notices that differ by path, so the test can tell which one is
    // shown.
    QVERIFY(!makeDeviceFile(first, 0660).isEmpty());
    QVERIFY(!makeDeviceFile(second, 0660).isEmpty());

    // A fresh notice shows no text until a port raises one.
    PortAccessNotice notice;
    QVERIFY(notice.text().isEmpty());
    notice.portProbed(10);
    // raise reports whether its text was taken.
    QVERIFY(notice.raise(10, noticeFor(first)));
    QCOMPARE(notice.text(), noticeFor(first));

    // A second refusing port in the same round does not take the place of the first.
    notice.portProbed(11);
    QVERIFY(!notice.raise(11, noticeFor(second)));
    QCOMPARE(notice.text(), noticeFor(first));

    // The notice stays over the wrap and until its own port comes round again.
    for (int index : { 12, 49, 0, 9 }) {
        notice.portProbed(index);
        QCOMPARE(notice.text(), noticeFor(first));
    }
    // Probing the notice's own port again clears it before any new raise.
    notice.portProbed(10);
    QVERIFY(notice.text().isEmpty());

    // Its port opens now; the other one still refuses and gets the notice.
    notice.portProbed(11);
    QVERIFY(notice.raise(11, noticeFor(second)));
    QCOMPARE(notice.text(), noticeFor(second));
#endif
}

// The test runs under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(HardwareSearchTest)
#include "tst_hardwaresearch.moc"
