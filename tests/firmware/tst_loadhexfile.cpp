// The HEX file button as the user meets it: the real file dialog, driven from here, and what
// the window shows and keeps afterwards.

#include "vexofwloader.h"

#include "loaderprobe.h"

#include "hexfile.h"
#include "hexrecords.h"
#include "korvixdevice.h"
#include "language.h"
#include "messages.h"
#include "privatesettings.h"

#include <QApplication>
#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#ifndef Q_OS_WIN
#include "fifoguard.h"
#endif

using namespace HexRecords;

namespace {

enum class DialogAction { Accept, Cancel, AcceptThenDelete };

// What the test saw of the dialog before answering it.
struct DialogSeen
{
    bool shown = false;
    QString directory;
    QString title;
    QStringList nameFilters;
};

QColor textColour(const QLabel *label, QPalette::ColorGroup group)
{
    return label->palette().color(group, QPalette::WindowText);
}

} // namespace

class TestLoadHexFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void firstLoad();
    void cancelOnFreshWindow();
    void afterGoodLoad_data();
    void afterGoodLoad();
    void fifoAnswersAtOnce();
    void dialogFolder();
    void reasonTextsFit_data();
    void reasonTextsFit();

private:
    // Clicks the HEX file button and answers the dialog it opens. `fileName` is relative to
    // "korvixfw", or absolute.
    DialogSeen load(const QString &fileName, DialogAction action);
    QString firmwarePath(const QString &fileName) const;
    void writeFirmwareFile(const QString &fileName, const QByteArray &text);

    std::unique_ptr<PrivateSettings> settingsDir;
    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<Vexofwloader> window;
    QString savedCurrentDir;
};

void TestLoadHexFile::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
    savedCurrentDir = QDir::currentPath();
}

void TestLoadHexFile::init()
{
    // Should the search run after all, no COM name leads to a real port.
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    for (int i = 1; i <= 50; ++i)
        settings.setValue(QString("ports/COM%1").arg(i), "/nonexistent/korvix-test-port");
    settings.setValue("systemPorts", false); // no real port of this machine

    // The dialog starts in "korvixfw" below the working directory.
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    QVERIFY(QDir(workDir->path()).mkdir("korvixfw"));
    QVERIFY(QDir::setCurrent(workDir->path()));

    QVERIFY(QFile::copy(QString(KORVIX_FIXTURES_DIR) + "/hex/tablefw.hex",
                        firmwarePath("tablefw.hex")));
    writeFirmwareFile("small.hex", linear(0) + firmware(0, 1023) + endOfFile());
    writeFirmwareFile("checksum.hex",
                      linear(0) + firmware(0, 31) + ":0400200000EF7EF080\n" + firmware(36, 1023)
                          + endOfFile());
    writeFirmwareFile("toolong.hex",
                      linear(0) + firmware(0, 63) + firmware(64497, 64512) + endOfFile());
    writeFirmwareFile("segment.hex",
                      linear(0) + record(0x02, 0, QByteArray::fromHex("1000")) + firmware(0, 1023)
                          + endOfFile());
    writeFirmwareFile("gone.hex", linear(0) + firmware(0, 1023) + endOfFile());
    // Cut off after line 64 of 65.
    writeFirmwareFile("cutoff.hex", linear(0) + firmware(0, 1007));
    writeFirmwareFile("nojump.hex", firmware(0, 31) + firmware(36, 1023) + endOfFile());
    {
        // Sparse, so it costs no disk space.
        QFile huge(firmwarePath("huge.hex"));
        QVERIFY(huge.open(QIODevice::WriteOnly));
        QVERIFY(huge.resize(HexFile::maxFileSize + 1));
    }

    window = std::make_unique<Vexofwloader>();
    LoaderProbe::stopSearch(*window);
    // The search would enable the button once a device answered; no device here.
    LoaderProbe::ui(*window).pushButton->setEnabled(true);
    LoaderProbe::pretendDeviceFound(*window);
}

void TestLoadHexFile::cleanup()
{
    window.reset();
    QDir::setCurrent(savedCurrentDir);
    workDir.reset();
}

QString TestLoadHexFile::firmwarePath(const QString &fileName) const
{
    if (QDir::isAbsolutePath(fileName))
        return fileName;
    return workDir->path() + "/korvixfw/" + fileName;
}

void TestLoadHexFile::writeFirmwareFile(const QString &fileName, const QByteArray &text)
{
    QFile file(firmwarePath(fileName));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), qint64(text.size()));
}

DialogSeen TestLoadHexFile::load(const QString &fileName, DialogAction action)
{
    DialogSeen seen;
    const QString path = firmwarePath(fileName);

    // The dialog runs its own event loop inside the slot; look for it from there.
    std::function<void()> answer = [&]() {
        QFileDialog *dialog = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<QFileDialog *>(widget);
                candidate && candidate->isVisible())
                dialog = candidate;
        }
        if (!dialog) {
            QTimer::singleShot(10, answer);
            return;
        }
        seen.shown = true;
        seen.directory = dialog->directory().absolutePath();
        seen.title = dialog->windowTitle();
        seen.nameFilters = dialog->nameFilters();
        if (action == DialogAction::Cancel) {
            dialog->reject();
            return;
        }
        if (action == DialogAction::AcceptThenDelete) {
            // The file goes away between choosing and reading, as on a pulled USB stick.
            connect(dialog, &QDialog::finished, dialog, [path]() { QFile::remove(path); });
        }
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides it, QDialog does not
    };
    QTimer::singleShot(0, answer);

    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, []() {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<QFileDialog *>(widget))
                dialog->reject();
        }
    });
    watchdog.start(30000);

    LoaderProbe::ui(*window).pushButton->click();
    watchdog.stop();
    if (!seen.shown)
        qWarning("the file dialog never showed up");
    return seen;
}

void TestLoadHexFile::firstLoad()
{
    const Ui::LumoFWloader &ui = LoaderProbe::ui(*window);
    ui.label_2->setText("HEX-Datei laden!");

    const DialogSeen seen = load("tablefw.hex", DialogAction::Accept);
    QVERIFY(seen.shown);
    QCOMPARE(seen.directory, QDir(workDir->path() + "/korvixfw").absolutePath());
    QCOMPARE(seen.title, QString("HEX-Datei Laden"));
    QCOMPARE(seen.nameFilters, QStringList { "HEX-Datei (*.hex)" });

    // The extent in bytes, 0..64511.
    QCOMPARE(ui.label->text(), QString("HEX-Datei OK!! Laenge: 64512 Byte"));
    // The tooltip names the file and its SHA-256 in short, to match the write history.
    QFile loaded(firmwarePath("tablefw.hex"));
    QVERIFY(loaded.open(QIODevice::ReadOnly));
    const QByteArray digest
        = QCryptographicHash::hash(loaded.readAll(), QCryptographicHash::Sha256);
    QCOMPARE(ui.label->toolTip(),
             QDir::toNativeSeparators(firmwarePath("tablefw.hex")) + "\nSHA-256 "
                 + QString::fromLatin1(digest.toHex().left(12)));
    QCOMPARE(ui.label_2->text(), QString("Write Flash ausfuehren!"));
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        QCOMPARE(textColour(ui.label, group), QColor(Qt::darkGreen));
    QVERIFY(ui.pushButton_2->isEnabled());

    QFile file(firmwarePath("tablefw.hex"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const HexFile::Result expected = HexFile::parse(file.readAll());
    QVERIFY(LoaderProbe::image(*window)
            == std::vector<int>(expected.image.begin(), expected.image.end()));
    QCOMPARE(LoaderProbe::imageLength(*window), 64511);
}

void TestLoadHexFile::cancelOnFreshWindow()
{
    const Ui::LumoFWloader &ui = LoaderProbe::ui(*window);
    ui.label_2->setText("HEX-Datei laden!");

    load(QString(), DialogAction::Cancel);

    QCOMPARE(ui.label->text(), QString("HEX-Datei Laden, Abbruch!"));
    QCOMPARE(ui.label_2->text(), QString());
    QCOMPARE(textColour(ui.label, QPalette::Active), QColor(Qt::red));
    QVERIFY(!ui.pushButton_2->isEnabled());
    QVERIFY(LoaderProbe::image(*window)
            == std::vector<int>(HexFile::imageSize, HexFile::erasedValue));
}

void TestLoadHexFile::afterGoodLoad_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("labelText");
    QTest::addColumn<QString>("label2Text");
    QTest::addColumn<bool>("writeFlashEnabled");

    const int accept = int(DialogAction::Accept);
    const QString unsuitable = "HEX-Datei nicht geeignet!!";

    QTest::newRow("accepted") << "small.hex" << accept << "HEX-Datei OK!! Laenge: 1024 Byte"
                              << "Write Flash ausfuehren!" << true;
    QTest::newRow("cancelled") << QString() << int(DialogAction::Cancel)
                               << "HEX-Datei Laden, Abbruch!" << QString() << true;
    QTest::newRow("damaged record")
        << "checksum.hex" << accept << unsuitable << "Zeile 4: Pruefsumme falsch" << false;
    QTest::newRow("segment address")
        << "segment.hex" << accept << unsuitable << "Zeile 2: Segmentadresse nicht 0" << false;
    QTest::newRow("past the bound")
        << "toolong.hex" << accept << unsuitable << "Ende 0xFC00 ueber 0xFBFF" << false;
    QTest::newRow("no end of file")
        << "cutoff.hex" << accept << unsuitable << "Zeile 64: Dateiende fehlt" << false;
    QTest::newRow("no jump") << "nojump.hex" << accept << unsuitable
                             << "Sprung zum Bootloader fehlt (0x20)" << false;
    QTest::newRow("too large") << "huge.hex" << accept << unsuitable << "Datei groesser als 4096 KB"
                               << false;
    QTest::newRow("unreadable") << "gone.hex" << int(DialogAction::AcceptThenDelete)
                                << "HEX-Datei nicht lesbar!"
                                << "Datei nicht gefunden" << false;
}

void TestLoadHexFile::afterGoodLoad()
{
    QFETCH(QString, fileName);
    QFETCH(int, action);
    QFETCH(QString, labelText);
    QFETCH(QString, label2Text);
    QFETCH(bool, writeFlashEnabled);

    const Ui::LumoFWloader &ui = LoaderProbe::ui(*window);
    load("tablefw.hex", DialogAction::Accept);
    QVERIFY(ui.pushButton_2->isEnabled());
    const std::vector<int> before = LoaderProbe::image(*window);

    QVERIFY(load(fileName, DialogAction(action)).shown);

    QCOMPARE(ui.label->text(), labelText);
    QCOMPARE(ui.label_2->text(), label2Text);
    // The labels have fixed sizes: a text wider than its label loses its end.
    for (const QLabel *label : { ui.label, ui.label_2 })
        QVERIFY2(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width(),
                 qPrintable(label->text()));
    const QColor colour = labelText.startsWith("HEX-Datei OK") ? Qt::darkGreen : Qt::red;
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        QCOMPARE(textColour(ui.label, group), colour);
    QCOMPARE(ui.pushButton_2->isEnabled(), writeFlashEnabled);
    // The label's tooltip names the file it speaks of; a cancel leaves it at the last one.
    QCOMPARE(ui.label->toolTip().section('\n', 0, 0),
             QDir::toNativeSeparators(firmwarePath(fileName.isEmpty() ? "tablefw.hex" : fileName)));

    const std::vector<int> after = LoaderProbe::image(*window);
    if (labelText.startsWith("HEX-Datei OK")) {
        // A new file starts from an erased image: nothing of the earlier one may stay behind.
        QCOMPARE(LoaderProbe::imageLength(*window), 1023);
        for (int address = 0; address < HexFile::imageSize; ++address) {
            const int expected = address <= 1023 ? expectedByte(address) : HexFile::erasedValue;
            if (after[address] != expected)
                QFAIL(qPrintable(QString("address %1 holds %2").arg(address).arg(after[address])));
        }
    } else {
        QVERIFY(after == before);
        QCOMPARE(LoaderProbe::imageLength(*window), 64511);
    }
}

// A FIFO chosen in the dialog: opened the usual way it would block the window until some
// program writes to it. The window refuses it at once.
void TestLoadHexFile::fifoAnswersAtOnce()
{
#ifdef Q_OS_WIN
    QSKIP("no FIFOs here");
#else
    const Ui::LumoFWloader &ui = LoaderProbe::ui(*window);
    load("tablefw.hex", DialogAction::Accept);
    FifoGuard fifo(firmwarePath("fifo.hex"), 10000);
    QVERIFY(fifo.isValid());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(load("fifo.hex", DialogAction::Accept).shown);
    QVERIFY2(!fifo.rescued(), "the window waited for a writer");
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

    QCOMPARE(ui.label->text(), QString("HEX-Datei nicht lesbar!"));
    QCOMPARE(ui.label_2->text(), QString("Keine gewoehnliche Datei"));
    QCOMPARE(textColour(ui.label, QPalette::Active), QColor(Qt::red));
    QVERIFY(!ui.pushButton_2->isEnabled());
#endif
}

// The dialog opens in the folder of the last accepted file, also after a restart; a refused
// file does not move it, a folder that is gone leads back to "korvixfw", and without that
// folder the dialog starts in the home folder.
void TestLoadHexFile::dialogFolder()
{
    const QString elsewhere = workDir->path() + "/elsewhere";
    const QString refused = workDir->path() + "/refused";
    QVERIFY(QDir().mkpath(elsewhere) && QDir().mkpath(refused));
    writeFirmwareFile(elsewhere + "/fw.hex", linear(0) + firmware(0, 1023) + endOfFile());
    writeFirmwareFile(refused + "/fw.hex", linear(0) + firmware(0, 1007));
    const QString korvixfw = QDir(workDir->path() + "/korvixfw").absolutePath();

    QCOMPARE(load(elsewhere + "/fw.hex", DialogAction::Accept).directory, korvixfw);
    QCOMPARE(load(refused + "/fw.hex", DialogAction::Accept).directory, elsewhere);
    QCOMPARE(load(QString(), DialogAction::Cancel).directory, elsewhere);

    window = std::make_unique<Vexofwloader>();
    LoaderProbe::stopSearch(*window);
    LoaderProbe::ui(*window).pushButton->setEnabled(true);
    QCOMPARE(load(QString(), DialogAction::Cancel).directory, elsewhere);

    QVERIFY(QDir(elsewhere).removeRecursively());
    QCOMPARE(load(QString(), DialogAction::Cancel).directory, korvixfw);
    QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    QCOMPARE(settings.value(Korvix::Settings::lastHexFolderKey).toString(), elsewhere);

    QVERIFY(QDir(korvixfw).removeRecursively());
    QCOMPARE(load(QString(), DialogAction::Cancel).directory, QDir::homePath());
}

// Every reason the reader can give, with the longest line number and address it can come
// with, fits `label_2` at the default font size, in German and in English.
void TestLoadHexFile::reasonTextsFit_data()
{
    QTest::addColumn<int>("language");
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("line");

    // A 4 MiB file has at most 4194304 lines; faults in the text come with one.
    const auto lastWithLine = HexFile::Reason::NoEndRecord;
    for (const auto language : { Language::Choice::German, Language::Choice::English }) {
        for (int reason = int(HexFile::Reason::None) + 1;
             reason <= int(HexFile::Reason::ReadFailed); ++reason) {
            QTest::addRow("%s %d", language == Language::Choice::German ? "German" : "English",
                          reason)
                << int(language) << reason << (reason <= int(lastWithLine) ? 4194304 : 0);
        }
    }
}

void TestLoadHexFile::reasonTextsFit()
{
    QFETCH(int, language);
    QFETCH(int, reason);
    QFETCH(int, line);

    QVERIFY(Language::install(Language::Choice(language)));
    HexFile::Result result;
    result.reason = HexFile::Reason(reason);
    result.line = line;
    result.address = 0xFFFFFFFFLL + 0xFF; // the highest a record can reach
    const QString text = Messages::hexRefusal(result);
    Language::install(Language::Choice::German);

    QVERIFY(!text.isEmpty());
    if (line > 0)
        QVERIFY2(text.startsWith(language == int(Language::Choice::German) ? "Zeile 4194304: "
                                                                           : "line 4194304: "),
                 qPrintable(text));
    const QLabel *label = LoaderProbe::ui(*window).label_2;
    QVERIFY2(QFontMetrics(label->font()).horizontalAdvance(text) <= label->width(),
             qPrintable(text));
}

QTEST_MAIN(TestLoadHexFile)
#include "tst_loadhexfile.moc"
