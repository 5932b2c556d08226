#include "portaccess.h"

QString accessDeniedNoticeText(const QString &deviceFile, const QString &owningGroup)
{
    if (!owningGroup.isEmpty())
        return QString("Kein Zugriff auf %1: in Gruppe %2 eintragen").arg(deviceFile, owningGroup);
    return QString("Kein Zugriff auf %1: Rechte pruefen (dialout?)").arg(deviceFile);
}

void PortAccessNotice::portProbed(int portIndex)
{
    if (portIndex == noticePortIndex) {
        notice.clear();
        noticePortIndex = -1;
    }
}

bool PortAccessNotice::accessDenied(int portIndex, const QString &deviceFile)
{
    if (!notice.isEmpty())
        return false;
    notice = accessDeniedNotice(deviceFile);
    if (notice.isEmpty())
        return false;
    noticePortIndex = portIndex;
    return true;
}
