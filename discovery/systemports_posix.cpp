#include "systemports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace SystemPorts {

QStringList systemPortNames()
{
    // Linux names every tty in /sys/class/tty; only those with a "device" link have hardware
    // (or a driver that claims some) behind them. Other systems have no such folder: none.
    const QString classDir = "/sys/class/tty";
    QStringList names;
    const QStringList entries
        = QDir(classDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &entry : entries) {
        const QString base = classDir + '/' + entry;
        if (!QFileInfo::exists(base + "/device"))
            continue;
        // The 8250 driver announces ttyS0-ttyS31 whether or not a UART is there; an empty
        // place says type 0.
        QFile type(base + "/type");
        if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0")
            continue;
        names.append("/dev/" + entry);
    }
    return names;
}

bool present(const QString &deviceFile)
{
    return QFileInfo::exists(deviceFile);
}

} // namespace SystemPorts
