#include "Word.h"
