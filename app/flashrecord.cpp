#include "vexofwloader.h"

#include "historysystem.h"
#include "modem.h"

#include <QLabel>
#include <QStatusBar>

void Vexofwloader::beginFlashRecord(const std::vector<quint8> &image)
{
    flashRecord = WriteRecord::begin("korvix-fwloader", KORVIX_VERSION);
    flashRecord.port = search->portName();
    // The file the search opened, not what the port's name leads to by now (the settings
    // may have been changed since).
    flashRecord.deviceFile = search->result().deviceFile;
    if (flashRecord.deviceFile.isEmpty())
        flashRecord.deviceFile = Modem::deviceFileFor(search->portName());
    const HistorySystem::UsbIdentity usb = HistorySystem::usbIdentity(flashRecord.deviceFile);
    flashRecord.usbVendorId = usb.vendorId;
    flashRecord.usbProductId = usb.productId;
    flashRecord.usbSerial = usb.serial;
    flashRecord.firmwareVersion = search->result().firmwareVersion;
    flashRecord.file = loadedFile;
    flashRecord.fileSha256 = loadedFileSha256;
    flashRecord.imageSha256 = WriteRecord::imageDigest(image, imageLength);
}

void Vexofwloader::recordFlashOutcome(const FlashWriter::Result &result)
{
    flashRecord.setOutcome(result);
    const QString problem = writeHistory.append(flashRecord);
    if (!problem.isEmpty() && !historyNotice) {
        // Once, and for good: the run's own messages keep the status bar's message area.
        historyNotice = new QLabel(tr("Verlauf nicht gespeichert!"), this);
        historyNotice->setToolTip(problem);
        ui.statusBar->addPermanentWidget(historyNotice);
    }
    // The note lives in the status bar's tooltip: the run's own texts keep the bar.
    if (!flashRecord.repliesSlow()) {
        ui.statusBar->setToolTip(QString());
        return;
    }
    ui.statusBar->setToolTip(
        tr("Die Antworten des Geraets kamen im Mittel %1 ms zu spaet: der USB-Seriell-Adapter "
           "haelt sie zurueck. Abhilfe: Latenz-Timer des Adapters auf 1 ms setzen (Linux: "
           "latency_timer bzw. die udev-Regel des Pakets; Windows: Geraete-Manager, Anschluss, "
           "Eigenschaften, Erweitert).")
            .arg(flashRecord.replyMedianMs, 0, 'f', 1));
}
