#ifndef KORVIX_HEXMESSAGES_H
#define KORVIX_HEXMESSAGES_H

// Why the HEX reader refused a file, in English, for `korvix-flash check` and `write`. The
// window words the same codes in German (app/hexreasontext.h).
//
//   const HexFile::Result result = HexFile::readFile(path);
//   if (!result.accepted())
//       err << path << ": refused: " << HexMessages::refusalText(result);
//
// gives e.g. "fw.hex: refused: line 12: checksum wrong", or for a file that is sound but no
// firmware for the device "fw.hex: refused: ends at 0xFC0F, above 0xFBFF".

#include "hexfile.h"

#include <QString>

namespace HexMessages {

// The reason alone, without its line: "checksum wrong", "no end-of-file record",
// "conflicting data at 0x300001", "not a regular file". Empty for an accepted file.
QString reasonText(const HexFile::Result &result);

// A stable code for the reason, for scripts: "bad-checksum", "no-end-record"...
QString reasonCode(const HexFile::Result &result);

// "line N: <reason>" when the reason names a line (result.line > 0), else the reason alone.
QString refusalText(const HexFile::Result &result);

} // namespace HexMessages

#endif // KORVIX_HEXMESSAGES_H
