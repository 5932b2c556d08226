#include "vexofwloader.h"

#include "hexfile.h"
#include "korvixdevice.h"
#include "labelcolour.h"
#include "messages.h"
#include "restartmarks.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QSettings>
#include <QUrl>

#include <algorithm>

namespace {
const char firmwareFolder[] = "korvixfw";

static_assert(Vexofwloader::flashImageSize == HexFile::imageSize,
              "the window's image and the HEX reader's must be the same size");

// Where the dialog starts: the folder of the last accepted file while it exists, else
// "korvixfw" in the working directory (the layout of a loader started from its own folder),
// else the home folder: an installed loader is started from anywhere, and the working
// directory of a menu entry says nothing about where firmware files are.
QDir dialogFolder()
{
    QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    const QString last = settings.value(Korvix::Settings::lastHexFolderKey).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return QDir(last);
    QDir startDir(QDir::currentPath());
    if (startDir.cd(firmwareFolder))
        return startDir;
    return QDir::home();
}

void rememberFolder(const QString &filePath)
{
    if (!SettingsFile::writable())
        return; // never through a link, nor over what stands in the settings file's place
    QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    settings.setValue(Korvix::Settings::lastHexFolderKey, QFileInfo(filePath).absolutePath());
}
} // namespace

void Vexofwloader::on_pushButton_clicked()
{
    const QDir startDir = dialogFolder();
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
    // The label speaks of this file from now on, whatever becomes of it.
    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    ui.label->setToolTip(QDir::toNativeSeparators(absolutePath));
    // Never blocks: a FIFO or device file is refused before anything is read.
    const HexFile::Result result = HexFile::readFile(absolutePath);
    // The short digest lets a technician match the file with the write history's records.
    if (!result.sha256.isEmpty())
        ui.label->setToolTip(QString("%1\nSHA-256 %2")
                                 .arg(QDir::toNativeSeparators(absolutePath),
                                      QString::fromLatin1(result.sha256.toHex().left(12))));

    if (result.accepted()) {
        std::copy(result.image.begin(), result.image.end(), flashImage);
        loadedFile = absolutePath;
        loadedFileSha256 = result.sha256;
        imageLength = result.imageLength;
        rememberFolder(absolutePath);
        // Write Flash needs the device as well: a file loaded during the search waits for it.
        fileState = FileState::Accepted;
        ui.pushButton_2->setEnabled(deviceFound());
        ui.label->setText(tr("HEX-Datei OK!! Laenge: %1 Byte").arg(result.extent()));
        if (deviceFound())
            ui.label_2->setText(tr("Write Flash ausfuehren!"));
        setTextColour(ui.label, Qt::darkGreen);
        return;
    }

    // The image in memory is still the last good file, but the user has just asked for a
    // different one; Write Flash waits until a file is accepted again.
    ui.pushButton_2->setEnabled(false);
    fileState = FileState::Refused;
    ui.label->setText(result.outcome == HexFile::Outcome::Unreadable
                          ? tr("HEX-Datei nicht lesbar!")
                          : tr("HEX-Datei nicht geeignet!!"));
    ui.label_2->setText(Messages::hexRefusal(result));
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
