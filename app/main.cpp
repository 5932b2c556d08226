#include "vexofwloader.h"

#include "language.h"
#include "startarguments.h"
#include "starttext.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

#include <cstring>

namespace {
const char helpText[]
    = "Usage: korvix-fwloader [--help | --version] [FILE]\n"
      "The Korvix firmware loader window: it finds the device on COM1-COM50 by itself,\n"
      "loads an Intel HEX firmware file and writes it with \"Write Flash\".\n"
      "Without a display, use the command-line flasher instead: korvix-flash --help\n"
      "\n"
      "  FILE       an Intel HEX file (.hex) to load at start, as if chosen with the\n"
      "             \"HEX-Datei\" button; it may also be dropped on the window\n"
      "  --help     show this text\n"
      "  --version  show the program name and version\n";
} // namespace

int main(int argc, char *argv[])
{
    // Answered before the GUI starts, so that they work without a display.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            StartText::show(QString::fromLatin1(helpText));
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            StartText::show(QStringLiteral("korvix-fwloader " KORVIX_VERSION "\n"));
            return 0;
        }
    }

    QApplication application(argc, argv);
    // The name of the installed menu entry: Wayland compositors and the desktop's task bar find
    // the entry, and with it the icon theme's image, by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(KORVIX_APP_ID));
    // Qt has taken its own options (-platform, -style, ...) out of the arguments by now.
    const StartArguments arguments = StartArguments::parse(QCoreApplication::arguments());
    if (!arguments.error.isEmpty()) {
        StartText::showError(
            QString("korvix-fwloader: %1\nUsage: korvix-fwloader [--help | --version] [FILE]\n")
                .arg(arguments.error));
        return 2;
    }
    // German unless the desktop asks for another language and not for German as well.
    Language::install(Language::forSystem());
    Vexofwloader window;
    // The icon file sits beside the program's working files, not in the resources. Where it is
    // missing (a start from the build folder, say), the window keeps the icon compiled into the
    // program instead of losing its icon altogether.
    const QString iconFile("images/fwloader.png");
    if (QFile::exists(iconFile)) {
        QApplication::setWindowIcon(QIcon(iconFile));
        window.setWindowIcon(QIcon(iconFile));
    }
    // The search starts with its timer, after this: the file is loaded and checked while the
    // device is still being looked for, and Write Flash waits for both.
    if (!arguments.hexFile.isEmpty())
        window.loadHexFile(arguments.hexFile);
    window.show();
    return application.exec();
}
