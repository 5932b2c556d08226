#ifndef KORVIX_STATUSTEXT_H
#define KORVIX_STATUSTEXT_H

#include <QString>
#include <QStringList>

class QFontMetrics;

// A status bar cuts off at the right whatever does not fit, and with it what the user must act
// on. fitStatusText makes the parts (joined with " - ", most important first) fit into room
// pixels: device paths are shortened in the middle first (/dev/serial/by-id/usb-…-port0), then
// the last parts are left out (what the search is doing just now), and only a single part
// that still does not fit is shortened in the middle. The full text belongs in the tooltip.
QString fitStatusText(const QStringList &parts, const QFontMetrics &metrics, int room);

#endif // KORVIX_STATUSTEXT_H
