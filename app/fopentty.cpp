#include "vexofwloader.h"

#include "devicesearch.h"
#include "hardwaresearch.h"
#include "messages.h"
#include "modem.h"
#include "portaccess.h"
#include "statustext.h"

#include <QFontMetrics>
#include <QPalette>
#include <QPushButton>
#include <QSizeGrip>
#include <QStatusBar>
#include <QTimer>

using namespace HardwareSearch;

// One step of the search for the device, as every tick of searchTimer runs it. A step never
// waits: the search restarts its timer with the time the next step needs, so the window stays
// responsive while the search goes through the ports.
void Vexofwloader::fopentty()
{
    search->step();
}

void Vexofwloader::connectSearch()
{
    connect(search, &DeviceSearch::probing, this, &Vexofwloader::showProbing);
    connect(search, &DeviceSearch::deviceFound, this, &Vexofwloader::showDeviceFound);
    connect(search, &DeviceSearch::oldFirmware, this, &Vexofwloader::showOldFirmware);
    connect(search, &DeviceSearch::restartNeeded, this, &Vexofwloader::showRestartNeeded);
    connect(search, &DeviceSearch::accessDenied, this, &Vexofwloader::showAccessDenied);
    connect(search, &DeviceSearch::deviceLost, this, &Vexofwloader::showDeviceLost);
    connect(search, &DeviceSearch::noDeviceInRound, this, &Vexofwloader::showNoDevice);
    connect(search, &DeviceSearch::restartUnanswered, this, &Vexofwloader::showRestartUnanswered);
}

void Vexofwloader::showProbing(int index, const QString &portName, const QString &deviceFile)
{
    probingIndex = index;
    accessNotice.portProbed(index);
    searchActivity = searchStatusText(portName, deviceFile, QString());
    showSearchStatus();
}

// What the user must act on comes first: a confirmed restart without an answer, a port we may
// not open or that needs a restart, a round without a device; then what the search does.
// Whatever the status bar has no room for is left out from the end (app/statustext.h).
void Vexofwloader::showSearchStatus()
{
    QStringList parts;
    const QString notice = restartHint.isEmpty() ? accessNotice.text() : restartHint;
    // A notice says best why no device was found; the general hint stands in for it.
    if (!notice.isEmpty())
        parts << notice;
    if (noDeviceInRound) {
        parts << tr("Kein Geraet gefunden");
        if (notice.isEmpty())
            parts << tr("Kabel, Strom und Rechte pruefen");
    }
    parts << searchActivity;
    showStatus(parts);
}

void Vexofwloader::showStatus(const QStringList &parts)
{
    const QString full = parts.join(" - ");
    const QString shown = fitStatusText(parts, QFontMetrics(ui.statusBar->font()), statusRoom());
    ui.statusBar->showMessage(shown);
    // The tooltip holds the whole text while the bar shows it shortened; another tooltip (the
    // slow adapter's note) stays.
    if (shown != full) {
        ui.statusBar->setToolTip(full);
        statusToolTip = full;
    } else {
        clearStatusToolTip();
    }
}

void Vexofwloader::clearStatusToolTip()
{
    if (!statusToolTip.isEmpty() && ui.statusBar->toolTip() == statusToolTip)
        ui.statusBar->setToolTip(QString());
    statusToolTip.clear();
}

// The room a message has in the status bar: from a few pixels off the left end to the first
// permanent widget or the size grip.
int Vexofwloader::statusRoom() const
{
    const int margin = 6;
    int right = width() - 2 * margin;
    const QSizeGrip *grip = ui.statusBar->findChild<QSizeGrip *>();
    if (grip && grip->isVisibleTo(ui.statusBar))
        right = width() - grip->sizeHint().width() - margin;
    if (restartButton && restartButton->isVisibleTo(ui.statusBar))
        right -= restartButton->sizeHint().width() + margin;
    return right - margin;
}

void Vexofwloader::showAccessDenied(const ProbeResult &result)
{
    if (accessNotice.raise(probingIndex, Messages::accessNotice(result.deviceFile, result.access)))
        showSearchStatus();
}

void Vexofwloader::showRestartNeeded(const ProbeResult &result)
{
    updateRestartButton();
    if (accessNotice.raise(probingIndex, restartNoticeText(result.portName)))
        showSearchStatus();
}

void Vexofwloader::showNoDevice()
{
    if (noDeviceInRound)
        return;
    noDeviceInRound = true;
    showSearchStatus();
}

void Vexofwloader::showRestartUnanswered(const QString &, const QString &)
{
    restartHint = tr("Geraet antwortet nicht - wirklich neu gestartet?");
    showSearchStatus();
}

void Vexofwloader::showOldFirmware(const ProbeResult &result)
{
    // Our device, but the user has to update it some other way first. Say so (unless a
    // refused file's reason is there to read), and keep looking: another port may carry a
    // device we can load.
    ui.label_3->setText(firmwareVersionText(result.firmwareVersion));
    if (fileState == FileState::Refused)
        return;
    ui.label_2->setPalette(QPalette()); // no colour left over from a flash write
    ui.label_2->setText(tr("FW Version ist nicht geeignet!"));
}

void Vexofwloader::showDeviceFound(const ProbeResult &result)
{
    noDeviceInRound = false;
    restartHint.clear();
    updateRestartButton();
    showStatus({ tr("HW gefunden an: ") + portDescription(result.portName, result.deviceFile) });
    ui.label_3->setText(firmwareVersionText(result.firmwareVersion));
    ui.pushButton->setEnabled(true);
    // A refused file's reason stays until another file is chosen.
    if (fileState == FileState::Refused)
        return;
    // After a write that lost the device, label_2 still wears that write's red (or green);
    // the prompt starts afresh in the window's own colour.
    ui.label_2->setPalette(QPalette());
    if (fileState == FileState::Accepted) {
        // A file was accepted before the device was there, or while it was away: it may be
        // written at once.
        ui.pushButton_2->setEnabled(true);
        ui.label_2->setText(tr("Write Flash ausfuehren!"));
    } else {
        ui.label_2->setText(tr("HEX-Datei laden!"));
    }
}

bool Vexofwloader::deviceFound() const
{
    return search->state() == DeviceSearch::State::Found && !flashRunning;
}

void Vexofwloader::drainInput()
{
    search->drainInput();
}

void Vexofwloader::showDeviceLost(const ProbeResult &device)
{
    // Write Flash waits for the device as at start-up; the loaded image stays, and an accepted
    // file may be written as soon as the device is back. The HEX file button stays usable.
    ui.pushButton_2->setEnabled(false);
    ui.label_3->setText("");
    if (fileState != FileState::Refused) {
        ui.label_2->setPalette(QPalette());
        ui.label_2->setText(tr("HW getrennt, bitte anschliessen!"));
    }
    showStatus({ tr("HW getrennt: ") + portDescription(device.portName, device.deviceFile) });
}
