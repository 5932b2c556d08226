#ifndef KORVIX_BENCHPARTS_H
#define KORVIX_BENCHPARTS_H

// What the benchmarks share: the simulated device's timeline, the line's figures, the ideal
// loader (a bare loop), korvix-flash as a child process with its CPU and memory, and the
// firmware and port settings they run with.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class Modem;

namespace Bench {

using Clock = std::chrono::steady_clock;
constexpr int lineRate = 9600;
constexpr int deviceFlashMs = 2;
constexpr int bitsPerByte = 10;
// One byte on the line, in ms.
constexpr double byteMs = 1000.0 * bitsPerByte / lineRate;

double msBetween(Clock::time_point a, Clock::time_point b);
// The value below which share (0..1) of values lie; 0 for none.
double percentile(std::vector<double> values, double share);

// The machine's load average, one line: figures from a busy machine are told as such.
void printLoad();

// What one simulated device saw, with times (its eventListener feeds record()).
class Timeline
{
public:
    void record(const std::string &event);
    // When the first event starting with prefix happened; false if none did.
    bool first(const std::string &prefix, Clock::time_point &time) const;
    // Every time, in ms, from a frame's arrival to its "k" (the flash time and what the device
    // adds).
    std::vector<double> frameToK() const;
    // Every time, in ms, from a "k" for a frame to the next frame's arrival, less the line
    // time of the "k" and the 66-byte frame: what the host adds, 0 for an ideal loader. The
    // reply to the write command is left out (the host may prepare the first frame then).
    std::vector<double> turnArounds() const;
    void clear();

private:
    struct Entry
    {
        Clock::time_point time;
        std::string event;
    };
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

// The ideal loader: the exchange in a plain loop that sends a frame for every "k" and does
// nothing else. Blocks until done; true if every frame and the end marker went out.
bool bareLoop(Modem &modem, const std::vector<int> &image, int imageLength);

// From the end of the write command to the end marker: the reply to the command, then per
// frame 66 bytes out, the flash time and a "k" back, then the end marker. In seconds.
double writeFloorSeconds(int frames);

// Intel HEX for 0..lastAddress with the boot loader's jump at 32; written to path. The byte
// at each address is firmwareByte(address).
unsigned char firmwareByte(int address);
bool writeFirmware(const std::string &path, int lastAddress);

// The private settings store maps COM1, COM2, ... to these device files (or links), every
// other COM name to nothing; the system's own ports are left out.
void mapPorts(const std::vector<std::string> &deviceFiles);

// korvix-flash (or any program) as a child process: its standard output goes to a file, its
// standard error to another (the same file: both in one; empty: the benchmark's own); its CPU
// time and peak memory come from wait4, its current memory from /proc.
class ChildProcess
{
public:
    bool start(const std::string &program, const std::vector<std::string> &args,
               const std::string &outputFile, const std::string &errorFile);
    pid_t pid() const { return child; }
    // A field of /proc/<pid>/status in KiB (VmRSS, RssAnon, RssFile); -1 when it cannot be
    // read.
    long statusKb(const char *field = "VmRSS") const;
    // Waits for the end; false if it was not running.
    bool wait();

    int exitCode = -1; // -1 also for a signal
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long maxResidentKb = 0; // ru_maxrss

private:
    pid_t child = 0;
    Clock::time_point started;
};

// Runs a child to its end: start() and wait().
ChildProcess runChild(const std::string &program, const std::vector<std::string> &args,
                      const std::string &outputFile);

} // namespace Bench

#endif // KORVIX_BENCHPARTS_H
