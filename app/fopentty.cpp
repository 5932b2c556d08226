#include "vexofwloader.h"

#include "hardwaresearch.h"
#include "modem.h"
#include "portaccess.h"
#include "portprobe.h"
#include "restartmarks.h"

#include <QDebug>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <iterator>

using namespace HardwareSearch;

namespace {
// How often the idle device is looked at: a device that goes away is noticed within this.
const int idleWatchMs = 250;
// After "Nein" the question for that device waits at least this long: the search passes the
// port every few seconds and must not nag the user each time.
const qint64 restartQuestionPauseMs = 60 * 1000;
// The search starts over after a lost device with the same pause it makes at start-up.
const int searchRestartMs = 200;
} // namespace

// One step of the search for the device, on every tick of searchTimer. A step never waits:
// it restarts the timer with the time the next step needs, so the window stays responsive
// while the search goes through the ports.
void Vexofwloader::fopentty()
{
    searchTimer->stop();
    if (awaitingVersion)
        evaluateVersionReply();
    else if (!portOpen)
        probeNextPort();
    // Otherwise the device has been found: its port stays open and the timer stays stopped.
}

void Vexofwloader::probeNextPort()
{
    if (portIndexAfterRestart >= 0 && portIndexAfterRestart < portList.size())
        portIndex = portIndexAfterRestart;
    portIndexAfterRestart = -1;
    portName = portList.at(portIndex);
    const QString deviceFile = Modem::deviceFileFor(portName);
    accessNotice.portProbed(portIndex);
    ui.statusBar->showMessage(searchStatusText(portName, deviceFile, accessNotice.text()));

    // The probe drains what waits on the line before the query, so that it cannot pass for
    // the answer; a query the port does not take within its limit gives the port up.
    portOpen = VersionProbe::start(*modem, portName, probeResult);
    if (portOpen) {
        std::fill(std::begin(replyBuffer), std::end(replyBuffer), 0);
        awaitingVersion = true;
        searchTimer->start(replyWaitMs);
        return;
    }

    noteUnopenedPort(deviceFile);
    portIndex = nextPortIndex(portIndex, portList.size());
    // A port that opened but stopped reading costs as much as one that gave no answer.
    searchTimer->start(probeResult.outcome == ProbeOutcome::QueryNotSent ? rejectedPortMs
                                                                         : unopenedPortMs);
    awaitingVersion = false;
    modem->closePort(); // the probe has closed it; a closed port stays closed
}

// What the user should hear about a port the search could not ask.
void Vexofwloader::noteUnopenedPort(const QString &deviceFile)
{
    switch (probeResult.outcome) {
    case ProbeOutcome::NoPermission:
        if (accessNotice.accessDenied(portIndex, deviceFile, probeResult.access))
            ui.statusBar->showMessage(searchStatusText(portName, deviceFile, accessNotice.text()));
        break;
    case ProbeOutcome::NeedsRestart:
        if (accessNotice.raise(portIndex, restartNoticeText(portName)))
            ui.statusBar->showMessage(searchStatusText(portName, deviceFile, accessNotice.text()));
        askForRestart(portIndex, deviceFile);
        break;
    default:
        break;
    }
}

void Vexofwloader::evaluateVersionReply()
{
    awaitingVersion = false;
    VersionProbe::finish(*modem, probeResult, replyBuffer);
    if (probeResult.outcome == ProbeOutcome::NoAnswer) {
        giveUpPort();
        return;
    }

    hardwareId = probeResult.hardwareId;
    firmwareVersion = probeResult.firmwareVersion;
    qDebug() << "HW:" << hardwareId;
    qDebug("Version: %03i", firmwareVersion);

    switch (probeResult.outcome) {
    case ProbeOutcome::Suitable:
        showDeviceFound();
        return;
    case ProbeOutcome::OldFirmware:
        // Our device, but the user has to update it some other way first. Say so, and keep
        // looking: another port may carry a device we can load.
        ui.label_2->setPalette(QPalette()); // no colour left over from a flash write
        ui.label_2->setText(tr("FW Version ist nicht geeignet!"));
        ui.label_3->setText(firmwareVersionText(firmwareVersion));
        break;
    default:
        break;
    }
    giveUpPort();
}

void Vexofwloader::giveUpPort()
{
    portIndex = nextPortIndex(portIndex, portList.size());
    searchTimer->start(rejectedPortMs);
    modem->closePort();
    portOpen = false;
}

void Vexofwloader::showDeviceFound()
{
    // The timer stays stopped and the port stays open for the flash write.
    ui.statusBar->showMessage(tr("HW gefunden an: ")
                              + portDescription(portName, Modem::deviceFileFor(portName)));
    ui.label_3->setText(firmwareVersionText(firmwareVersion));
    ui.pushButton->setEnabled(true);
    // After a write that lost the device, label_2 still wears that write's red (or green);
    // the prompt starts afresh in the window's own colour.
    ui.label_2->setPalette(QPalette());
    if (writeReadyWhenFound) {
        // A file was accepted before the device was there, or while it was away: it may be
        // written at once.
        ui.pushButton_2->setEnabled(true);
        ui.label_2->setText(tr("Write Flash ausfuehren!"));
    } else {
        ui.label_2->setText(tr("HEX-Datei laden!"));
    }
    writeReadyWhenFound = false;

    if (!idleWatch) {
        idleWatch = new QTimer(this);
        connect(idleWatch, &QTimer::timeout, this, &Vexofwloader::watchIdleDevice);
    }
    idleWatch->start(idleWatchMs);
}

bool Vexofwloader::deviceFound() const
{
    return portOpen && !awaitingVersion && !flashRunning;
}

void Vexofwloader::drainInput()
{
    if (portOpen) {
        unsigned char scratch[replyBufferSize];
        modem->readData(scratch, replyBufferSize);
    }
    std::fill(std::begin(replyBuffer), std::end(replyBuffer), 0);
}

void Vexofwloader::askForRestart(int index, const QString &deviceFile)
{
    if (restartQuestion && restartQuestion->isVisible())
        return; // one question at a time; the search goes on meanwhile
    const auto declined = restartDeclined.constFind(deviceFile);
    if (declined != restartDeclined.cend() && declined->elapsed() < restartQuestionPauseMs)
        return;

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
    restartQuestionFile = deviceFile;
    restartQuestionIndex = index;
    restartQuestion->setText(
        tr("Das Geraet an %1 hat einen Flash-Schreibvorgang nicht beendet und muss aus- "
           "und wieder eingeschaltet werden.\n\nIst das Geraet neu gestartet?")
            .arg(portDescription(portList.value(index), deviceFile)));
    // Window-modal but not blocking: the search keeps running behind the question.
    restartQuestion->open();
}

void Vexofwloader::restartAnswered(int button)
{
    if (restartQuestionFile.isEmpty())
        return;
    if (button == QMessageBox::Yes) {
        // Not while another program holds the port: it may be writing the device, and its run
        // needs the mark should it fail.
        QString reason;
        const RestartMarks::Confirmation confirmation
            = RestartMarks::confirmRestart(restartQuestionFile, &reason);
        if (confirmation == RestartMarks::Confirmation::PortHeld
            || confirmation == RestartMarks::Confirmation::NotCleared) {
            ui.statusBar->showMessage(
                confirmation == RestartMarks::Confirmation::PortHeld
                    ? tr("Neustart nicht bestaetigt, ein anderes Programm benutzt %1!")
                          .arg(portDescription(portList.value(restartQuestionIndex),
                                               restartQuestionFile))
                    : tr("Neustart-Markierung nicht entfernbar: %1").arg(reason),
                0);
            restartDeclined[restartQuestionFile].start();
            restartQuestionFile.clear();
            restartQuestionIndex = -1;
            return;
        }
        // The device is asked with the version query again before anything else; a boot
        // loader that was not restarted takes the query for frame data and gives no reply.
        restartDeclined.remove(restartQuestionFile);
        accessNotice.portProbed(restartQuestionIndex); // its notice is void now
        if (!portOpen)
            portIndexAfterRestart = restartQuestionIndex;
    } else {
        restartDeclined[restartQuestionFile].start();
    }
    restartQuestionFile.clear();
    restartQuestionIndex = -1;
}

void Vexofwloader::watchIdleDevice()
{
    if (flashRunning)
        return; // the write watches the line itself
    if (!portOpen || awaitingVersion) {
        idleWatch->stop();
        return;
    }
    // Nothing is sent: a hang-up or a failing line shows as a failed wait; what the device
    // says by itself while nobody asks is of no use and is thrown away.
    switch (modem->waitForInput(0)) {
    case Modem::WaitResult::Readable:
        drainInput();
        break;
    case Modem::WaitResult::TimedOut:
        break;
    case Modem::WaitResult::Failed:
        deviceLost();
        break;
    }
}

void Vexofwloader::deviceLost()
{
    idleWatch->stop();
    modem->closePort();
    portOpen = false;
    awaitingVersion = false;
    // The HEX file button and Write Flash wait for the device as at start-up; the loaded
    // image stays, and an accepted file may be written as soon as the device is back.
    writeReadyWhenFound = ui.pushButton_2->isEnabled();
    ui.pushButton->setEnabled(false);
    ui.pushButton_2->setEnabled(false);
    ui.label_3->setText("");
    ui.label_2->setPalette(QPalette());
    ui.label_2->setText(tr("HW getrennt, bitte anschliessen!"));
    ui.statusBar->showMessage(tr("HW getrennt: ")
                              + portDescription(portName, Modem::deviceFileFor(portName)));
    // The walk goes on from the lost port: a device plugged in again is usually found there.
    searchTimer->start(searchRestartMs);
}
