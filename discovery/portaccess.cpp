#include "portaccess.h"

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
