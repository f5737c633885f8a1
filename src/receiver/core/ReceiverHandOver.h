#pragma once

// A later launch of the menu-bar app hands its request (or its URLs) to the
// receiver that already runs for the same state root, before anything of the
// app is loaded: the hand-over then costs a socket write instead of Qt's
// start-up. Without a receiver that answers, the app starts and decides by
// its lock as always.

#include "receiver/core/ReceiverPersonality.h"

namespace ReceiverHandOver {

// True when a running receiver took the request.
bool handedOver(const ReceiverPersonality::Arguments& arguments);

} // namespace ReceiverHandOver
