/*
 * Keeps one entry per port, created on its first answer or run end, and moves it through Waiting,
 * Writing, Written and Failed. answered() and missed() return true only when the caller must act:
 * start a run, or treat the port as free for the next board.
 */
#include "stationrules.h"

bool StationRules::answered(const QString &port, qint64 nowMs)
{
    Port &entry = ports[port];
    entry.missesInARow = 0;
    switch (entry.state) {
    case State::Waiting:
    case State::Failed: // restarted (confirmed or unplugged): the mark is off
        entry.state = State::Writing;
        return true;
    case State::Written:
        entry.lastAnswerMs = nowMs; // still the device written
        return false;
    case State::Writing:
        return false;
    }
    return false;
}

bool StationRules::missed(const QString &port, bool absent, qint64 nowMs)
{
    const auto found = ports.find(port);
    if (found == ports.end())
        return false;
    Port &entry = *found;
    if (entry.state != State::Written && entry.state != State::Failed)
        return false;
    ++entry.missesInARow;
    // A device file that is gone frees the port at once. A port that is still present needs both
    // conditions. Example: a port Written with its last answer at 10000 ms misses at 11000 (one
    // miss), then at 12500 (two misses, but only 2500 ms). It turns Waiting at a miss at 13000,
    // when 3000 ms have passed.
    if (!absent && (entry.missesInARow < 2 || nowMs - entry.lastAnswerMs < silentGoneMs))
        return false;
    entry.state = State::Waiting;
    entry.missesInARow = 0;
    return true;
}

void StationRules::finished(const QString &port, bool written, qint64 nowMs)
{
    Port &entry = ports[port];
    entry.state = written ? State::Written : State::Failed;
    entry.lastAnswerMs = nowMs;
    entry.missesInARow = 0;
}

StationRules::State StationRules::state(const QString &port) const
{
    return ports.value(port).state;
}
