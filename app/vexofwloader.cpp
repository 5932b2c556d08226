#include "vexofwloader.h"

#include "korvixdevice.h"
#include "modem.h"
#include "restartmarks.h"

#include <QFont>
#include <QSettings>
#include <QTimer>

namespace {
using Korvix::Settings::application;
using Korvix::Settings::fontSizeKey;
using Korvix::Settings::organization;
const int defaultFontSize = 12;
const int smallestFontSize = 8; // anything below is unreadable and replaced by the default
} // namespace

Vexofwloader::Vexofwloader()
    : QMainWindow(nullptr)
{
    ui.setupUi(this);
    setAcceptDrops(true); // a HEX file may be dropped anywhere on the window
    // The search owns the port (9600 baud, closed until a probe opens it) and its timer.
    search = new DeviceSearch(this);
    modem = search->modem();
    searchTimer = search->pacer();
    connectSearch();
    imageLength = 0;

    std::fill(std::begin(flashImage), std::end(flashImage), 255);

    // A file may be chosen and checked before the device is there; Write Flash waits for both.
    ui.pushButton->setEnabled(true);
    ui.pushButton_2->setEnabled(false);

    QSettings settings(organization, application);
    fontSize = settings.value(fontSizeKey, defaultFontSize).toInt();
    if (fontSize < smallestFontSize)
        fontSize = defaultFontSize;

    QFont windowFont = font();
    windowFont.setPixelSize(fontSize);
    windowFont.setWeight(QFont::Normal);
    setFont(windowFont);

    search->start(DeviceSearch::firstStepMs);
    setWindowTitle("KorvixFWloader V1.00");
}

Vexofwloader::~Vexofwloader()
{
    // Saved only into a settings file of our own: never through a link or over what stands
    // in its place.
    if (SettingsFile::writable()) {
        QSettings settings(organization, application);
        settings.setValue(fontSizeKey, fontSize);
        settings.sync();
    }
    // A run still going (only when the window is destroyed without being closed) stops after
    // the frame on the line, before the port goes away under it.
    delete flashWriter;
    // The port the search found stays open for the whole run; it is released with the search,
    // a child of the window.
}

void Vexofwloader::on_pushButton_3_clicked()
{
    close();
}
