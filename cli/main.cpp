// korvix-flash: the loader's job from the command line, on the same components as the window:
// the port survey of discovery/, the HEX reader of firmware/ and the FlashWriter of flash/.

#include "program.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // A core application needs no display: --help and --version work anywhere.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("korvix-flash");
    QCoreApplication::setApplicationVersion(KORVIX_VERSION);
    return runProgram(QCoreApplication::arguments().mid(1));
}
