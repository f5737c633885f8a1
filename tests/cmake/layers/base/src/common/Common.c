/*
 * Supplies common(), whose fixed 1 Word.c and Parts.c pass on.
 */
#include "common/Common.h"
int common(void) { return 1; }
