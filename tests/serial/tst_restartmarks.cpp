// The restart marks' store: one mark per device whatever path leads to it, marks that no other
// process can lose, marks of the previous version, and a store that is refused rather than
// written through a link or over something that is not ours.

#include "restartmarks.h"

#include "privatesettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
// A character device of our own: the slave side of a pseudo-terminal.
class PtyPair
{
public:
    PtyPair()
    {
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = name;
    }
    ~PtyPair() { close(); }
    void close()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
        master = slave = -1;
    }
    bool isValid() const { return !path.isEmpty(); }

    QString path;

private:
    int master = -1;
    int slave = -1;
};

// Child mode: marks `count` paths of its own and clears every other one, as a crowd of
// programs aborting and confirming at the same moment would.
constexpr char childVariable[] = "KORVIX_MARKS_CHILD";
constexpr int childPaths = 30;

QString childPath(int child, int index)
{
    return QString("/nonexistent/korvix-crowd/child%1-port%2").arg(child).arg(index);
}

int runChild(int child)
{
    for (int i = 0; i < childPaths; ++i) {
        if (!RestartMarks::mark(childPath(child, i)))
            return 1;
    }
    for (int i = 1; i < childPaths; i += 2)
        RestartMarks::clear(childPath(child, i));
    return 0;
}
} // namespace

class RestartMarksTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void oneMarkPerDevice_data();
    void oneMarkPerDevice();
    void concurrentProcessesLoseNoMark();
    void oldMarksStillCount();
    void unpluggedDeviceLosesItsMark();
    void unsoundStoreIsRefused_data();
    void unsoundStoreIsRefused();
    void confirmationRefusedWhilePortHeld();

private:
    QString storeFolder() const { return settingsDir->path() + "/VEZ"; }
    std::unique_ptr<PrivateSettings> settingsDir;
    QTemporaryDir scratch;
};

void RestartMarksTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
    QVERIFY(scratch.isValid());
}

void RestartMarksTest::init()
{
    QDir(storeFolder()).removeRecursively();
    QVERIFY(QDir().mkpath(storeFolder()));
}

void RestartMarksTest::oneMarkPerDevice_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the device file itself") << "itself";
    QTest::newRow("a symbolic link") << "link";
    QTest::newRow("a link to a link") << "link to link";
    QTest::newRow("a second device node") << "node";
}

// Marked under one path, the device is marked under every other, once; a confirmation under
// any of them takes the one mark off.
void RestartMarksTest::oneMarkPerDevice()
{
    QFETCH(QString, how);
    PtyPair pty;
    QVERIFY(pty.isValid());
    QString other = pty.path;
    const QString link = scratch.filePath("by-id-link");
    const QString linkToLink = scratch.filePath("by-id-link2");
    QFile::remove(link);
    QFile::remove(linkToLink);
    QVERIFY(QFile::link(pty.path, link));
    QVERIFY(QFile::link(link, linkToLink));
    if (how == "link") {
        other = link;
    } else if (how == "link to link") {
        other = linkToLink;
    } else if (how == "node") {
        struct stat info
        {
        };
        QCOMPARE(::stat(pty.path.toLocal8Bit().constData(), &info), 0);
        other = scratch.filePath("second-node");
        QFile::remove(other);
        if (::mknod(other.toLocal8Bit().constData(), S_IFCHR | 0600, info.st_rdev) != 0)
            QSKIP("mknod needs root");
    }

    QString reason;
    QVERIFY2(RestartMarks::mark(other, &reason), qPrintable(reason));
    QVERIFY(RestartMarks::isMarked(pty.path));
    QVERIFY(RestartMarks::isMarked(other));
    QVERIFY(RestartMarks::isMarked(link));
    QVERIFY(RestartMarks::mark(pty.path));
    QCOMPARE(RestartMarks::marked().size(), 1);
    QVERIFY(RestartMarks::marked().first() == other || RestartMarks::marked().first() == pty.path);

    QVERIFY(RestartMarks::clear(how == "itself" ? link : pty.path));
    QVERIFY(!RestartMarks::isMarked(other));
    QVERIFY(!RestartMarks::isMarked(pty.path));
    QVERIFY(RestartMarks::marked().isEmpty());
    QVERIFY(!RestartMarks::clear(other)); // nothing left to clear
    if (how == "node")
        QFile::remove(other);
}

// Processes that mark and clear at once, each its own devices: every mark that was set and not
// cleared is there at the end, and none that was cleared.
void RestartMarksTest::concurrentProcessesLoseNoMark()
{
    constexpr int children = 8;
    for (int round = 0; round < 3; ++round) {
        QDir(RestartMarks::folder()).removeRecursively();
        std::vector<std::unique_ptr<QProcess>> processes;
        for (int child = 0; child < children; ++child) {
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(childVariable, QString::number(child));
            environment.insert("XDG_CONFIG_HOME", settingsDir->path());
            process->setProcessEnvironment(environment);
            process->start(QCoreApplication::applicationFilePath(), {});
            processes.push_back(std::move(process));
        }
        for (auto &process : processes) {
            QVERIFY(process->waitForFinished(60000));
            QCOMPARE(process->exitCode(), 0);
        }
        int marks = 0;
        for (int child = 0; child < children; ++child) {
            for (int i = 0; i < childPaths; ++i) {
                const bool expected = i % 2 == 0;
                QVERIFY2(RestartMarks::isMarked(childPath(child, i)) == expected,
                         qPrintable(childPath(child, i)));
                marks += expected ? 1 : 0;
            }
        }
        QCOMPARE(RestartMarks::marked().size(), marks);
    }
}

// The previous version kept one list in the settings store. Its marks count, now by device.
void RestartMarksTest::oldMarksStillCount()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    const QString link = scratch.filePath("old-link");
    QFile::remove(link);
    QVERIFY(QFile::link(pty.path, link));
    {
        QSettings settings("VEZ", "Korvix");
        settings.setValue("needsRestart", QStringList { pty.path, "/nonexistent/korvix-old" });
        settings.setValue("fontsize", 14);
    }
    QVERIFY(RestartMarks::isMarked(link));
    QVERIFY(RestartMarks::isMarked("/nonexistent/korvix-old"));
    QCOMPARE(RestartMarks::marked().size(), 2);
    // Moved into the folder, and the rest of the settings kept.
    QSettings settings("VEZ", "Korvix");
    QVERIFY(!settings.contains("needsRestart"));
    QCOMPARE(settings.value("fontsize").toInt(), 14);
    QVERIFY(RestartMarks::clear(link));
    QVERIFY(!RestartMarks::isMarked(pty.path));
}

// A device that went away was unplugged, which restarted it: asked by the path it was marked
// under, the mark still shows, and clearing by that path takes it off.
void RestartMarksTest::unpluggedDeviceLosesItsMark()
{
    auto pty = std::make_unique<PtyPair>();
    QVERIFY(pty->isValid());
    const QString path = pty->path;
    QVERIFY(RestartMarks::mark(path));
    pty.reset();
    if (QFileInfo::exists(path))
        QSKIP("the pseudo-terminal's node outlived it");
    QVERIFY(RestartMarks::isMarked(path));
    QVERIFY(RestartMarks::clear(path));
    QVERIFY(RestartMarks::marked().isEmpty());
}

void RestartMarksTest::unsoundStoreIsRefused_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("said");
    QTest::newRow("settings file a link to a file") << "settings link"
                                                    << "symbolic link";
    QTest::newRow("settings file a link to a device") << "settings device link"
                                                      << "symbolic link";
    QTest::newRow("settings file a directory") << "settings directory"
                                               << "directory";
    QTest::newRow("marks folder a link") << "marks link"
                                         << "not a folder";
    QTest::newRow("marks folder a file") << "marks file"
                                         << "restart-marks";
}

// Nothing is written through a link or over what stands in our place: mark() says why, and the
// thing in our place is as it was.
void RestartMarksTest::unsoundStoreIsRefused()
{
    QFETCH(QString, what);
    QFETCH(QString, said);
    PtyPair pty;
    QVERIFY(pty.isValid());
    const QString settingsFile = storeFolder() + "/Korvix.conf";
    const QString marks = RestartMarks::folder();
    const QString target = scratch.filePath("target");
    QFile::remove(target);
    QDir(target).removeRecursively();
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\nfontsize=13\n");
    }
    struct stat before
    {
    };
    if (what == "settings link") {
        QVERIFY(QFile::link(target, settingsFile));
    } else if (what == "settings device link") {
        QVERIFY(QFile::link(pty.path, settingsFile));
    } else if (what == "settings directory") {
        QVERIFY(QDir().mkpath(settingsFile));
    } else if (what == "marks link") {
        QFile::remove(target);
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QFile::link(target, marks));
    } else if (what == "marks file") {
        QFile file(marks);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString watched = what == "settings device link" ? pty.path : target;
    QCOMPARE(::stat(watched.toLocal8Bit().constData(), &before), 0);

    QString reason;
    QVERIFY(!RestartMarks::mark(pty.path, &reason));
    QVERIFY2(reason.contains(said), qPrintable(reason));
    QVERIFY(!RestartMarks::canStore());
    QCOMPARE(SettingsFile::writable(), what.startsWith("marks"));

    struct stat after
    {
    };
    QCOMPARE(::stat(watched.toLocal8Bit().constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_rdev, before.st_rdev);
    if (what == "settings link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("[General]\nfontsize=13\n"));
    }
    if (what == "marks link")
        QVERIFY(
            QDir(target)
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                .isEmpty());
    QFile::remove(settingsFile);
    QFile::remove(marks);
    QDir(settingsFile).removeRecursively();
}

// A port that another program holds (a writer locks its port for the whole run) is not
// confirmed; once it is free, it is.
void RestartMarksTest::confirmationRefusedWhilePortHeld()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    QVERIFY(RestartMarks::mark(pty.path));
    {
        const int held = ::open(pty.path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        QString reason;
        QCOMPARE(RestartMarks::confirmRestart(pty.path, &reason),
                 RestartMarks::Confirmation::PortHeld);
        QVERIFY2(reason.contains("another program"), qPrintable(reason));
        QVERIFY(RestartMarks::isMarked(pty.path));
        ::close(held);
    }
    QCOMPARE(RestartMarks::confirmRestart(pty.path), RestartMarks::Confirmation::Confirmed);
    QVERIFY(!RestartMarks::isMarked(pty.path));
    QCOMPARE(RestartMarks::confirmRestart(pty.path), RestartMarks::Confirmation::NotMarked);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(childVariable)) {
        QCoreApplication application(argc, argv);
        return runChild(qEnvironmentVariableIntValue(childVariable));
    }
    QCoreApplication application(argc, argv);
    RestartMarksTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_restartmarks.moc"
