/*
 * Returns core() unchanged; Main.c repeats the declaration of views() itself.
 */
#include "receiver/core/Core.h"
int views(void);
int views(void) { return core(); }
