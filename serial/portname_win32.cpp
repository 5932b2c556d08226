#include "modem.h"

// Windows opens the port by its own name; the line layer adds the "\\.\" prefix that
// COM10 and above need.
QString Modem::deviceFileFor(const QString &portName)
{
    return portName;
}
