#include "vexofwloader.h"

#include "labelcolour.h"
#include "hexfile.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QUrl>

#include <algorithm>

namespace {
const char firmwareFolder[] = "korvixfw";

static_assert(Vexofwloader::flashImageSize == HexFile::imageSize,
              "the window's image and the HEX reader's must be the same size");
} // namespace

void Vexofwloader::on_pushButton_clicked()
{
    QDir startDir(QDir::currentPath());
    startDir.cd(firmwareFolder); // if it is missing, the dialog starts in the working directory
    const QString chosen = QFileDialog::getOpenFileName(this, tr("HEX-Datei Laden", "FileDialog"),
                                                        startDir.filePath("*.hex"),
                                                        tr("HEX-Datei (*.hex)", "FileDialog"));
    ui.label_2->setText("");

    if (chosen.isEmpty()) {
        ui.label->setText(tr("HEX-Datei Laden, Abbruch!"));
        setTextColour(ui.label, Qt::red);
        return;
    }
    loadHexFile(startDir.filePath(chosen));
}

// Everything after the dialog: the file named on the command line and a file dropped on the
// window come in here too, so that they meet the same checks and the same texts.
void Vexofwloader::loadHexFile(const QString &path)
{
    ui.label_2->setPalette(QPalette()); // a refused drop may have coloured it
    ui.label_2->setText("");
    QFile file(path);
    HexFile::Result result;
    if (file.open(QIODevice::ReadOnly))
        result = HexFile::read(file);

    if (result.accepted()) {
        std::copy(result.image.begin(), result.image.end(), flashImage);
        imageLength = result.imageLength;
        // Write Flash needs the device as well: a file loaded during the search waits for it.
        writeReadyWhenFound = !deviceFound();
        ui.pushButton_2->setEnabled(deviceFound());
        ui.label->setText(tr("HEX-Datei OK!! Laenge: %1 Byte").arg(imageLength, 0, 10));
        if (deviceFound())
            ui.label_2->setText(tr("Write Flash ausfuehren!"));
        setTextColour(ui.label, Qt::darkGreen);
        return;
    }

    // The image in memory is still the last good file, but the user has just asked for a
    // different one; Write Flash waits until a file is accepted again.
    ui.pushButton_2->setEnabled(false);
    writeReadyWhenFound = false;
    if (result.outcome == HexFile::Outcome::Unreadable) {
        ui.label->setText(tr("HEX-Datei nicht lesbar!"));
        setTextColour(ui.label, Qt::red);
        return;
    }
    if (result.outcome == HexFile::Outcome::TooLarge)
        ui.label_2->setText(tr("Datei groesser als %1 KB").arg(HexFile::maxFileSize / 1024));
    else
        ui.label_2->setText(result.reason);
    ui.label->setText(tr("HEX-Datei nicht geeignet!!"));
    setTextColour(ui.label, Qt::red);
}

namespace {
// What a drop of these URLs asks for: one local .hex file, or a reason to refuse it.
struct DroppedFile
{
    QString path;
    QString refusal;
};

DroppedFile droppedHexFile(const QList<QUrl> &urls)
{
    if (urls.size() != 1)
        return { QString(), Vexofwloader::tr("Bitte nur eine HEX-Datei ablegen!") };
    const QUrl &url = urls.first();
    // The same names the dialog offers; Windows tools like to write ".HEX".
    if (!url.isLocalFile()
        || QFileInfo(url.toLocalFile()).suffix().compare("hex", Qt::CaseInsensitive) != 0)
        return { QString(), Vexofwloader::tr("Nur HEX-Dateien (*.hex) ablegen!") };
    return { url.toLocalFile(), QString() };
}
} // namespace

void Vexofwloader::dragEnterEvent(QDragEnterEvent *event)
{
    // Anything that names files is taken, so that a refused drop can say why; text and the
    // like are refused by the cursor alone. A running write changes nothing.
    if (!flashRunning && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void Vexofwloader::dropEvent(QDropEvent *event)
{
    if (flashRunning || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    const DroppedFile dropped = droppedHexFile(event->mimeData()->urls());
    if (!dropped.refusal.isEmpty()) {
        // The loaded file, its image and Write Flash stay as they were.
        ui.label_2->setText(dropped.refusal);
        setTextColour(ui.label_2, Qt::red);
        return;
    }
    loadHexFile(dropped.path);
}
