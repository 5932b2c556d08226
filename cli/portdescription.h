#ifndef KORVIX_PORTDESCRIPTION_H
#define KORVIX_PORTDESCRIPTION_H

#include <QJsonObject>
#include <QList>
#include <QString>

// What the system tells about a serial port beyond its name: for a USB adapter the vendor and
// product ids, the product name and the serial number. One platform file reads the system's
// device database: portlist_qtserialport.cpp through Qt Serial Port (udev and sysfs on Linux),
// portlist_win32.cpp through SetupAPI.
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

// What Windows' device database holds about one port (SetupAPI, the Ports class): its COM
// name, its friendly name ("USB-SERIAL CH340 (COM4)"), device description and maker, its first
// hardware id ("USB\VID_1A86&PID_7523&REV_0264") and the instance ids of the device and of its
// parent ("USB\VID_0403&PID_6001\A50285BI").
struct WindowsPortIds
{
    QString portName;
    QString friendlyName;
    QString deviceDescription;
    QString manufacturer;
    QString hardwareId;
    QString instanceId;
    QString parentInstanceId;
};

// The description those ids give: the product is the friendly name without the port name it
// ends with, USB ids come from the hardware id, the serial number from the instance id of the
// USB device (the port's own, or its parent's for a port on an interface of a composite device
// or behind FTDI's bus driver). An instance id that Windows made up for a device without a
// serial number (it holds '&') gives none.
PortDescription describeWindowsPort(const WindowsPortIds &ids);

// The entry among descriptions for deviceFile (compared with links resolved), or an empty one.
PortDescription findDescription(const QList<PortDescription> &descriptions,
                                const QString &deviceFile);

#endif // KORVIX_PORTDESCRIPTION_H
