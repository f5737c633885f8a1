#include "platform/../receiver/vocabulary/Word.h"
