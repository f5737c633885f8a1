/*
 * Adds word() to near(), joining the vocabulary and platform folders.
 */
#include "receiver/core/Core.h"
#include "receiver/vocabulary/Word.h"
#include "platform/Near.h"
int core(void) { return word() + near(); }
