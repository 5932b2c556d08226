#include "vexofwloader.h"

#include "flashwriter.h"
#include "labelcolour.h"
#include "messages.h"
#include "modem.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTimer>

#include <vector>

namespace {
// The progress bar takes no more of the status bar than this; a message that still does not
// fit beside it gets the whole bar.
const int progressWidth = 110;
// How often the progress display follows the device at most.
const int progressIntervalMs = 250;

} // namespace

void Vexofwloader::on_pushButton_2_clicked()
{
    if (flashRunning)
        return;
    if (search->state() != DeviceSearch::State::Found || !modem->isOpen()) {
        showStatus({ tr("Kein Geraet verbunden, Flash nicht beschrieben!") });
        return;
    }
    if (!FlashWriter::acceptsImageLength(imageLength)) {
        showStatus({ tr("HEX-Datei zu lang fuer das Geraet, Flash nicht beschrieben!") });
        return;
    }
    // The device gets the low 8 bits of every entry.
    std::vector<quint8> image(std::begin(flashImage), std::end(flashImage));
    if (!flashWriter) {
        flashWriter = new FlashWriter(this);
        progressPacer = new QTimer(this);
        progressPacer->setSingleShot(true);
        progressPacer->setInterval(progressIntervalMs);
        connect(progressPacer, &QTimer::timeout, this, &Vexofwloader::showLatestProgress);
        connect(flashWriter, &FlashWriter::progress, this, &Vexofwloader::showFlashProgress);
        connect(flashWriter, &FlashWriter::finished, this, &Vexofwloader::showFlashOutcome);
    }
    flashWriter->setTimeLimits(flashTimeLimits);
    if (!flashWriter->start(modem, Modem::deviceFileFor(search->portName()), image, imageLength)) {
        if (flashWriter->lastRefusal() == FlashWriter::Refusal::MarkNotStored) {
            // Without its mark a failed run would leave the device open to the next probe.
            showStatus({ tr("Neustartmarke nicht speicherbar, Flash nicht beschrieben"),
                         flashWriter->lastRefusalReason() });
            return;
        }
        // The device still waits for the restart an earlier run asked for.
        ui.label_3->setText(tr("FW: unvollstaendig, neu starten!"));
        showStatus({ tr("Geraet erst neu starten, Flash nicht beschrieben!") });
        return;
    }

    beginFlashRecord(image);

    // Nothing may change the image, start a second run or close the window under a running
    // transfer; closeEvent refuses the window's own close control.
    flashRunning = true;
    search->beginWrite();
    if (restartButton)
        restartButton->setEnabled(false);
    hexFileButtonWasEnabled = ui.pushButton->isEnabled();
    ui.pushButton->setEnabled(false);
    ui.pushButton_2->setEnabled(false);
    ui.pushButton_3->setEnabled(false);

    if (!flashProgress) {
        flashProgress = new QProgressBar(this);
        flashProgress->setMaximumWidth(progressWidth);
        ui.statusBar->addPermanentWidget(flashProgress);
    }
    flashProgress->setRange(0, FlashTransfer::blockTotal(imageLength));
    flashProgress->setValue(0);
    shownProgress = { -1, 0 };
    flashProgress->setFormat("%v / %m");
    flashProgress->show();
    showFlashMessage(tr("Flash schreiben starten, bitte warten!"));
}

void Vexofwloader::showFlashProgress(int framesConfirmed, int blockTotal)
{
    // Every repaint costs the writer's thread a little of its turn-around on a small machine:
    // the display follows the device at most every progressIntervalMs, the latest count
    // always shown.
    shownProgress = { framesConfirmed, blockTotal };
    if (progressPacer->isActive())
        return;
    showLatestProgress();
    progressPacer->start();
}

void Vexofwloader::showLatestProgress()
{
    if (!flashRunning || shownProgress.first < 0)
        return;
    ui.label_2->setText(tr("Block: %1 / %2").arg(shownProgress.first).arg(shownProgress.second));
    flashProgress->setValue(shownProgress.first);
    shownProgress.first = -1;
    const QString writing = tr("Flash wird beschrieben!");
    if (ui.statusBar->currentMessage() != writing)
        showFlashMessage(writing);
}

void Vexofwloader::showFlashOutcome(const FlashWriter::Result &result)
{
    flashRunning = false;
    progressPacer->stop();
    ui.pushButton_3->setEnabled(true);
    recordFlashOutcome(result);
    if (restartButton)
        restartButton->setEnabled(true);
    if (result.outcome == FlashWriter::Outcome::Written) {
        search->endWrite(true);
        ui.label_2->setText(
            tr("Block: %1 / %2").arg(result.framesConfirmed).arg(result.blockTotal));
        setTextColour(ui.label_2, Qt::darkGreen);
        ui.label_3->setText(tr("FW: neu, Exit Programm"));
        flashProgress->setValue(flashProgress->maximum());
        flashProgress->setFormat(QString("%1 s").arg(result.elapsedMs / 1000.0, 0, 'f', 1));
        showFlashMessage(tr("Flash neu beschrieben!"));
        // A second press writes the whole image again.
        ui.pushButton->setEnabled(hexFileButtonWasEnabled);
        ui.pushButton_2->setEnabled(true);
        return;
    }

    // Say how far the run got, counted in frames the device confirmed. What the device holds
    // now is no working firmware, and its boot loader only listens again after a restart (the
    // writer has marked it so). The texts fit their labels; the firmware line keeps the cure in
    // view when the search takes the status bar over again.
    ui.label_2->setText(tr("Abbruch: %1 / %2, %3")
                            .arg(result.framesConfirmed)
                            .arg(result.blockTotal)
                            .arg(Messages::writeOutcome(result.outcome)));
    setTextColour(ui.label_2, Qt::red);
    ui.label_3->setText(tr("FW: unvollstaendig, neu starten!"));
    flashProgress->hide(); // the message and the search's texts need the status bar's room
    if (result.markNotStored.isEmpty())
        showStatus({ tr("Flash nicht vollstaendig beschrieben, Geraet neu starten!") });
    else
        showStatus(
            { tr("Neustartmarke nicht speicherbar, Geraet neu starten"), result.markNotStored });

    // Nothing more goes to this device from here: the search releases the port and searches
    // again. A marked device is found again only after the user confirmed its restart; one
    // that went away is found as soon as it is back. Write Flash waits for the device; the
    // file stays accepted (or the run would not have started) and the image stays. The
    // failure text stays readable: nothing covers it, and the search leaves label_2 alone.
    search->endWrite(false);
    ui.pushButton->setEnabled(true);
    ui.pushButton_2->setEnabled(false);
    fileState = FileState::Accepted;
}

void Vexofwloader::showFlashMessage(const QString &text)
{
    ui.statusBar->showMessage(text, 0);
    clearStatusToolTip();
    if (!flashProgress || flashProgress->isHidden())
        return;
    // The status bar cuts off at the right whatever does not fit. The message keeps a few
    // pixels from the left end and stops at the progress bar.
    const int needed = QFontMetrics(ui.statusBar->font()).horizontalAdvance(text);
    if (needed > flashProgress->x() - 6 - 6)
        flashProgress->hide();
}

void Vexofwloader::closeEvent(QCloseEvent *event)
{
    if (flashRunning) {
        // Closing now would leave the device with half a firmware.
        event->ignore();
        showStatus({ tr("Flash wird beschrieben, Beenden erst danach!") });
        return;
    }
    QMainWindow::closeEvent(event);
}
