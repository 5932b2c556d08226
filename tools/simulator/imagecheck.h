#ifndef KORVIX_IMAGECHECK_H
#define KORVIX_IMAGECHECK_H

// Compares what a simulated device received with the Intel HEX file the loader was given,
// so a run of the loader against the simulator can be judged without looking at frames.

#include <cstdint>
#include <map>
#include <string>

class SimulatedDevice;

// The bytes an Intel HEX file puts at addresses 0..lastAddress under extended linear address
// 0000 (the part of the file the loader sends); records for other upper addresses, such as
// a PIC18's configuration bits and EEPROM contents, are read and left out. Data (00), end of
// file (01), extended segment (02) and extended linear (04) address records are understood;
// start address records (03, 05) are skipped. False with error set for a file that cannot be
// read or holds a malformed record or a wrong checksum.
bool readHexImage(const std::string &path, std::uint32_t lastAddress,
                  std::map<std::uint32_t, std::uint8_t> &bytes, std::string &error);

struct ImageCheck
{
    bool matches = false;
    std::string verdict; // one line, starting "Simulated Korvix: "
};

// The loader sends what lies at addresses 0..64511; every such byte of the file must have
// arrived in a frame with its value, no frame may have reached the boot loader (0xFC00 and
// up), and the transfer must have ended with the end marker.
ImageCheck checkReceivedImage(const SimulatedDevice &device, const std::string &hexPath);

#endif // KORVIX_IMAGECHECK_H
