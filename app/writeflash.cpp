#include "vexofwloader.h"

#include "labelcolour.h"
#include "flashtransfer.h"
#include "modem.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>

namespace {
// When the device went away, the search starts over after the same pause it makes at start-up,
// so a device plugged in again is found on its own.
const int searchRestartMs = 200;

enum class ReplyWait { Received, TimedOut, DeviceGone };

// Waits up to `limit` for one byte from the device. It sleeps on the port in short slices and
// handles the window's events between them: the window keeps repainting, and the CPU rests
// while the device flashes.
ReplyWait waitForReplyByte(Modem *modem, unsigned char &byte, qint64 limitMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The limit is looked at before the input: a device that babbles faster than we
        // handle its bytes must not keep the run going past it.
        const qint64 left = limitMs - clock.elapsed();
        if (left <= 0)
            return ReplyWait::TimedOut;
        if (modem->readData(&byte, 1) == 1)
            return ReplyWait::Received;
        const qint64 slice = std::min<qint64>(left, FlashProtocol::waitSlice.count());
        switch (modem->waitForInput(int(slice))) {
        case Modem::WaitResult::Readable:
            break;
        case Modem::WaitResult::TimedOut:
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            break;
        case Modem::WaitResult::Failed:
            // Hang-up or line error: the device was unplugged or switched off.
            return ReplyWait::DeviceGone;
        }
    }
}

void sendFrame(Modem *modem, const FlashTransfer::Frame &frame)
{
    // One byte per write, as the device's boot loader has always been fed; the results are
    // not looked at, a lost line shows up in the wait for the next reply.
    for (unsigned char byte : frame)
        modem->writeByte(byte);
}
} // namespace

void Vexofwloader::on_pushButton_2_clicked()
{
    if (flashRunning)
        return;
    if (!portOpen || !modem->isOpen()) {
        ui.statusBar->showMessage(tr("Kein Geraet verbunden, Flash nicht beschrieben!"), 0);
        return;
    }
    FlashTransfer transfer(flashImage, flashImageSize, imageLength);
    if (transfer.state() == FlashTransfer::State::Refused) {
        ui.statusBar->showMessage(tr("HEX-Datei zu lang fuer das Geraet, Flash nicht beschrieben!"),
                                  0);
        return;
    }

    // Nothing may change the image, start a second run or close the window under a running
    // transfer; closeEvent refuses the window's own close control.
    flashRunning = true;
    const bool hexFileButtonWasEnabled = ui.pushButton->isEnabled();
    ui.pushButton->setEnabled(false);
    ui.pushButton_2->setEnabled(false);
    ui.pushButton_3->setEnabled(false);

    if (!flashProgress) {
        flashProgress = new QProgressBar(this);
        ui.statusBar->addPermanentWidget(flashProgress);
    }
    flashProgress->setRange(0, transfer.blockTotal());
    flashProgress->setValue(0);
    flashProgress->setFormat("%v / %m");
    flashProgress->show();

    QElapsedTimer runClock;
    runClock.start();

    // Drain before the command goes out, never after: a quick device may answer the command
    // before we look, and its first "k" must not be thrown away with stale input.
    drainInput();
    modem->writeText(FlashProtocol::writeCommand);
    ui.statusBar->showMessage(tr("Flash schreiben starten, bitte warten!"), 0);

    const QString progressText("Block: %1 / %2");
    // The limit runs from the command or the last frame until the "k" that releases the next
    // frame; other bytes are counted but do not buy the device more time.
    QElapsedTimer sinceRelease;
    sinceRelease.start();
    ReplyWait outcome = ReplyWait::Received;
    while (transfer.state() != FlashTransfer::State::Finished) {
        if (transfer.state() == FlashTransfer::State::FrameDue) {
            sendFrame(modem, transfer.takeFrame());
            flashProgress->setValue(transfer.framesSent());
            sinceRelease.restart();
            continue;
        }
        const auto limit
            = transfer.awaitingFirstReply() ? flashTimeLimits.firstReply : flashTimeLimits.reply;
        unsigned char byte = 0;
        outcome = waitForReplyByte(modem, byte, limit.count() - sinceRelease.elapsed());
        if (outcome != ReplyWait::Received)
            break;
        transfer.takeReply(byte);
        ui.label_2->setText(progressText.arg(transfer.replyCount()).arg(transfer.blockTotal()));
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        ui.statusBar->showMessage(tr("Flash wird beschrieben!"), 0);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    if (outcome == ReplyWait::Received) {
        for (unsigned char byte : FlashProtocol::endMarker)
            modem->writeByte(byte);
        ui.label_2->setText(progressText.arg(transfer.replyCount()).arg(transfer.blockTotal()));
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        ui.statusBar->showMessage(tr("Flash neu beschrieben!"), 0);
        setTextColour(ui.label_2, Qt::darkGreen);
        ui.label_3->setText("FW: neu, Exit Programm");

        flashProgress->setValue(flashProgress->maximum());
        flashProgress->setFormat(QString("%1 s").arg(runClock.elapsed() / 1000.0, 0, 'f', 1));
        // A second press writes the whole image again.
        ui.pushButton->setEnabled(hexFileButtonWasEnabled);
        ui.pushButton_2->setEnabled(true);
        ui.pushButton_3->setEnabled(true);
        flashRunning = false;
        return;
    }

    // The device stopped answering or went away: say how far the run got. What the device
    // holds now is no working firmware, and its boot loader only starts again after a restart.
    // The texts are short enough for their labels; the firmware line keeps the cure in view
    // when the search takes the status bar over again.
    const QString reason
        = outcome == ReplyWait::DeviceGone ? QString("getrennt!") : QString("keine Antwort!");
    ui.label_2->setText(QString("Abbruch: %1 / %2, %3")
                            .arg(transfer.framesSent())
                            .arg(transfer.blockTotal())
                            .arg(reason));
    setTextColour(ui.label_2, Qt::red);
    ui.label_3->setText("FW: unvollstaendig, neu starten!");
    ui.statusBar->showMessage(tr("Flash nicht vollstaendig beschrieben, Geraet neu starten!"), 0);
    ui.pushButton_3->setEnabled(true);

    if (outcome == ReplyWait::DeviceGone) {
        // The port is dead; search again so that the device is found once it is back. Write
        // Flash waits for a device and a loaded file, as at start-up; the image stays.
        modem->closePort();
        portOpen = false;
        awaitingVersion = false;
        flashProgress->hide(); // the search needs the status bar's room for its texts
        searchTimer->start(searchRestartMs);
    } else {
        // A device restarted on the same line answers on the port we hold: keep it, and let
        // the user write again.
        ui.pushButton->setEnabled(hexFileButtonWasEnabled);
        ui.pushButton_2->setEnabled(true);
    }
    flashRunning = false;
}

void Vexofwloader::closeEvent(QCloseEvent *event)
{
    if (flashRunning) {
        // Closing now would leave the device with half a firmware.
        event->ignore();
        ui.statusBar->showMessage(tr("Flash wird beschrieben, Beenden erst danach!"), 0);
        return;
    }
    QMainWindow::closeEvent(event);
}
