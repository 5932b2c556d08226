#ifndef KORVIX_LOADERPROBE_H
#define KORVIX_LOADERPROBE_H

// The one look inside the loader window that the test suites share: the window (and its
// DeviceSearch) names this class its friend. It runs the search's steps where the timer
// would, and reads and sets what the window keeps for the search, the image and the settings.

#include "vexofwloader.h"

#include "devicesearch.h"
#include "modem.h"
#include "restartmarks.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

class LoaderProbe
{
public:
    explicit LoaderProbe(Vexofwloader &window)
        : w(window)
    { }

    // One step of the search, as the timer would run it.
    void step() { w.fopentty(); }
    // Lets the search timer run out by itself and its step run; false if it never does.
    bool waitForTick(int timeoutMs = 3000)
    {
        if (!w.searchTimer->isActive())
            return false;
        QSignalSpy ticks(w.searchTimer, &QTimer::timeout);
        return ticks.wait(timeoutMs);
    }
    void drainInput() { w.drainInput(); }

    DeviceSearch *search() const { return w.search; }
    QTimer *timer() const { return w.searchTimer; }
    Modem *modem() const { return w.search->modem(); }
    QStringList portList() const { return w.search->portNames(); }
    int portIndex() const { return w.search->portIndex(); }
    void setPortIndex(int index) { w.search->setPortIndex(index); }
    // The search holds a port: probing it, or the device found.
    bool portOpen() const { return w.search->modem()->isOpen(); }
    // As if the search had found a device (true) or were walking the ports (false).
    void setPortOpen(bool open) { setPortOpen(w, open); }
    bool awaitingVersion() const { return w.search->awaitingReply(); }
    QString portName() const { return w.search->portName(); }
    QString hardwareId() const { return w.search->result().hardwareId; }
    int firmwareVersion() const { return w.search->result().firmwareVersion; }
    const int *flashImage() const { return w.flashImage; }
    int imageLength() const { return w.imageLength; }
    int fontSize() const { return w.fontSize; }
    const Ui::LumoFWloader &ui() const { return w.ui; }
    QString status() const { return w.ui.statusBar->currentMessage(); }
    // The status bar's full text where the bar shows it shortened; else empty.
    QString statusToolTip() const { return w.ui.statusBar->toolTip(); }
    // The status bar's text in full: the tooltip where the bar shows it shortened.
    QString fullStatus() const
    {
        const QString full = w.ui.statusBar->toolTip();
        return full.isEmpty() ? status() : full;
    }
    // The room the status bar gives a message, as the window reckons it.
    int statusRoom() const { return w.statusRoom(); }
    // Shows these parts as the search shows its texts (app/statustext.h).
    void showStatus(const QStringList &parts) { w.showStatus(parts); }
    // The search has met deviceFile with a restart mark, as its probe of that port does.
    void noteMarked(const QString &deviceFile) { w.search->markedSeen.insert(deviceFile); }
    // The "Neu gestartet" button, shown as for a marked port.
    void showRestartButton()
    {
        RestartMarks::mark("/nonexistent/korvix-marked");
        noteMarked("/nonexistent/korvix-marked");
        w.updateRestartButton();
        RestartMarks::clear("/nonexistent/korvix-marked");
    }

    // As after an accepted HEX file.
    void setFileAccepted() { w.fileState = Vexofwloader::FileState::Accepted; }
    // As after a refused HEX file, with its reason in label_2.
    void setFileRefused(const QString &reason)
    {
        w.fileState = Vexofwloader::FileState::Refused;
        w.ui.label_2->setText(reason);
    }
    // A write in progress, as far as the window's other inputs (a drop, say) are concerned.
    bool flashRunning() const { return w.flashRunning; }
    void setFlashRunning(bool running) { w.flashRunning = running; }
    // The "Neu gestartet" button while it is shown; else null.
    QPushButton *restartButton() const
    {
        return w.restartButton && w.restartButton->isVisibleTo(&w) ? w.restartButton : nullptr;
    }
    // The question whether a marked device was restarted, while it is shown; else null.
    QMessageBox *restartQuestion() const
    {
        return w.restartQuestion && w.restartQuestion->isVisible() ? w.restartQuestion : nullptr;
    }
    // The timer that watches the found device while nobody writes.
    QTimer *idleWatch() const { return w.search->idleWatch; }

    // The same look for suites that hold no probe object: the file and flash suites.

    // What the search leaves behind when a device answered, short of a real port.
    static void pretendDeviceFound(Vexofwloader &w) { setPortOpen(w, true); }
    static void stopSearch(Vexofwloader &w) { w.searchTimer->stop(); }
    // The state a found device and an accepted HEX file leave: port open, search stopped,
    // both buttons enabled. The writer's timing check is set for a simulated device without
    // line timing (see setLineRate).
    static bool attach(Vexofwloader &w, const QString &deviceFile)
    {
        setLineRate(w, unpacedLineRate);
        const bool opened = w.search->adoptPort(deviceFile);
        w.ui.pushButton->setEnabled(true);
        w.ui.pushButton_2->setEnabled(opened);
        return opened;
    }
    static void setImage(Vexofwloader &w, const std::vector<int> &image, int imageLength)
    {
        std::copy(image.begin(), image.end(), w.flashImage);
        w.imageLength = imageLength;
    }
    static std::vector<int> image(const Vexofwloader &w)
    {
        return std::vector<int>(std::begin(w.flashImage), std::end(w.flashImage));
    }
    static int imageLength(const Vexofwloader &w) { return w.imageLength; }
    static void setLimits(Vexofwloader &w, int firstReplyMs, int replyMs)
    {
        w.flashTimeLimits.firstReply = std::chrono::milliseconds(firstReplyMs);
        w.flashTimeLimits.reply = std::chrono::milliseconds(replyMs);
    }
    // A simulated device without line timing answers as fast as the pseudo-terminal carries
    // bytes; at this rate a frame's line time is well under a microsecond, so its replies
    // count. A device paced like a line is checked at the rate it keeps (the program takes
    // the port's).
    static constexpr int unpacedLineRate = 1'000'000'000;
    static void setLineRate(Vexofwloader &w, int rate) { w.flashTimeLimits.lineRate = rate; }
    static void setPortOpen(Vexofwloader &w, bool open)
    {
        w.search->current = open ? DeviceSearch::State::Found : DeviceSearch::State::Probing;
        if (!open)
            w.search->idleWatch->stop();
    }
    static void closeModem(Vexofwloader &w) { w.search->modem()->closePort(); }
    // The search holds the device found (idle or being written).
    static bool portOpen(const Vexofwloader &w)
    {
        return w.search->state() == DeviceSearch::State::Found
            || w.search->state() == DeviceSearch::State::Writing;
    }
    static bool modemOpen(const Vexofwloader &w) { return w.search->modem()->isOpen(); }
    static bool flashRunning(const Vexofwloader &w) { return w.flashRunning; }
    static QTimer *searchTimer(const Vexofwloader &w) { return w.searchTimer; }
    static QProgressBar *progress(const Vexofwloader &w) { return w.flashProgress; }
    static const Ui::LumoFWloader &ui(const Vexofwloader &w) { return w.ui; }
    static QPushButton *restartButton(const Vexofwloader &w) { return w.restartButton; }
    // The Write Flash slot returns at once; the run goes on behind the window until the
    // writer reports.
    static bool waitForRun(const Vexofwloader &w, int timeoutMs = 30000)
    {
        QElapsedTimer clock;
        clock.start();
        while (w.flashRunning && clock.elapsed() < timeoutMs)
            QTest::qWait(5);
        return !w.flashRunning;
    }
    // The slot itself, for states in which the button could not be pressed.
    static void writeFlash(Vexofwloader &w) { w.on_pushButton_2_clicked(); }

private:
    Vexofwloader &w;
};

#endif // KORVIX_LOADERPROBE_H
