#include "labelcolour.h"

#include <QBrush>
#include <QLabel>
#include <QPalette>

void setTextColour(QLabel *label, Qt::GlobalColor colour)
{
    // In every colour group, so the text keeps its colour when the window loses focus.
    QPalette palette = label->palette();
    palette.setBrush(QPalette::All, QPalette::WindowText, QBrush(colour, Qt::SolidPattern));
    label->setPalette(palette);
}
