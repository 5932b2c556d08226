/*
 * Defines two Vexofwloader members, fopentty and drainInput, whose bodies are empty.
 */
#include "vexofwloader.h"

void Vexofwloader::fopentty()
{
}

void Vexofwloader::drainInput()
{
}
