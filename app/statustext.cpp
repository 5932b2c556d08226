/*
 * Fits status text into a pixel width. Slash-led paths are shortened in the middle, the longest
 * first. Then trailing parts are dropped. Only a lone first part that still does not fit is elided
 * as a whole.
 */
#include "statustext.h"

#include <QFontMetrics>
#include <QRegularExpression>

namespace {
const QString separator = QStringLiteral(" - ");

// Shortens the paths in text, the longest first, down to a few characters each, until text
// fits or no path can give more.
QString shortenPaths(QString text, const QFontMetrics &metrics, int room)
{
    static const QRegularExpression pathPattern(QStringLiteral("/[^\\s()]+"));
    const int shortest = metrics.horizontalAdvance(QStringLiteral("/dev/…0"));
    // At most eight rounds run, each shortening one path. A longest path already no wider than
    // shortest ends the loop, and so does an elision that changes nothing.
    for (int round = 0; round < 8 && metrics.horizontalAdvance(text) > room; ++round) {
        QRegularExpressionMatch longest;
        int longestWidth = 0;
        auto matches = pathPattern.globalMatch(text);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const int width = metrics.horizontalAdvance(match.captured());
            if (width > longestWidth) {
                longest = match;
                longestWidth = width;
            }
        }
        if (longestWidth <= shortest)
            break;
        const int excess = metrics.horizontalAdvance(text) - room;
        // Only the excess is taken from the longest path, but never below shortest: a 300 px path
        // with 120 px excess gets a 180 px target.
        const int target = qMax(shortest, longestWidth - excess);
        const QString elided = metrics.elidedText(longest.captured(), Qt::ElideMiddle, target);
        if (elided == longest.captured())
            break;
        text.replace(longest.capturedStart(), longest.capturedLength(), elided);
    }
    return text;
}
} // namespace

QString fitStatusText(const QStringList &parts, const QFontMetrics &metrics, int room)
{
    for (int count = int(parts.size()); count > 0; --count) {
        const QString text = shortenPaths(parts.mid(0, count).join(separator), metrics, room);
        if (metrics.horizontalAdvance(text) <= room)
            return text;
    }
    const QString first = shortenPaths(parts.value(0), metrics, room);
    return metrics.elidedText(first, Qt::ElideMiddle, room);
}
