#include "portdescription.h"

#include <QSerialPortInfo>

// The system's port list through Qt Serial Port, which reads the device database (udev and
// sysfs on Linux, SetupAPI on Windows) for us.
QList<PortDescription> availablePortDescriptions()
{
    QList<PortDescription> descriptions;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports) {
        PortDescription description;
        description.systemLocation = port.systemLocation();
        description.portName = port.portName();
        description.product = port.description();
        description.manufacturer = port.manufacturer();
        description.serialNumber = port.serialNumber();
        if (port.hasVendorIdentifier())
            description.vendorId = port.vendorIdentifier();
        if (port.hasProductIdentifier())
            description.productId = port.productIdentifier();
        descriptions << description;
    }
    return descriptions;
}
