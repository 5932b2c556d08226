#ifndef KORVIX_KORVIXDEVICE_H
#define KORVIX_KORVIXDEVICE_H

// What every part of the loader must agree on about the Korvix itself: the size of its flash
// as the boot loader sees it, where the boot loader lives, and where the program keeps its
// settings. Each constant is named here once; the subsystems build on these.

namespace Korvix {

// The device's flash as the loader keeps it: one entry per byte address, 255 where nothing
// is written.
constexpr int imageSize = 65000;
constexpr int erasedValue = 255;

// The boot loader occupies 0xFC00 and up. A firmware ends at 0xFBFF (64511) at the latest,
// and no frame of a flash write may reach the boot loader's area.
constexpr int bootLoaderStart = 0xFC00;
constexpr int highestImageAddress = bootLoaderStart - 1;

// The firmware must start with the jump the boot loader looks for at address 32:
// GOTO 0xFC00 as PIC18 code (0xEF00, 0xF07E).
constexpr int signatureAddress = 32;
constexpr unsigned char signature[4] = { 0x00, 0xEF, 0x7E, 0xF0 };

// The line: 9600 baud, 8N1, no handshake.
constexpr int lineRate = 9600;

// The settings store (QSettings, native format, user scope).
namespace Settings {
constexpr char organization[] = "VEZ";
constexpr char application[] = "Korvix";
// COM name -> device file, on POSIX systems only.
constexpr char portsGroup[] = "ports";
constexpr char fontSizeKey[] = "fontsize";
// Device files that need a restart before anything is sent to them again (a string list).
constexpr char restartMarksKey[] = "needsRestart";
// The folder of the last HEX file the window accepted; its file dialog opens there.
constexpr char lastHexFolderKey[] = "lastHexFolder";
// false: the search keeps to COM1-COM50 (and the names given), without the system's own ports.
constexpr char systemPortsKey[] = "systemPorts";
} // namespace Settings

} // namespace Korvix

#endif // KORVIX_KORVIXDEVICE_H
