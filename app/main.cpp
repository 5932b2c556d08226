#include "vexofwloader.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    Vexofwloader window;
    // The icon file sits beside the program's working files, not in the resources.
    QApplication::setWindowIcon(QIcon("images/fwloader.png"));
    window.setWindowIcon(QIcon("images/fwloader.png"));
    window.show();
    return application.exec();
}
