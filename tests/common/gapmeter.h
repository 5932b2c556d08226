#ifndef KORVIX_GAPMETER_H
#define KORVIX_GAPMETER_H

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// Records the longest pause between two ticks of a 10 ms timer in the GUI thread: the time
// the window could not react to anything.
class GapMeter
{
public:
    GapMeter()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout,
                         [this] { longest = std::max(longest, clock.restart()); });
        clock.start();
        timer.start();
    }
    // Counts the time since the last tick as well: a run that ends in a long wait has no tick
    // after it.
    qint64 longestMs() const { return std::max(longest, clock.elapsed()); }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
};

#endif // KORVIX_GAPMETER_H
