/*
 * Vexofwloader's button handler, whose click does nothing at all.
 */
#include "vexofwloader.h"

void Vexofwloader::on_pushButton_clicked()
{
}
