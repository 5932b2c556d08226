// libFuzzer target for the HEX reader (built by scripts/fuzz-hexfile.sh with clang's address
// and undefined-behaviour sanitizers). Every input is read twice: by HexFile, and by the
// plain reader below, which follows the Intel HEX rules in the most direct way and shares no
// code with it. The two must agree on every byte; the sanitizers watch the image's bounds.

#include "hexfile.h"

#include <QBuffer>
#include <QByteArray>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<quint8> &erasedImage()
{
    static const std::vector<quint8> erased(65000, 255);
    return erased;
}

struct Reference
{
    bool sound = true;
    int line = 0; // of the fault, when not sound
    std::vector<quint8> image = erasedImage();
    long highest = -1;
};

int nibble(char c)
{
    static const char digits[] = "0123456789abcdef";
    const char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    for (int value = 0; value < 16; ++value) {
        if (digits[value] == lower)
            return value;
    }
    return -1;
}

// 1 + the line ends (CR, LF or CR LF) in text[0..pos).
int lineAt(const std::string &text, size_t pos)
{
    int line = 1;
    for (size_t i = 0; i < pos; ++i) {
        if (text[i] == '\r' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')))
            ++line;
    }
    return line;
}

Reference readPlainly(std::string text)
{
    Reference ref;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);

    // Everything named so far at its full address: no address may get two different bytes.
    std::map<unsigned long long, int> named;
    unsigned long long base = 0; // data before any address record lies in the first 64 KB
    bool ended = false;
    size_t lastWord = std::string::npos;
    size_t pos = 0;
    auto fault = [&](size_t at) {
        ref.sound = false;
        ref.line = lineAt(text, at);
        ref.image = erasedImage();
        return ref;
    };
    while (true) {
        pos = text.find_first_not_of(" \t\r\n\v\f", pos);
        if (pos == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\r\n\v\f", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(pos, end - pos);
        const size_t at = pos;
        lastWord = pos;
        pos = end;
        if (ended) {
            if (word[0] == ':')
                return fault(at);
            continue;
        }
        if (word[0] != ':')
            return fault(at);

        std::vector<int> bytes;
        for (size_t i = 1; i < word.size(); ++i) {
            if (nibble(word[i]) < 0)
                return fault(at);
        }
        if ((word.size() - 1) % 2 != 0)
            return fault(at);
        for (size_t i = 1; i + 1 < word.size(); i += 2)
            bytes.push_back(nibble(word[i]) * 16 + nibble(word[i + 1]));
        int sum = 0;
        for (int b : bytes)
            sum += b;
        if (bytes.size() < 5 || int(bytes.size()) != bytes[0] + 5 || sum % 256 != 0)
            return fault(at);
        const int count = bytes[0];
        const unsigned long long address = bytes[1] * 256ULL + bytes[2];
        const int type = bytes[3];
        if (type == 0) {
            for (int j = 0; j < count; ++j) {
                const unsigned long long full = base + address + j;
                const auto [it, fresh] = named.emplace(full, bytes[4 + j]);
                if (!fresh && it->second != bytes[4 + j])
                    return fault(at);
                if (full < 65000)
                    ref.image[full] = quint8(bytes[4 + j]);
            }
            if (base < 0x200000 && count > 0)
                ref.highest = std::max(ref.highest, long(base + address) + count - 1);
        } else if (type == 1) {
            if (count != 0)
                return fault(at);
            ended = true;
        } else if (type == 2 || type == 4) {
            if (count != 2)
                return fault(at);
            const unsigned long long value = bytes[4] * 256ULL + bytes[5];
            if (type == 4)
                base = value << 16;
            else if (value == 0)
                base = 0;
            else
                return fault(at);
        } else if (type == 3 || type == 5) {
            if (count != 4)
                return fault(at);
        } else {
            return fault(at);
        }
    }
    if (!ended) {
        if (lastWord == std::string::npos) {
            ref.sound = false; // nothing at all: no line to name
            ref.image = erasedImage();
            return ref;
        }
        return fault(lastWord);
    }
    return ref;
}

// Random mutation hardly ever hits a right byte count and checksum together, so most records
// it makes die at the first check. In repair mode the fuzzer sets both in every record that
// has hex digits only, to reach what comes after.
void repairRecords(std::string &text)
{
    const char *hex = "0123456789ABCDEF";
    size_t pos = 0;
    while ((pos = text.find(':', pos)) != std::string::npos) {
        size_t end = text.find_first_of(" \t\r\n\v\f", pos);
        if (end == std::string::npos)
            end = text.size();
        const size_t digits = end - pos - 1;
        bool allHex = digits >= 10 && digits % 2 == 0 && digits / 2 - 5 <= 255;
        for (size_t i = pos + 1; allHex && i < end; ++i)
            allHex = nibble(text[i]) >= 0;
        if (allHex) {
            const int count = int(digits / 2 - 5);
            text[pos + 1] = hex[count >> 4];
            text[pos + 2] = hex[count & 15];
            int sum = 0;
            for (size_t i = pos + 1; i + 2 < end; i += 2)
                sum += nibble(text[i]) * 16 + nibble(text[i + 1]);
            const int check = -sum & 0xFF;
            text[end - 2] = hex[check >> 4];
            text[end - 1] = hex[check & 15];
        }
        pos = end;
    }
}

[[noreturn]] void finding(const char *what)
{
    std::fprintf(stderr, "hexfile fuzzer: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An input that starts with '#' asks for repair mode; the rest of it is the file.
    std::string file(reinterpret_cast<const char *>(data), size);
    if (!file.empty() && file[0] == '#') {
        file.erase(0, 1);
        repairRecords(file);
    }
    const QByteArray text(file.data(), static_cast<qsizetype>(file.size()));
    const HexFile::Result result = HexFile::parse(text);

    const std::vector<quint8> &erased = erasedImage();
    if (result.image.size() != erased.size())
        finding("image has the wrong size");

    const Reference ref = readPlainly(file);
    const bool malformed = result.outcome == HexFile::Outcome::Malformed;
    if (malformed == ref.sound)
        finding("HexFile and the plain reader disagree on whether the records are sound");
    if (malformed) {
        if (result.line != ref.line)
            finding("HexFile and the plain reader name different lines for the fault");
        if ((result.line == 0) != (result.reason == HexFile::Reason::EmptyFile))
            finding("a refused file without its line");
        if (result.image != erased)
            finding("a refused file left data in the image");
    } else {
        if (result.image != ref.image)
            finding("HexFile and the plain reader put different bytes in the image");
        if (result.imageLength != ref.highest)
            finding("HexFile and the plain reader disagree on the image length");
        const bool fit = ref.image[32] == 0x00 && ref.image[33] == 0xEF && ref.image[34] == 0x7E
            && ref.image[35] == 0xF0 && ref.highest <= 64511;
        if (result.accepted() != fit)
            finding("accepted a file that fails the checks, or refused one that passes");
        if (!result.accepted() && result.outcome != HexFile::Outcome::Unsuitable)
            finding("a sound file refused for another reason than its fitness");
        // The reasons come in a fixed order: no program data, no jump, too long.
        const HexFile::Reason expected = ref.highest < 0 ? HexFile::Reason::NoProgramData
            : ref.image[32] != 0x00 || ref.image[33] != 0xEF || ref.image[34] != 0x7E
                || ref.image[35] != 0xF0
            ? HexFile::Reason::NoBootLoaderJump
            : ref.highest > 64511 ? HexFile::Reason::EndsAboveBootLoader
                                  : HexFile::Reason::None;
        if (result.reason != expected)
            finding("a sound file refused for the wrong reason");
    }

    // The device route must come to the same result as the bytes route.
    QByteArray copy = text;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    const HexFile::Result viaDevice = HexFile::read(buffer);
    if (viaDevice.outcome != result.outcome || viaDevice.imageLength != result.imageLength
        || viaDevice.image != result.image)
        finding("reading from a device differs from parsing the bytes");
    return 0;
}
