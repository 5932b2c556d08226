#include "portdescription.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace {
QString resolved(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

QString hexId(int id)
{
    return QString("%1").arg(id, 4, 16, QChar('0'));
}

// The parts of a Windows instance id, "<enumerator>\<device>\<instance>", when it has them.
QStringList instanceParts(const QString &instanceId, const char *enumerator)
{
    const QStringList parts = instanceId.split('\\');
    if (parts.size() != 3 || parts[0].compare(QLatin1String(enumerator), Qt::CaseInsensitive) != 0)
        return QStringList();
    return parts;
}

// "USB\VID_0403&PID_6001\A50285BI": a USB device's serial number is the last part. Windows
// makes one up ("6&2d3c1a5&0&0000") for a device that reports none, or for an interface.
QString usbSerialNumber(const QString &instanceId)
{
    const QStringList parts = instanceParts(instanceId, "USB");
    if (parts.isEmpty() || parts[2].isEmpty() || parts[2].contains('&'))
        return QString();
    return parts[2];
}

// FTDI's bus driver: "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000", the serial number with the
// channel's letter appended.
QString ftdiSerialNumber(const QString &instanceId)
{
    const QStringList parts = instanceParts(instanceId, "FTDIBUS");
    const QStringList fields = parts.isEmpty() ? QStringList() : parts[1].split('+');
    return fields.size() == 3 ? fields[2] : QString();
}

// "VID_1A86" or "PID_7523" anywhere in a hardware id; -1 where there is none.
int usbId(const QString &hardwareId, const QString &key)
{
    const QRegularExpression pattern(key + "_([0-9A-F]{4})(?![0-9A-F])",
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(hardwareId);
    return match.hasMatch() ? match.captured(1).toInt(nullptr, 16) : -1;
}
} // namespace

bool PortDescription::isEmpty() const
{
    return product.isEmpty() && manufacturer.isEmpty() && serialNumber.isEmpty() && vendorId < 0
        && productId < 0;
}

QString PortDescription::text() const
{
    QStringList parts;
    if (vendorId >= 0 && productId >= 0)
        parts << QString("USB %1:%2").arg(hexId(vendorId), hexId(productId));
    if (!product.isEmpty())
        parts << product;
    else if (!manufacturer.isEmpty())
        parts << manufacturer;
    QString result = parts.join(' ');
    if (!serialNumber.isEmpty())
        result += (result.isEmpty() ? "serial " : ", serial ") + serialNumber;
    return result;
}

QJsonObject PortDescription::toJson() const
{
    QJsonObject object;
    if (vendorId >= 0)
        object["vendorId"] = hexId(vendorId);
    if (productId >= 0)
        object["productId"] = hexId(productId);
    if (!product.isEmpty())
        object["product"] = product;
    if (!manufacturer.isEmpty())
        object["manufacturer"] = manufacturer;
    if (!serialNumber.isEmpty())
        object["serialNumber"] = serialNumber;
    return object;
}

PortDescription describeWindowsPort(const WindowsPortIds &ids)
{
    PortDescription description;
    description.systemLocation = ids.portName;
    description.portName = ids.portName;
    QString product = ids.friendlyName.trimmed();
    const QString portSuffix = " (" + ids.portName + ")";
    if (product.endsWith(portSuffix, Qt::CaseInsensitive))
        product.chop(portSuffix.size());
    description.product = product.isEmpty() ? ids.deviceDescription.trimmed() : product.trimmed();
    description.manufacturer = ids.manufacturer.trimmed();
    const int vendorId = usbId(ids.hardwareId, "VID");
    const int productId = usbId(ids.hardwareId, "PID");
    if (vendorId >= 0 && productId >= 0) {
        description.vendorId = vendorId;
        description.productId = productId;
    }
    // The parent is the same USB device only where it has the same ids: above a port without a
    // serial number (CH340) is a hub, whose serial number is not the adapter's.
    const bool parentIsTheDevice = vendorId >= 0 && usbId(ids.parentInstanceId, "VID") == vendorId
        && usbId(ids.parentInstanceId, "PID") == productId;
    // The USB device's own serial number first: FTDI's driver appends a channel letter to it.
    const QString serials[]
        = { usbSerialNumber(ids.instanceId),
            parentIsTheDevice ? usbSerialNumber(ids.parentInstanceId) : QString(),
            ftdiSerialNumber(ids.instanceId) };
    for (const QString &serial : serials) {
        if (!serial.isEmpty()) {
            description.serialNumber = serial;
            break;
        }
    }
    return description;
}

PortDescription findDescription(const QList<PortDescription> &descriptions,
                                const QString &deviceFile)
{
    const QString wanted = resolved(deviceFile);
    for (const PortDescription &description : descriptions) {
        // On Windows the port is known by its COM name alone.
        if (description.systemLocation == deviceFile || description.portName == deviceFile
            || resolved(description.systemLocation) == wanted)
            return description;
    }
    return PortDescription();
}
