#ifndef KORVIX_VEXOFWLOADER_H
#define KORVIX_VEXOFWLOADER_H

// The loader window. Everything the program does happens in its slots, on the GUI thread:
//  - the search for the device is a DeviceSearch (discovery/devicesearch.h) that the window
//    owns: it walks COM1..COM50 and the system's further ports, probes each by the rules of
//    discovery/portprobe.h, leaves the found device's port open in `modem` and watches it while
//    idle. fopentty (app/fopentty.cpp) runs one of its steps; the window only shows what the
//    search reports: the port being tried, the device found or lost, old firmware, a port
//    that needs a restart (the "Neu gestartet" button in the status bar confirms it, when the
//    user has done it), a port we may not open, a round without a device;
//  - the HEX file button runs on_pushButton_clicked (firmware/), with or without a device:
//    the chosen Intel HEX file becomes flashImage/imageLength, and a good file enables Write
//    Flash once a device is found. A file named on the command line or dropped on the window
//    takes the same path (loadHexFile). A refused file's reason stays until another file is
//    chosen;
//  - Write Flash runs on_pushButton_2_clicked: it hands the image to flashWriter (flash/),
//    which writes it frame by frame on a thread of its own, each frame released by the
//    device's "k"; showFlashProgress and showFlashOutcome show what it reports.
// The constructor, the destructor and the Exit slot live in app/. Logic that needs no widget
// lives beside each slot as a plain class that the tests drive directly.

#include "ui_lumofwloader.h"

#include "devicesearch.h"
#include "flashtransfer.h"
#include "flashwriter.h"
#include "korvixdevice.h"
#include "portaccess.h"
#include "portprobe.h"
#include "writehistory.h"
#include "writerecord.h"

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

class Modem;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;

class Vexofwloader : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int flashImageSize = Korvix::imageSize;

    Vexofwloader();
    ~Vexofwloader() override;

    // Loads an Intel HEX file as the HEX file button does once its dialog is answered: the
    // file named on the command line and a file dropped on the window come in here.
    void loadHexFile(const QString &path);

protected:
    // One local .hex file may be dropped on the window, also while the search runs; not while
    // a write runs.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void on_pushButton_clicked();
    void fopentty();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();

private:
    void drainInput();

    Ui::LumoFWloader ui;
    int flashImage[flashImageSize];
    int imageLength;
    DeviceSearch *search; // the search for the device; a Qt child
    Modem *modem; // the search's port: the found device, written by flashWriter
    QTimer *searchTimer; // the search's pacer, a precise single-shot timer
    int fontSize;

    // What the search reports (app/fopentty.cpp), shown in the labels and the status bar.
    void connectSearch();
    void showProbing(int index, const QString &portName, const QString &deviceFile);
    void showDeviceFound(const ProbeResult &result);
    void showOldFirmware(const ProbeResult &result);
    void showRestartNeeded(const ProbeResult &result);
    void showAccessDenied(const ProbeResult &result);
    void showDeviceLost(const ProbeResult &device);
    void showNoDevice();
    void showRestartUnanswered(const QString &portName, const QString &deviceFile);
    // The device has answered and its port is ours, and no write runs.
    bool deviceFound() const;
    PortAccessNotice accessNotice; // a port we may not open, told once per round
    int probingIndex = -1; // the port the search tries now
    QString searchActivity; // "Suche HW :COM7 (...)"
    bool noDeviceInRound = false; // a whole round without a device, until one is found
    QString restartHint; // a confirmed restart that brought no answer
    // The status bar's text from its parts, most important first; see app/statustext.h.
    void showStatus(const QStringList &parts);
    void clearStatusToolTip();
    QString statusToolTip; // the whole text while the bar shows it shortened
    void showSearchStatus();
    int statusRoom() const;

    // Ports marked as needing a restart (serial/restartmarks.h): the search sends them
    // nothing; the status bar says what to do and offers restartButton, which stays until
    // no marked port is left. Its question confirms one device; "Nein" just closes it.
    void updateRestartButton();
    void askForRestart();
    void restartAnswered(int button);
    QPushButton *restartButton = nullptr;
    QMessageBox *restartQuestion = nullptr;
    QString restartQuestionFile;

    // What the HEX file chosen last came to: Write Flash needs an accepted file and a device,
    // and a refusal's reason stays in label_2 until another file is chosen.
    enum class FileState { None, Accepted, Refused };
    FileState fileState = FileState::None;

    // Helpers and state of the flash write (flash/).
    // While a run goes on, the window refuses to close: the device would keep half a firmware.
    void closeEvent(QCloseEvent *event) override;
    bool flashRunning = false;
    bool hexFileButtonWasEnabled = false;
    FlashWriter *flashWriter = nullptr;
    // Frames confirmed during a run, and how long the run took once it is done.
    QProgressBar *flashProgress = nullptr;
    FlashTimeLimits flashTimeLimits; // the defaults, except in tests
    // What flashWriter reports (connected by functor: the design's slots are the four above).
    void showFlashProgress(int framesConfirmed, int blockTotal);
    void showFlashOutcome(const FlashWriter::Result &result);
    void showLatestProgress();
    QTimer *progressPacer = nullptr;
    std::pair<int, int> shownProgress { -1, 0 }; // frames confirmed (-1: shown), total
    // A message of the run in the status bar, in full: the progress bar makes room if needed.
    void showFlashMessage(const QString &text);

    // The history (history/): every run, written or not, is recorded when it ends
    // (app/flashrecord.cpp). A history that cannot be written is told once, by a notice that
    // stays in the status bar beside the run's own messages.
    void beginFlashRecord(const std::vector<quint8> &image);
    // Records the run. When the replies came late (a slow adapter), the status bar's tooltip
    // says so, with the remedy.
    void recordFlashOutcome(const FlashWriter::Result &result);
    QString loadedFile; // the accepted HEX file's absolute path
    QByteArray loadedFileSha256;
    WriteHistory writeHistory;
    WriteRecord flashRecord;
    QLabel *historyNotice = nullptr;

    // The test suites look at the window's state through a class of this name.
    friend class LoaderProbe;
};

#endif // KORVIX_VEXOFWLOADER_H
