#ifndef KORVIX_LOADERPROBE_H
#define KORVIX_LOADERPROBE_H

// The one look inside the loader window that the test suites share: the window names this
// class its friend. It runs the search's steps where the timer would, and reads and sets the
// members the window keeps for the search, the image and the settings.

#include "vexofwloader.h"

#include "modem.h"

#include <QMessageBox>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>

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

private:
    Vexofwloader &w;
};

#endif // KORVIX_LOADERPROBE_H
