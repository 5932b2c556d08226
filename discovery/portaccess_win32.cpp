#include "portaccess.h"

AccessFacts systemAccessFacts(const QString &)
{
    // Windows refuses a port that another program holds with "access denied" as well; that
    // is no permission problem and the search passes such ports by without a word.
    return AccessFacts();
}
