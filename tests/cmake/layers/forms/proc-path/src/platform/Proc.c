#include "/proc/self/cwd/../src/receiver/vocabulary/Word.h"
