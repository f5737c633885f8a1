#include "common/Common.h"
#include <common/Common.h>
#include "Near.h"
#include "./Near.h"
#include "../common/Common.h"
#include "Generated.h"
#include <stdio.h>
// #include "receiver/core/Core.h" is a comment
/* #include "receiver/core/Core.h"
#include "receiver/core/Core.h" */
int near(void) { return common() + GENERATED; }
