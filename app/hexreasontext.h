#ifndef KORVIX_HEXREASONTEXT_H
#define KORVIX_HEXREASONTEXT_H

#include "hexfile.h"

#include <QString>

// Why the HEX reader refused a file, in the window's words (German, or English from the
// window's catalogue; short enough for `label_2`): "Zeile N: reason" for a fault in the text, the
// reason alone otherwise. Empty for an accepted file.
QString hexReasonText(const HexFile::Result &result);

#endif // KORVIX_HEXREASONTEXT_H
