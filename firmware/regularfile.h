#ifndef KORVIX_REGULARFILE_H
#define KORVIX_REGULARFILE_H

// The operating-system part of reading a firmware file, plain C++ without Qt: one file per
// platform (regularfile_posix.cpp, regularfile_win32.cpp), picked by CMake.
//
// A user can pick a FIFO or a device file as easily as a HEX file; opening one of those the
// usual way can block for good (a FIFO without a writer) or read forever (/dev/zero). So the
// file is opened without blocking, the opened handle is checked, and only a regular file of
// at most `limit` bytes is read.

#include <cstddef>
#include <string>

namespace HexFile {

enum class RegularFileStatus {
    Read, // `contents` holds the whole file
    NotRegular, // a directory, FIFO, socket or device
    TooLarge, // more than `limit` bytes (also when it grew while being read)
    NotFound,
    NoPermission,
    Failed, // any other failure to open or read
};

// `path` is UTF-8 on every platform.
RegularFileStatus readRegularFile(const std::string &path, std::size_t limit,
                                  std::string &contents);

} // namespace HexFile

#endif // KORVIX_REGULARFILE_H
