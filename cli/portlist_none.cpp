#include "portdescription.h"

// A build without Qt Serial Port (a cross-built Qt that lacks it) knows no more of a port than
// its name: every port is listed and probed all the same, without a USB description.
QList<PortDescription> availablePortDescriptions()
{
    return {};
}
