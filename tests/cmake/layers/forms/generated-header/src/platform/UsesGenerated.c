#include "Generated2.h"
