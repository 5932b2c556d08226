#ifndef KORVIX_VEXOFWLOADER_H
#define KORVIX_VEXOFWLOADER_H

// The loader window. Everything the program does happens in its slots, on the GUI thread,
// and works on the members below:
//  - searchTimer drives fopentty (app/fopentty.cpp): it walks COM1..COM50 one port at a time,
//    each asked with the version query by the rules of discovery/portprobe.h, until the device
//    answers, then leaves that port open in `modem` and enables the HEX file button. A port
//    marked as needing a restart is sent nothing; the window asks the user to confirm the
//    restart. Once found, idleWatch notices a device that goes away while nobody writes, and
//    the search starts over;
//  - the HEX file button runs on_pushButton_clicked (firmware/): the chosen Intel HEX file
//    becomes flashImage/imageLength, and a good file enables Write Flash. A file named on the
//    command line or dropped on the window takes the same path (loadHexFile), also while the
//    search runs; then Write Flash waits until the device is found;
//  - Write Flash runs on_pushButton_2_clicked: it hands the image to flashWriter (flash/),
//    which writes it frame by frame on a thread of its own, each frame released by the
//    device's "k"; showFlashProgress and showFlashOutcome show what it reports.
// The constructor, the destructor and the Exit slot live in app/. Logic that needs no widget
// lives beside each slot as a plain class that the tests drive directly.

#include "ui_lumofwloader.h"

#include "flashtransfer.h"
#include "flashwriter.h"
#include "korvixdevice.h"
#include "portaccess.h"
#include "portprobe.h"
#include "writehistory.h"
#include "writerecord.h"

#include <QElapsedTimer>
#include <QHash>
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
class QTimer;

class Vexofwloader : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int flashImageSize = Korvix::imageSize;
    static constexpr int replyBufferSize = 8004;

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
    Modem *modem;
    QString portName;
    bool portOpen;
    QTimer *searchTimer;
    QStringList portList;
    int portIndex;
    bool awaitingVersion;
    QString hardwareId;
    int firmwareVersion;
    int fontSize;
    unsigned char replyBuffer[replyBufferSize];

    // Helpers of the hardware search (discovery/).
    void probeNextPort();
    void evaluateVersionReply();
    void giveUpPort();
    void showDeviceFound();
    void noteUnopenedPort(const QString &deviceFile);
    PortAccessNotice accessNotice; // a port we may not open, told once per round
    // The device has answered and its port is ours, and no write runs.
    bool deviceFound() const;
    ProbeResult probeResult; // the port being probed

    // Ports marked as needing a restart (serial/restartmarks.h): the search sends them
    // nothing and asks the user, in one message box at a time, whether the device has been
    // restarted. "Ja" clears the mark and probes that port next; "Nein" keeps skipping it,
    // and the question for that device comes back no sooner than restartQuestionPauseMs.
    void askForRestart(int index, const QString &deviceFile);
    void restartAnswered(int button);
    QMessageBox *restartQuestion = nullptr;
    QString restartQuestionFile;
    int restartQuestionIndex = -1;
    int portIndexAfterRestart = -1; // the port to probe next, once a restart is confirmed
    QHash<QString, QElapsedTimer> restartDeclined; // device file -> since when

    // The device found is watched while idle, without sending it anything: a hang-up or a
    // failing line while no write runs starts the search over; input is drained.
    void watchIdleDevice();
    void deviceLost();
    QTimer *idleWatch = nullptr;
    bool writeReadyWhenFound = false; // an accepted file waits for the device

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
