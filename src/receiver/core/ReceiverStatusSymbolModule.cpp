// The status-symbol check's entry in the menu-bar module: the drawing and the
// PNG encoding need Qt, which the executable itself never loads.

#include "receiver/core/ReceiverEntry.h"
#include "receiver/tray/ReceiverStatusSymbolCheck.h"

#include <cstdio>

extern "C" __attribute__((visibility("default"))) int movraReceiverStatusSymbolsMain(const char* directory)
{
    return ReceiverStatusSymbolCheck::render(directory, stdout) ? 0 : 2;
}
