#include "portdescription.h"

#include <QFileInfo>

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
