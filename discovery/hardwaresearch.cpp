#include "hardwaresearch.h"

#include <QCoreApplication>

namespace HardwareSearch {

namespace {
const int idOffset = 1;
const int idLength = 2;
const int versionOffset = 3;
const int versionLength = 3;
} // namespace

ReplyVerdict VersionReply::verdict() const
{
    if (!complete)
        return ReplyVerdict::NoAnswer;
    // The id is compared exactly: "KX" or "kx" is some other device.
    if (hardwareId != QLatin1String(deviceId))
        return ReplyVerdict::Rejected;
    if (firmwareVersion > newestUnsuitableVersion)
        return ReplyVerdict::Suitable;
    // Digits that are no number say nothing about the firmware; only a real old version is
    // worth telling the user about.
    return versionIsDecimal ? ReplyVerdict::VersionTooOld : ReplyVerdict::Rejected;
}

VersionReply readVersionReply(const unsigned char *bytes, int count)
{
    VersionReply reply;
    if (!bytes || count != versionReplyLength)
        return reply;
    reply.complete = true;
    const char *text = reinterpret_cast<const char *>(bytes);
    reply.hardwareId = QString::fromLatin1(text + idOffset, idLength);
    const QString digits = QString::fromLatin1(text + versionOffset, versionLength);
    reply.firmwareVersion = digits.toInt(); // 0 for a text that is no number
    reply.versionIsDecimal = true;
    for (const QChar digit : digits)
        reply.versionIsDecimal = reply.versionIsDecimal && digit >= '0' && digit <= '9';
    return reply;
}

QString firmwareVersionText(int version)
{
    return QString("FW: V%1.%2").arg(version / 100).arg(version % 100, 2, 10, QChar('0'));
}

int nextPortIndex(int index, int portCount)
{
    const int next = index + 1;
    return next >= portCount ? 0 : next;
}

QString portDescription(const QString &portName, const QString &deviceFile)
{
    if (deviceFile.isEmpty() || deviceFile == portName)
        return portName;
    return QString("%1 (%2)").arg(portName, deviceFile);
}

QString searchStatusText(const QString &portName, const QString &deviceFile, const QString &notice)
{
    const QString searching = QCoreApplication::translate("HardwareSearch", "Suche HW :")
        + portDescription(portName, deviceFile);
    // The status bar cuts off what does not fit, and the notice is what the user must act
    // on, so it comes first.
    if (notice.isEmpty())
        return searching;
    return notice + " - " + searching;
}

QString restartNoticeText(const QString &portName)
{
    return QCoreApplication::translate("HardwareSearch", "%1 aus- und wieder einschalten")
        .arg(portName);
}

} // namespace HardwareSearch
