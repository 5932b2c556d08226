// A HEX file that reaches the window without its dialog: named on the command line, or
// dropped on the window. Both take the HEX file button's path while the search goes on;
// Write Flash waits for the device and an accepted file alike.

#include "vexofwloader.h"

#include "hexfile.h"
#include "loaderprobe.h"
#include "privatesettings.h"
#include "restartmarks.h"
#include "simulateddevice.h"
#include "startarguments.h"

#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
const QString goodText = "HEX-Datei OK!! Laenge: %1 Byte";
const QString unsuitableText = "HEX-Datei nicht geeignet!!";
const QString unreadableText = "HEX-Datei nicht lesbar!";
const QString writePrompt = "Write Flash ausfuehren!";

std::vector<int> imageOf(const LoaderProbe &probe)
{
    return std::vector<int>(probe.flashImage(), probe.flashImage() + Vexofwloader::flashImageSize);
}

// What the window holds of the loaded file; a refused drop must leave all of it alone.
struct FileState
{
    std::vector<int> image;
    int imageLength;
    QString label;
    bool writeEnabled;

    explicit FileState(const LoaderProbe &probe)
        : image(imageOf(probe))
        , imageLength(probe.imageLength())
        , label(probe.ui().label->text())
        , writeEnabled(probe.ui().pushButton_2->isEnabled())
    { }
    bool operator==(const FileState &other) const
    {
        return image == other.image && imageLength == other.imageLength && label == other.label
            && writeEnabled == other.writeEnabled;
    }
};

// Drags the URLs over the window and lets them go; whether the window took the drag.
bool dropUrls(Vexofwloader &window, const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPoint where(20, 20);
    QDragEnterEvent enter(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    return drop.isAccepted();
}
} // namespace

class WindowFileTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void startArguments_data();
    void startArguments();
    void programArguments_data();
    void programArguments();
    void fileAtStart_data();
    void fileAtStart();
    void dropOneHexFile_data();
    void dropOneHexFile();
    void refusedDrop_data();
    void refusedDrop();
    void dropDuringWriteChangesNothing();

private:
    // Runs the search until the simulated device behind COM1 is found.
    bool findDevice(LoaderProbe &probe);
    void writeFile(const QString &name, const QByteArray &text);
    QString path(const QString &name) const { return files->filePath(name); }

    std::unique_ptr<PrivateSettings> settingsDir;
    std::unique_ptr<QTemporaryDir> files;
    std::unique_ptr<SimulatedDevice> device;
    QByteArray goodHex;
};

void WindowFileTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
    files = std::make_unique<QTemporaryDir>();
    QVERIFY(files->isValid());

    QFile fixture(QString(KORVIX_FIXTURES_DIR) + "/hex/tablefw.hex");
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    goodHex = fixture.readAll();
    writeFile("good.hex", goodHex);
    writeFile("GOOD.HEX", goodHex);
    writeFile("-dash.hex", goodHex);
    // The same firmware with one data byte changed and its checksum left as it was.
    QByteArray damaged = goodHex;
    const int record = damaged.indexOf(":10400000");
    QVERIFY(record >= 0);
    damaged[record + 9] = damaged[record + 9] == '0' ? '1' : '0';
    writeFile("damaged.hex", damaged);
    writeFile("notes.txt", goodHex);
    // A smaller good file, to tell two loads apart.
    writeFile("small.hex",
              ":020000040000FA\n:0400200000EF7EF07F\n:0400300001020304C2\n:00000001FF\n");
}

void WindowFileTest::init()
{
    // Every COM name leads nowhere; a test that wants the device starts it behind COM1.
    device.reset();
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    for (int i = 1; i <= 50; ++i)
        settings.setValue(QString("ports/COM%1").arg(i), "/nonexistent/korvix-test-port");
    settings.setValue("systemPorts", false); // no real port of this machine
}

void WindowFileTest::writeFile(const QString &name, const QByteArray &text)
{
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
}

bool WindowFileTest::findDevice(LoaderProbe &probe)
{
    device = std::make_unique<SimulatedDevice>();
    if (!device->start()) {
        qWarning("simulated device: %s", device->errorString().c_str());
        return false;
    }
    QSettings("VEZ", "Korvix").setValue("ports/COM1", QString::fromStdString(device->portPath()));
    probe.setPortIndex(0);
    probe.step(); // sends the version query; the timer's tick reads the reply
    return probe.waitForTick() && probe.ui().pushButton->isEnabled();
}

void WindowFileTest::startArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("hexFile");
    QTest::addColumn<bool>("error");

    const QString here = QDir::currentPath();
    QTest::newRow("none") << QStringList() << QString() << false;
    QTest::newRow("relative") << QStringList { "fw/a.hex" } << here + "/fw/a.hex" << false;
    QTest::newRow("absolute") << QStringList { "/x/a.hex" } << "/x/a.hex" << false;
    QTest::newRow("file URL") << QStringList { "file:///x/a%20b.hex" } << "/x/a b.hex" << false;
    QTest::newRow("after --") << QStringList { "--", "-a.hex" } << here + "/-a.hex" << false;
    QTest::newRow("two files") << QStringList { "a.hex", "b.hex" } << QString() << true;
    QTest::newRow("unknown option") << QStringList { "-x", "a.hex" } << QString() << true;
    QTest::newRow("empty name") << QStringList { "" } << QString() << true;
}

void WindowFileTest::startArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, hexFile);
    QFETCH(bool, error);
    const StartArguments parsed = StartArguments::parse(QStringList("korvix-fwloader") + arguments);
    QCOMPARE(parsed.hexFile, hexFile);
    QCOMPARE(!parsed.error.isEmpty(), error);
}

void WindowFileTest::programArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::newRow("help") << QStringList { "--help" } << 0 << "[--help | --version] [FILE]";
    QTest::newRow("version") << QStringList { "--version" } << 0 << "korvix-fwloader ";
    QTest::newRow("two files") << QStringList { "a.hex", "b.hex" } << 2 << "only one FILE";
    QTest::newRow("unknown option") << QStringList { "--frobnicate" } << 2 << "unknown option";
}

void WindowFileTest::programArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    // The program itself, so that its start code is tried too: each of these ends it at once,
    // before a window appears.
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(KORVIX_LOADER_PROGRAM, QStringList { "-platform", "offscreen" } + arguments);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    const QString said = QString::fromLocal8Bit(program.readAll());
    QVERIFY2(said.contains(output), qPrintable(said));
    if (exitCode != 0)
        QVERIFY2(said.contains("Usage: korvix-fwloader"), qPrintable(said));
}

void WindowFileTest::fileAtStart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("label");
    QTest::newRow("good") << "good.hex" << true << goodText;
    QTest::newRow("damaged") << "damaged.hex" << false << unsuitableText;
    QTest::newRow("missing") << "missing.hex" << false << unreadableText;
}

void WindowFileTest::fileAtStart()
{
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    QFETCH(QString, label);

    // As main() does it: the argument as given, relative to the working directory.
    const QString saved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(files->path()));
    const StartArguments arguments = StartArguments::parse({ "korvix-fwloader", name });
    QVERIFY(QDir::setCurrent(saved));
    QCOMPARE(arguments.hexFile, path(name));

    Vexofwloader window;
    LoaderProbe probe(window);
    window.loadHexFile(arguments.hexFile);

    const HexFile::Result expected = HexFile::parse(goodHex);
    const Ui::LumoFWloader &ui = probe.ui();
    if (accepted) {
        QCOMPARE(ui.label->text(), label.arg(expected.extent()));
        QCOMPARE(probe.imageLength(), expected.imageLength);
        QVERIFY(std::equal(expected.image.begin(), expected.image.end(), probe.flashImage()));
    } else {
        QCOMPARE(ui.label->text(), label);
        QCOMPARE(probe.imageLength(), 0);
    }
    // The search goes on; another file may be chosen, Write Flash waits for the device.
    QVERIFY(probe.timer()->isActive());
    QVERIFY(ui.pushButton->isEnabled());
    QVERIFY(!ui.pushButton_2->isEnabled());
    const QString reason = ui.label_2->text();
    QCOMPARE(reason.isEmpty(), accepted);

    // The device found later does not take a refusal's reason away.
    QVERIFY(findDevice(probe));
    QCOMPARE(ui.pushButton_2->isEnabled(), accepted);
    QCOMPARE(ui.label_2->text(), accepted ? writePrompt : reason);
    QCOMPARE(ui.label->text(), accepted ? label.arg(expected.extent()) : label);
}

void WindowFileTest::dropOneHexFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("deviceFirst");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("during the search") << "good.hex" << false << true;
    QTest::newRow("device found") << "good.hex" << true << true;
    QTest::newRow("capital suffix") << "GOOD.HEX" << true << true;
    QTest::newRow("damaged, device found") << "damaged.hex" << true << false;
}

void WindowFileTest::dropOneHexFile()
{
    QFETCH(QString, name);
    QFETCH(bool, deviceFirst);
    QFETCH(bool, accepted);

    Vexofwloader window;
    LoaderProbe probe(window);
    const Ui::LumoFWloader &ui = probe.ui();
    if (deviceFirst)
        QVERIFY(findDevice(probe));
    // A file loaded before, so that a refused one shows whether it was dropped.
    window.loadHexFile(path("small.hex"));
    QCOMPARE(ui.pushButton_2->isEnabled(), deviceFirst);

    QVERIFY(dropUrls(window, { QUrl::fromLocalFile(path(name)) }));
    const HexFile::Result expected = HexFile::parse(goodHex);
    if (accepted) {
        QCOMPARE(ui.label->text(), goodText.arg(expected.extent()));
        QCOMPARE(probe.imageLength(), expected.imageLength);
        QVERIFY(std::equal(expected.image.begin(), expected.image.end(), probe.flashImage()));
    } else {
        QCOMPARE(ui.label->text(), unsuitableText);
    }
    QCOMPARE(ui.pushButton_2->isEnabled(), accepted && deviceFirst);
    if (!deviceFirst) {
        QVERIFY(probe.timer()->isActive());
        QVERIFY(findDevice(probe));
        QCOMPARE(ui.pushButton_2->isEnabled(), accepted);
    }
}

void WindowFileTest::refusedDrop_data()
{
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QString>("refusal");
    const QString onlyOne = "Bitte nur eine HEX-Datei ablegen!";
    const QString onlyHex = "Nur HEX-Dateien (*.hex) ablegen!";
    QTest::newRow("two files") << QList<QUrl> { QUrl::fromLocalFile(path("good.hex")),
                                                QUrl::fromLocalFile(path("GOOD.HEX")) }
                               << onlyOne;
    QTest::newRow("not .hex") << QList<QUrl> { QUrl::fromLocalFile(path("notes.txt")) } << onlyHex;
    QTest::newRow("remote") << QList<QUrl> { QUrl("https://example.org/good.hex") } << onlyHex;
}

void WindowFileTest::refusedDrop()
{
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, refusal);

    Vexofwloader window;
    LoaderProbe probe(window);
    QVERIFY(findDevice(probe));
    window.loadHexFile(path("small.hex"));
    const FileState before(probe);
    QVERIFY(before.writeEnabled);

    QVERIFY(dropUrls(window, urls)); // taken, so that it can say why it is refused
    QCOMPARE(probe.ui().label_2->text(), refusal);
    QVERIFY(FileState(probe) == before);

    // The next good file shows its prompt in the label's own colour again.
    window.loadHexFile(path("good.hex"));
    QCOMPARE(probe.ui().label_2->text(), writePrompt);
    QCOMPARE(probe.ui().label_2->palette(), QPalette());
}

void WindowFileTest::dropDuringWriteChangesNothing()
{
    Vexofwloader window;
    LoaderProbe probe(window);
    window.loadHexFile(path("small.hex"));
    const FileState before(probe);
    const QString prompt = probe.ui().label_2->text();

    probe.setFlashRunning(true);
    QVERIFY(!dropUrls(window, { QUrl::fromLocalFile(path("good.hex")) }));
    probe.setFlashRunning(false);
    QVERIFY(FileState(probe) == before);
    QCOMPARE(probe.ui().label_2->text(), prompt);
}

QTEST_MAIN(WindowFileTest)
#include "tst_windowfile.moc"
