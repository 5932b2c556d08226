/*
 * Gives Vexofwloader a pushButton_2 click handler whose body is empty, so a click changes nothing.
 */
#include "vexofwloader.h"

void Vexofwloader::on_pushButton_2_clicked()
{
}
