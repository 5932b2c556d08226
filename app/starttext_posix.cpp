/*
 * Writes help, version and error text in the locale's encoding to stdout or stderr, flushing at
 * once.
 */
#include "starttext.h"

#include <cstdio>

namespace StartText {

void show(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

void showError(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

} // namespace StartText
