#include "vexofwloader.h"

#include "labelcolour.h"
#include "hexfile.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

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
        ui.label->setText("HEX-Datei Laden, Abbruch!");
        setTextColour(ui.label, Qt::red);
        return;
    }

    QFile file(startDir.filePath(chosen));
    HexFile::Result result;
    if (file.open(QIODevice::ReadOnly))
        result = HexFile::read(file);

    if (result.accepted()) {
        std::copy(result.image.begin(), result.image.end(), flashImage);
        imageLength = result.imageLength;
        ui.pushButton_2->setEnabled(true);
        ui.label->setText(QString("HEX-Datei OK!! Laenge: %1 Byte").arg(imageLength, 0, 10));
        ui.label_2->setText("Write Flash ausfuehren!");
        setTextColour(ui.label, Qt::darkGreen);
        return;
    }

    // The image in memory is still the last good file, but the user has just asked for a
    // different one; Write Flash waits until a file is accepted again.
    ui.pushButton_2->setEnabled(false);
    if (result.outcome == HexFile::Outcome::Unreadable) {
        ui.label->setText("HEX-Datei nicht lesbar!");
        setTextColour(ui.label, Qt::red);
        return;
    }
    if (result.outcome == HexFile::Outcome::TooLarge)
        ui.label_2->setText(QString("Datei groesser als %1 KB").arg(HexFile::maxFileSize / 1024));
    else
        ui.label_2->setText(result.reason);
    ui.label->setText("HEX-Datei nicht geeignet!!");
    setTextColour(ui.label, Qt::red);
}
