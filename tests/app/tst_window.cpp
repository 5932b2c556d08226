// The loader window as it comes up and goes down: form, state after construction, the
// persisted font size.

#include "vexofwloader.h"

#include "loaderprobe.h"
#include "modem.h"
#include "privatesettings.h"
#include "restartmarks.h"

#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPushButton>
#include <QResource>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

// Each test makes its own window, so no window state passes from one test to the next; only the
// settings store is shared, and init resets it.
class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void form();
    void geometries_data();
    void geometries();
    void slotsInMetaObjectOrder();
    void stateAfterConstruction();
    void searchStartsAfter200ms();
    void fontSize_data();
    void fontSize();
    void searchReportsAreShown_data();
    void searchReportsAreShown();
    void thePortIsReleasedWithTheWindow();
    void exitButtonAndCloseControlEndTheRunAlike_data();
    void exitButtonAndCloseControlEndTheRunAlike();

private:
    std::unique_ptr<PrivateSettings> settingsDir;
};

void WindowTest::initTestCase()
{
    // Made once for the whole run, before any test reads or writes the store.
    settingsDir = std::make_unique<PrivateSettings>();
}

void WindowTest::init()
{
    // No test here may touch a real serial port: every COM name leads nowhere.
    QSettings settings("VEZ", "Korvix");
    settings.clear();
    // Marks are files beside the store, and pseudo-terminals come back under old numbers.
    QDir(RestartMarks::folder()).removeRecursively();
    // All fifty COM names lead to a path that does not exist, so the search every window starts at
    // construction can open no port.
    for (int i = 1; i <= 50; ++i)
        settings.setValue(QString("ports/COM%1").arg(i), "/nonexistent/korvix-test-port");
    settings.setValue("systemPorts", false); // no real port of this machine
}

void WindowTest::form()
{
    Vexofwloader window;
    const Ui::LumoFWloader &ui = LoaderProbe(window).ui();

    QCOMPARE(window.objectName(), QString("LumoFWloader"));
    QCOMPARE(window.windowTitle(), QString("KorvixFWloader V1.00"));
    QCOMPARE(window.size(), QSize(391, 186));
    QCOMPARE(window.centralWidget(), ui.centralWidget);
    QCOMPARE(window.menuBar(), ui.menuBar);
    QCOMPARE(window.statusBar(), ui.statusBar);
    QVERIFY(ui.menuBar->actions().isEmpty());
    QVERIFY(ui.statusBar->currentMessage().isEmpty());

    QCOMPARE(ui.pushButton->text(), QString("HEX-Datei"));
    QCOMPARE(ui.pushButton_2->text(), QString("Write Flash"));
    QCOMPARE(ui.pushButton_3->text(), QString("Exit"));
    QVERIFY(ui.pushButton->isEnabled()); // a file may be chosen before the device is found
    // Write Flash stays off until a device is found and a file is accepted.
    QVERIFY(!ui.pushButton_2->isEnabled());
    QVERIFY(ui.pushButton_3->isEnabled());
    for (const QLabel *label : { ui.label, ui.label_2, ui.label_3 })
        QVERIFY2(label->text().isEmpty(), qPrintable(label->objectName()));

    // The form's icon comes from the compiled-in resources.
    QVERIFY(QFile::exists(":/images/fwloader.ico"));
    QVERIFY(QFile::exists(":/images/fwloader.png"));
    QVERIFY(!window.windowIcon().isNull());
    // Both icon files hold a 128 by 128 image, and the icon file keeps its alpha channel.
    QCOMPARE(QImage(":/images/fwloader.png").size(), QSize(128, 128));
    QCOMPARE(QImage(":/images/fwloader.ico").size(), QSize(128, 128));
    QVERIFY(QImage(":/images/fwloader.ico").hasAlphaChannel());
    // The icon is kept zlib-compressed in the program, the already compressed PNG as it is.
    QCOMPARE(QResource(":/images/fwloader.ico").compressionAlgorithm(), QResource::ZlibCompression);
    QCOMPARE(QResource(":/images/fwloader.png").compressionAlgorithm(), QResource::NoCompression);
}

void WindowTest::geometries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    // The rectangles are in the central widget's coordinates: the buttons share x 290 and a size
    // of 85 by 27, 40 pixels apart, and the labels share x 30 and a width of 241.
    QTest::newRow("HEX file button") << "pushButton" << QRect(290, 10, 85, 27);
    QTest::newRow("Write Flash button") << "pushButton_2" << QRect(290, 50, 85, 27);
    QTest::newRow("Exit button") << "pushButton_3" << QRect(290, 90, 85, 27);
    QTest::newRow("result label") << "label" << QRect(30, 15, 241, 17);
    QTest::newRow("prompt label") << "label_2" << QRect(30, 56, 241, 17);
    QTest::newRow("version label") << "label_3" << QRect(30, 95, 241, 17);
}

void WindowTest::geometries()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    Vexofwloader window;
    // Found by object name among the window's descendants; a missing name fails here before the
    // pointer is used.
    QWidget *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget(), LoaderProbe(window).ui().centralWidget);
    QCOMPARE(widget->geometry(), geometry);

    // There is no layout manager: resizing the window moves nothing.
    window.resize(800, 600);
    QCOMPARE(widget->geometry(), geometry);
    QVERIFY(!LoaderProbe(window).ui().centralWidget->layout());
}

void WindowTest::slotsInMetaObjectOrder()
{
    const QMetaObject &meta = Vexofwloader::staticMetaObject;
    QCOMPARE(meta.className(), "Vexofwloader");
    QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);
    const QByteArrayList expected = { "on_pushButton_clicked()", "fopentty()",
                                      "on_pushButton_2_clicked()", "on_pushButton_3_clicked()" };
    QByteArrayList own;
    // methodOffset skips the methods QMainWindow brings, so only the class's own are walked; each
    // must be a private slot, and their order is the one moc recorded, so a new signal or public
    // slot fails this test.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        QCOMPARE(meta.method(i).methodType(), QMetaMethod::Slot);
        QCOMPARE(meta.method(i).access(), QMetaMethod::Private);
        own << meta.method(i).methodSignature();
    }
    QCOMPARE(own, expected);
    // Equal offset and count mean the class adds no property of its own.
    QCOMPARE(meta.propertyOffset(), meta.propertyCount());
}

void WindowTest::stateAfterConstruction()
{
    Vexofwloader window;

    QStringList expectedPorts;
    for (int i = 1; i <= 50; ++i)
        expectedPorts << "COM" + QString::number(i);
    // The port list is COM1 to COM50 in order, and the search begins at index 0, COM1, with no
    // port open and no version awaited.
    QCOMPARE(LoaderProbe(window).portList(), expectedPorts);
    QCOMPARE(LoaderProbe(window).portIndex(), 0);
    QVERIFY(!LoaderProbe(window).portOpen());
    QVERIFY(!LoaderProbe(window).awaitingVersion());

    const int *image = LoaderProbe(window).flashImage();
    // Until a file is loaded, every one of the flashImageSize entries holds 255 and the image
    // length is 0.
    QVERIFY(std::all_of(image, image + Vexofwloader::flashImageSize,
                        [](int entry) { return entry == 255; }));
    QCOMPARE(LoaderProbe(window).imageLength(), 0);
}

void WindowTest::searchStartsAfter200ms()
{
    Vexofwloader window;
    QTimer *timer = LoaderProbe(window).timer();
    QVERIFY(timer);
    // The search's own timer, a child of the window's search: the reply is read when it is
    // due, never early.
    QCOMPARE(timer->parent(), LoaderProbe(window).search());
    QCOMPARE(LoaderProbe(window).search()->parent(), &window);
    // Already running after construction: the first step comes 200 ms later, on a precise timer.
    QVERIFY(timer->isActive());
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);
    QCOMPARE(timer->interval(), 200);
}

void WindowTest::fontSize_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    // Stored values of 8 and 20 are used as they are; 7, a negative number, a non-number and no
    // value at all each give 12.
    QTest::newRow("nothing stored") << QVariant() << 12;
    QTest::newRow("7 is too small") << QVariant(7) << 12;
    QTest::newRow("8 is used") << QVariant(8) << 8;
    QTest::newRow("20 is used") << QVariant(20) << 20;
    QTest::newRow("negative") << QVariant(-3) << 12;
    QTest::newRow("not a number") << QVariant("abc") << 12;
}

void WindowTest::fontSize()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    {
        QSettings settings("VEZ", "Korvix");
        if (stored.isValid())
            settings.setValue("fontsize", stored);
        else
            settings.remove("fontsize");
    }
    {
        // The window lives only in this block, so its end, which writes the size back, comes
        // before the store is read again.
        Vexofwloader window;
        QCOMPARE(LoaderProbe(window).fontSize(), expected);
        // The size is set in pixels, on the window and on label_2 alike, with normal weight on the
        // window.
        QCOMPARE(window.font().pixelSize(), expected);
        QCOMPARE(window.font().weight(), QFont::Normal);
        QCOMPARE(LoaderProbe(window).ui().label_2->font().pixelSize(), expected);
    }
    // Written back at the end of every run: the value the run used.
    QSettings settings("VEZ", "Korvix");
    QCOMPARE(settings.value("fontsize").toInt(), expected);
}

namespace {
// Report picks which search signal the test emits; File picks the file state set before it.
enum class Report { Found, OldFirmware, Lost, NoDevice, RestartNeeded, RestartUnanswered };
enum class File { None, Accepted, Refused };
// A refusal reason that must reach label_2 unchanged whenever the file was refused.
const char refusal[] = "Zeile 19: Dateiende fehlt";
} // namespace
// Declared as metatypes so that the enums can serve as test data columns.
Q_DECLARE_METATYPE(Report)
Q_DECLARE_METATYPE(File)

void WindowTest::searchReportsAreShown_data()
{
    // What the search reports, with the file state at that moment -> what the window shows.
    // The status bar's text is compared in full (the tooltip where the bar shortens it).
    QTest::addColumn<Report>("report");
    QTest::addColumn<File>("file");
    QTest::addColumn<QString>("prompt"); // label_2
    QTest::addColumn<QString>("version"); // label_3
    QTest::addColumn<bool>("writeEnabled");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("restartButton");
    // Port name and device file of the result, as the window writes them into the status.
    const QString searching = "Suche HW :COM7 (/dev/ttyUSB6)";
    const QString found = "HW gefunden an: COM7 (/dev/ttyUSB6)";
    const QString lost = "HW getrennt: COM7 (/dev/ttyUSB6)";
    QTest::newRow("found, no file") << Report::Found << File::None << "HEX-Datei laden!"
                                    << "FW: V1.03" << false << found << false;
    QTest::newRow("found, file accepted")
        << Report::Found << File::Accepted << "Write Flash ausfuehren!"
        << "FW: V1.03" << true << found << false;
    QTest::newRow("found, file refused")
        << Report::Found << File::Refused << refusal << "FW: V1.03" << false << found << false;
    QTest::newRow("old firmware") << Report::OldFirmware << File::None
                                  << "FW Version ist nicht geeignet!"
                                  << "FW: V1.02" << false << searching << false;
    QTest::newRow("old firmware, file refused") << Report::OldFirmware << File::Refused << refusal
                                                << "FW: V1.02" << false << searching << false;
    QTest::newRow("lost, file accepted")
        << Report::Lost << File::Accepted << "HW getrennt, bitte anschliessen!" << QString()
        << false << lost << false;
    QTest::newRow("lost, file refused")
        << Report::Lost << File::Refused << refusal << QString() << false << lost << false;
    // Without a device, the reason comes before the searching text, in one status line.
    QTest::newRow("no device") << Report::NoDevice << File::Refused << refusal << QString() << false
                               << "Kein Geraet gefunden - Kabel, Strom und Rechte pruefen - "
            + searching << false;
    // Only this row expects the restart button, and with it no prompt, no version and no Write
    // Flash.
    QTest::newRow("restart needed")
        << Report::RestartNeeded << File::Accepted << QString() << QString() << false
        << "COM7 aus- und wieder einschalten - " + searching << true;
    QTest::newRow("restart unanswered")
        << Report::RestartUnanswered << File::Accepted << QString() << QString() << false
        << "Geraet antwortet nicht - wirklich neu gestartet? - " + searching << false;
}

void WindowTest::searchReportsAreShown()
{
    QFETCH(Report, report);
    QFETCH(File, file);
    QFETCH(QString, prompt);
    QFETCH(QString, version);
    QFETCH(bool, writeEnabled);
    QFETCH(QString, status);
    QFETCH(bool, restartButton);

    Vexofwloader window;
    LoaderProbe probe(window);
    // Stopped so that only the signals emitted below change the window, never a real search round.
    probe.timer()->stop();
    if (file == File::Accepted)
        probe.setFileAccepted();
    else if (file == File::Refused)
        probe.setFileRefused(refusal);
    DeviceSearch *search = probe.search();
    ProbeResult result;
    result.portName = "COM7";
    result.deviceFile = "/dev/ttyUSB6";
    result.hardwareId = "Kx";
    // Version 102 shows as FW: V1.02 and 103 as FW: V1.03; the first is what the old-firmware rows
    // expect.
    result.firmwareVersion = report == Report::OldFirmware ? 102 : 103;
    // The restart mark is real: the button is there while a marked port is known.
    const QString marked = QDir::temp().filePath("korvix-test-marked-port");
    RestartMarks::mark(marked);

    // Index 6 with COM7 puts the searching text into the status first, which every row but found
    // and lost still shows, after any reason.
    emit search->probing(6, result.portName, result.deviceFile);
    switch (report) {
    case Report::Found:
        result.outcome = ProbeOutcome::Suitable;
        emit search->deviceFound(result);
        break;
    case Report::OldFirmware:
        result.outcome = ProbeOutcome::OldFirmware;
        emit search->oldFirmware(result);
        break;
    case Report::Lost:
        emit search->deviceLost(result);
        break;
    case Report::NoDevice:
        emit search->noDeviceInRound();
        break;
    case Report::RestartNeeded:
        // Makes the marked port known to the window, which the restart button needs.
        probe.noteMarked(marked);
        result.outcome = ProbeOutcome::NeedsRestart;
        emit search->restartNeeded(result);
        break;
    case Report::RestartUnanswered:
        emit search->restartUnanswered(result.portName, result.deviceFile);
        break;
    }
    // The mark is removed before the checks, so in the restart row the button is still expected
    // after the mark file is gone.
    RestartMarks::clear(marked);

    const Ui::LumoFWloader &ui = probe.ui();
    QCOMPARE(ui.label_2->text(), prompt);
    QCOMPARE(ui.label_3->text(), version);
    QVERIFY(ui.pushButton->isEnabled()); // a file may be chosen in every state but a write
    QCOMPARE(ui.pushButton_2->isEnabled(), writeEnabled);
    QCOMPARE(probe.fullStatus(), status);
    QCOMPARE(bool(probe.restartButton()), restartButton);
}

void WindowTest::thePortIsReleasedWithTheWindow()
{
    // The port the search found stays open for the window's whole life, and no longer.
#ifndef Q_OS_UNIX
    QSKIP("needs a pseudo-terminal");
#else
    // A pseudo-terminal pair gives a real terminal path to open; O_NOCTTY keeps it from becoming
    // the test's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString slavePath = QString::fromLocal8Bit(ptsname(master));

    auto window = std::make_unique<Vexofwloader>();
    // The window's own modem holds the slave, and a second modem cannot open it while it does.
    QVERIFY(LoaderProbe(*window).modem()->openPort(slavePath));
    Modem other;
    QVERIFY(!other.openPort(slavePath));
    // Destroying the window releases the port, after which the second modem opens it.
    window.reset();
    QVERIFY(other.openPort(slavePath));
    other.closePort();
    ::close(master);
#endif
}

void WindowTest::exitButtonAndCloseControlEndTheRunAlike_data()
{
    QTest::addColumn<bool>("useExitButton");
    QTest::newRow("Exit button") << true;
    QTest::newRow("close control") << false;
}

void WindowTest::exitButtonAndCloseControlEndTheRunAlike()
{
    QFETCH(bool, useExitButton);
    QSettings("VEZ", "Korvix").remove("fontsize");
    // Made on the heap so that it can be destroyed after the event loop returns, which writes the
    // font size back for the last check.
    auto window = std::make_unique<Vexofwloader>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // A zero timeout runs the lambda once exec has started the loop; both ways of ending must
    // close the window and make exec return 0.
    QTimer::singleShot(0, window.get(), [&] {
        if (useExitButton)
            LoaderProbe(*window).ui().pushButton_3->click();
        else
            window->close();
    });
    // The application quits when its last window closes, so the event loop returns.
    const int result = QCoreApplication::exec();
    QCOMPARE(result, 0);
    QVERIFY(!window->isVisible());

    window.reset();
    // The size was removed before the run, so the value written back is the default 12.
    QCOMPARE(QSettings("VEZ", "Korvix").value("fontsize").toInt(), 12);
}

// Creates the application and runs the private slots in order, once per data row.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"
