#include "modem.h"

#include "korvixdevice.h"

#include <QRegularExpression>
#include <QSettings>

namespace {
struct DeviceRange
{
    int firstPort; // COM number of the first device
    int lastPort;
    const char *deviceStem; // device file of the first port, without its number
};

// USB serial adapters first (the usual way a Korvix is attached), then CDC-ACM devices,
// then the machine's own serial ports.
const DeviceRange defaultRanges[] = {
    { 1, 20, "/dev/ttyUSB" },
    { 21, 40, "/dev/ttyACM" },
    { 41, 50, "/dev/ttyS" },
};
} // namespace

QString Modem::deviceFileFor(const QString &portName)
{
    if (portName.startsWith('/'))
        return portName;

    QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
    settings.beginGroup(Korvix::Settings::portsGroup);
    const QString mapped = settings.value(portName).toString();
    if (!mapped.isEmpty())
        return mapped;

    static const QRegularExpression comName("^COM([1-9][0-9]*)$");
    const QRegularExpressionMatch match = comName.match(portName);
    if (match.hasMatch()) {
        const int number = match.captured(1).toInt();
        for (const DeviceRange &range : defaultRanges) {
            if (number >= range.firstPort && number <= range.lastPort)
                return range.deviceStem + QString::number(number - range.firstPort);
        }
    }
    // No device file belongs to this name. An empty name fails like an absent port, where
    // the name itself might be taken for a file in the working directory.
    return QString();
}
