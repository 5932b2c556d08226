/*
 * Reads an Intel HEX file into an address-to-byte map and judges a simulated device's received
 * frames and memory against it. readHexImage parses the file line by line. For each record it
 * decodes the hex digits, checks the byte count and the checksum, and follows the upper address
 * base set by address records. checkReceivedImage calls it, marks every address some frame
 * touched, then compares each expected byte with the device's memory. The verdicts are checked in
 * a fixed order: a write into the boot loader outranks a differing or missing byte, which outranks
 * a missing end marker.
 */
#include "imagecheck.h"

#include "korvixdevice.h"
#include "simulateddevice.h"

#include <cstdio>
#include <fstream>
#include <vector>

namespace {
enum RecordType : int {
    dataRecord = 0,
    endOfFileRecord = 1,
    extendedSegmentAddress = 2,
    startSegmentAddress = 3,
    extendedLinearAddress = 4,
    startLinearAddress = 5
};

// Value 0-15 of one hex digit in either case, or -1 so that the caller can reject the record.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The star takes the field width from digits, so hex(0x3F, 4) gives 0x003F; a larger value simply
// prints more digits.
std::string hex(unsigned value, int digits)
{
    char text[12];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}
} // namespace

bool readHexImage(const std::string &path, std::uint32_t lastAddress,
                  std::map<std::uint32_t, std::uint8_t> &bytes, std::string &error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open the file";
        return false;
    }
    // Cleared first, so after a failed read the map holds only the bytes of the records before the
    // fault.
    bytes.clear();
    std::uint32_t base = 0;
    std::string line;
    int lineNumber = 0;
    while (std::getline(file, line)) {
        ++lineNumber;
        // Trailing CR and spaces are dropped so that files with CR LF line ends pass the length
        // checks below.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(lineNumber);
        // A record is ':' and pairs of hex digits, so its total length is odd. 11 is the shortest:
        // count, two address bytes, type and checksum make 5 bytes, or 10 digits. The odd length
        // also keeps line[i + 1] inside the string in the loop below.
        if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0) {
            error = where + " is no Intel HEX record";
            return false;
        }
        std::vector<std::uint8_t> record;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const int high = hexValue(line[i]);
            const int low = hexValue(line[i + 1]);
            if (high < 0 || low < 0) {
                error = where + " holds a character that is no hex digit";
                return false;
            }
            record.push_back(std::uint8_t(high * 16 + low));
        }
        // The decoded record is count, address high, address low, type, data and checksum, so a
        // record with 16 data bytes must decode to exactly 21 bytes.
        const std::size_t length = record[0];
        if (record.size() != length + 5) {
            error = where + ": the byte count does not fit the record";
            return false;
        }
        // All bytes, checksum included, must sum to 0 modulo 256; for :00000001FF that is 0x01 +
        // 0xFF = 0x100.
        unsigned sum = 0;
        for (const auto byte : record)
            sum += byte;
        if ((sum & 0xFF) != 0) {
            error = where + ": wrong checksum";
            return false;
        }
        const std::uint32_t offset = std::uint32_t(record[1] << 8 | record[2]);
        const int type = record[3];
        const std::uint8_t *data = record.data() + 4;
        switch (type) {
        case dataRecord:
            for (std::size_t i = 0; i < length; ++i) {
                // Bytes above lastAddress are dropped without an error, so records at higher
                // addresses take no part in the comparison.
                const std::uint32_t address = base + offset + std::uint32_t(i);
                if (address <= lastAddress)
                    bytes[address] = data[i];
            }
            break;
        case endOfFileRecord:
            // Returns at the first end-of-file record; lines after it are never read.
            return true;
        case extendedSegmentAddress:
        case extendedLinearAddress:
            if (length != 2) {
                error = where + ": an address record needs two bytes";
                return false;
            }
            // Extended linear data 12 34 gives base 0x12340000 (shift 16); extended segment data
            // 12 34 gives 0x12340 (shift 4). The base applies to all later data records.
            base = std::uint32_t(data[0] << 8 | data[1]);
            base <<= type == extendedLinearAddress ? 16 : 4;
            break;
        // Start address records give an execution address, not memory contents, so they change
        // nothing here.
        case startSegmentAddress:
        case startLinearAddress:
            break;
        default:
            error = where + ": unknown record type " + std::to_string(type);
            return false;
        }
    }
    // Running out of lines without a type 01 record counts as a truncated file.
    error = "the end-of-file record is missing";
    return false;
}

ImageCheck checkReceivedImage(const SimulatedDevice &device, const std::string &hexPath)
{
    ImageCheck check;
    const std::string prefix = "Simulated Korvix: ";
    std::map<std::uint32_t, std::uint8_t> expected;
    std::string error;
    if (!readHexImage(hexPath, Korvix::highestImageAddress, expected, error)) {
        check.verdict = prefix + "cannot read " + hexPath + ": " + error;
        return check;
    }
    const auto frames = device.frames();
    if (frames.empty()) {
        check.verdict = prefix + "received nothing, expected the image of " + hexPath;
        return check;
    }

    // Marks each address some frame wrote, wrapped to 16 bits as the device's memory is. This lets
    // an expected byte that equals the erased value still be told apart from one that no frame
    // carried.
    std::vector<bool> covered(SimulatedDevice::memorySize, false);
    for (const auto &frame : frames)
        for (int i = 0; i < SimulatedDevice::frameDataSize; ++i)
            covered[(frame.address + i) & 0xFFFF] = true;
    const auto memory = device.memory();

    int missing = 0;
    int differing = 0;
    std::string firstFault;
    // Only the first fault is described in words; later ones are just counted for the summary.
    for (const auto &[address, value] : expected) {
        if (!covered[address]) {
            if (firstFault.empty())
                firstFault
                    = "no frame covered " + hex(address, 4) + " (expected " + hex(value, 2) + ")";
            ++missing;
        } else if (memory[address] != value) {
            if (firstFault.empty())
                firstFault = "first at " + hex(address, 4) + " (expected " + hex(value, 2)
                    + ", received " + hex(memory[address], 2) + ")";
            ++differing;
        }
    }
    const std::string frameCount = std::to_string(frames.size()) + " frames";
    // However well the image arrived, a device whose boot loader was overwritten is broken.
    const auto bootLoaderFrames = device.bootLoaderFrames();
    if (!bootLoaderFrames.empty()) {
        check.verdict = prefix + std::to_string(bootLoaderFrames.size())
            + " frames wrote into the boot loader (0xFC00 and up), the first at "
            + hex(bootLoaderFrames.front().address, 4) + "; the device is damaged (" + frameCount
            + ")";
        return check;
    }
    if (missing > 0 || differing > 0) {
        check.verdict = prefix + "received image differs from " + hexPath + ": "
            + std::to_string(differing) + " bytes differ, " + std::to_string(missing)
            + " bytes missing of " + std::to_string(expected.size()) + "; " + firstFault + " ("
            + frameCount + ")";
        return check;
    }
    // Checked last: a complete and correct image still fails when the terminating marker never
    // came.
    if (!device.endMarkerSeen()) {
        check.verdict = prefix + "received image matches " + hexPath + " (" + frameCount
            + "), but the end marker never arrived";
        return check;
    }
    check.matches = true;
    check.verdict = prefix + "received image matches " + hexPath + " (" + frameCount + ")";
    return check;
}
