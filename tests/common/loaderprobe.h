#ifndef KORVIX_LOADERPROBE_H
#define KORVIX_LOADERPROBE_H

// The one look inside the loader window that the test suites share: the window names this
// class its friend. It runs the search's steps where the timer would, and reads and sets the
// members the window keeps for the search, the image and the settings.

#include "vexofwloader.h"

#include "modem.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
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

    QTimer *timer() const { return w.searchTimer; }
    Modem *modem() const { return w.modem; }
    const QStringList &portList() const { return w.portList; }
    int portIndex() const { return w.portIndex; }
    void setPortIndex(int index) { w.portIndex = index; }
    bool portOpen() const { return w.portOpen; }
    void setPortOpen(bool open) { w.portOpen = open; }
    bool awaitingVersion() const { return w.awaitingVersion; }
    QString portName() const { return w.portName; }
    QString hardwareId() const { return w.hardwareId; }
    int firmwareVersion() const { return w.firmwareVersion; }
    unsigned char *replyBuffer() { return w.replyBuffer; }
    const int *flashImage() const { return w.flashImage; }
    int imageLength() const { return w.imageLength; }
    int fontSize() const { return w.fontSize; }
    const Ui::LumoFWloader &ui() const { return w.ui; }
    QString status() const { return w.ui.statusBar->currentMessage(); }

    // A write in progress, as far as the window's other inputs (a drop, say) are concerned.
    bool flashRunning() const { return w.flashRunning; }
    void setFlashRunning(bool running) { w.flashRunning = running; }
    // The question whether a marked device was restarted, while it is shown; else null.
    QMessageBox *restartQuestion() const
    {
        return w.restartQuestion && w.restartQuestion->isVisible() ? w.restartQuestion : nullptr;
    }
    // The timer that watches the found device while nobody writes; null before one is found.
    QTimer *idleWatch() const { return w.idleWatch; }

    // The same look for suites that hold no probe object: the file and flash suites.

    // What the search leaves behind when a device answered, short of a real port.
    static void pretendDeviceFound(Vexofwloader &w) { w.portOpen = true; }
    static void stopSearch(Vexofwloader &w) { w.searchTimer->stop(); }
    // The state a found device and an accepted HEX file leave: port open, search stopped,
    // both buttons enabled. The writer's timing check is set for a simulated device without
    // line timing (see setLineRate).
    static bool attach(Vexofwloader &w, const QString &deviceFile)
    {
        setLineRate(w, unpacedLineRate);
        w.searchTimer->stop();
        w.portName = deviceFile;
        w.portOpen = w.modem->openPort(w.portName);
        w.ui.pushButton->setEnabled(true);
        w.ui.pushButton_2->setEnabled(w.portOpen);
        return w.portOpen;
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
    // count. A device paced like the real line is checked at Korvix::lineRate, as the
    // program does.
    static constexpr int unpacedLineRate = 1'000'000'000;
    static void setLineRate(Vexofwloader &w, int rate) { w.flashTimeLimits.lineRate = rate; }
    static void setPortOpen(Vexofwloader &w, bool open) { w.portOpen = open; }
    static void closeModem(Vexofwloader &w) { w.modem->closePort(); }
    static bool portOpen(const Vexofwloader &w) { return w.portOpen; }
    static bool modemOpen(const Vexofwloader &w) { return w.modem->isOpen(); }
    static bool flashRunning(const Vexofwloader &w) { return w.flashRunning; }
    static QTimer *searchTimer(const Vexofwloader &w) { return w.searchTimer; }
    static QProgressBar *progress(const Vexofwloader &w) { return w.flashProgress; }
    static const Ui::LumoFWloader &ui(const Vexofwloader &w) { return w.ui; }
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
