// The window in German (its own texts) and in English (the compiled-in catalogue): which one a
// desktop gets, a few texts of each, and that no text is cut off in either language.

#include "vexofwloader.h"

#include "language.h"
#include "loaderprobe.h"
#include "messages.h"
#include "privatesettings.h"
#include "restartmarks.h"
#include "simulateddevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

using Language::Choice;

namespace {
// Looks the text up in the window's translation context; when the installed catalogues have no
// entry for it, Qt returns the German source unchanged, which is why the German rows compare
// against the source strings.
QString windowText(const char *source)
{
    return QCoreApplication::translate("Vexofwloader", source);
}

// The room a label gives its text, at the window's default font size.
bool fitsLabel(const QLabel *label, const QString &text)
{
    // Measures the text in the label's own font against its contents rectangle, which already
    // leaves out frame and margins; a text exactly as wide as the room still counts as fitting.
    return QFontMetrics(label->font()).horizontalAdvance(text) <= label->contentsRect().width();
}

// A button keeps a few pixels of frame on either side of its text.
bool fitsButton(const QPushButton *button, const QString &text)
{
    // With the 8 pixels allowed for the frame, a button 85 pixels wide takes a text of at most 77
    // pixels.
    return QFontMetrics(button->font()).horizontalAdvance(text) + 8 <= button->width();
}

// Sends the drag enter and then the drop straight to the window, at one point with one set of
// data; the drop goes whatever the enter event's acceptance, and the tests read the outcome from
// the labels.
void dropUrls(Vexofwloader &window, const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    QDropEvent drop(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
}
} // namespace

// Each test installs a language before it builds its window, so the texts the window sets at
// construction are already in that language.
class LanguageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void choice_data();
    void choice();
    void catalogues();
    void texts_data();
    void texts();
    void nothingIsCutOff_data();
    void nothingIsCutOff();

private:
    std::unique_ptr<PrivateSettings> settingsDir;
    std::unique_ptr<QTemporaryDir> files;
};

void LanguageTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
    files = std::make_unique<QTemporaryDir>();
    QVERIFY(files->isValid());
    QVERIFY(QFile::copy(QString(KORVIX_FIXTURES_DIR) + "/hex/tablefw.hex",
                        files->filePath("good.hex")));
    QFile damaged(files->filePath("damaged.hex"));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    // The file is closed when it leaves scope at the end of this function, so its records are on
    // disk before any test reads it.
    damaged.write(":020000040000FA\n:0400200000EF7EF080\n:00000001FF\n");
}

void LanguageTest::init()
{
    // Runs before every test function and every data row, so each starts from an empty store with
    // no restart marks.
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    // All fifty COM names get a path that does not exist, so the search a window starts at
    // construction never opens a port.
    for (int i = 1; i <= 50; ++i)
        settings.setValue(QString("ports/COM%1").arg(i), "/nonexistent/korvix-test-port");
    settings.setValue("systemPorts", false); // no real port of this machine
}

void LanguageTest::cleanupTestCase()
{
    Language::install(Choice::German);
}

void LanguageTest::choice_data()
{
    QTest::addColumn<QLocale::Language>("system");
    QTest::addColumn<QStringList>("uiLanguages");
    QTest::addColumn<Choice>("expected");

    // The rows give the rule: a German entry anywhere in the asked languages wins, even third
    // after French or second after English; otherwise English, except for the C locale, which
    // stays German even when English is asked.
    QTest::newRow("C locale") << QLocale::C << QStringList { "C" } << Choice::German;
    QTest::newRow("C locale, English asked")
        << QLocale::C << QStringList { "en-US", "en" } << Choice::German;
    QTest::newRow("German") << QLocale::German << QStringList { "de-DE", "de" } << Choice::German;
    QTest::newRow("Austrian German")
        << QLocale::German << QStringList { "de-AT" } << Choice::German;
    QTest::newRow("English") << QLocale::English << QStringList { "en-US", "en" }
                             << Choice::English;
    QTest::newRow("French") << QLocale::French << QStringList { "fr-FR", "fr" } << Choice::English;
    QTest::newRow("French, German second")
        << QLocale::French << QStringList { "fr-FR", "fr", "de-DE" } << Choice::German;
    QTest::newRow("English, German second")
        << QLocale::English << QStringList { "en-GB", "de" } << Choice::German;
}

void LanguageTest::choice()
{
    QFETCH(QLocale::Language, system);
    QFETCH(QStringList, uiLanguages);
    QFETCH(Choice, expected);
    // choose takes plain values, so the rows do not depend on the locale of the machine running
    // them.
    QCOMPARE(Language::choose(system, uiLanguages), expected);
}

void LanguageTest::catalogues()
{
    // Compiled into the program, so that a machine without Qt's translations shows them too.
    for (const char *name : { ":/translations/korvix_en.qm", ":/translations/qtbase_en.qm",
                              ":/translations/qtbase_de.qm" })
        QVERIFY2(QFile::exists(name), name);

    QVERIFY(Language::install(Choice::English));
    QCOMPARE(windowText("HEX-Datei nicht lesbar!"), QString("HEX file not readable!"));
    // Qt's own texts follow: the file dialog's, say.
    QCOMPARE(QCoreApplication::translate("QFileDialog", "&Open"), QString("&Open"));
    // Installing German replaces English: the window's text falls back to its German source, and
    // Qt's dialog text turns German, so Qt's German catalogue is loaded as well.
    QVERIFY(Language::install(Choice::German));
    QCOMPARE(windowText("HEX-Datei nicht lesbar!"), QString("HEX-Datei nicht lesbar!"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "&Open"), QString::fromUtf8("&Öffnen"));
}

void LanguageTest::texts_data()
{
    QTest::addColumn<Choice>("choice");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("damaged");
    QTest::addColumn<QString>("twoFiles");
    QTest::addColumn<QString>("searching");

    // Buttons are listed as pushButton, pushButton_2 and pushButton_3; the last two read the same
    // in both languages, and the searching text is only a prefix of the status.
    QTest::newRow("German") << Choice::German << QStringList { "HEX-Datei", "Write Flash", "Exit" }
                            << "HEX-Datei OK!! Laenge: 64512 Byte"
                            << "HEX-Datei nicht geeignet!!"
                            << "Bitte nur eine HEX-Datei ablegen!"
                            << "Suche HW :COM1";
    QTest::newRow("English") << Choice::English << QStringList { "HEX file", "Write Flash", "Exit" }
                             << "HEX file OK!! Length: 64512 bytes"
                             << "HEX file not suitable!!"
                             << "Drop only one HEX file!"
                             << "Searching HW: COM1";
}

void LanguageTest::texts()
{
    QFETCH(Choice, choice);
    QFETCH(QStringList, buttons);
    QFETCH(QString, loaded);
    QFETCH(QString, damaged);
    QFETCH(QString, twoFiles);
    QFETCH(QString, searching);

    QVERIFY(Language::install(choice));
    Vexofwloader window;
    LoaderProbe probe(window);
    const Ui::LumoFWloader &ui = probe.ui();
    QCOMPARE(
        QStringList({ ui.pushButton->text(), ui.pushButton_2->text(), ui.pushButton_3->text() }),
        buttons);
    window.loadHexFile(files->filePath("good.hex"));
    QCOMPARE(ui.label->text(), loaded);
    window.loadHexFile(files->filePath("damaged.hex"));
    QCOMPARE(ui.label->text(), damaged);
    // The two paths are never created; the expected text asks for one file only, and it appears in
    // label_2.
    dropUrls(window, { QUrl::fromLocalFile("/a.hex"), QUrl::fromLocalFile("/b.hex") });
    QCOMPARE(ui.label_2->text(), twoFiles);
    // One step of the search; with COM1 leading nowhere the status begins with the searching text,
    // and only that beginning is compared because more may follow it.
    probe.step();
    QVERIFY2(probe.status().startsWith(searching), qPrintable(probe.status()));
}

void LanguageTest::nothingIsCutOff_data()
{
    QTest::addColumn<Choice>("choice");
    QTest::newRow("German") << Choice::German;
    QTest::newRow("English") << Choice::English;
}

void LanguageTest::nothingIsCutOff()
{
    QFETCH(Choice, choice);
    QVERIFY(Language::install(choice));
    QSettings("VEZ", "Korvix").remove("fontsize"); // the default size
    Vexofwloader window;
    LoaderProbe probe(window);
    const Ui::LumoFWloader &ui = probe.ui();
    const QList<QLabel *> labels { ui.label, ui.label_2, ui.label_3 };

    // Every label as the window fills it, in the states a user meets without a write.
    QStringList seen;
    // Checks every button and label in the current state; the state name goes into each failure
    // message, so a failure names the step that caused it.
    auto check = [&](const QString &state) {
        for (QPushButton *button : { ui.pushButton, ui.pushButton_2, ui.pushButton_3 })
            QVERIFY2(fitsButton(button, button->text()), qPrintable(state + ": " + button->text()));
        for (const QLabel *label : labels) {
            QVERIFY2(fitsLabel(label, label->text()),
                     qPrintable(state + ": " + label->objectName() + " " + label->text()));
            seen << label->text();
        }
    };
    check("fresh");
    window.loadHexFile(files->filePath("good.hex"));
    check("good file");
    window.loadHexFile(files->filePath("damaged.hex"));
    check("damaged file");
    // missing.hex is never created, so this load takes the unreadable path.
    window.loadHexFile(files->filePath("missing.hex"));
    check("missing file");
    dropUrls(window, { QUrl::fromLocalFile("/a.hex"), QUrl::fromLocalFile("/b.hex") });
    check("two files dropped");
    dropUrls(window, { QUrl::fromLocalFile("/a.txt") });
    check("other file dropped");

    // An old firmware first (the search moves on), then one it stays with.
    for (const std::string reply : { "0Kx0990", "0Kx1030" }) {
        DeviceOptions options;
        options.versionReply = reply;
        SimulatedDevice device(options);
        QVERIFY(device.start());
        QSettings("VEZ", "Korvix")
            .setValue("ports/COM1", QString::fromStdString(device.portPath()));
        window.loadHexFile(files->filePath("good.hex"));
        probe.setPortIndex(0);
        probe.step();
        QVERIFY(probe.waitForTick());
        check(QString::fromStdString("device answering " + reply));
        device.stop();
    }

    // What a write and a lost device show, with the widest numbers a write can show.
    QStringList laterTexts {
        windowText("HW getrennt, bitte anschliessen!"),
        windowText("Block: %1 / %2").arg(1016).arg(1016),
        windowText("FW: neu, Exit Programm"),
        windowText("FW: unvollstaendig, neu starten!"),
    };
    using Outcome = FlashWriter::Outcome;
    // Each of the five write outcomes goes into the abort template together with the widest block
    // numbers.
    for (const Outcome outcome : { Outcome::WriteFailed, Outcome::NoReply, Outcome::Interrupted,
                                   Outcome::DeviceGone, Outcome::UnexpectedReply })
        laterTexts << windowText("Abbruch: %1 / %2, %3")
                          .arg(1016)
                          .arg(1016)
                          .arg(Messages::writeOutcome(outcome));
    for (const QString &text : laterTexts)
        QVERIFY2(fitsLabel(ui.label_2, text), qPrintable(text));
    // The checks above saw the language asked for.
    QVERIFY(seen.contains(choice == Choice::English ? "Press Write Flash!"
                                                    : "Write Flash ausfuehren!"));
}

QTEST_MAIN(LanguageTest)
#include "tst_language.moc"
