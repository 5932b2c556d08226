#ifndef KORVIX_LABELCOLOUR_H
#define KORVIX_LABELCOLOUR_H

#include <Qt>

class QLabel;

// Colours a label's text to show an outcome: Qt::red for a failure or a cancel,
// Qt::darkGreen for success. The colour stays until the next outcome sets it again.
void setTextColour(QLabel *label, Qt::GlobalColor colour);

#endif // KORVIX_LABELCOLOUR_H
