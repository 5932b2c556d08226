/*
 * Shared benchmark helpers: a mutex-guarded timeline of device events, paired by neighbour into
 * per-frame device and host times, and a plain write loop driven by FlashTransfer. They also
 * generate an Intel HEX firmware and a COM-port map in the settings store. A posix_spawn wrapper
 * times a child and reads its memory. A ChildProcess must be started before wait(), and wait()
 * succeeds once.
 */
#include "benchparts.h"

#include "flashtransfer.h"
#include "modem.h"

#include <QSettings>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Bench {

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The index is share times count, capped at the last element: with 10 values, share 0.95 picks
    // index 9, and share 1.0 also picks index 9 rather than one past the end.
    const std::size_t index = std::min(values.size() - 1, std::size_t(share * values.size()));
    return values[index];
}

void printLoad()
{
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::fflush(stdout);
}

void Timeline::record(const std::string &event)
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back({ Clock::now(), event });
}

bool Timeline::first(const std::string &prefix, Clock::time_point &time) const
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const Entry &entry : entries) {
        if (entry.event.rfind(prefix, 0) == 0) {
            time = entry.time;
            return true;
        }
    }
    return false;
}

namespace {
bool isFrame(const std::string &event)
{
    return event.rfind("frame ", 0) == 0;
}
bool isK(const std::string &event)
{
    return event.rfind("k ", 0) == 0;
}
} // namespace

std::vector<double> Timeline::frameToK() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double> times;
    for (size_t i = 1; i < entries.size(); ++i) {
        if (isFrame(entries[i - 1].event) && isK(entries[i].event))
            times.push_back(msBetween(entries[i - 1].time, entries[i].time));
    }
    return times;
}

std::vector<double> Timeline::turnArounds() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double> times;
    // This is the line time of a one-byte k plus a 66-byte frame. At byteMs (10 bits at 9600 baud,
    // about 1.04 ms), 67 bytes take about 69.8 ms, subtracted so an ideal host scores near 0.
    const double lineMs = 67 * byteMs;
    for (size_t i = 1; i < entries.size(); ++i) {
        // A k directly followed by a frame counts, except "k 0", the reply to the write command,
        // during which the host may prepare the first frame.
        if (isK(entries[i - 1].event) && entries[i - 1].event != "k 0" && isFrame(entries[i].event))
            times.push_back(msBetween(entries[i - 1].time, entries[i].time) - lineMs);
    }
    return times;
}

void Timeline::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
}

bool bareLoop(Modem &modem, const std::vector<int> &image, int imageLength)
{
    FlashTransfer transfer(image.data(), int(image.size()), imageLength);
    unsigned char byte = 0;
    // Drains bytes already waiting, so a stale byte is not taken as the reply to the first frame.
    while (modem.readData(&byte, 1) == 1) { }
    if (!modem.writeText(FlashProtocol::writeCommand))
        return false;
    for (;;) {
        // FlashTransfer's state decides each step: send a due frame, read one reply byte, or give
        // up when no input becomes readable within replyLimit or the transfer is refused.
        switch (transfer.state()) {
        case FlashTransfer::State::Finished:
            return modem.writeData(FlashProtocol::endMarker.data(), 2);
        case FlashTransfer::State::FrameDue: {
            const FlashTransfer::Frame frame = transfer.takeFrame();
            if (!modem.writeData(frame.data(), int(frame.size())))
                return false;
            break;
        }
        case FlashTransfer::State::AwaitingReply:
            if (modem.readData(&byte, 1) == 1)
                transfer.takeReply(byte);
            else if (modem.waitForInput(int(FlashProtocol::replyLimit.count()))
                     != Modem::WaitResult::Readable)
                return false;
            break;
        case FlashTransfer::State::Refused:
            return false;
        }
    }
}

double writeFloorSeconds(int frames)
{
    // One reply byte to the command, 66 bytes plus one k per frame, and a two-byte end marker. For
    // example, 10 frames are 673 bytes, about 0.70 s on the line, plus 20 ms of flashing.
    const long long bytes = 1 + frames * (66LL + 1) + 2;
    return double(bytes) * byteMs / 1000 + frames * deviceFlashMs / 1000.0;
}

unsigned char firmwareByte(int address)
{
    static const unsigned char jump[4] = { 0x00, 0xEF, 0x7E, 0xF0 };
    // Addresses 32 to 35 hold the fixed jump bytes. Every other address gets (address * 7 + 3) %
    // 251, so address 0 gives 3 and address 40 gives 32.
    return address >= 32 && address < 36 ? jump[address - 32]
                                         : (unsigned char)((address * 7 + 3) % 251);
}

bool writeFirmware(const std::string &path, int lastAddress)
{
    std::string text = ":020000040000FA\n";
    char line[64];
    for (int address = 0; address <= lastAddress; address += 16) {
        unsigned char record[20]
            = { 16, (unsigned char)(address >> 8), (unsigned char)(address & 0xFF), 0 };
        // The record checksum is the two's complement of the byte sum of length, address and data
        // (type 0 adds nothing), written below as (-sum) & 0xFF.
        int sum = 16 + record[1] + record[2];
        for (int i = 0; i < 16; ++i) {
            record[4 + i] = firmwareByte(address + i);
            sum += record[4 + i];
        }
        char *p = line;
        *p++ = ':';
        for (int i = 0; i < 20; ++i)
            p += std::snprintf(p, 3, "%02X", record[i]);
        std::snprintf(p, 4, "%02X\n", (-sum) & 0xFF);
        text += line;
    }
    text += ":00000001FF\n";
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    const bool whole = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && whole;
}

void mapPorts(const std::vector<std::string> &deviceFiles)
{
    QSettings settings("VEZ", "Korvix");
    // Clearing first drops any mapping from an earlier run. COM names beyond the given files point
    // at a path that is meant not to exist.
    settings.clear();
    for (int i = 1; i <= 50; ++i) {
        const size_t index = size_t(i - 1);
        settings.setValue(QString("ports/COM%1").arg(i),
                          index < deviceFiles.size() ? QString::fromStdString(deviceFiles[index])
                                                     : QString("/nonexistent/korvix-bench-port"));
    }
    settings.setValue("systemPorts", false);
    settings.sync();
}

bool ChildProcess::start(const std::string &program, const std::vector<std::string> &args,
                         const std::string &outputFile, const std::string &errorFile)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int flags = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), flags, 0644);
    // With the same file for both, stderr duplicates the child's stdout and shares its offset. An
    // empty errorFile leaves the benchmark's own stderr to the child.
    if (errorFile == outputFile)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (!errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), flags, 0644);
    started = Clock::now();
    const bool spawned
        = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned)
        child = 0;
    return spawned;
}

long ChildProcess::statusKb(const char *field) const
{
    const std::string path = "/proc/" + std::to_string(child) + "/status";
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return -1;
    long kb = -1;
    char line[256];
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file)) {
        // The field name matches only when a colon follows it directly, so a longer name that
        // begins with it is passed over. strtol skips the spaces before the number.
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kb = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return kb;
}

bool ChildProcess::wait()
{
    if (child <= 0)
        return false;
    int status = 0;
    rusage usage {};
    if (wait4(child, &status, 0, &usage) != child)
        return false;
    child = 0;
    wallSeconds = msBetween(started, Clock::now()) / 1000;
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    maxResidentKb = usage.ru_maxrss;
    // A child ended by a signal gets exitCode -1.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

ChildProcess runChild(const std::string &program, const std::vector<std::string> &args,
                      const std::string &outputFile)
{
    ChildProcess child;
    if (child.start(program, args, outputFile, std::string()))
        child.wait();
    return child;
}

} // namespace Bench
