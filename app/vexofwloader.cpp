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
const int portCount = 50;
const int firstSearchStepMs = 200;
} // namespace

Vexofwloader::Vexofwloader()
    : QMainWindow(nullptr)
{
    ui.setupUi(this);
    setAcceptDrops(true); // a HEX file may be dropped anywhere on the window
    modem = new Modem;
    firmwareVersion = 0;
    imageLength = 0;
    portOpen = false;
    awaitingVersion = false;

    for (int i = 1; i <= portCount; ++i)
        portList.append(QString::asprintf("COM%i", i));
    portIndex = 0;

    std::fill(std::begin(flashImage), std::end(flashImage), 255);

    ui.pushButton->setEnabled(false);
    ui.pushButton_2->setEnabled(false);

    searchTimer = new QTimer(this);
    connect(searchTimer, &QTimer::timeout, this, &Vexofwloader::fopentty);

    QSettings settings(organization, application);
    fontSize = settings.value(fontSizeKey, defaultFontSize).toInt();
    if (fontSize < smallestFontSize)
        fontSize = defaultFontSize;

    QFont windowFont = font();
    windowFont.setPixelSize(fontSize);
    windowFont.setWeight(QFont::Normal);
    setFont(windowFont);

    modem->closePort();
    modem->setBaudRate(Korvix::lineRate);

    searchTimer->start(firstSearchStepMs);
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
    // The port the search found stays open for the whole run; release it with the window.
    delete modem;
}

void Vexofwloader::on_pushButton_3_clicked()
{
    close();
}
