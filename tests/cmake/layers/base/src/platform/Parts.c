/*
 * Returns common() unchanged, so parts() yields 1 with Common.c.
 */
#include "common/Common.h"
int parts(void);
int parts(void) { return common(); }
