/*
 * Lists the serial ports the system reports, or those a test provider gives, and appends them to a
 * caller's candidates. available() reads its source anew on each call, sorts it with lessByNumber
 * and drops exact repeats. beyond() keeps only the names that the caller's list does not already
 * hold, either as the name or as its device file, and withSystemPorts() joins the two.
 * setProvider() and available() share one function-local provider.
 */
#include "systemports.h"

#include "korvixdevice.h"
#include "modem.h"

#include <QSet>
#include <QSettings>

#include <algorithm>

namespace SystemPorts {

// Each platform file reads the system's list.
QStringList systemPortNames();

namespace {
Provider &installedProvider()
{
    // Starts as an empty function, so available() asks the system until a test installs one.
    static Provider provider;
    return provider;
}
} // namespace

void setProvider(Provider provider)
{
    installedProvider() = std::move(provider);
}

bool lessByNumber(const QString &a, const QString &b)
{
    // Runs of digits compare as numbers, everything else character by character.
    int i = 0;
    int j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            int endA = i;
            int endB = j;
            while (endA < a.size() && a.at(endA).isDigit())
                ++endA;
            while (endB < b.size() && b.at(endB).isDigit())
                ++endB;
            const qulonglong numberA = a.mid(i, endA - i).toULongLong();
            const qulonglong numberB = b.mid(j, endB - j).toULongLong();
            if (numberA != numberB)
                return numberA < numberB;
            i = endA;
            j = endB;
            continue;
        }
        if (a.at(i) != b.at(j))
            return a.at(i) < b.at(j);
        ++i;
        ++j;
    }
    // One string has run out here, and the shorter remainder sorts first, so "COM" < "COM1". Equal
    // digit runs of different width, such as "COM01" and "COM1", compare equal both ways.
    return a.size() - i < b.size() - j;
}

QStringList available()
{
    QStringList names;
    if (installedProvider()) {
        names = installedProvider()();
    } else {
        // A user (or a test that must not touch this machine's ports) may turn them off.
        const QSettings settings(Korvix::Settings::organization, Korvix::Settings::application);
        if (settings.value(Korvix::Settings::systemPortsKey, true).toBool())
            names = systemPortNames();
    }
    std::sort(names.begin(), names.end(), lessByNumber);
    names.removeDuplicates();
    return names;
}

QStringList beyond(const QStringList &portNames)
{
    QSet<QString> covered;
    for (const QString &name : portNames) {
        covered.insert(name);
        // The name and its device file both count as covered, so an available name written either
        // way is skipped.
        covered.insert(Modem::deviceFileFor(name));
    }
    QStringList extra;
    for (const QString &name : available()) {
        if (covered.contains(name) || covered.contains(Modem::deviceFileFor(name)))
            continue;
        covered.insert(name);
        extra.append(name);
    }
    return extra;
}

QStringList withSystemPorts(const QStringList &portNames)
{
    return portNames + beyond(portNames);
}

} // namespace SystemPorts
