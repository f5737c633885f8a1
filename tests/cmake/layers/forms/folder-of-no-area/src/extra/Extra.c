/*
 * Returns core() unchanged, which ties this folder to the receiver's core.
 */
#include "receiver/core/Core.h"
int extra(void);
int extra(void) { return core(); }
