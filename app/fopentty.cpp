#include "vexofwloader.h"

#include "hardwaresearch.h"
#include "modem.h"
#include "portaccess.h"

#include <QDebug>
#include <QPalette>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <iterator>

using namespace HardwareSearch;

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
    portName = portList.at(portIndex);
    const QString deviceFile = Modem::deviceFileFor(portName);
    accessNotice.portProbed(portIndex);
    ui.statusBar->showMessage(searchStatusText(portName, deviceFile, accessNotice.text()));

    portOpen = modem->openPort(portName);
    if (portOpen) {
        // Whatever waits on the line is left over from before; it must not pass for the
        // answer to our query.
        drainInput();
        modem->writeText(versionRequest); // a lost query shows up as a missing reply
        awaitingVersion = true;
        searchTimer->start(replyWaitMs);
        return;
    }

    if (modem->lastOpenError() == Modem::OpenError::AccessDenied
        && accessNotice.accessDenied(portIndex, deviceFile))
        ui.statusBar->showMessage(searchStatusText(portName, deviceFile, accessNotice.text()));
    portIndex = nextPortIndex(portIndex, portList.size());
    searchTimer->start(unopenedPortMs);
    awaitingVersion = false;
    // A port that opened but could not be configured is still held.
    modem->closePort();
}

void Vexofwloader::evaluateVersionReply()
{
    awaitingVersion = false;
    const int count = modem->readData(replyBuffer, versionReadLimit);
    const VersionReply reply = readVersionReply(replyBuffer, count);
    if (!reply.complete) {
        giveUpPort();
        return;
    }

    hardwareId = reply.hardwareId;
    firmwareVersion = reply.firmwareVersion;
    qDebug() << "HW:" << hardwareId;
    qDebug("Version: %03i", firmwareVersion);

    switch (reply.verdict()) {
    case ReplyVerdict::Suitable:
        showDeviceFound();
        return;
    case ReplyVerdict::VersionTooOld:
        // Our device, but the user has to update it some other way first. Say so, and keep
        // looking: another port may carry a device we can load.
        ui.label_2->setPalette(QPalette()); // no colour left over from a flash write
        ui.label_2->setText(tr("FW Version ist nicht geeignet!"));
        ui.label_3->setText(firmwareVersionText(firmwareVersion));
        break;
    case ReplyVerdict::NoAnswer:
    case ReplyVerdict::Rejected:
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
        // A file was accepted before the device was there: it may be written at once.
        ui.pushButton_2->setEnabled(true);
        ui.label_2->setText(tr("Write Flash ausfuehren!"));
    } else {
        ui.label_2->setText(tr("HEX-Datei laden!"));
    }
    writeReadyWhenFound = false;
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
