#include "platform/common/Common.h"
