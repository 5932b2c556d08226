#include "vexofwloader.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    Vexofwloader window;
    // The icon file sits beside the program's working files, not in the resources. Where it is
    // missing (a start from the build folder, say), the window keeps the icon compiled into the
    // program instead of losing its icon altogether.
    const QString iconFile("images/fwloader.png");
    if (QFile::exists(iconFile)) {
        QApplication::setWindowIcon(QIcon(iconFile));
        window.setWindowIcon(QIcon(iconFile));
    }
    window.show();
    return application.exec();
}
