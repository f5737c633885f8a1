/* The include names its header through a macro, expanded by the preprocessor. */
#define WORDS "receiver/vocabulary/Word.h"
#include WORDS
