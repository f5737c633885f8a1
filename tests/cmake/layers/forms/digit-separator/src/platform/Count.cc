// The apostrophe only separates digits, so the include below stays live.
static const long thousand = 1'000;
#include "receiver/vocabulary/Word.h"
long count();
long count() { return thousand; }
