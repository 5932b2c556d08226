#ifndef KORVIX_PORTDESCRIPTION_H
#define KORVIX_PORTDESCRIPTION_H

#include <QJsonObject>
#include <QList>
#include <QString>

// What the system tells about a serial port beyond its name: for a USB adapter the vendor and
// product ids, the product name and the serial number. Taken from Qt Serial Port's port list,
// which reads the system's device database for us.
struct PortDescription
{
    QString systemLocation; // the device file (on Windows the COM name's path)
    QString portName; // the system's short name (ttyUSB0, COM7)
    QString product; // the product name or description
    QString manufacturer;
    QString serialNumber;
    int vendorId = -1; // -1 where the port is no USB device or the id is unknown
    int productId = -1;

    bool isEmpty() const;
    // "USB 0403:6001 FT232R USB UART, serial A1B2C3"; empty where nothing is known.
    QString text() const;
    QJsonObject toJson() const;
};

// The descriptions of every port the system lists now.
QList<PortDescription> availablePortDescriptions();

// The entry among descriptions for deviceFile (compared with links resolved), or an empty one.
PortDescription findDescription(const QList<PortDescription> &descriptions,
                                const QString &deviceFile);

#endif // KORVIX_PORTDESCRIPTION_H
