#include "receiver/vocabulary/Word.h"
