#include "platform/words/Word.h"
