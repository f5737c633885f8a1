/*
 * Passes on common(), so word() yields 1 with Common.c.
 */
#include "receiver/vocabulary/Word.h"
#include "common/Common.h"
int word(void) { return common(); }
