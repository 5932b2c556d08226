#include "vexofwloader.h"

#include "devicesearch.h"
#include "hardwaresearch.h"
#include "modem.h"
#include "restartmarks.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>

// A device that an aborted write left inside a frame must be switched off and on before it is
// sent anything again. The status bar says so while the search passes its port, and the
// "Neu gestartet" button beside it stays until no such device is left: the user presses it
// when the restart is done, whenever that is, and nothing covers the failure text meanwhile.
void Vexofwloader::updateRestartButton()
{
    const QStringList pending = search->restartsPending();
    if (pending.isEmpty()) {
        if (restartButton)
            restartButton->hide();
        if (restartQuestion && restartQuestion->isVisible()
            && !RestartMarks::isMarked(restartQuestionFile))
            restartQuestion->reject();
        return;
    }
    if (!restartButton) {
        restartButton = new QPushButton(tr("Neu gestartet"), this);
        restartButton->setObjectName("restartButton");
        ui.statusBar->addPermanentWidget(restartButton);
        connect(restartButton, &QPushButton::clicked, this, &Vexofwloader::askForRestart);
    }
    restartButton->setToolTip(
        tr("Geraet an %1 aus- und wieder einschalten, dann hier bestaetigen").arg(pending.first()));
    restartButton->setEnabled(!flashRunning);
    restartButton->show();
}

void Vexofwloader::askForRestart()
{
    const QStringList pending = search->restartsPending();
    if (pending.isEmpty() || flashRunning) {
        updateRestartButton();
        return;
    }
    if (!restartQuestion) {
        restartQuestion = new QMessageBox(this);
        restartQuestion->setIcon(QMessageBox::Question);
        restartQuestion->setWindowTitle(tr("Geraet neu starten"));
        restartQuestion->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        restartQuestion->setDefaultButton(QMessageBox::No);
        restartQuestion->button(QMessageBox::Yes)->setText(tr("Ja"));
        restartQuestion->button(QMessageBox::No)->setText(tr("Nein"));
        connect(restartQuestion, &QMessageBox::finished, this, &Vexofwloader::restartAnswered);
    }
    restartQuestionFile = pending.first();
    restartQuestion->setText(
        tr("Das Geraet an %1 hat einen Flash-Schreibvorgang nicht beendet und muss aus- "
           "und wieder eingeschaltet werden.\n\nIst das Geraet neu gestartet?")
            .arg(restartQuestionFile));
    // Asked because the user pressed the button; the search keeps running behind it.
    restartQuestion->open();
}

// The one place where the window clears a restart mark.
void Vexofwloader::restartAnswered(int button)
{
    const QString deviceFile = restartQuestionFile;
    restartQuestionFile.clear();
    if (deviceFile.isEmpty() || button != QMessageBox::Yes)
        return; // "not yet": the button stays, nothing waits
    QString reason;
    switch (search->confirmRestart(deviceFile, &reason)) {
    case DeviceSearch::RestartConfirmation::Confirmed:
        // The device is asked with the version query again before anything else; a boot
        // loader that was not restarted takes the query for frame data and gives no reply,
        // and a round later the status bar asks whether it really was restarted.
        restartHint.clear();
        accessNotice = PortAccessNotice(); // its notice is void now
        break;
    case DeviceSearch::RestartConfirmation::PortBusy:
        // Not while another program holds the port: it may be writing the device, and its run
        // needs the mark should it fail.
        showStatus(
            { tr("Neustart nicht bestaetigt, ein anderes Programm benutzt %1!").arg(deviceFile) });
        break;
    case DeviceSearch::RestartConfirmation::NotCleared:
        showStatus({ tr("Neustartmarke nicht entfernbar"), reason });
        break;
    case DeviceSearch::RestartConfirmation::NotMarked:
        break;
    }
    updateRestartButton();
}
